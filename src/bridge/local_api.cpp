/*
 * Serves a small set of GET routes and turns each into a call on the bridge. start_http_server
 * binds the port and starts accept_loop; each accepted socket gets its own serve_connection
 * coroutine, which reads a request, passes it to route and writes the reply before reading on.
 * Handlers return their reply without waiting: /send posts its command to run later, and /recv
 * empties the queue of lines meant for the plugin. The coroutines hold the bridge by reference, so
 * it must outlive them.
 */
#include "bridge/local_api.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "bridge/bridge.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"

namespace tarvel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::uint16_t g_bound_port = 0;

// Used for the text of the /test reply only; handle_test queues the line from its own pieces, so
// the two must be changed together.
constexpr std::string_view kTestLine = "TYPE=PING;ID=test_manual";
// Generous header room: a request line of 8,190 bytes plus the usual headers must fit.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// An idle keep-alive connection is dropped after this; the plugin simply reconnects.
constexpr std::chrono::seconds kIdleTimeout{60};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_escapes(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "%41" i + 2 is 2, below the size 3, and the byte is
    // 4 * 16 + 1 = 65, "A". A cut-off "%4" falls through and is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += (plus_is_blank && c == '+') ? ' ' : c;
  }
  // Repaired only once all bytes are joined, because one character may span several escapes:
  // "%C3%A9" is valid as a pair, yet each byte alone would be malformed.
  return utf8_replace_invalid(bytes);
}

// Strips surrounding blanks and tabs from a header value.
std::string_view header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// One matching field is enough, and repeated fields are each looked at; a request with none of the
// three headers passes.
template <class Fields>
bool is_browser_shaped(const Fields& fields) {
  for (const auto& field : fields) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value =
        header_value(std::string_view(field.value().data(), field.value().size()));
    if (iequals_ascii(name, "Origin")) return true;
    if (iequals_ascii(name, "Sec-Fetch-Site") && !iequals_ascii(value, "none")) return true;
    if (iequals_ascii(name, "Host") && !is_loopback_host(value)) return true;
  }
  return false;
}

http::response<http::string_body> make_response(http::status status, std::string body,
                                                unsigned version, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must come after the body is assigned; a client on a
  // kept connection needs it to find the reply's end.
  res.prepare_payload();
  return res;
}

http::response<http::string_body> route(TarvelBridge& self,
                                        const http::request<http::string_body>& req) {
  const bool keep = req.keep_alive();
  const unsigned version = req.version();
  if (is_browser_shaped(req))
    return make_response(http::status::forbidden, "403: Forbidden", version, keep);

  std::string_view target(req.target().data(), req.target().size());
  // A fragment never belongs to the request.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  ApiRequest request;
  // Split while still escaped, so a "%3F" in the path cannot start a query. "/send?msg=a%26b"
  // gives the path "/send" and the query "msg=a%26b", which stays encoded because query_value has
  // to split at "&" before it decodes.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    request.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  request.path = percent_decode(target);

  using Handler = ApiReply (TarvelBridge::*)(const ApiRequest&);
  Handler handler = nullptr;
  if (request.path == "/ping")
    handler = &TarvelBridge::handle_ping;
  else if (request.path == "/send")
    handler = &TarvelBridge::handle_send_message;
  else if (request.path == "/test")
    handler = &TarvelBridge::handle_test;
  else if (request.path == "/recv")
    handler = &TarvelBridge::handle_recv;
  if (!handler) return make_response(http::status::not_found, "404: Not Found", version, keep);
  if (req.method() != http::verb::get) {
    auto res =
        make_response(http::status::method_not_allowed, "405: Method Not Allowed", version, keep);
    res.set(http::field::allow, "GET");
    return res;
  }

  ApiReply reply = (self.*handler)(request);
  auto res = make_response(http::status::ok, std::move(reply.body), version, keep);
  if (reply.allow_any_origin) res.set(http::field::access_control_allow_origin, "*");
  return res;
}

