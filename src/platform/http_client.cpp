/*
 * Fetches an address with GET over a new connection per hop, and turns a body into UTF-8 text on
 * request. http_get loops: split_url takes the address apart, get_one resolves, connects, does the
 * TLS handshake when needed and runs exchange, and a redirect supplies the next address. One
 * Deadline, fixed before the first hop, is shared by every step of every hop. For TLS the order is
 * context, set_tls_host, handshake, because the host check has to be in place when the chain is
 * verified. Failed network steps surface as HttpError naming host, port and step.
 */
#include "platform/http_client.hpp"

#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/locale/encoding.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/text.hpp"

#ifdef _WIN32
// After every OpenSSL header: wincrypt.h defines names (X509_NAME, ...) that OpenSSL uses.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tarvel {

UrlParts split_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpError("dirección no válida: " + std::string(url));
  const auto& u = *parsed;
  UrlParts out;
  out.scheme = to_lower_ascii(u.scheme());
  if (out.scheme == "https" || out.scheme == "wss")
    out.tls = true;
  else if (out.scheme != "http" && out.scheme != "ws")
    throw HttpError("esquema no admitido: " + out.scheme);
  if (u.has_userinfo()) throw HttpError("dirección con usuario no admitida");
  // Gives "::1" for "[::1]": lookup and certificate check need the bare form, and exchange() puts
  // the brackets back for the Host header.
  out.host = std::string(u.host_address());
  if (out.host.empty()) throw HttpError("dirección sin host: " + std::string(url));
  if (u.has_port()) {
    out.port = std::string(u.port());
    // port_number() is 0 for a value that does not fit 16 bits too, so 70000 is refused here along
    // with 0.
    if (out.port.empty() || u.port_number() == 0) throw HttpError("puerto no válido");
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

namespace {

#ifdef _WIN32
// OpenSSL does not read the Windows certificate store: copy its trusted roots in.
void add_system_roots(asio::ssl::context& ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  // Without the store the context just has no system roots, so verification refuses more servers,
  // not fewer.
  if (!store) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the certificate passed in, so the loop must not free cert itself, and nothing
  // is left to free when it ends with null.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    // d2i_X509 advances the pointer it is given, hence a local copy rather than the field itself.
    // A root it cannot parse is skipped.
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x);
      // The store holds its own reference after the add, so this drops only ours.
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
}
#else
void add_system_roots(asio::ssl::context& ctx) { ctx.set_default_verify_paths(); }
#endif

}  // namespace

std::shared_ptr<asio::ssl::context> make_tls_client_context(
    const std::filesystem::path& extra_ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // With these versions switched off, TLS 1.2 is the lowest one that can be negotiated.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  add_system_roots(*ctx);
  if (!extra_ca_file.empty()) ctx->load_verify_file(extra_ca_file.string());
  // An OpenSSL client by default carries on after a failed chain check; without this line the
  // roots loaded above would protect nothing.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void set_tls_host(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Parsing serves only to classify the host: success means an address literal, an error means a
  // name.
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok;
  if (literal) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // SNI is only for names (RFC 6066); an address literal is checked against the IP entries.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL measure the string itself. With the flag above, a certificate for
    // "*.example.com" still matches, but one for "w*.example.com" does not.
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) &&
         SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (ok != 1) throw HttpError("TLS: no se pudo fijar el host " + host);
}

namespace {

std::string describe(const UrlParts& u, std::string_view step,
                     const boost::system::error_code& ec) {
  std::string what = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // The verification failure is far more useful than "certificate verify failed" alone.
    const unsigned long err = static_cast<unsigned long>(ec.value());
    if (ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED) what = "certificate verify failed";
  }
  return u.host + ":" + u.port + ": " + std::string(step) + ": " + what;
}

// Ends the current attempt when the deadline passes, whatever it is waiting on.
struct Deadline {
  // A point in time, not a duration, so arming again before each step never extends the limit: of
  // 5 s, with 3 s spent on lookup and connect, 2 s remain for the rest. Empty means no limit.
  std::optional<std::chrono::steady_clock::time_point> at;
};

// The timer belongs to the tcp_stream at the bottom, so going to the lowest layer lets the same
// code serve plain and TLS streams.
template <typename Stream>
void arm(Stream& s, const Deadline& d) {
  if (d.at)
    beast::get_lowest_layer(s).expires_at(*d.at);
  else
    beast::get_lowest_layer(s).expires_never();
}

