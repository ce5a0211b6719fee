/*
 * Exercises the WebSocket client against servers on loopback: the signaling fixture for messages
 * and close codes, a server that stops reading for the write limit, and a TLS echo server for the
 * certificate checks. The client's loop runs only inside run() or an explicit run_one(), so
 * between those steps the client stands still while the servers go on by themselves. Tests
 * therefore wait for the fixture with wait_for and move the client by driving its loop. The last
 * test talks to the service as a separate process.
 */
#include "platform/ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include "fixtures/http_file_server.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "support/openssl_cli.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tarvel;
using namespace tarvel::test;
using tcp = asio::ip::tcp;

namespace {

// Runs `task` on a fresh loop to its end and returns its result (or rethrows its error).
template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  // A loop that ran out of work in an earlier call counts as stopped, and run_one() would then
  // return at once without running the new task.
  ioc.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return fut.get();
}

// Turns the outcome of a connect into text: the error's message, or the marker "<connected>",
// which no test here expects. The returned socket is not kept, so this suits only connects that
// should fail.
std::string connect_error(asio::io_context& ioc, WsSession& session, const std::string& url) {
  try {
    run(ioc, session.connect(url));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<connected>";
}

std::string ws_url(const SignalingFixture& f, const std::string& query) {
  return "ws://127.0.0.1:" + std::to_string(f.port()) + "/connect?" + query;
}

TEST(WsClient, TextBothWaysThenThePeersCloseCode) {
  SignalingFixture fixture;
  asio::io_context ioc;
  WsSession session;
  auto ws = run(ioc, session.connect(ws_url(fixture, "playerId=7&room=R")));
  WsMessage welcome = run(ioc, ws->receive());
  EXPECT_EQ(welcome.kind, WsMessageKind::text);
  EXPECT_NE(welcome.data.find("\"welcome\""), std::string::npos);

  run(ioc, ws->send_text(R"({"type": "heartbeat"})"));
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.received("7").size() == 1; }));
  EXPECT_EQ(fixture.received("7")[0], R"({"type": "heartbeat"})");
  EXPECT_FALSE(ws->closed());
  EXPECT_FALSE(ws->close_code());

  fixture.drop("7");
  // A close by the service is an ordinary result of receive(), not an exception. The code stays
  // readable, last_error() stays empty, and a further receive() gives closed again instead of
  // waiting; only sending throws.
  EXPECT_EQ(run(ioc, ws->receive()).kind, WsMessageKind::closed);
  EXPECT_TRUE(ws->closed());
  EXPECT_EQ(ws->close_code(), 1000);
  EXPECT_FALSE(ws->last_error());
  EXPECT_EQ(run(ioc, ws->receive()).kind, WsMessageKind::closed);
  EXPECT_THROW(run(ioc, ws->send_text("x")), WsError);
}

TEST(WsClient, ClosingTheSessionClosesItsSockets) {
  SignalingFixture fixture;
  asio::io_context ioc;
  WsSession session;
  auto a = run(ioc, session.connect(ws_url(fixture, "playerId=1&room=R")));
  auto b = run(ioc, session.connect(ws_url(fixture, "playerId=2&room=R")));
  // The fixture notices sockets in its own time. Without this wait, the count of zero expected
  // below could hold before either socket had been counted.
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 2; }));
  run(ioc, session.close());
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 0; }));
  // A closed session stays closed: it accepts no new connect, although the fixture is still
  // listening.
  EXPECT_NE(connect_error(ioc, session, ws_url(fixture, "playerId=3&room=R")), "<connected>");
}

TEST(WsClient, RefusedOrUnreachableHandshakeIsAnError) {
  SignalingFixture fixture;
  fixture.set_refuse_handshakes(true);
  asio::io_context ioc;
  WsSession session;
  // The error text tells the two failures apart: "handshake" when the port answers but refuses the
  // upgrade, "connect" when nothing listens there.
  EXPECT_NE(connect_error(ioc, session, ws_url(fixture, "playerId=1&room=R")).find("handshake"),
            std::string::npos);
  auto gone = std::make_unique<SignalingFixture>();
  const std::string url = ws_url(*gone, "playerId=1");
  gone.reset();  // nobody listens on that port any more
  EXPECT_NE(connect_error(ioc, session, url).find("connect"), std::string::npos);
}

