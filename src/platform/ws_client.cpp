#include "platform/ws_client.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/http_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace tarvel {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The peer went away without a close frame: the socket is closed, not in error.
bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <typename Next>
class WsConnectionImpl final : public WsConnection,
                               public std::enable_shared_from_this<WsConnectionImpl<Next>> {
 public:
  template <typename... Args>
  explicit WsConnectionImpl(const WsOptions& options, std::shared_ptr<asio::ssl::context> ctx,
                            Args&&... args)
      : ctx_(std::move(ctx)),
        ws_(std::forward<Args>(args)...),
        cut_timer_(ws_.get_executor()),
        close_timeout_(options.close_timeout),
        peer_close_timeout_(std::min(options.peer_close_timeout, options.close_timeout)),
        write_timeout_(options.write_timeout) {
    // The service starts the close: from now on the socket counts as closed, and the closing
    // handshake that the read carries on gets a time limit (Beast sets none for it).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      closed_ = true;
      peer_closed_ = true;
      arm_cut(peer_close_timeout_);
    });
  }

  websocket::stream<Next>& stream() { return ws_; }

  asio::awaitable<WsMessage> receive() override {
    if (read_done_) co_return WsMessage{WsMessageKind::closed, {}};
    const auto keep = this->shared_from_this();  // the control callback refers to this object
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    (void)n;
    if (!ec) {
      WsMessage m{ws_.got_text() ? WsMessageKind::text : WsMessageKind::binary,
                  beast::buffers_to_string(buffer.data())};
      co_return m;
    }
    read_done_ = true;
    const bool was_closed = closed_;
    closed_ = true;
    cut_timer_.cancel();
    // A close frame was read: its code stands, however the transport ended after it (answered,
    // cut by the service at once, or cut here when the service kept it open).
    if (ec == websocket::error::closed || peer_closed_) {
      close_code_ = static_cast<int>(ws_.reason().code);
      if (*close_code_ == 0) close_code_ = 1005;  // a close frame without a code
      cut();
      co_return WsMessage{WsMessageKind::closed, {}};
    }
    if (!close_code_) close_code_ = 1006;
    if (was_closed || ec == asio::error::operation_aborted || is_eof(ec))
      co_return WsMessage{WsMessageKind::closed, {}};
    last_error_ = ec.message();
    co_return WsMessage{WsMessageKind::error, ec.message()};
  }

  asio::awaitable<void> send_text(std::string text) override {
    if (closed_) throw WsError("WebSocket cerrado");
    const auto keep = this->shared_from_this();
    // A write that cannot finish in time (the service stopped reading, or a closing handshake
    // holds the stream) ends the transport rather than the caller's patience.
    asio::steady_timer limit(ws_.get_executor());
    // Shared with the handler, which may run after this frame is gone.
    const auto timed_out = std::make_shared<bool>(false);
    if (write_timeout_.count() > 0) {
      limit.expires_after(write_timeout_);
      limit.async_wait([weak = this->weak_from_this(), timed_out](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
          *timed_out = true;
          self->cut();
        }
      });
    }
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    (void)n;
    limit.cancel();
    if (ec) {
      const std::string why =
          *timed_out ? std::string("tiempo de escritura agotado") : ec.message();
      closed_ = true;
      if (!last_error_) last_error_ = why;
      // A stream whose write failed is of no further use: end the transport too, so that a
      // pending read ends and its reader can clean up.
      cut();
      throw WsError("envío WebSocket: " + why);
    }
  }

  asio::awaitable<void> close() override {
    if (closing_) co_return;
    const auto keep = this->shared_from_this();
    closing_ = true;
    closed_ = true;
    if (ws_.is_open()) {
      arm_cut(close_timeout_);
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
      (void)ec;
    }
    if (!close_code_) close_code_ = 1000;
    cut();
  }

  bool closed() const override { return closed_; }
  std::optional<int> close_code() const override { return close_code_; }
  std::optional<std::string> last_error() const override { return last_error_; }

 private:
  // Ends the transport at once; pending operations finish with an error.
  void cut() {
    cut_timer_.cancel();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Cancelled first: on Windows a write the peer never reads may outlive the socket's close.
    socket.cancel(ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The transport is cut if it has not ended `limit` from now.
  void arm_cut(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return;
    cut_timer_.expires_after(limit);
    cut_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->cut();
    });
  }

  std::shared_ptr<asio::ssl::context> ctx_;  // must outlive the TLS stream
  websocket::stream<Next> ws_;
  asio::steady_timer cut_timer_;
  std::chrono::milliseconds close_timeout_;
  std::chrono::milliseconds peer_close_timeout_;
  std::chrono::milliseconds write_timeout_;
  bool closed_ = false;
  bool closing_ = false;
  bool peer_closed_ = false;  // a close frame arrived
  bool read_done_ = false;
  std::optional<int> close_code_;
  std::optional<std::string> last_error_;
};