// The resolver has no expiry of its own, unlike tcp_stream, so a separate timer enforces the
// deadline by cancelling the lookup.
asio::awaitable<tcp::resolver::results_type> resolve(const UrlParts& u, const Deadline& d) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  bool timed_out = false;
  if (d.at) {
    timer.expires_at(*d.at);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) {
        timed_out = true;
        resolver.cancel();
      }
    });
  }
  auto [ec, results] =
      co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // Tested before ec, because a lookup cancelled by the timer also ends with an error, which would
  // hide the real reason.
  if (timed_out) throw HttpError(u.host + ":" + u.port + ": tiempo de espera agotado");
  if (ec) throw HttpError(describe(u, "resolve", ec));
  co_return results;
}

// Keeps the Location header beside the response, since only the redirect loop needs it and
// HttpResponse has no place for it.
struct Fetched {
  HttpResponse response;
  std::string location;
};

template <typename Stream>
asio::awaitable<Fetched> exchange(Stream& stream, const UrlParts& u, const Deadline& d) {
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  const bool default_port = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
  // A colon in the host can only mean an IPv6 literal here. Host "::1" with port 8080 gives
  // "[::1]:8080"; a port that is the scheme's default is left out.
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!default_port) host_header += ":" + u.port;
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, "Tarvel");
  req.set(http::field::accept, "*/*");
  // The stream is dropped after one response, so the server is told not to keep the connection
  // open.
  req.set(http::field::connection, "close");

  arm(stream, d);
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) throw HttpError(describe(u, "send", wec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Bounds memory at 64 MiB of body; a larger one ends the read with an error instead of a cut
  // result.
  parser.body_limit(64u * 1024 * 1024);
  arm(stream, d);
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) throw HttpError(describe(u, "read", rec));
  auto& res = parser.get();
  Fetched out;
  out.response.status = res.result_int();
  if (auto it = res.find(http::field::content_type); it != res.end())
    out.response.content_type = std::string(it->value());
  if (auto it = res.find(http::field::location); it != res.end())
    out.location = std::string(it->value());
  out.response.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Fetched> get_one(const UrlParts& u, const HttpOptions& options, const Deadline& d) {
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await resolve(u, d);
  if (!u.tls) {
    beast::tcp_stream stream(ex);
    arm(stream, d);
    auto [ec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (ec) throw HttpError(describe(u, "connect", ec));
    co_return co_await exchange(stream, u, d);
  }
  // Declared before the stream so that it is destroyed after it.
  auto ctx = make_tls_client_context(options.extra_ca_file);
  beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
  set_tls_host(stream.native_handle(), u.host);
  arm(stream, d);
  auto [ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(
      results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (ec) throw HttpError(describe(u, "connect", ec));
  arm(stream, d);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) throw HttpError(describe(u, "TLS", hec));
  co_return co_await exchange(stream, u, d);
}

}  // namespace

// Both parameters are taken by value: they live in the coroutine frame, so the caller's own
// objects may go away while this is suspended.
asio::awaitable<HttpResponse> http_get(std::string url, HttpOptions options) {
  Deadline d;
  if (options.timeout.count() > 0) d.at = std::chrono::steady_clock::now() + options.timeout;
  std::string current = std::move(url);
  // hop counts the redirects already followed. With max_redirects at 10, up to eleven requests are
  // sent, and a redirect in the eleventh answer throws; with 0 the first redirect throws.
  for (int hop = 0;; ++hop) {
    const UrlParts u = split_url(current);
    Fetched fetched = co_await get_one(u, options, d);
    HttpResponse& res = fetched.response;
    const std::string& location = fetched.location;
    const bool redirect = res.status == 301 || res.status == 302 || res.status == 303 ||
                          res.status == 307 || res.status == 308;
    // A redirect status without a Location is handed back as an ordinary response.
    if (!redirect || location.empty()) co_return std::move(res);
    if (hop >= options.max_redirects) throw HttpError("demasiadas redirecciones");
    auto base = boost::urls::parse_uri(current);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) throw HttpError("redirección no válida: " + location);
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next))
      throw HttpError("redirección no válida: " + location);
    next.remove_fragment();
    // Parsing the target now applies the scheme, user-info and port rules before anything connects
    // to it.
    const UrlParts nu = split_url(next.buffer());
    // A redirect must not take a verified connection back to plain text.
    if (u.tls && !nu.tls) throw HttpError("redirección de https a http rechazada");
    // base is a view into current, so current may be replaced only once resolving is done; next
    // owns its text.
    current = std::string(next.buffer());
  }
}

