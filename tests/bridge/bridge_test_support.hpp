// Helpers for the bridge tests: a bridge on a loop thread, and a blocking HTTP/1.1 client that
// sends requests exactly as written (raw request lines, browser-shaped headers).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "bridge/bridge.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel::test {

// One HTTP response as the client read it.
struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

// A keep-alive connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  // GET `target` with "Host: 127.0.0.1:port" unless `headers` already holds a Host line.
  // `headers` are whole lines without the line end, e.g. "Origin: http://x".
  HttpReply get(const std::string& target, const std::vector<std::string>& headers = {});
  // Sends `head` (request line and headers, each ending "\r\n", plus the blank line) as is.
  HttpReply raw(const std::string& head);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bridge whose loop runs on its own thread. Lines that "/send" hands to the dispatcher are
// recorded instead of run.
class LoopBridge {
 public:
  explicit LoopBridge(Settings settings = test_settings());
  ~LoopBridge();

  static Settings test_settings();  // port 0 (any free one)

  // Runs `fn` on the loop and waits for it.
  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Starts the local API and waits until it is bound (or rethrows why it could not be).
  std::uint16_t start_api();

  // Waits (up to a few seconds) until `n` lines have reached the dispatcher; returns them all.
  std::vector<std::string> wait_for_lines(std::size_t n);
  // Waits (up to a few seconds) until the last line that reached the dispatcher is `line` and
  // there are more than `after` lines; returns them all.
  std::vector<std::string> wait_for_last(const std::string& line, std::size_t after);

  // Declared before the loop so the loop (and the task frames it still holds) goes first.
  std::unique_ptr<TarvelBridge> bridge;
  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Points the support log at a fresh folder with a key pair of its own, so tests can read back
// (decrypt) exactly the entries the bridge wrote.
class SupportLogCapture {
 public:
  SupportLogCapture();
  // The messages written so far, oldest first, without their time stamps.
  std::vector<std::string> messages() const;

 private:
  TempDir dir_;
  KeyPair key_;
};

}  // namespace tarvel::test
