/*
 * Checks the local HTTP API from outside, over real loopback connections to a bridge running on
 * its own thread. Requests go in through the blocking client; their effects are read from the
 * recorded command lines for "/send" and from the outgoing plugin queue for "/recv". Because a
 * command that is not started leaves no trace, the fixture sends a marker after each query and
 * looks at what arrived before it. The later tests cover the start of the server, the address it
 * listens on and the host names it accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "bridge/bridge_test_support.hpp"
#include "bridge/local_api.hpp"

using namespace tarvel;
using namespace tarvel::test;

namespace {

// Each test gets a new bridge and server, so the recorded lines and `seen` both start at zero.
class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override { port = lb.start_api(); }

  // Sends one "/send" query and then a marker; returns what reached the dispatcher before the
  // marker (so "nothing started" is observable without waiting for a time-out).
  std::vector<std::string> dispatched(const std::string& target) {
    HttpClient client(port);
    EXPECT_EQ(client.raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body, "OK")
        << target;
    EXPECT_EQ(client.get("/send?msg=MARK").status, 200);
    // `seen` is the number of lines consumed by earlier calls. In a first call that starts one
    // command, the record holds that command and "MARK": the command is returned and `seen`
    // becomes 2. The query under test must not itself send "MARK", or the wait could end too
    // early.
    auto lines = lb.wait_for_last("MARK", seen);
    std::vector<std::string> got(lines.begin() + static_cast<long>(seen), lines.end());
    seen = lines.size();
    EXPECT_FALSE(got.empty());
    if (!got.empty() && got.back() == "MARK") got.pop_back();
    return got;
  }

  void queue(std::string line) {
    // The queue belongs to the loop thread, so the line is added there. on_loop() waits, which
    // puts the line in the queue before the next request and keeps the captured reference valid.
    lb.on_loop([&] { send_to_lua(line); });
  }

  LoopBridge lb;
  std::uint16_t port = 0;
  std::size_t seen = 0;
};

TEST_F(LocalApi, SendDecodesTheQueryTwiceAndStartsOneCommandPerNonEmptyLine) {
  struct Case {
    std::string target;
    std::vector<std::string> lines;
  };
  // "%2541" becomes "%41" in the first decoding and "A" in the second. "+" turns into a space only
  // in the first: "a%2Bb" yields "a+b", and the second pass keeps that plus. The first "msg" key
  // wins, and the key is matched with its case.
  const Case cases[] = {
      {"/send?msg=TYPE%3DSET_ID%3BPID%3D1", {"TYPE=SET_ID;PID=1"}},
      {"/send?msg=TYPE=SET_ID;PID=1",
       {"TYPE=SET_ID;PID=1"}},  // ";" and later "=" stay in the value
      {"/send?msg=a+b", {"a b"}},
      {"/send?msg=a%2Bb", {"a+b"}},
      {"/send?msg=%2541", {"A"}},    // decoded twice
      {"/send?msg=%25zz", {"%zz"}},  // a "%" without two hex digits stays
      {"/send?msg=%C3%A9", {"\xC3\xA9"}},
      {"/send?msg=%25C3%25A9", {"\xC3\xA9"}},
      {"/send?msg=%25FF", {"\xEF\xBF\xBD"}},  // malformed UTF-8 after the second decoding
      {"/send?msg=%FF", {"\xEF\xBF\xBD"}},
      {"/send?msg=A&B", {"A"}},
      {"/send?msg=A#B", {"A"}},  // a raw "#" ends the query
      {"/send?msg=X&msg=Y", {"X"}},
      {"/send?other=1&msg=Z", {"Z"}},
      {"/send?msg=", {}},
      {"/send?msg", {}},
      {"/send", {}},
      {"/send?MSG=x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatched(c.target), c.lines) << c.target;
}

TEST_F(LocalApi, RoutesAnswerWithExactBodiesAndTheOriginHeaderOnlyOnPingAndSend) {
  struct Case {
    std::string target;
    std::string body;
    bool any_origin;
  };
  // The rows depend on their order: "/test" queues the line that the first "/recv" returns, and
  // the second "/recv" finds the queue empty. The "/send" row adds nothing to that queue.
  const Case cases[] = {
      {"/ping", "PONG", true},
      {"/send?msg=TYPE=PING", "OK", true},
      {"/test", "OK - Sent: TYPE=PING;ID=test_manual", false},
      {"/recv", "TYPE=PING;ID=test_manual", false},
      {"/recv", "", false},
  };
  HttpClient client(port);  // all on one keep-alive connection
  for (const auto& c : cases) {
    const HttpReply r = client.get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    if (c.any_origin)
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.target;
    else
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << c.target;
  }
}

TEST_F(LocalApi, RecvHandsOutEveryQueuedLineOnceJoinedByLineFeeds) {
  HttpClient client(port);
  EXPECT_EQ(client.get("/recv").body, "");
  queue("A");
  queue("B");
  queue("C1\nC2");  // no escaping: the plugin sees two lines
  EXPECT_EQ(client.get("/recv").body, "A\nB\nC1\nC2");
  EXPECT_EQ(client.get("/recv").body, "");
}

TEST_F(LocalApi, UnknownPathsAndOtherMethodsGetTheServersRefusal) {
  // One connection carries these requests, so each refusal must also leave it usable for the next.
  HttpClient client(port);
  EXPECT_EQ(client.get("/nope").status, 404);
  EXPECT_EQ(client.get("/ping/").status, 404);
  EXPECT_EQ(client.raw("POST /send?msg=X HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                .status,
            405);
  EXPECT_EQ(client.raw("DELETE /recv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 405);
  queue("kept");
  EXPECT_EQ(
      client.raw("POST /recv HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n").status,
      405);
  EXPECT_EQ(client.get("/recv").body, "kept");  // the refused request drained nothing
  EXPECT_EQ(dispatched("/send?msg=Y"), std::vector<std::string>{"Y"});  // the POST started nothing
}

TEST_F(LocalApi, AcceptsARequestLineOf8190BytesAndRefusesAHugeOne) {
  const std::string prefix = "/send?msg=";
  const std::size_t overhead = std::string("GET  HTTP/1.1").size();
  // The limit counts the request line without its line end. The fixed parts take 13 bytes and the
  // prefix 10, which leaves 8190 - 13 - 10 = 8167 for the value.
  const std::string value(8190 - overhead - prefix.size(), 'a');
  ASSERT_EQ(("GET " + prefix + value + " HTTP/1.1").size(), 8190u);
  EXPECT_EQ(dispatched(prefix + value), std::vector<std::string>{value});

  HttpClient client(port);
  EXPECT_EQ(client.get(prefix + std::string(200'000, 'b')).status, 400);
}

TEST_F(LocalApi, RefusesBrowserShapedRequestsBeforeAnyRoute) {
  const std::vector<std::vector<std::string>> refused = {
      {"Origin: http://evil.example"},
      {"Origin: null"},
      {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"},
      {"Sec-Fetch-Site: same-site"},
      {"Sec-Fetch-Site: same-origin"},
      {"Host: evil.example"},
      {"Host: evil.example:9007"},
      {"Host: 127.0.0.1.evil.example"},
      {"Host: localhost.evil.example:9007"},
      {"Host: 127.0.0.2"},
      {"Host: localhost:abc"},
  };
  // Queued before the refused requests, so that a "/recv" which got through would be noticed by
  // the missing line.
  queue("secret");
  for (const auto& headers : refused) {
    HttpClient client(port);
    // "/nope" has to give 403 and not 404, which shows that the headers are judged before the path
    // is looked up.
    for (const std::string target : {"/recv", "/send?msg=EVIL", "/test", "/ping", "/nope"}) {
      const HttpReply r = client.get(target, headers);
      EXPECT_EQ(r.status, 403) << target << " " << headers.front();
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << target;
    }
  }
  // No effect at all: nothing dispatched, nothing drained, nothing queued by /test.
  EXPECT_EQ(dispatched("/send?msg=after"), std::vector<std::string>{"after"});
  HttpClient client(port);
  // Had a refused "/test" still run, its line would follow "secret" in this body.
  EXPECT_EQ(client.get("/recv").body, "secret");

  const std::vector<std::vector<std::string>> allowed = {
      {},  // the client's own "Host: 127.0.0.1:port"
      {"Host: localhost"},
      {"Host: LOCALHOST:9007"},
      {"Host: 127.0.0.1"},
      {"Host: [::1]:9007"},
      {"Host: [::1]"},
      {"Sec-Fetch-Site: none"},
  };
  for (const auto& headers : allowed)
    EXPECT_EQ(client.get("/ping", headers).status, 200) << (headers.empty() ? "" : headers.front());
  // Sent with raw() because get() adds a Host line when none is given.
  EXPECT_EQ(client.raw("GET /ping HTTP/1.0\r\n\r\n").status, 200);  // no Host at all
}

TEST(LocalApiPort, PortAlreadyTakenEndsOnlyTheServersStart) {
  namespace net = boost::asio;
  net::io_context other;
  // Port 0 lets the system pick a free port, which this acceptor then holds until the test ends.
  net::ip::tcp::acceptor holder(other, {net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t taken = holder.local_endpoint().port();

  Settings s = LoopBridge::test_settings();
  s.api_port = taken;
  LoopBridge lb(s);
  try {
    lb.start_api();
    FAIL() << "the port was bound twice";
  } catch (const boost::system::system_error& e) {
    // start_api() hands the bind error from the loop thread to this one, so its code can be
    // compared here.
    EXPECT_EQ(e.code(), net::error::address_in_use);
  }
  // The loop goes on.
  EXPECT_EQ(lb.on_loop([] { return 7; }), 7);
}

TEST(LocalApiPort, ListensOnTheIpv4LoopbackOnly) {
  LoopBridge lb;
  const std::uint16_t port = lb.start_api();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  // The overload with an error code turns the expected refusal into a value instead of an
  // exception.
  s.connect({boost::asio::ip::make_address("::1"), port}, ec);
  EXPECT_TRUE(ec) << "answered on [::1]";
}

TEST(QueryReading, LoopbackHostNames) {
  for (const char* ok :
       {"127.0.0.1", "127.0.0.1:9007", "localhost", "LocalHost:1", "[::1]", "[::1]:9007"})
    EXPECT_TRUE(is_loopback_host(ok)) << ok;
  // A colon must be followed by a port made of digits and in range, and the IPv6 address counts
  // only inside complete brackets.
  for (const char* bad : {"", "evil", "127.0.0.1:", "127.0.0.1:x", "[::1", "[::1]x", "[::2]", "::1",
                          "localhost:99999999", "127.0.0.1 :9007"})
    EXPECT_FALSE(is_loopback_host(bad)) << bad;
}

}  // namespace
