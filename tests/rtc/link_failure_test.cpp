// When a connection ends: not while anything still arrives from the peer, and when this side gives
// up, the peer is told. Loss is made by a relay on the path, so ICE checks are lost as well.
#include <gtest/gtest.h>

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
using testing::UdpRelay;
using namespace std::chrono_literals;

// An offerer a and an answerer b whose every datagram passes through the relay.
struct RelayedLink {
  boost::asio::io_context io;
  UdpRelay relay{io};
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> ca, cb;
  std::vector<std::string> states_a, states_b;
  std::vector<Message> got_b;
  bool open_a = false;
  int closed_b = 0;

  RelayedLink(RTCConfiguration config_a, RTCConfiguration config_b)
      : a(std::make_shared<PeerConnection>(io, config_a)),
        b(std::make_shared<PeerConnection>(io, config_b)) {
    a->on_connectionstatechange([this](std::string s) { states_a.push_back(s); });
    b->on_connectionstatechange([this](std::string s) { states_b.push_back(s); });
    ca = a->createDataChannel("tarvel", true);
    ca->on_open([this] { open_a = true; });
    b->on_datachannel([this](std::shared_ptr<DataChannel> ch) {
      cb = ch;
      ch->on_message([this](Message m) { got_b.push_back(std::move(m)); });
      ch->on_close([this] { ++closed_b; });
    });
  }

  void negotiate_only() {
    run_task(io, negotiate(
                     a, b, [this](std::string& sdp) { relay.rewrite_a(sdp); },
                     [this](std::string& sdp) { relay.rewrite_b(sdp); }));
  }

  void connect() {
    negotiate_only();
    ASSERT_TRUE(run_until(io, [&] { return open_a && cb; }));
  }

  static bool ended(const std::vector<std::string>& states) {
    return !states.empty() && (states.back() == "failed" || states.back() == "closed");
  }
};

TEST(RtcLinkFailure, BlackoutShorterThanTheLimitIsSurvivedAndTheMessageArrivesWhole) {
  // Longer than the ten seconds after which ICE consent used to fail the pair, though within the
  // default limit: the message in flight when the path went dark arrives once it is back.
  RelayedLink l(loopback_config(), loopback_config());
  l.connect();
  auto big = random_bytes(1024 * 1024, 5);
  const std::string digest = sha256_of(big);
  l.ca->send(std::move(big));
  l.relay.drop_to_a = l.relay.drop_to_b = true;
  l.io.run_for(12s);
  EXPECT_GT(l.relay.dropped, 0);
  EXPECT_FALSE(RelayedLink::ended(l.states_a));
  EXPECT_FALSE(RelayedLink::ended(l.states_b));
  l.relay.drop_to_a = l.relay.drop_to_b = false;
  ASSERT_TRUE(run_until(
      l.io, [&] { return l.got_b.size() == 1; }, 40s));
  EXPECT_EQ(sha256_of(std::get<std::vector<std::byte>>(l.got_b[0])), digest);
  l.ca->send("after");
  ASSERT_TRUE(run_until(l.io, [&] { return l.got_b.size() == 2; }));
  EXPECT_EQ(l.a->connectionState(), "connected");
  EXPECT_EQ(l.b->connectionState(), "connected");
}

TEST(RtcLinkFailure, SideThatHearsNothingGivesUpAndThePeerIsToldAtOnce) {
  // Only what b sends is lost; a's limit is short, b's is the default. b must learn of a's end
  // from a (its ABORT), long before b's own limit would pass.
  auto short_limit = loopback_config();
  short_limit.silence_limit = 1500ms;
  RelayedLink l(short_limit, loopback_config());
  l.connect();
  l.relay.drop_to_a = true;
  ASSERT_TRUE(run_until(l.io, [&] { return RelayedLink::ended(l.states_b) && l.closed_b == 1; }));
  EXPECT_EQ(l.states_a.back(), "failed");
  EXPECT_EQ(l.states_b.back(), "closed");
  EXPECT_EQ(l.ca->readyState(), "closed");
  EXPECT_EQ(l.closed_b, 1);
}

TEST(RtcLinkFailure, IdleLinkOutlivesItsSilenceLimit) {
  // Nothing is sent for several limits: keep-alives alone hold the link.
  auto short_limit = loopback_config();
  short_limit.silence_limit = 1500ms;
  RelayedLink l(short_limit, short_limit);
  l.connect();
  l.io.run_for(5s);
  EXPECT_EQ(l.a->connectionState(), "connected");
  EXPECT_EQ(l.b->connectionState(), "connected");
  l.ca->send("still here");
  ASSERT_TRUE(run_until(l.io, [&] { return l.got_b.size() == 1; }));
}

TEST(RtcLinkFailure, DtlsHandshakeHasATimeLimitInBothRoles) {
  // ICE checks pass, DTLS never does. The offerer is the DTLS server, the answerer the client;
  // the side with the short limit fails, the other one's default limit is far off.
  for (bool offerer : {true, false}) {
    SCOPED_TRACE(offerer ? "DTLS server gives up" : "DTLS client gives up");
    auto short_limit = loopback_config();
    short_limit.dtls_handshake_limit = 1s;
    RelayedLink l(offerer ? short_limit : loopback_config(),
                  offerer ? loopback_config() : short_limit);
    l.relay.drop_to_a = l.relay.drop_to_b = true;
    l.relay.drop_dtls_only = true;
    l.negotiate_only();
    auto& states = offerer ? l.states_a : l.states_b;
    ASSERT_TRUE(run_until(l.io, [&] { return RelayedLink::ended(states); }));
    EXPECT_EQ(states.back(), "failed");
    EXPECT_EQ((offerer ? l.a : l.b)->iceConnectionState(), "connected");
    EXPECT_FALSE(l.open_a);
  }
}

}  // namespace
}  // namespace tarvel::rtc
