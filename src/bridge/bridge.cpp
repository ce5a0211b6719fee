#include "bridge/bridge.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/peer.hpp"
#include "bridge/plugin_line.hpp"
#include "platform/diag.hpp"
#include "platform/task.hpp"
#include "store/paths.hpp"
#include "store/ttl.hpp"
#include "support/support_log.hpp"

namespace tarvel {

std::shared_ptr<Peer> PeerMap::find(std::string_view pid) const {
  for (const auto& [id, peer] : entries_)
    if (id == pid) return peer;
  return nullptr;
}

void PeerMap::insert_or_assign(std::string pid, std::shared_ptr<Peer> peer) {
  for (auto& entry : entries_) {
    if (entry.first == pid) {
      entry.second = std::move(peer);
      return;
    }
  }
  entries_.emplace_back(std::move(pid), std::move(peer));
}

std::shared_ptr<Peer> PeerMap::erase(std::string_view pid) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == pid; });
  if (it == entries_.end()) return nullptr;
  auto peer = std::move(it->second);
  entries_.erase(it);
  return peer;
}

TarvelBridge::TarvelBridge(boost::asio::any_io_executor executor_, Settings settings_)
    : executor(std::move(executor_)), settings(std::move(settings_)) {}

TarvelBridge::~TarvelBridge() = default;

void push_to_lua_http(std::string msg) {
  LUA_RECV_QUEUE.push_back(msg);
  diag("[Bridge] Mensaje para Lua en cola: " + escape_for_line(msg));
}

void send_to_lua(std::string message) { push_to_lua_http(std::move(message)); }

boost::asio::awaitable<void> TarvelBridge::reset_connection() {
  diag("[Bridge] Reset de conexión por cambio de ROOM");
  support_log("Reset de conexión por cambio de ROOM");
  blocked_by_room = false;

  // Peers may join, leave or be created while a close is awaited. Every peer that step 5
  // drops gets closed first: keep closing whatever is in the map and not yet closed, so a
  // link made meanwhile is not left open, then empty everything without suspending.
  std::vector<std::shared_ptr<Peer>> closed;
  for (;;) {
    std::vector<std::shared_ptr<Peer>> to_close;
    for (const auto& [pid, peer] : peers.snapshot())
      if (peer && std::find(closed.begin(), closed.end(), peer) == closed.end()) to_close.push_back(peer);
    if (to_close.empty()) break;
    for (auto& peer : to_close) {
      closed.push_back(peer);
      try {
        co_await peer->close();
      } catch (const std::exception& e) {
        diag("[Bridge] Error cerrando peer " + escape_for_line(peer->pid) + ": " + escape_for_line(e.what()));
      }
    }
  }

  peers.clear();
  pending_zip_meta.clear();
  pending_offers.clear();
  LUA_RECV_QUEUE.clear();
  diag("[Bridge] LUA_RECV_QUEUE limpiada; el WebSocket se mantiene");
  support_log("LUA_RECV_QUEUE limpiada");
}

void set_ac_root(const std::string& path) {
  AC_ROOT = std::filesystem::path(std::u8string(path.begin(), path.end()));
  CACHE_DIR = AC_ROOT / "tarvel" / "cache";
  std::filesystem::create_directories(CACHE_DIR);
  diag("[Bridge] AC_ROOT actualizado: " + escape_for_line(path));
  support_log("AC_ROOT actualizado: " + path);
}

void TarvelBridge::run_cleanup() { spawn_task(executor, periodic_cleanup()); }

boost::asio::awaitable<void> TarvelBridge::periodic_cleanup() {
  // The gate reads the wall clock, the wait the steady clock: a pass is skipped only when the
  // wall clock was set back during a wait.
  std::chrono::system_clock::time_point last{};
  boost::asio::steady_timer timer(executor);
  for (;;) {
    const auto now = wall_clock();
    if (now - last > settings.cleanup_gap) {
      // A failed pass (a listing error) is reported like a task error, but the timer goes
      // on: the next pass runs after the next wait, since `last` stays where it was.
      try {
        cleanup_ttl();
        last = now;
      } catch (...) {
        report_task_error(std::current_exception());
      }
    }
    timer.expires_after(settings.cleanup_wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tarvel