// The service's close frame makes the socket closed at once, whatever the transport does
// next; its code is the one reported.
TEST(WsClient, ServiceCloseCountsAtOnceAndKeepsItsCode) {
  SignalingFixture fixture;
  asio::io_context ioc;
  WsSession session(WsOptions{std::chrono::seconds(10), {}, std::chrono::seconds(2)});

  // The service cuts the transport right after its close frame.
  auto cut = run(ioc, session.connect(ws_url(fixture, "playerId=1&room=R")));
  EXPECT_EQ(run(ioc, cut->receive()).kind, WsMessageKind::text);  // the welcome
  fixture.close_and_cut("1", 4001);
  EXPECT_EQ(run(ioc, cut->receive()).kind, WsMessageKind::closed);
  EXPECT_EQ(cut->close_code(), 4001);
  EXPECT_FALSE(cut->last_error());

  // The service keeps the transport open: sends fail at once while the closing handshake
  // waits, and the transport is cut when its time is up.
  auto held = run(ioc, session.connect(ws_url(fixture, "playerId=2&room=R")));
  EXPECT_EQ(run(ioc, held->receive()).kind, WsMessageKind::text);
  fixture.close_and_hold("2", 4002);
  // Started without run(), so that the loop can be stepped by hand and left at the moment the
  // socket counts as closed, with this receive still waiting.
  auto pending = asio::co_spawn(ioc, held->receive(), asio::use_future);
  ioc.restart();
  while (!held->closed()) ioc.run_one();
  // closed() changes with the close frame, while the receive ends only later. If the receive were
  // ready here, the send below would no longer be tested during the closing handshake.
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(run(ioc, held->send_text("x")), WsError);
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  EXPECT_EQ(pending.get().kind, WsMessageKind::closed);
  EXPECT_EQ(held->close_code(), 4002);
  EXPECT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 0; }));
}

// A service that stops reading: the write that cannot finish fails within its limit.
TEST(WsClient, WriteThatCannotFinishFailsInItsTime) {
  // The server uses blocking calls on a thread of its own, so its socket can stay open and unread
  // while the client's loop runs on the test's thread.
  asio::io_context server_ioc;
  // Port 0 lets the system choose a free port, which local_endpoint() then reports for the URL.
  tcp::acceptor acceptor(server_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> done{false};
  std::thread server([&] {
    tcp::socket s = acceptor.accept();
    beast::websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    beast::flat_buffer buf;
    ws.read(buf);  // the first message only; then it stops reading
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  asio::io_context ioc;
  WsSession session(WsOptions{
      std::chrono::seconds(10), {}, std::chrono::seconds(1), std::chrono::milliseconds(300)});
  auto ws = run(
      ioc,
      session.connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"));
  run(ioc, ws->send_text("first"));
  std::string failure;
  try {
    // Up to 64 messages of 1 MiB, 64 MiB in all, are meant to overfill the socket buffers of both
    // ends, so that one write stalls and meets its limit. The first throw ends the loop; if none
    // came, failure would stay empty and the check below would fail.
    for (int i = 0; i < 64; ++i) run(ioc, ws->send_text(std::string(1 << 20, 'x')));
  } catch (const WsError& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("tiempo de escritura agotado"), std::string::npos) << failure;
  EXPECT_TRUE(ws->closed());
  // The server thread leaves its sleep loop only once this is set, so it has to come before
  // join(), which would otherwise wait forever.
  done = true;
  server.join();
}

// One wss:// echo server for a test-made certificate.
class TlsEchoServer {
 public:
  // The acceptor is bound and listening before the thread starts, so port() is valid and a client
  // can connect as soon as the constructor returns. The accept loop is spawned before run(), which
  // would return at once on a loop without work.
  explicit TlsEchoServer(const TestCertificates& certs) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(certs.cert_pem.string());
    ctx_.use_private_key_file(certs.key_pem.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return although the accept loop is still waiting. The join has to follow
  // before the members go, because destroying a thread that is still joinable ends the program.
  ~TlsEchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Errors come back as values through as_tuple, so a failed handshake, which the certificate test
  // causes on purpose, ends only this coroutine and leaves the server accepting.
  asio::awaitable<void> session(tcp::socket s) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(s), ctx_);
    auto use = asio::as_tuple(asio::use_awaitable);
    if (auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use);
        ec)
      co_return;
    if (auto [ec] = co_await ws.async_accept(use); ec) co_return;
    for (;;) {
      // A new buffer for each message; the write below reads from it, so it has to live until that
      // write has finished.
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, use);
      if (ec) co_return;
      // The echo keeps the kind of the message, so text comes back as text, which the client's
      // test checks.
      ws.text(ws.got_text());
      co_await ws.async_write(buf.data(), use);
    }
  }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each session runs as its own coroutine, so the next accept does not wait for an earlier
      // client to leave.
      asio::co_spawn(ioc_, session(std::move(s)), asio::detached);
    }
  }
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

