// One HTTP/1.1 GET over http:// or https://, asynchronous on the caller's io_context or
// blocking on a private one. https:// verifies the server's certificate chain against the
// system trust store (plus `extra_ca_file` when set) and its host name, with SNI set, so a
// false server is refused rather than read.
//
// Failures (no connection, refused certificate, broken transfer, time limit) are thrown as
// HttpError with a description; a response with any status is a result, not an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace tarvel {

struct HttpOptions {
  // Whole request, from name lookup to the last body byte; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Redirects (301, 302, 303, 307, 308) followed before giving up; https never goes to http.
  int max_redirects = 10;
  // An extra trust anchor (PEM) beside the system store; tests use it for their own CA.
  std::filesystem::path extra_ca_file;
};

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;  // the Content-Type header as sent, empty when missing
  std::string body;          // raw bytes
};

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs on the calling coroutine's executor; suspends, never blocks.
boost::asio::awaitable<HttpResponse> http_get(std::string url, HttpOptions options = {});

// Blocks the calling thread until the response or the failure (own io_context inside).
HttpResponse http_get_blocking(const std::string& url, HttpOptions options = {});

// The parts of an absolute http(s):// or ws(s):// address. Throws HttpError when the address
// has another scheme, no host, user info or a bad port.
struct UrlParts {
  std::string scheme;  // lower case
  bool tls = false;    // https or wss
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // explicit, or 80 / 443 by scheme
  std::string target;  // path and query, "/" when empty
};
UrlParts split_url(std::string_view url);

// A TLS client context that verifies peers against the system trust store (and
// `extra_ca_file` when not empty). Host-name checks and SNI are set per connection with
// set_tls_host below.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(
    const std::filesystem::path& extra_ca_file);

// Sets SNI (for names, not address literals) and the host-name or address check that the
// chain verification then applies. Throws HttpError when OpenSSL refuses.
void set_tls_host(ssl_st* ssl, const std::string& host);

// The charset parameter of a Content-Type value, lower-cased ("" when none is declared).
std::string content_type_charset(std::string_view content_type);

// The body as UTF-8 text: decoded with `charset` ("" means UTF-8): UTF-16 (with or without a
// byte-order mark) and ASCII alike on every platform, any other charset the system's converter
// knows (latin-9, shift_jis ...). A byte-order mark stays in the text as U+FEFF where the
// charset keeps it. Throws HttpError for
// bytes invalid in that charset or a charset the converter does not know, so a body that
// cannot be decoded is a failure rather than garbled text.
std::string decode_body_text(const std::string& body, std::string_view charset);

}  // namespace tarvel