net::awaitable<void> serve_connection(TarvelBridge& self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, because a read may already have taken in the start of the next one; a
  // buffer made inside the loop would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser takes one message only, so each turn needs a new one, with its limits set
    // before the read.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof)
      break;
    if (ec) {
      // bad_target serves only to name the category: any other HTTP parser error, such as a header
      // or body over its limit, gets a reply too, whereas socket errors just close.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        // Malformed or oversized request: refuse it and close, the stream is out of step.
        auto res = make_response(http::status::bad_request, "400: Bad Request", 11, false);
        stream.expires_after(std::chrono::seconds(5));
        co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
        // Read off what the client is still sending before closing, so the close does not
        // reset the connection and drop the refusal before the client has read it.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // One deadline for the whole drain, since the loop does not renew it; with the 4 MiB cap
        // it bounds how long a client that keeps sending can hold this coroutine.
        stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16 * 1024> sink;
        for (std::size_t drained = 0; drained < 4 * 1024 * 1024;) {
          auto [rec, got] =
              co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
          if (rec) break;
          drained += got;
        }
      }
      break;
    }
    auto res = route(self, parser.get());
    const bool keep = res.keep_alive();
    stream.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    (void)wn;
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_loop(TarvelBridge& self, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: keep serving the open connections, and pause a
      // little so a lasting failure does not spin the loop.
      diag("[Bridge] Error aceptando conexión local: " + escape_for_line(ec.message()));
      net::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    spawn_task(acceptor->get_executor(), serve_connection(self, std::move(socket)));
  }
}

}  // namespace

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Without "=" eq is npos and the key is the whole pair, so a bare "msg" yields an empty
      // value rather than none. The key is decoded before comparing: "m%73g=x" matches "msg".
      const std::string_view key = pair.substr(0, eq);
      if (form_decode(key) == name)
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  // `name` ends up as the host part, while `host` is reused for what follows it, empty when there
  // is no port. "[::1]:8080" splits into "[::1]" and ":8080"; an unbracketed "::1" splits at its
  // first colon, leaving ":1" as the port, and is refused.
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      host = rest;  // checked as a port below
    } else {
      host = {};
    }
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    host = name.substr(colon);
    name = name.substr(0, colon);
  } else {
    host = {};
  }
  if (!host.empty()) {
    const std::string_view port = host.substr(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || iequals_ascii(name, "localhost") || name == "[::1]";
}

std::uint16_t bound_api_port() { return g_bound_port; }

ApiReply TarvelBridge::handle_ping(const ApiRequest&) { return {"PONG", true}; }

ApiReply TarvelBridge::handle_send_message(const ApiRequest& request) {
  // query_value has already decoded the text once, so percent_decode acts on escapes that
  // survived: "TYPE%253DPING" arrives here as "TYPE%3DPING" and becomes "TYPE=PING". The
  // twice-decoded text is the one that runs.
  const std::string raw = query_value(request.query, "msg").value_or(std::string());
  std::string decoded = percent_decode(raw);
  if (decoded != raw) {
    diag("[Bridge] ALERTA: mensaje codificado recibido");
    report("[Bridge]").text("  recibido: ").outside(raw).line();
    report("[Bridge]").text("  decodificado: ").outside(decoded).line();
  }
  if (decoded.find_first_of("|%\n") != std::string::npos ||
      decoded.find("\xE2\x9A\xA1") != std::string::npos)
    report("[Bridge]")
        .text("ALERTA: caracteres especiales en el mensaje: ")
        .outside(decoded)
        .line();
  // A missing or empty msg is answered with OK as well, but starts nothing.
  if (!decoded.empty()) {
    // The command starts on the loop's next turn, after this reply has been handed over;
    // posting keeps the commands in the order of their requests.
    net::post(executor, [this, line = std::move(decoded)]() mutable {
      // Looked up when the posted call runs, not when the request came in; a handler that is set
      // replaces handle_lua_message.
      if (lua_message_handler)
        spawn_task(executor, lua_message_handler(std::move(line)));
      else
        spawn_task(executor, handle_lua_message(std::move(line)));
    });
  }
  return {"OK", true};
}

ApiReply TarvelBridge::handle_test(const ApiRequest&) {
  queue_plugin_line({{"TYPE", "PING"}, {"ID", "test_manual"}});
  diag("[Bridge] Mensaje de prueba enviado a Lua");
  return {"OK - Sent: " + std::string(kTestLine), false};
}

// Joins the waiting lines with newlines, without one at the end, and clears the queue in the same
// call, so a line is handed over at most once. An empty queue gives an empty body, still with
// status 200.
ApiReply TarvelBridge::handle_recv(const ApiRequest&) {
  std::string body;
  for (std::size_t i = 0; i < LUA_RECV_QUEUE.size(); ++i) {
    if (i) body += '\n';
    body += LUA_RECV_QUEUE[i];
  }
  LUA_RECV_QUEUE.clear();
  return {std::move(body), false};
}

net::awaitable<void> TarvelBridge::start_http_server() {
  auto ex = co_await net::this_coro::executor;
  // make_address takes an IP literal and throws on a name such as "localhost"; the exception
  // reaches whoever awaits this coroutine.
  const tcp::endpoint endpoint(net::ip::make_address(settings.api_host), settings.api_port);
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  acceptor->open(endpoint.protocol());
#ifdef _WIN32
  // Never share the port with, or take it over from, another program.
  acceptor->set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
  // On POSIX this only allows rebinding over TIME_WAIT, never over a live listener.
  acceptor->set_option(tcp::acceptor::reuse_address(true));
#endif
  diag("[Bridge] API local activa en http://" + settings.api_host + ":" +
       std::to_string(settings.api_port));
  // bind and listen throw too, for instance when the port is taken, so g_bound_port changes only
  // after both have worked.
  acceptor->bind(endpoint);
  acceptor->listen(net::socket_base::max_listen_connections);
  g_bound_port = acceptor->local_endpoint().port();
  spawn_task(ex, accept_loop(*this, std::move(acceptor)));
  co_return;
}

}  // namespace tarvel
