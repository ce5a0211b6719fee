// Shared pieces of the signaling tests: the decrypted support log, a bridge on a loop the
// test drives, and the reset of the program-wide values between tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"
#include "bridge/signaling.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel {

// Points DO_BASE at a plain address, held as the program holds it. The bridges of these tests
// are never started, so nothing loads the address from their settings.
inline void set_signaling_base(std::string_view base) { load_signaling_base(base64_encode(base)); }

}  // namespace tarvel

namespace tarvel::test {

// Points the support log at a fresh folder with a key pair made for the test binary.
class SupportLogCapture {
 public:
  SupportLogCapture();
  // Every entry so far, decrypted, without its time stamp; a separator reads as "-----".
  std::vector<std::string> entries() const;
  // Entries that start with `prefix`.
  std::vector<std::string> entries_starting(const std::string& prefix) const;

 private:
  TempDir dir_;
};

// Empties the blacklist sets and the plugin queue.
void reset_program_values();

// A bridge on an io_context that the test runs in slices.
class BridgeRig {
 public:
  explicit BridgeRig(Settings settings = test_settings());
  ~BridgeRig();

  static Settings test_settings();  // short heartbeat and reconnect intervals

  // The loop goes before the bridge: its pending tasks hold references into the bridge.
  std::unique_ptr<boost::asio::io_context> ioc_owner = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context& ioc = *ioc_owner;
  std::unique_ptr<TarvelBridge> bridge;

  // Starts `task` on the loop (errors printed and swallowed, as the program does).
  void spawn(boost::asio::awaitable<void> task);
  // Runs the loop until `pred` holds or `timeout` passes; returns whether it held.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs the loop for `d`.
  void run_for(std::chrono::milliseconds d);

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace tarvel::test
