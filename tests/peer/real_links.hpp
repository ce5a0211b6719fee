// Bridges whose Peers are real WebRTC links on loopback, all on one loop, each with its own
// socket to one in-process signaling service. Program-wide values (plugin queue, support log)
// are shared, so tests tell lines apart by the player ids they name.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/task.hpp"
#include "rtc/peer_connection.hpp"
#include "signaling/signaling_support.hpp"

namespace tarvel::test {

// The room every bridge of a RealLinks test joins.
inline const std::string LINK_ROOM = "127.0.0.1:9600";

// Settings for a bridge whose links must connect on loopback with no STUN server.
inline Settings real_link_settings() {
  Settings s = BridgeRig::test_settings();
  s.stun_servers.clear();
  s.rtc_allow_loopback = true;
  return s;
}

class RealLinks : public ::testing::Test {
 protected:
  RealLinks() : work_(ioc_.get_executor()) {
    reset_program_values();
    set_signaling_base(sig_.base_url());
  }

  ~RealLinks() override { close_links(); }

  // Closes every link, lets their pending work end, then drops the bridges and the loop.
  // A fixture that owns folders the links write to calls it first in its own destructor.
  void close_links() {
    if (!ioc_owner_) return;
    // Connections go before their loop: close them, let their pending work end, then drop them.
    for (auto& b : bridges_) {
      for (const auto& [pid, peer] : b->peers) peer->pc->close();
      b->peers.clear();
    }
    for (auto& p : kept_) p->pc->close();
    kept_.clear();
    ioc_.run_for(std::chrono::milliseconds(50));
    for (auto& b : bridges_) {
      b->ws.reset();
      b->ws_session.reset();
    }
    work_.reset();
    ioc_owner_.reset();
    bridges_.clear();
    reset_program_values();
  }

  // A bridge in LINK_ROOM, once the service has welcomed it.
  TarvelBridge& join(const std::string& id) {
    auto b = std::make_unique<TarvelBridge>(ioc_.get_executor(), real_link_settings());
    b->my_id = id;
    b->room = LINK_ROOM;
    b->server_name = "Servidor";
    spawn_task(ioc_.get_executor(), b->connect_signaling());
    TarvelBridge& ref = *b;
    bridges_.push_back(std::move(b));
    EXPECT_TRUE(run_until([&] { return ref.received_welcome; })) << id;
    return ref;
  }

  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      ioc_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void run(boost::asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }));
    if (error) std::rethrow_exception(error);
  }

  SignalingFixture sig_;
  SupportLogCapture log_;
  std::unique_ptr<boost::asio::io_context> ioc_owner_ = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& ioc_ = *ioc_owner_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<TarvelBridge>> bridges_;
  std::vector<std::shared_ptr<Peer>> kept_;  // Peers a test took out of a map, closed at the end
};

}  // namespace tarvel::test
