// WebSocket client over ws:// and wss:// (TLS verified as in http_client.hpp).
// A WsSession opens sockets and closes every socket it opened when it is closed itself.
// A WsConnection sends text frames and hands out received messages one at a time until it has
// closed, keeping its close code and last error.
//
// Thread use: one io_context thread; at most one receive() and one send_text() outstanding at
// a time (callers serialise sends; one reader per socket). Nothing here blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class WsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class WsMessageKind { text, binary, error, closed };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::closed;
  std::string data;  // text or binary content; the description for error
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Next message. After the socket has closed (close frame, our close, broken transport)
  // every call returns kind closed; a broken transport first yields one error message.
  virtual boost::asio::awaitable<WsMessage> receive() = 0;

  // Sends one text frame. Throws WsError when the socket is closed or the write fails.
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;

  // Close handshake with code 1000, then the transport goes. Never throws.
  virtual boost::asio::awaitable<void> close() = 0;

  // True once the socket has closed or started to close, from either side: from the moment a
  // close frame arrives or close() is called, sends fail at once instead of waiting.
  virtual bool closed() const = 0;
  // The peer's close code (also when it cut the transport right after its close frame); 1006
  // when the transport broke without one; none while open.
  virtual std::optional<int> close_code() const = 0;
  // Description of the last transport error, none when there was none.
  virtual std::optional<std::string> last_error() const = 0;
};

struct WsOptions {
  // Opening handshake (TCP, TLS and WebSocket upgrade together); zero means no limit.
  std::chrono::milliseconds handshake_timeout{30'000};
  std::filesystem::path extra_ca_file;  // extra trust anchor (PEM), tests only
  // Closing handshake we start, until the transport ends; then it is cut.
  std::chrono::milliseconds close_timeout{1'000};
  // After the service's close frame only our answer and the end of TCP remain: a service that
  // keeps TCP open is cut sooner, so the reconnect comes close to its usual wait.
  std::chrono::milliseconds peer_close_timeout{200};
  // One frame's write; a write that takes longer cuts the transport and fails.
  std::chrono::milliseconds write_timeout{10'000};
};

class WsSession {
 public:
  explicit WsSession(WsOptions options = {});
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Opens a WebSocket to `url` (ws:// or wss://), finishing when the handshake is done.
  // Throws WsError (or HttpError for a malformed address) otherwise.
  boost::asio::awaitable<std::shared_ptr<WsConnection>> connect(std::string url);

  // Closes every socket opened through this session; later connects fail.
  boost::asio::awaitable<void> close();
  bool closed() const { return closed_; }

 private:
  WsOptions options_;
  bool closed_ = false;
  std::vector<std::weak_ptr<WsConnection>> sockets_;
};

}  // namespace tarvel
