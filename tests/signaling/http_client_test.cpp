/*
 * Checks the HTTP client end to end against local plain and TLS servers, plus the charset helpers
 * that need no server. Tests register canned replies by path, fetch them through the server's own
 * URLs, and compare either the response or the text of the HttpError. The TLS cases need
 * certificates generated first, because the server takes the certificate and key when it is
 * constructed and the client must be given the matching CA.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/http_file_server.hpp"
#include "support/openssl_cli.hpp"

using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;

namespace {

// Turns the outcome into text so that a test can search for a fragment of the message. A request
// that succeeds gives "<no error>", which holds none of the fragments searched for, so the check
// fails. Exceptions of other types pass through.
std::string error_of(const std::string& url, HttpOptions options = {}) {
  try {
    http_get_blocking(url, options);
  } catch (const HttpError& e) {
    return e.what();
  }
  return "<no error>";
}

// A port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, which is what
  // leaves that port without a listener.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(HttpClient, GetsStatusBodyAndContentTypeWithQueryPassedOn) {
  HttpFileServer server;
  server.set("/version.txt", {200, "0.1\n", "text/plain; charset=utf-8"});
  server.set("/gone", {404, "nope"});
  auto r = http_get_blocking(server.url("/version.txt?t=1700000000"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "0.1\n");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // A 404 is an ordinary response carrying its status; HttpError is kept for requests that yield
  // no usable response.
  EXPECT_EQ(http_get_blocking(server.url("/gone")).status, 404u);
  EXPECT_EQ(server.targets().front(), "/version.txt?t=1700000000");
}

TEST(HttpClient, AsyncGetRunsOnTheCallersLoop) {
  HttpFileServer server;
  server.set("/b", {200, "[STEAMID]\n1\n"});
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, http_get(server.url("/b")), boost::asio::use_future);
  // Returns once the coroutine has finished, so the future is ready below. Calling get() first
  // would wait forever, since this thread is the one driving the loop.
  ioc.run();
  EXPECT_EQ(fut.get().body, "[STEAMID]\n1\n");
}

TEST(HttpClient, FollowsRedirectsButNeverFromHttpsToHttp) {
  HttpFileServer server;
  server.set("/old", {302, "", "", "/new"});
  server.set("/new", {200, "here"});
  // Points at itself, so only a limit on redirects can end the request.
  server.set("/loop", {301, "", "", "/loop"});
  EXPECT_EQ(http_get_blocking(server.url("/old")).body, "here");
  EXPECT_NE(error_of(server.url("/loop")).find("redirecciones"), std::string::npos);

  TempDir dir;
  auto certs = make_test_certificates(dir.path(), {"localhost"});
  HttpFileServer tls({certs.cert_pem, certs.key_pem});
  // The target exists and answers 200 over plain http, so the error can only come from the change
  // of scheme.
  tls.set("/down", {302, "", "", server.url("/new")});
  HttpOptions opts;
  opts.extra_ca_file = certs.ca_pem;
  EXPECT_NE(error_of(tls.url("/down", "localhost"), opts).find("https a http"), std::string::npos);
}

TEST(HttpClient, FailuresAreErrorsNotResponses) {
  EXPECT_NE(error_of("http://127.0.0.1:" + std::to_string(closed_port()) + "/x").find("connect"),
            std::string::npos);
  EXPECT_NE(error_of("ftp://127.0.0.1/x").find("esquema"), std::string::npos);
  EXPECT_NE(error_of("not a url").find("dirección"), std::string::npos);

  HttpFileServer server;
  server.set("/slow", {200, "late", "text/plain", "", 3000ms});
  HttpOptions opts;
  opts.timeout = 200ms;
  // The server would answer after 3 s: the error shows that the limit ended the request.
  EXPECT_NE(error_of(server.url("/slow"), opts).find("timeout"), std::string::npos);
}

// The certificate chain and the host name are both checked; SNI carries the name.
TEST(HttpClient, HttpsVerifiesChainAndHostName) {
  TempDir dir;
  auto certs = make_test_certificates(dir.path(), {"localhost"});
  HttpFileServer server({certs.cert_pem, certs.key_pem});
  server.set("/b", {200, "ok"});
  HttpOptions trusted;
  trusted.extra_ca_file = certs.ca_pem;

  EXPECT_EQ(http_get_blocking(server.url("/b", "localhost"), trusted).body, "ok");
  // Unknown CA: the system store alone does not know it.
  EXPECT_NE(error_of(server.url("/b", "localhost")).find("certificate verify failed"),
            std::string::npos);
  // Known CA, but the certificate does not name 127.0.0.1.
  EXPECT_NE(error_of(server.url("/b", "127.0.0.1"), trusted).find("certificate verify failed"),
            std::string::npos);
}

TEST(HttpClient, CharsetOfContentTypeAndBodyDecoding) {
  EXPECT_EQ(content_type_charset("text/plain"), "");
  // The parameter name matches in any case, the quotes are removed and the value comes back in
  // lower case.
  EXPECT_EQ(content_type_charset("text/plain; Charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(content_type_charset("text/plain;format=flowed; charset=utf-8"), "utf-8");

  EXPECT_EQ(decode_body_text("caf\xc3\xa9", ""), "caf\xc3\xa9");
  EXPECT_EQ(decode_body_text("caf\xe9", "iso-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_body_text("\x80", "windows-1252"), "\xe2\x82\xac");
  // Without a charset the bytes must be valid UTF-8; a final 0xE9 announces a longer sequence that
  // never follows.
  EXPECT_THROW(decode_body_text("caf\xe9", ""), HttpError);
  EXPECT_THROW(decode_body_text("caf\xe9", "us-ascii"), HttpError);
#ifndef _WIN32
  // Windows's code page 1252 maps its five unassigned bytes to C1 controls; iconv refuses them.
  EXPECT_THROW(decode_body_text("\x81", "windows-1252"), HttpError);
#endif
  // UTF-16 without a byte-order mark is big-endian; an odd byte or a lone surrogate is refused.
  EXPECT_EQ(decode_body_text(std::string("\0c\0\xe9", 4), "utf-16"), "c\xc3\xa9");
  // The explicit lengths keep the embedded zero bytes, which would otherwise end the string early.
  // Here 00 63 is a whole unit and the last 00 is half of one.
  EXPECT_THROW(decode_body_text(std::string("\0c\0", 3), "utf-16"), HttpError);
  EXPECT_THROW(decode_body_text(std::string("\xdc\0", 2), "utf-16be"), HttpError);
  EXPECT_THROW(decode_body_text("x", "klingon-8"), HttpError);
}

}  // namespace