HttpResponse http_get_blocking(const std::string& url, HttpOptions options) {
  asio::io_context ioc;
  // use_future stores an exception from the coroutine in the future, so run() returns normally and
  // get() rethrows it to the caller.
  auto fut = asio::co_spawn(ioc, http_get(url, std::move(options)), asio::use_future);
  ioc.run();
  return fut.get();
}

std::string content_type_charset(std::string_view content_type) {
  // Lower-casing everything makes the parameter name match in any case: 'text/html;
  // Charset="UTF-8"' yields "utf-8". The first charset parameter wins.
  const std::string lower = to_lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find(';', pos)) != std::string::npos) {
    ++pos;
    std::string_view param = trim_ascii(std::string_view(lower).substr(pos));
    if (param.substr(0, 8) != "charset=") continue;
    param.remove_prefix(8);
    std::size_t end = param.find(';');
    std::string_view value = trim_ascii(param.substr(0, end));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

namespace {

// UTF-16 and ASCII are decoded here on every platform: the Windows code-page converter knows no
// UTF-16 at all and reads ASCII by dropping each byte's high bit, where iconv refuses the byte.
// "utf-16" takes its byte order from a leading mark (which it drops), big-endian without one;
// "utf-16le" and "utf-16be" keep a mark as U+FEFF. nullopt: a charset for the converter.
std::optional<std::string> decode_builtin(const std::string& body, const std::string& cs) {
  // Punctuation is dropped for matching, so "utf-16le" and "utf_16le" both become "utf16le"; error
  // texts keep the name as declared.
  std::string name;
  for (char c : cs)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
  const auto invalid = [&] { return HttpError("el cuerpo no es " + cs + " válido"); };
  if (name == "usascii" || name == "ascii") {
    for (char c : body)
      if (static_cast<unsigned char>(c) >= 0x80) throw invalid();
    // ASCII is already valid UTF-8, so the bytes need no conversion.
    return body;
  }
  if (name != "utf16" && name != "utf16le" && name != "utf16be") return std::nullopt;
  if (body.size() % 2 != 0) throw invalid();
  bool big_endian = name != "utf16le";
  std::size_t start = 0;
  if (name == "utf16" && body.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(body[0]), b1 = static_cast<unsigned char>(body[1]);
    if ((b0 == 0xff && b1 == 0xfe) || (b0 == 0xfe && b1 == 0xff)) {
      // The mark is FE FF for big-endian and FF FE for little-endian, so its first byte decides.
      big_endian = b0 == 0xfe;
      start = 2;
    }
  }
  std::u16string units;
  units.reserve((body.size() - start) / 2);
  for (std::size_t i = start; i < body.size(); i += 2) {
    // Little-endian bytes 41 00 give hi 00 and lo 41, which is U+0041. The even length checked
    // above keeps i + 1 in range.
    const auto hi = static_cast<unsigned char>(body[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(body[big_endian ? i + 1 : i]);
    units += static_cast<char16_t>(hi << 8 | lo);
  }
  try {
    // stop makes an unpaired surrogate throw rather than vanish from the text.
    return boost::locale::conv::utf_to_utf<char>(units, boost::locale::conv::stop);
  } catch (const boost::locale::conv::conversion_error&) {
    throw invalid();
  }
}

}  // namespace

std::string decode_body_text(const std::string& body, std::string_view charset) {
  namespace conv = boost::locale::conv;
  const std::string cs = to_lower_ascii(charset);
  if (cs.empty() || cs == "utf-8" || cs == "utf8") {
    if (!is_valid_utf8(body)) throw HttpError("el cuerpo no es UTF-8 válido");
    return body;
  }
  // An empty result means the charset is not a built-in one and goes to the converter; invalid
  // bytes in a built-in one have already thrown.
  if (auto text = decode_builtin(body, cs)) return *std::move(text);
  std::string text;
  try {
    text = conv::to_utf<char>(body, cs, conv::stop);
  } catch (const conv::invalid_charset_error&) {
    throw HttpError("juego de caracteres desconocido: " + cs);
  } catch (const conv::conversion_error&) {
    throw HttpError("el cuerpo no es " + cs + " válido");
  }
  // The converter's output is checked as well, so whichever branch is taken, a body that is not
  // valid text ends in HttpError.
  if (!is_valid_utf8(text)) throw HttpError("el cuerpo no es " + cs + " válido");
  return text;
}

}  // namespace tarvel