TEST(WsClient, WssVerifiesChainAndHostName) {
  TempDir dir;
  auto certs = make_test_certificates(dir.path(), {"localhost"});
  TlsEchoServer server(certs);
  asio::io_context ioc;
  const std::string port = std::to_string(server.port());

  WsSession trusted(WsOptions{std::chrono::seconds(10), certs.ca_pem});
  auto ws = run(ioc, trusted.connect("wss://localhost:" + port + "/connect?playerId=1"));
  run(ioc, ws->send_text("hola"));
  WsMessage echo = run(ioc, ws->receive());
  EXPECT_EQ(echo.kind, WsMessageKind::text);
  EXPECT_EQ(echo.data, "hola");

  // Default options leave out the test's CA, so the same server that was accepted above now fails
  // on its chain.
  WsSession system_only;
  EXPECT_NE(connect_error(ioc, system_only, "wss://localhost:" + port + "/").find("TLS"),
            std::string::npos);
  // The CA is trusted here, but the certificate was made for "localhost" only. The address in the
  // URL does not match it, so this failure comes from the name check alone.
  EXPECT_NE(connect_error(ioc, trusted, "wss://127.0.0.1:" + port + "/").find("TLS"),
            std::string::npos);
  run(ioc, trusted.close());
}

}  // namespace

namespace {

// The stand-alone service program serves the same protocol on the port it reports.
TEST(SignalingFixtureProgram, ReportsItsPortAndWelcomes) {
  namespace bp = boost::process;
  bp::ipstream out;
  bp::child fixture(bp::exe = SIGNALING_FIXTURE_PROGRAM, bp::std_out > out);
  std::string line, port;
  // Other output before the port is skipped; a line "PORT 8080" would give "8080". If the program
  // ends without reporting one, getline fails and the assertion below stops the test.
  while (port.empty() && std::getline(out, line)) {
    // Output with Windows line ends leaves a '\r' on the line, which would otherwise end up inside
    // the URL.
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with("PORT ")) port = line.substr(5);
  }
  ASSERT_FALSE(port.empty());
  asio::io_context ioc;
  WsSession session;
  auto ws = run(ioc, session.connect("ws://127.0.0.1:" + port + "/connect?playerId=42&room=R"));
  WsMessage m = run(ioc, ws->receive());
  EXPECT_EQ(m.data, R"({"type":"welcome","myId":"42","drivers":[]})");
  run(ioc, session.close());
#ifdef _WIN32
  fixture.terminate();  // no signals: it serves until ended
#else
  // The signal has to lead to an orderly end with code 0, not to death by the signal. wait() comes
  // before exit_code(), since the code is known only once the process has ended.
  ASSERT_EQ(::kill(fixture.id(), SIGTERM), 0);
  fixture.wait();
  EXPECT_EQ(fixture.exit_code(), 0);
#endif
}

}  // namespace
