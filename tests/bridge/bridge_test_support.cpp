/*
 * Runs a bridge on an io_context driven by a second thread, while the test thread talks to it
 * through blocking calls. The message handler set at construction stores each dispatched line
 * under a mutex and signals a condition variable, on which both wait methods sleep. start_api()
 * has to come before a client connects, because with port 0 the port is known only after the bind.
 * The HTTP client then writes one request and reads one reply per call over a single socket.
 */
#include "bridge/bridge_test_support.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "bridge/local_api.hpp"
#include "support/support_log.hpp"
#include "platform/text.hpp"

namespace tarvel::test {

namespace net = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

struct HttpClient::Impl {
  net::io_context ioc;
  net::ip::tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;
  std::uint16_t port = 0;
};

HttpClient::HttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->socket.connect({net::ip::make_address("127.0.0.1"), port});
}

// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it.
HttpClient::~HttpClient() = default;

HttpReply HttpClient::get(const std::string& target, const std::vector<std::string>& headers) {
  std::string head = "GET " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) {
    if (h.size() >= 5 && iequals_ascii(h.substr(0, 5), "host:")) has_host = true;
    head += h + "\r\n";
  }
  if (!has_host) head += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  head += "\r\n";
  return raw(head);
}

HttpReply HttpClient::raw(const std::string& head) {
  net::write(impl_->socket, net::buffer(head));
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  // The buffer belongs to the connection, not to this call: bytes read past the end of one reply
  // must be there for the next. Socket errors and a body over 16 MiB throw.
  http::read(impl_->socket, impl_->buffer, parser);
  const auto& res = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  for (const auto& f : res)
    reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return reply;
}

Settings LoopBridge::test_settings() {
  Settings s = default_settings();
  s.api_port = 0;
  return s;
}

LoopBridge::LoopBridge(Settings settings) : work_(net::make_work_guard(ioc)) {
  bridge = std::make_unique<TarvelBridge>(ioc.get_executor(), std::move(settings));
  bridge->lua_message_handler = [this](std::string line) -> net::awaitable<void> {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
    co_return;
  };
  LUA_RECV_QUEUE.clear();
  // Started last, since the loop thread may use the handler and the global queue from its first
  // moment.
  thread_ = std::thread([this] { ioc.run(); });
}

LoopBridge::~LoopBridge() {
  work_.reset();
  // Dropping the work guard is not enough: a pending accept would keep run() going. The thread has
  // to be joined before its members go, and destroying a joinable std::thread ends the process.
  ioc.stop();
  thread_.join();
}

std::uint16_t LoopBridge::start_api() {
  std::promise<void> started;
  net::co_spawn(ioc, bridge->start_http_server(), [&started](std::exception_ptr e) {
    if (e)
      started.set_exception(e);
    else
      started.set_value();
  });
  started.get_future().get();
  return on_loop([] { return bound_api_port(); });
}

std::vector<std::string> LoopBridge::wait_for_lines(std::size_t n) {
  std::unique_lock lock(mutex_);
  // A time-out is not reported; the caller sees it as too few lines.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= n; });
  return lines_;
}

SupportLogCapture::SupportLogCapture()
    : key_(make_key_pair(dir_.path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048")) {
  Settings s = default_settings();
  s.log_dir = dir_ / "logs";
  s.log_public_key = key_.public_b64;
  init_support_log(s);
}

std::vector<std::string> SupportLogCapture::messages() const {
  std::vector<std::string> out;
  if (!std::filesystem::exists(support_log_file())) return out;
  std::istringstream in(read_file(support_log_file()));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Each file line is one entry in hex, so line feeds inside a message do not split it. The
    // stamp with its brackets and space takes 22 characters, which is where the message starts.
    std::string text = oaep_decrypt_hex(key_, line);
    // "[YYYY-mm-dd HH:MM:SS] " + message + "\n"
    if (text.size() >= 23 && text.front() == '[' && text[20] == ']') text = text.substr(22);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> LoopBridge::wait_for_last(const std::string& line, std::size_t after) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(5),
               [&] { return lines_.size() > after && lines_.back() == line; });
  return lines_;
}

}  // namespace tarvel::test