std::string describe(const UrlParts& u, std::string_view step,
                     const boost::system::error_code& ec) {
  return u.host + ":" + u.port + ": " + std::string(step) + ": " + ec.message();
}

template <typename Impl>
asio::awaitable<void> upgrade(Impl& impl, const UrlParts& u, const WsOptions& options) {
  auto& ws = impl.stream();
  beast::get_lowest_layer(ws).expires_never();
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = options.handshake_timeout.count() > 0
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  options.handshake_timeout)
                            : websocket::stream_base::none();
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Tarvel"); }));
  const bool default_port = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!default_port) host += ":" + u.port;
  auto [ec] = co_await ws.async_handshake(host, u.target, use_tuple);
  if (ec) throw WsError(describe(u, "handshake", ec));
}

}  // namespace

WsSession::WsSession(WsOptions options) : options_(std::move(options)) {}
WsSession::~WsSession() = default;

asio::awaitable<std::shared_ptr<WsConnection>> WsSession::connect(std::string url) {
  if (closed_) throw WsError("sesión cerrada");
  const UrlParts u = split_url(url);
  if (u.scheme != "ws" && u.scheme != "wss") throw WsError("esquema no admitido: " + u.scheme);
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(u.host, u.port, use_tuple);
  if (rec) throw WsError(describe(u, "resolve", rec));

  const auto limit = options_.handshake_timeout;
  auto arm = [&](beast::tcp_stream& s) {
    if (limit.count() > 0)
      s.expires_after(limit);
    else
      s.expires_never();
  };

  std::shared_ptr<WsConnection> result;
  if (!u.tls) {
    auto impl = std::make_shared<WsConnectionImpl<beast::tcp_stream>>(options_, nullptr, ex);
    auto& tcp_layer = beast::get_lowest_layer(impl->stream());
    arm(tcp_layer);
    auto [cec, ep] = co_await tcp_layer.async_connect(results, use_tuple);
    (void)ep;
    if (cec) throw WsError(describe(u, "connect", cec));
    co_await upgrade(*impl, u, options_);
    result = impl;
  } else {
    auto ctx = make_tls_client_context(options_.extra_ca_file);
    auto impl = std::make_shared<WsConnectionImpl<beast::ssl_stream<beast::tcp_stream>>>(
        options_, ctx, ex, *ctx);
    auto& tls_layer = impl->stream().next_layer();
    set_tls_host(tls_layer.native_handle(), u.host);
    auto& tcp_layer = beast::get_lowest_layer(impl->stream());
    arm(tcp_layer);
    auto [cec, ep] = co_await tcp_layer.async_connect(results, use_tuple);
    (void)ep;
    if (cec) throw WsError(describe(u, "connect", cec));
    arm(tcp_layer);
    auto [hec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) throw WsError(describe(u, "TLS", hec));
    co_await upgrade(*impl, u, options_);
    result = impl;
  }
  if (closed_) {
    // The session was closed while this handshake ran: the socket belongs to nobody.
    co_await result->close();
    throw WsError("sesión cerrada");
  }
  sockets_.push_back(result);
  co_return result;
}

asio::awaitable<void> WsSession::close() {
  closed_ = true;
  auto sockets = std::move(sockets_);
  sockets_.clear();
  for (auto& weak : sockets)
    if (auto s = weak.lock()) co_await s->close();
}

}  // namespace tarvel
