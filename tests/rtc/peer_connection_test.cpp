/*
 * Drives pairs of peer connections, both ends in one process on one io_context, through offer and
 * answer, transfer, refusal, loss, shortage and teardown. A typical test sets handlers that record
 * into local variables or a Link, runs the exchange to its end with run_task, then turns the loop
 * with run_until until the records show the awaited state. Effects on the other end show up only
 * while the loop runs, so checks on them follow such a wait. Tests that need loss put a UdpRelay
 * on the path by rewriting both descriptions. Handlers hold references to locals or to the Link,
 * which must therefore outlive the runs of the loop.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>

#include <sstream>

#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "rtc/payload.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/rtc_loop.hpp"
#include "rtc/udp_relay.hpp"

namespace tarvel::rtc {
namespace {

using testing::loopback_config;
using testing::negotiate;
using testing::random_bytes;
using testing::run_task;
using testing::run_until;
using testing::sha256_of;

#ifndef _WIN32
// Counts the entries of /proc/self/fd. With descriptors 0, 1, 2 and one socket open, the listing
// shows five, because reading the directory takes one as well, and 4 is returned.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the listing's own
}

// Lowers the soft descriptor limit to what is open now plus `spare`; restores it when it goes.
// The limit bounds descriptor numbers, so free numbers below the highest open one are filled
// first: a descriptor closed earlier in the process would count as one more spare.
struct DescriptorLimit {
  // Read before the limit is lowered and put back by the destructor. Only the soft value is
  // changed, so raising it again needs no privilege.
  rlimit old{};
  // Descriptors on /dev/null owned by this object. They must stay open as long as the lowered
  // limit holds, or their numbers would become spare ones.
  std::vector<int> fillers;
  explicit DescriptorLimit(int spare) {
    int highest = -1;
    // The number used by this listing may itself be the highest. That does no harm: it is free
    // again afterwards and the loop below fills it like any other gap.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // open() returns the lowest free number, so gaps fill from below. With 0, 1, 2 and 5 open, the
    // calls give 3 and 4, which are kept, then 6, which is above the highest and is closed again.
    // Now 0 to 5 are taken without a gap.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers.push_back(fd);
    }
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // Counted after the filling and before the limit drops, since the count needs a descriptor
    // itself. With 0 to 5 taken and a spare of 0 the limit is 6, so number 6 is refused; with a
    // spare of 1 exactly one more can be opened.
    low.rlim_cur = static_cast<rlim_t>(open_descriptors() + spare);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorLimit() {
    setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers) ::close(fd);
  }
};
#endif

// An offerer with channel "tarvel" and an answerer that adopts what it is given.
struct Link {
  // Declared first so that it is destroyed last: the connections below are built on it and must go
  // before it does.
  boost::asio::io_context io;
  std::shared_ptr<PeerConnection> a = std::make_shared<PeerConnection>(io, loopback_config());
  std::shared_ptr<PeerConnection> b = std::make_shared<PeerConnection>(io, loopback_config());
  std::shared_ptr<DataChannel> ca;
  std::shared_ptr<DataChannel> cb;
  // Taken inside the announcement, because the state read later could no longer tell whether the
  // channel was already open when it was handed over.
  std::string cb_state_at_announce;
  std::vector<Message> got_a, got_b;
  // Counters, not flags, so that an event delivered twice fails a comparison with 1.
  int opened_a = 0, opened_b = 0, closed_a = 0, closed_b = 0;
  std::vector<std::string> errors_b;

  Link() {
    ca = a->createDataChannel("tarvel", true);
    ca->on_open([this] { ++opened_a; });
    ca->on_close([this] { ++closed_a; });
    ca->on_message([this](Message m) { got_a.push_back(std::move(m)); });
    // The handlers are attached within the announcement itself, so they are in place before any
    // message that follows the open is delivered.
    b->on_datachannel([this](std::shared_ptr<DataChannel> ch) {
      cb = ch;
      cb_state_at_announce = ch->readyState();
      ch->on_open([this] { ++opened_b; });
      ch->on_close([this] { ++closed_b; });
      ch->on_error([this](std::string e) { errors_b.push_back(std::move(e)); });
      ch->on_message([this](Message m) { got_b.push_back(std::move(m)); });
    });
  }

  // Waits for both ends, as the offerer's open event and the answerer's announcement come
  // separately. ASSERT_TRUE returns only from this function: after a timeout the failure is
  // recorded and the calling test goes on.
  void connect() {
    run_task(io, negotiate(a, b));
    ASSERT_TRUE(run_until(io, [&] { return opened_a == 1 && cb; }));
  }
};

TEST(RtcPeerConnection, OfferAnswerOpensChannelOnBothSides) {
  Link l;
  std::vector<std::string> states;
  // Set before negotiation, so that the first change, to "connecting", is caught too.
  l.a->on_connectionstatechange([&](std::string s) { states.push_back(s); });
  run_task(l.io, negotiate(l.a, l.b));
  // Descriptions carry every candidate once set.
  EXPECT_NE(l.a->localDescription()->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(l.a->localDescription()->sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(l.b->localDescription()->sdp.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(l.a->signalingState(), "stable");
  EXPECT_EQ(l.b->signalingState(), "stable");
  ASSERT_TRUE(run_until(l.io, [&] { return l.opened_a == 1 && l.cb; }));
  EXPECT_EQ(l.ca->readyState(), "open");
  EXPECT_EQ(l.cb->label(), "tarvel");
  EXPECT_EQ(l.cb_state_at_announce, "open");
  EXPECT_EQ(l.a->connectionState(), "connected");
  EXPECT_EQ(l.b->connectionState(), "connected");
  EXPECT_EQ(l.a->iceConnectionState(), "connected");
  // Compares the whole sequence: a repeated state or an additional one in between fails the test,
  // not just a wrong last one.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
  // The answering side's channel comes open; no open event follows.
  l.io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(l.opened_b, 0);
}

// Text and binary are different alternatives of Message, and std::get throws on the wrong one, so
// each check below covers the kind of a message as well as its content.
TEST(RtcPeerConnection, TextAndBinaryArriveInOrderAsSent) {
  Link l;
  l.connect();
  std::vector<std::byte> bin{std::byte(0), std::byte(1), std::byte(255)};
  l.ca->send("hello");
  l.ca->send(std::span<const std::byte>(bin));
  // Empty messages count as messages: the empty text and the empty binary one after it must each
  // arrive, each as its own kind, or the count of five is not reached.
  l.ca->send("");
  l.ca->send(std::span<const std::byte>());
  // The two bytes of one UTF-8 character must pass unchanged. The second escape ends before the
  // "l", which is no hex digit.
  l.ca->send("h\xc3\xa9llo");
  l.cb->send("back");
  ASSERT_TRUE(run_until(l.io, [&] { return l.got_b.size() == 5 && l.got_a.size() == 1; }));
  EXPECT_EQ(std::get<std::string>(l.got_b[0]), "hello");
  EXPECT_EQ(std::get<std::vector<std::byte>>(l.got_b[1]), bin);
  EXPECT_EQ(std::get<std::string>(l.got_b[2]), "");
  EXPECT_TRUE(std::get<std::vector<std::byte>>(l.got_b[3]).empty());
  EXPECT_EQ(std::get<std::string>(l.got_b[4]), "h\xc3\xa9llo");
  EXPECT_EQ(std::get<std::string>(l.got_a[0]), "back");
}

TEST(RtcPeerConnection, TenMebibytesArriveAsOneIntactMessage) {
  Link l;
  l.connect();
  auto big = random_bytes(10 * 1024 * 1024, 7);
  // Must be taken before the send below, which moves the buffer away; afterwards there is nothing
  // left to compare with.
  const std::string digest = sha256_of(big);
  l.ca->send("before");
  l.ca->send(std::move(big));  // handed over, not copied
  l.ca->send("after");
  // The short texts on either side show that the large message neither overtakes nor is overtaken.
  // The wait is 60 seconds instead of the usual 20 because of the amount of data.
  ASSERT_TRUE(run_until(
      l.io, [&] { return l.got_b.size() == 3; }, std::chrono::seconds(60)));
  // Ends the test here if the kind is wrong, before std::get would throw.
  ASSERT_TRUE(std::holds_alternative<std::vector<std::byte>>(l.got_b[1]));
  const auto& got = std::get<std::vector<std::byte>>(l.got_b[1]);
  EXPECT_EQ(got.size(), 10u * 1024 * 1024);
  EXPECT_EQ(sha256_of(got), digest);
  EXPECT_EQ(std::get<std::string>(l.got_b[2]), "after");
}

// The opener may send as soon as its channel opens, before the peer acknowledged the open;
// the messages right behind the open must reach a channel the peer already knows, in order,
// also on an unordered channel.
TEST(RtcPeerConnection, MessagesRightBehindTheOpenArriveWhole) {
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    boost::asio::io_context io;
    auto a = std::make_shared<PeerConnection>(io, loopback_config());
    auto b = std::make_shared<PeerConnection>(io, loopback_config());
    // Large enough to need many packets, so on an unordered channel the short text sent after it
    // would be free to overtake it.
    auto big = random_bytes(300 * 1024, 3);
    auto ca = a->createDataChannel("early", ordered);
    // Sends from within the open event, the earliest moment at which send is accepted. The span
    // form leaves the buffer here for the comparison further down.
    ca->on_open([&] {
      ca->send("first");
      ca->send(std::span<const std::byte>(big));
      ca->send("last");
    });
    std::shared_ptr<DataChannel> cb;
    std::vector<Message> got;
    b->on_datachannel([&](std::shared_ptr<DataChannel> ch) {
      cb = ch;
      ch->on_message([&](Message m) { got.push_back(std::move(m)); });
    });
    run_task(io, negotiate(a, b));
    ASSERT_TRUE(run_until(io, [&] { return got.size() == 3; }));
    EXPECT_EQ(cb->label(), "early");
    // The answerer never set this flag, so it can only have learned it from the announcement of
    // the channel.
    EXPECT_EQ(cb->ordered(), ordered);
    EXPECT_EQ(std::get<std::string>(got[0]), "first");
    EXPECT_EQ(std::get<std::vector<std::byte>>(got[1]), big);
    EXPECT_EQ(std::get<std::string>(got[2]), "last");
    // Once the peer answered on the stream, later messages still arrive.
    cb->send("reply");
    bool replied = false;
    ca->on_message([&](Message) { replied = true; });
    ASSERT_TRUE(run_until(io, [&] { return replied; }));
    ca->send("after");
    ASSERT_TRUE(run_until(io, [&] { return got.size() == 4; }));
    EXPECT_EQ(std::get<std::string>(got[3]), "after");
  }
}

// DTLS resends its flights on a timer of its own: the handshake completes when the first flights
// towards one side are lost (the answerer is the DTLS client), while ICE checks still pass.
TEST(RtcPeerConnection, LostHandshakeFlightsAreSentAgain) {
  for (bool towards_server : {true, false}) {
    SCOPED_TRACE(towards_server ? "client flights lost" : "server flights lost");
    boost::asio::io_context io;
    testing::UdpRelay relay(io);
    auto a = std::make_shared<PeerConnection>(io, loopback_config());
    auto b = std::make_shared<PeerConnection>(io, loopback_config());
    auto ca = a->createDataChannel("tarvel", true);
    bool open = false, announced = false;
    ca->on_open([&] { open = true; });
    b->on_datachannel([&](std::shared_ptr<DataChannel>) { announced = true; });
    // Without this the ICE checks would be dropped as well, and the handshake could not begin at
    // all.
    relay.drop_dtls_only = true;
    (towards_server ? relay.drop_to_a : relay.drop_to_b) = true;
    run_task(io, negotiate(
                     a, b, [&](std::string& sdp) { relay.rewrite_a(sdp); },
                     [&](std::string& sdp) { relay.rewrite_b(sdp); }));
    // At least two datagrams must be lost before the path clears, so the handshake can complete
    // only if they are sent again.
    ASSERT_TRUE(run_until(io, [&] { return relay.dropped >= 2; }));
    relay.drop_to_a = relay.drop_to_b = false;
    ASSERT_TRUE(run_until(io, [&] { return open && announced; })) << a->connectionState();
    EXPECT_EQ(a->connectionState(), "connected");
  }
}

// Larger packets are used only once the path has carried one: on a path that drops datagrams
// of 1,300 bytes or more the link still carries a large message, in packets that pass.
TEST(RtcPeerConnection, PathWithSmallerMtuStillCarriesLargeMessages) {
  boost::asio::io_context io;
  testing::UdpRelay relay(io);
  // The largest size that still passes; a datagram of 1,300 bytes is dropped.
  relay.max_datagram = 1299;
  auto a = std::make_shared<PeerConnection>(io, loopback_config());
  auto b = std::make_shared<PeerConnection>(io, loopback_config());
  auto ca = a->createDataChannel("tarvel", true);
  auto big = random_bytes(256 * 1024, 5);
  ca->on_open([&] { ca->send(std::span<const std::byte>(big)); });
  std::shared_ptr<DataChannel> cb;
  std::vector<Message> got_a, got_b;
  ca->on_message([&](Message m) { got_a.push_back(std::move(m)); });
  b->on_datachannel([&](std::shared_ptr<DataChannel> ch) {
    cb = ch;
    // The reply goes through cb, not ch: ch is a parameter of the outer handler and is gone by the
    // time a message arrives, while cb lives as long as the test.
    ch->on_message([&](Message m) {
      got_b.push_back(std::move(m));
      cb->send(std::span<const std::byte>(big));  // and the other way
    });
  });
  run_task(io, negotiate(
                   a, b, [&](std::string& sdp) { relay.rewrite_a(sdp); },
                   [&](std::string& sdp) { relay.rewrite_b(sdp); }));
  ASSERT_TRUE(run_until(io, [&] { return got_b.size() == 1 && got_a.size() == 1; }))
      << a->connectionState();
  EXPECT_GT(relay.dropped, 0);  // the larger packet tried first was lost
  EXPECT_EQ(std::get<std::vector<std::byte>>(got_b[0]), big);
  EXPECT_EQ(std::get<std::vector<std::byte>>(got_a[0]), big);
}

TEST(RtcPeerConnection, SendRefusedOverRemoteLimitAndWhenNotOpen) {
  boost::asio::io_context io;
  auto cfg_b = loopback_config();
  // The limit travels in b's answer and is applied by a, so the refusals below happen in send
  // itself, before anything goes out.
  cfg_b.max_message_size = 1000;  // b advertises a small limit
  auto a = std::make_shared<PeerConnection>(io, loopback_config());
  auto b = std::make_shared<PeerConnection>(io, cfg_b);
  auto ca = a->createDataChannel("tarvel", true);
  // The channel exists but is not open yet: send throws instead of queueing the message.
  EXPECT_THROW(ca->send("too early"), std::runtime_error);
  bool open = false;
  ca->on_open([&] { open = true; });
  std::vector<Message> got;
  std::shared_ptr<DataChannel> cb;
  b->on_datachannel([&](std::shared_ptr<DataChannel> ch) {
    cb = ch;
    ch->on_message([&](Message m) { got.push_back(std::move(m)); });
  });
  run_task(io, negotiate(a, b));
  ASSERT_TRUE(run_until(io, [&] { return open && cb; }));
  EXPECT_NE(b->localDescription()->sdp.find("a=max-message-size:1000\r\n"), std::string::npos);
  // One buffer exactly at the limit and one a byte over it: 1000 is accepted, 1001 is refused.
  std::vector<std::byte> at_limit(1000, std::byte(1)), over(1001, std::byte(2));
  EXPECT_NO_THROW(ca->send(std::span<const std::byte>(at_limit)));
  EXPECT_THROW(ca->send(std::span<const std::byte>(over)), std::runtime_error);
  // std::move only permits the buffer to be taken. The size must be checked before that happens,
  // which the next line confirms.
  EXPECT_THROW(ca->send(std::move(over)), std::runtime_error);
  EXPECT_EQ(over.size(), 1001u);  // a refused buffer stays with the caller
  EXPECT_THROW(ca->send(std::string(1001, 'x')), std::runtime_error);
  // Of the four sends since the open, only the one at the limit arrives; the other three threw.
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 1; }));
  EXPECT_EQ(std::get<std::vector<std::byte>>(got[0]).size(), 1000u);
}

TEST(RtcPeerConnection, IncomingMessageOverOwnLimitIsRefusedAndLinkGoesOn) {
  // b enforces its limit even when the sender ignores it (here: a is told a larger one).
  boost::asio::io_context io;
  auto cfg_b = loopback_config();
  // 102400 bytes, the number that the search in b's answer below relies on. Changing one means
  // changing the other.
  cfg_b.max_message_size = 100 * 1024;
  auto a = std::make_shared<PeerConnection>(io, loopback_config());
  auto b = std::make_shared<PeerConnection>(io, cfg_b);
  auto ca = a->createDataChannel("tarvel", true);
  bool open = false;
  ca->on_open([&] { open = true; });
  std::vector<Message> got;
  std::vector<std::string> errors;
  std::shared_ptr<DataChannel> cb;
  b->on_datachannel([&](std::shared_ptr<DataChannel> ch) {
    cb = ch;
    ch->on_message([&](Message m) { got.push_back(std::move(m)); });
    ch->on_error([&](std::string e) { errors.push_back(e); });
  });
  // Only the answer is altered, since that is where a reads b's limit. The empty function leaves
  // the offer as it is.
  run_task(io, negotiate(a, b, {}, [](std::string& sdp) {
             auto at = sdp.find("a=max-message-size:102400");
             ASSERT_NE(at, std::string::npos);
             // Replaces 25 characters: 19 for "a=max-message-size:" and 6 for "102400". In SDP a
             // value of 0 means that the sender need not observe a limit, so a sends the larger
             // message without complaint.
             sdp.replace(at, 25, "a=max-message-size:0");
           }));
  ASSERT_TRUE(run_until(io, [&] { return open && cb; }));
  auto at_limit = random_bytes(100 * 1024, 4);  // comes up in pieces, assembled up to the limit
  auto over = random_bytes(300 * 1024, 3);
  ca->send(std::span<const std::byte>(at_limit));
  ca->send(std::span<const std::byte>(over));
  ca->send("still here");
  // Two of three arrive. The text after the refused message proves that dropping it left the
  // stream usable.
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 2; }));
  EXPECT_EQ(std::get<std::vector<std::byte>>(got[0]), at_limit);
  EXPECT_EQ(std::get<std::string>(got[1]), "still here");
  ASSERT_EQ(errors.size(), 1u);
  // The error names the size of the refused message: 300 * 1024 is 307200.
  EXPECT_NE(errors[0].find("307200"), std::string::npos);
  EXPECT_EQ(cb->readyState(), "open");
}

TEST(RtcPeerConnection, RemoteOfferRefusedInHaveLocalOffer) {
  boost::asio::io_context io;
  auto a = std::make_shared<PeerConnection>(io, loopback_config());
  auto b = std::make_shared<PeerConnection>(io, loopback_config());
  a->createDataChannel("tarvel", true);
  b->createDataChannel("tarvel", true);
  // The coroutine uses the captures of a temporary lambda. That lambda lives until the whole
  // statement ends, and run_task returns only after the coroutine has finished.
  run_task(io, [&]() -> boost::asio::awaitable<void> {
    co_await a->setLocalDescription(co_await a->createOffer());
    co_await b->setLocalDescription(co_await b->createOffer());
  }());
  // Both sides have offered, so b cannot take a's offer. run_task rethrows what the awaitable
  // threw, which is how EXPECT_THROW gets to see it.
  EXPECT_THROW(run_task(io, b->setRemoteDescription(*a->localDescription())), std::logic_error);
  EXPECT_EQ(b->signalingState(), "have-local-offer");
  // An answer in "stable" is refused too.
  auto c = std::make_shared<PeerConnection>(io, loopback_config());
  EXPECT_THROW(run_task(io, c->setRemoteDescription({"answer", a->localDescription()->sdp})),
               std::logic_error);
  EXPECT_EQ(c->signalingState(), "stable");
}

TEST(RtcPeerConnection, CandidatesAddedOneByOneConnectToo) {
  Link l;
  // Before a remote description is set there is nothing to attach a candidate to, so even a
  // well-formed one is refused, as an error of state and not of its text.
  EXPECT_THROW(
      run_task(l.io, l.b->addIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0})),
      std::logic_error);
  // The offer travels without its candidates; they follow through addIceCandidate.
  run_task(l.io, negotiate(l.a, l.b, [](std::string& sdp) {
             std::istringstream in(sdp);
             std::string line, kept;
             // getline removes only the line feed. The carriage return stays on the line, so
             // adding "\n" restores the original line end.
             while (std::getline(in, line))
               if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates"))
                 kept += line + "\n";
             sdp = kept;
           }));
  // Now that b has its remote description, the text itself is at fault, and the error type differs
  // from the one above.
  EXPECT_THROW(run_task(l.io, l.b->addIceCandidate({"candidate:garbage", "0", 0})),
               std::invalid_argument);
  EXPECT_THROW(run_task(l.io, l.b->addIceCandidate({"not a candidate", "0", 0})),
               std::invalid_argument);
  std::istringstream in(l.a->localDescription()->sdp);
  std::string line;
  int added = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with("a=candidate:")) continue;
    // Cuts "a=" from the attribute line, so the text begins with "candidate:". The carriage return
    // left by getline is still at its end.
    IceCandidate c{line.substr(2), "0", 0};
    run_task(l.io, l.b->addIceCandidate(c));
    ++added;
  }
  // An empty candidate text marks the end of the candidates, in place of the line that was
  // filtered out of the offer.
  IceCandidate end{"", "0", 0};
  run_task(l.io, l.b->addIceCandidate(end));
  EXPECT_GT(added, 0);
  ASSERT_TRUE(run_until(l.io, [&] { return l.opened_a == 1 && l.cb; }));
}

TEST(RtcPeerConnection, GatheringEndsInBoundedTimeWhenStunNeverAnswers) {
  // The socket below is bound to a free port but is never read. Requests to it get neither an
  // answer nor an unreachable error, so gathering has to run into its own time limit.
  boost::asio::io_context io;
  // A STUN "server" that never answers.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto cfg = loopback_config();
  cfg.iceServers = {
      IceServer{{"stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port())}}};
  cfg.gathering_timeout = std::chrono::milliseconds(300);
  auto a = std::make_shared<PeerConnection>(io, cfg);
  a->createDataChannel("tarvel", true);
  int end_of_gathering = 0;
  // With an offer that carries its candidates, this event comes only to mark the end, with no
  // candidate in it.
  a->on_icecandidate([&](std::optional<IceCandidate> c) {
    EXPECT_FALSE(c.has_value());
    ++end_of_gathering;
  });
  SessionDescription offer;
  // run_task hands back no value, so the offer leaves the coroutine through a captured reference.
  run_task(io, [&]() -> boost::asio::awaitable<void> { offer = co_await a->createOffer(); }());
  bool done = false;
  // Spawned directly because run_task would return only at the end, and the test has to look at
  // the state while gathering is still waiting.
  boost::asio::co_spawn(io, a->setLocalDescription(offer), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  // While gathering waits, the state has already moved and the description is not out yet.
  ASSERT_TRUE(run_until(io, [&] { return a->signalingState() == "have-local-offer"; }));
  EXPECT_FALSE(done);
  EXPECT_FALSE(a->localDescription().has_value());
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_NE(a->localDescription()->sdp.find("typ host"), std::string::npos);
  EXPECT_NE(a->localDescription()->sdp.find("a=end-of-candidates"), std::string::npos);
  // Runs the loop a little longer so that a second end event, if there were one, would be counted.
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(end_of_gathering, 1);
}

TEST(RtcPeerConnection, FingerprintMismatchFailsTheConnection) {
  Link l;
  std::string failed_a, failed_b;
  l.a->on_connectionstatechange([&](std::string s) { failed_a = s; });
  l.b->on_connectionstatechange([&](std::string s) { failed_b = s; });
  // Changes the offer, so it is b that finds a certificate not matching the description. Both ends
  // must still arrive at "failed".
  run_task(l.io, negotiate(l.a, l.b, [](std::string& sdp) {
             auto at = sdp.find("a=fingerprint:sha-256 ");
             ASSERT_NE(at, std::string::npos);
             // The attribute name, the algorithm and the space take 22 characters, so this is the
             // first hex digit. "A" becomes "B" and anything else becomes "A": the digit always
             // changes and stays valid hex.
             char& c = sdp[at + 22];
             c = c == 'A' ? 'B' : 'A';
           }));
  ASSERT_TRUE(run_until(l.io, [&] { return failed_a == "failed" && failed_b == "failed"; }));
  EXPECT_EQ(l.opened_a, 0);
  EXPECT_FALSE(l.cb);
  EXPECT_EQ(l.ca->readyState(), "closed");
}

TEST(RtcPeerConnection, ChannelCloseIsSeenByTheOtherSide) {
  for (bool from_offerer : {true, false}) {
    SCOPED_TRACE(from_offerer ? "offerer closes" : "answerer closes");
    Link l;
    l.connect();
    (from_offerer ? l.ca : l.cb)->close();
    // The closing side gets a close event too, and each side gets exactly one.
    ASSERT_TRUE(run_until(l.io, [&] { return l.closed_a == 1 && l.closed_b == 1; }));
    EXPECT_EQ(l.ca->readyState(), "closed");
    EXPECT_EQ(l.cb->readyState(), "closed");
    EXPECT_THROW(l.ca->send("x"), std::runtime_error);
  }
}

TEST(RtcPeerConnection, ConnectionCloseIsSeenByTheOtherSide) {
  for (bool from_offerer : {true, false}) {
    SCOPED_TRACE(from_offerer ? "offerer closes" : "answerer closes");
    Link l;
    l.connect();
    auto& closer = from_offerer ? l.a : l.b;
    closer->close();
    // Checked without running the loop in between: close() takes effect on its own side before it
    // returns.
    EXPECT_EQ(closer->connectionState(), "closed");
    EXPECT_EQ((from_offerer ? l.ca : l.cb)->readyState(), "closed");
    ASSERT_TRUE(run_until(l.io, [&] { return (from_offerer ? l.closed_b : l.closed_a) == 1; }));
    // An orderly close reaches the peer as "closed", not as "failed".
    EXPECT_EQ((from_offerer ? l.b : l.a)->connectionState(), "closed");
  }
}

TEST(RtcPeerConnection, DestroyingWithEventsPendingIsSafe) {
  Link l;
  l.connect();
  l.ca->send("pending");
  // b goes before its channel cb, and a goes while ca is still held, so both channels outlive
  // their connections for a time. The loop then runs whatever was queued for them.
  l.b.reset();  // events for b may be queued
  l.cb.reset();
  l.a.reset();
  l.io.run_for(std::chrono::milliseconds(50));
  // The channel is still a valid object without its connection, and send reports that by throwing.
  EXPECT_THROW(l.ca->send("x"), std::runtime_error);
}

TEST(RtcPeerConnection, ConnectionsShareOneLoopAndCostOnlyTheirSockets) {
  boost::asio::io_context io;
  // Made before the count, so the descriptors of the shared loop are already included in it and
  // only the cost per connection is measured.
  auto first = std::make_shared<PeerConnection>(io, loopback_config());
#ifndef _WIN32  // descriptors are counted in /proc/self/fd
  const int before = open_descriptors();
#endif
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  for (int n = 0; n < 20; ++n)
    pcs.push_back(std::make_shared<PeerConnection>(io, loopback_config()));
#ifndef _WIN32
  // Before negotiation a connection holds only its ICE component's GLib wake-up descriptor.
  EXPECT_LE(open_descriptors() - before, 20);
#endif
  pcs.clear();
  first.reset();
  // The loop goes with its last connection, and the next one makes it again.
  Link l;
  l.connect();
}

TEST(RtcPeerConnection, DescriptorShortageEndsOnlyTheConnectionsItHits) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor limits (setrlimit) are POSIX only";
#else
  // With no descriptor for the ICE component, the first use that needs it throws and changes
  // nothing: the same connections offer and answer once there are descriptors again.
  boost::asio::io_context fresh;
  // All three connections are made before the limit drops, because making the first one on a
  // context needs descriptors for the loop. The maker only supplies an offer for the answerer to
  // refuse.
  auto maker = std::make_shared<PeerConnection>(fresh, loopback_config());
  auto offerer = std::make_shared<PeerConnection>(fresh, loopback_config());
  auto answerer = std::make_shared<PeerConnection>(fresh, loopback_config());
  SessionDescription remote_offer;
  run_task(fresh, [&]() -> boost::asio::awaitable<void> {
    remote_offer = co_await maker->createOffer();
  }());
  {
    DescriptorLimit limit(0);
    EXPECT_THROW(run_task(fresh,
                          [offerer]() -> boost::asio::awaitable<void> {
                            co_await offerer->createOffer();
                          }()),
                 std::runtime_error);
    EXPECT_THROW(run_task(fresh, answerer->setRemoteDescription(remote_offer)), std::runtime_error);
  }
  // The failed calls must leave no trace: still "stable" and no remote description, or the second
  // attempt below would be refused for its state.
  EXPECT_EQ(offerer->signalingState(), "stable");
  EXPECT_EQ(answerer->signalingState(), "stable");
  EXPECT_FALSE(answerer->remoteDescription());
  run_task(fresh, [offerer]() -> boost::asio::awaitable<void> {
    co_await offerer->setLocalDescription(co_await offerer->createOffer());
  }());
  EXPECT_EQ(offerer->signalingState(), "have-local-offer");
  run_task(fresh, answerer->setRemoteDescription(remote_offer));
  EXPECT_EQ(answerer->signalingState(), "have-remote-offer");
  // With none for the shared loop, making a connection throws (GLib would abort).
  for (int spare : {0, 1}) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    // A context of its own, since the connections above still hold the loop of the outer one. A
    // single spare descriptor is not enough for a new loop either.
    boost::asio::io_context fresh;
    DescriptorLimit limit(spare);
    EXPECT_THROW(std::make_shared<PeerConnection>(fresh, loopback_config()), std::runtime_error);
  }
  // Many connections on a loop that exists: those that get no socket fail alone.
  boost::asio::io_context io;
  // Creates the loop while descriptors are plentiful and keeps it alive, so that the shortage
  // below can hit only single connections.
  auto keep_loop = std::make_shared<PeerConnection>(io, loopback_config());
  std::vector<std::shared_ptr<PeerConnection>> made;
  int refused = 0, without_candidates = 0;
  {
    // Room for 24 more descriptors against 60 connections: some must go without, even if each took
    // only one.
    DescriptorLimit limit(24);
    for (int n = 0; n < 60; ++n) {
      try {
        auto pc = std::make_shared<PeerConnection>(io, loopback_config());
        pc->createDataChannel("tarvel", true);
        run_task(io, [pc]() -> boost::asio::awaitable<void> {
          co_await pc->setLocalDescription(co_await pc->createOffer());
        }());
        // A shortage may show in two ways: a call throws, or the offer comes out without any
        // candidate. Both are counted.
        if (pc->localDescription()->sdp.find("a=candidate:") == std::string::npos)
          ++without_candidates;
        // Kept alive so that its descriptors stay in use. If each connection were released after
        // its turn, the limit would never be reached.
        made.push_back(pc);
      } catch (const std::exception&) {
        ++refused;
      }
    }
  }
  // The first check proves that the shortage really occurred, the second that it did not take
  // every connection with it.
  EXPECT_GT(refused + without_candidates, 0);
  EXPECT_GT(made.size(), 0u);
  made.clear();
  // The process goes on: a new link connects.
  Link l;
  l.connect();
  l.ca->send("after");
  ASSERT_TRUE(run_until(l.io, [&] { return l.got_b.size() == 1; }));
#endif
}

}  // namespace
}  // namespace tarvel::rtc
