// Received signaling messages and the admission of peers, with the stand-in Peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/peer.hpp"
#include "bridge/signaling.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/ws_client.hpp"
#include "signaling/signaling_support.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// ME is one less than OTHER. The smaller id makes the offer, so the bridge offers to OTHER as ME
// and waits when the two are swapped.
const std::string ME = "76561198000000001";
const std::string OTHER = "76561198000000002";
const std::string BARRED = "76561198000000009";
const std::string OK_LINE = "TYPE=SERVER_WELCOME;STATUS=OK";
const std::string BANNED = "TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED";

class Messages : public ::testing::Test {
 protected:
  TarvelBridge& b() { return *rig.bridge; }

  // Handles one message to its end; returns the error text ("" when none).
  std::string handle(const std::string& text) {
    // The text is parsed before the coroutine starts, so malformed JSON would throw out of this
    // helper instead of becoming its return value.
    auto fut = asio::co_spawn(rig.ioc, b().handle_ws_message(json::parse(text)), asio::use_future);
    EXPECT_TRUE(rig.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
    try {
      fut.get();
    } catch (const std::exception& e) {
      // The prefix keeps an exception with an empty message distinct from success, which is the
      // empty string.
      return std::string("error: ") + e.what();
    }
    return "";
  }
  // Puts a peer directly into the map, bypassing admission: nothing is logged and no offer becomes
  // owed. With nullopt the channel state is never set, which stands for a link that has no channel
  // yet.
  std::shared_ptr<Peer> add_peer(const std::string& pid, std::optional<std::string> channel) {
    auto p = std::make_shared<Peer>(pid, b());
    if (channel) p->set_channel_state(*channel);
    b().peers.insert_or_assign(pid, p);
    return p;
  }
  // Ids come in the map's own order, which is insertion order rather than sorted order; the tests
  // rely on it to check the order of admission.
  Strings peer_ids() {
    Strings out;
    for (auto& [pid, p] : b().peers) out.push_back(pid);
    return out;
  }

  // Declared before the rig, so it is destroyed after it and still exists while the bridge is torn
  // down.
  SupportLogCapture log;
  BridgeRig rig;
};

// Traced with own id 10: B and C have no open channel and are dropped, while A, 40 and 3 stay. Of
// the owed offers, 40 is greater than 10 and goes out, 3 is smaller and is discarded, and 50 has
// no peer and is skipped. The drivers then add 30 and 5.
TEST_F(Messages, WelcomeInItsOrder) {
  auto open = add_peer("A", "open");
  auto connecting = add_peer("B", "connecting");
  auto bare = add_peer("C", std::nullopt);
  auto owed_open = add_peer("40", "open");
  auto owed_smaller = add_peer("3", "open");
  b().pending_offers = {"40", "50", "3"};  // "50" has no Peer by the time offers go out
  // An entry queued beforehand shows that the welcome line is appended and the queue is not
  // cleared.
  LUA_RECV_QUEUE.push_back("earlier");

  EXPECT_EQ(handle(R"({"type": "welcome", "myId": "10", "drivers": ["10", "30", "5"]})"), "");

  EXPECT_TRUE(b().received_welcome);
  EXPECT_EQ(b().my_id, "10");
  // Dead links dropped and closed; open ones kept; members admitted in order.
  EXPECT_EQ(peer_ids(), (Strings{"A", "40", "3", "30", "5"}));
  EXPECT_EQ(connecting->calls, Strings{"close"});
  EXPECT_EQ(bare->calls, Strings{"close"});
  EXPECT_TRUE(open->calls.empty());
  // The own id gets no entry; "30" (greater) was owed an offer and got it when the owed
  // offers went out; "5" (smaller) offers itself; "3" is smaller too, so its owed offer goes.
  EXPECT_EQ(log.entries(), (Strings{"Peer registrado: 30", "Peer registrado: 5"}));
  EXPECT_EQ(b().peers.find("30")->calls, Strings{"create_offer"});
  // Ids compare as numbers: as text "5" would sort after "10" and would wrongly be sent an offer.
  EXPECT_TRUE(b().peers.find("5")->calls.empty());
  EXPECT_EQ(owed_open->calls, Strings{"create_offer"});
  EXPECT_TRUE(owed_smaller->calls.empty());
  EXPECT_TRUE(b().pending_offers.empty());
  EXPECT_EQ(LUA_RECV_QUEUE, (Strings{"earlier", OK_LINE}));
}

TEST_F(Messages, IdsThatAreNotDecimalDigitsAreNeverAdmitted) {
  // Covers forms that a lenient number parser could accept, such as a sign or surrounding spaces,
  // then the empty string, and text containing the separators used in plugin lines like OK_LINE.
  const Strings bad = {"x1", "+5", " 7", "7 ", "-3", "", "1;TYPE=SKIN_APPLY;SKIN_ID=evil", "1\n2"};
  json::array drivers{"20"};
  for (const auto& id : bad) drivers.emplace_back(id);
  drivers.emplace_back("30");
  const std::string welcome = json::serialize(
      json::object{{"type", "welcome"}, {"myId", "10"}, {"drivers", std::move(drivers)}});
  EXPECT_EQ(handle(welcome), "");
  EXPECT_EQ(peer_ids(), (Strings{"20", "30"}));  // the welcome goes on past them
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{OK_LINE});
  EXPECT_EQ(log.entries(), (Strings{"Peer registrado: 20", "Peer registrado: 30"}));

  for (const auto& id : bad) {
    // Serializing adds the quotes and escapes the newline in "1\n2"; pasted in raw, that id would
    // make the message invalid JSON. This is why the texts below have no quotes around the sender.
    const std::string sender = json::serialize(json::value(id));
    EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": )" + sender + "}"), "") << id;
    EXPECT_EQ(handle(R"({"type": "signal", "sender": )" + sender +
                     R"(, "signal": {"type": "offer", "sdp": "o"}})"),
              "")
        << id;
  }
  EXPECT_EQ(peer_ids(), (Strings{"20", "30"}));
}

TEST_F(Messages, WelcomeWithoutMyIdCannotLaunchOwedOffers) {
  add_peer("21", "open");
  b().pending_offers = {"21"};
  // The handling ends in an error, the own id stays unset and OK_LINE is not queued, so the plugin
  // hears of no welcome.
  EXPECT_NE(handle(R"({"type": "welcome"})"), "");
  EXPECT_FALSE(b().my_id);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

TEST_F(Messages, OfferRuleOnNumbersAndOwedOffers) {
  // The pair 9 and 10 separates numeric from text comparison: 9 is the smaller number and must
  // offer, though as text "9" sorts after "10". The long ids check the same rule at full length.
  struct Case {
    std::string me, member;
    bool offers;
  } cases[] = {{"9", "10", true}, {"10", "9", false}, {ME, OTHER, true}, {OTHER, ME, false}};
  for (const auto& c : cases) {
    // All cases share one bridge, so peers and owed offers left by the previous case must go
    // first.
    b().peers.clear();
    b().pending_offers.clear();
    b().my_id = c.me;
    EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": ")" + c.member + "\"}"), "");
    // Stops the test when the peer is missing, because the next lines dereference the result of
    // find.
    ASSERT_TRUE(b().peers.find(c.member));
    // Not welcomed: the offer waits for the welcome instead of going out.
    EXPECT_TRUE(b().peers.find(c.member)->calls.empty()) << c.me << " vs " << c.member;
    EXPECT_EQ(b().pending_offers.contains(c.member), c.offers) << c.me << " vs " << c.member;
  }
  // No own id yet: admitted, nothing owed.
  b().peers.clear();
  b().pending_offers.clear();
  b().my_id.reset();
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": "5"})"), "");
  EXPECT_TRUE(b().peers.contains("5"));
  EXPECT_TRUE(b().pending_offers.empty());
}

TEST_F(Messages, BarredMembersAndTheOwnId) {
  // Both ids are listed, yet only BARRED is refused, because the list takes effect only for ids in
  // Steam ID form.
  BLACKLIST_IDS = {BARRED, "12"};
  b().my_id = ME;
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": ")" + BARRED + "\"}"), "");
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": "12"})"), "");  // not Steam ID form
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": ")" + ME + "\"}"), "");
  EXPECT_EQ(peer_ids(), Strings{"12"});
  // The own id leaves neither a peer nor a log line, whereas a barred id is logged as blocked.
  EXPECT_EQ(log.entries(), (Strings{"Peer bloqueado: " + BARRED, "Peer registrado: 12"}));

  // A barred sender's signal creates and answers nothing.
  EXPECT_EQ(handle(R"({"type": "signal", "sender": ")" + BARRED +
                   R"(", "signal": {"type": "offer", "sdp": "x"}})"),
            "");
  EXPECT_EQ(peer_ids(), Strings{"12"});
}

TEST_F(Messages, SignalCreatesThePeerThenAppliesThePayload) {
  EXPECT_EQ(handle(R"({"type": "signal", "sender": "7", "signal": {"type": "offer", "sdp": "o"}})"),
            "");
  EXPECT_EQ(
      handle(R"({"type": "signal", "sender": "7", "signal": {"type": "answer", "sdp": "a"}})"), "");
  EXPECT_EQ(handle(R"({"type": "signal", "sender": "7", "signal": {"type": "ice", "candidate": "c",
                       "sdpMid": "0", "sdpMLineIndex": 0}})"),
            "");
  EXPECT_EQ(handle(R"({"type": "signal", "sender": "7", "signal": {"type": "other"}})"), "");
  // The four messages reach one and the same peer. The unknown signal type "other" is accepted
  // without an error and adds no call.
  EXPECT_EQ(b().peers.find("7")->calls, (Strings{"handle_offer", "handle_answer", "add_ice"}));

  // A broken payload fails after the Peer was made.
  EXPECT_NE(handle(R"({"type": "signal", "sender": "8"})"), "");
  // Peer 8 was sent no signal object at all, and peer 9 an offer without its sdp. Both peers
  // remain, since admission comes before the payload is read.
  EXPECT_NE(handle(R"({"type": "signal", "sender": "9", "signal": {"type": "offer"}})"), "");
  EXPECT_TRUE(b().peers.contains("8"));
  EXPECT_TRUE(b().peers.contains("9"));
}

TEST_F(Messages, PlayerLeftForgetsTheMember) {
  auto p = add_peer("20", "open");
  // A member can have state in four places: the peer map, the owed offers and the two pending zip
  // maps. Leaving must clear its entry in each, while id 21 shows that other members' entries are
  // untouched.
  b().pending_offers = {"20", "21"};
  b().pending_zip_meta["20"].push_back({"car", "skin", 0, "h"});
  b().pending_next_zip["20"] = {"car", "skin", 5, "h"};
  EXPECT_EQ(handle(R"({"type": "player_left", "playerId": "20"})"), "");
  EXPECT_TRUE(b().peers.empty());
  EXPECT_EQ(p->calls, Strings{"close"});
  EXPECT_EQ(b().pending_offers, (std::set<std::string>{"21"}));
  EXPECT_FALSE(b().pending_zip_meta.contains("20"));
  EXPECT_FALSE(b().pending_next_zip.contains("20"));  // an armed record leaves with its player

  // A failing close ends the handling, with the Peer already gone.
  auto q = add_peer("22", std::nullopt);
  // The error from closing reaches the caller, but the map entry is removed first, so a failed
  // close leaves no stale peer behind.
  q->pc->fail_close = true;
  EXPECT_NE(handle(R"({"type": "player_left", "playerId": "22"})"), "");
  EXPECT_TRUE(b().peers.empty());
}

TEST_F(Messages, SyncRejectAndIgnoredMessages) {
  // Only the reason "banned_room" blocks the bridge and informs the plugin; other reasons are just
  // logged.
  EXPECT_EQ(handle(R"({"type": "sync_reject", "reason": "rate_limit"})"), "");
  EXPECT_FALSE(b().blocked_by_room);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  EXPECT_EQ(handle(R"({"type": "sync_reject", "reason": "banned_room"})"), "");
  EXPECT_TRUE(b().blocked_by_room);
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{BANNED});
  EXPECT_EQ(handle(R"({"type": "sync_reject"})"), "");
  // An absent reason is logged as empty text, while an explicit null is logged as "None".
  EXPECT_EQ(handle(R"({"type": "sync_reject", "reason": null})"), "");
  EXPECT_EQ(log.entries(), (Strings{"Sync Reject: rate_limit", "Sync Reject: banned_room",
                                    "Sync Reject: ", "Sync Reject: None"}));

  // A welcome would drop this peer because it has no open channel. Its survival below shows that
  // none of these messages was taken for one, not even "Welcome" with a capital letter.
  add_peer("1", std::nullopt);
  for (const char* text : {R"({"type": "Welcome"})", R"({"no": "type"})", R"({"type": 5})"})
    EXPECT_EQ(handle(text), "") << text;
  EXPECT_NE(handle(R"(["welcome"])"), "");  // not an object
  EXPECT_EQ(peer_ids(), Strings{"1"});
  EXPECT_FALSE(b().received_welcome);
}

TEST_F(Messages, BarredRoomAdmitsAnswersAndOffersNothingUntilTheRoomChanges) {
  auto kept = add_peer("40", "open");
  b().pending_offers = {"40"};
  b().my_id = "10";
  b().blocked_by_room = true;
  EXPECT_EQ(handle(R"({"type": "welcome", "myId": "10", "drivers": ["20", "5"]})"), "");
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": "30"})"), "");
  EXPECT_EQ(handle(R"({"type": "signal", "sender": "7", "signal": {"type": "offer", "sdp": "o"}})"),
            "");
  // A request from the plugin is one more way to gain a peer, and it must be refused as well. The
  // coroutine is only spawned here, so the loop needs a short run before the checks mean anything.
  rig.spawn(b().handle_lua_message("TYPE=CONNECT_PEER;TARGET=50"));
  rig.run_for(20ms);
  EXPECT_EQ(peer_ids(), Strings{"40"});
  EXPECT_TRUE(kept->calls.empty());  // no owed offer went out either
  // The owed offer is discarded rather than kept, so it cannot go out later once the block is
  // lifted.
  EXPECT_TRUE(b().pending_offers.empty());
  EXPECT_TRUE(log.entries_starting("Peer registrado: ").empty());
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());  // the plugin is not told a barred room welcomed it

  rig.spawn(b().reset_connection());
  ASSERT_TRUE(rig.run_until([&] { return !b().blocked_by_room; }));
  EXPECT_EQ(handle(R"({"type": "player_joined", "playerId": "30"})"), "");
  // The reset also drops the old peers: 40 is gone, and 30, refused before, is now admitted.
  EXPECT_EQ(peer_ids(), Strings{"30"});
}

TEST_F(Messages, OfferOnAnEndedLinkGetsANewPeerInTheOldOnesPlace) {
  // A link counts as ended when its connection is closed or failed, or when its channel is closed
  // even though the connection still says connected. A channel that does not exist yet is no sign
  // of an end, so links in "new" or "connecting" keep their peer.
  struct Case {
    std::string connection;
    std::optional<std::string> channel;
    bool replaced;
  } cases[] = {
      {"closed", "closed", true},          {"failed", std::nullopt, true},
      {"connected", "closed", true},       {"connected", "open", false},
      {"connecting", std::nullopt, false}, {"new", std::nullopt, false},
  };
  for (const auto& c : cases) {
    b().peers.clear();
    // Neighbours on both sides reveal the position: removing 7 and appending its successor would
    // give 6, 8, 7 instead of 6, 7, 8.
    add_peer("6", std::nullopt);
    auto old = add_peer("7", c.channel);
    old->pc->connection_state = c.connection;
    add_peer("8", std::nullopt);
    EXPECT_EQ(
        handle(R"({"type": "signal", "sender": "7", "signal": {"type": "offer", "sdp": "o"}})"),
        "");
    auto now = b().peers.find("7");
    EXPECT_EQ(now != old, c.replaced) << c.connection;
    EXPECT_EQ(now->calls, Strings{"handle_offer"}) << c.connection;  // answered either way
    // The replaced peer is closed and never sees the offer; a peer that is kept handles it and is
    // not closed.
    EXPECT_EQ(old->calls, c.replaced ? Strings{"close"} : Strings{"handle_offer"}) << c.connection;
    EXPECT_EQ(peer_ids(), (Strings{"6", "7", "8"})) << c.connection;
  }
}

TEST_F(Messages, RoomHoldsAtMostItsCapOfPeers) {
  json::array drivers;
  // Ids run from 1000 up to ten beyond the cap. They are admitted in order, so 1000 is the first
  // one in and 1000 + MAX_ROOM_MEMBERS the first one left out.
  for (std::size_t i = 0; i < MAX_ROOM_MEMBERS + 10; ++i)
    drivers.emplace_back(std::to_string(1000 + i));
  // The own id 99999 is greater than 1000, so no offer is owed to that peer and its call list
  // holds only handle_offer at the end.
  const std::string welcome = json::serialize(
      json::object{{"type", "welcome"}, {"myId", "99999"}, {"drivers", std::move(drivers)}});
  EXPECT_EQ(handle(welcome), "");
  EXPECT_EQ(b().peers.size(), MAX_ROOM_MEMBERS);
  EXPECT_TRUE(b().peers.contains("1000"));
  EXPECT_FALSE(b().peers.contains(std::to_string(1000 + MAX_ROOM_MEMBERS)));
  EXPECT_EQ(log.entries_starting("Peer registrado: ").size(), MAX_ROOM_MEMBERS);
  // Reaching the cap is not an error: the surplus ids are passed over and the plugin still gets
  // its welcome line.
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{OK_LINE});
  // A newcomer's signal gets no Peer; a member's still reaches its own.
  EXPECT_EQ(handle(R"({"type": "signal", "sender": "5", "signal": {"type": "offer", "sdp": "o"}})"),
            "");
  EXPECT_FALSE(b().peers.contains("5"));
  EXPECT_EQ(
      handle(R"({"type": "signal", "sender": "1000", "signal": {"type": "offer", "sdp": "o"}})"),
      "");
  EXPECT_EQ(b().peers.find("1000")->calls, Strings{"handle_offer"});
}

// The whole road over the fixture: welcome with drivers, a join, an offer, a relayed answer,
// a leave; and a ban that keeps the socket open.
TEST(MessagesOverTheService, RoomMembersNegotiationAndBan) {
  SupportLogCapture log;
  SignalingFixture fixture;
  // Replaces the base address that build_ws_url and the bridge connect to, so it must be set
  // before either is used; the last line of the test loads the default again.
  set_signaling_base(fixture.base_url());
  BridgeRig rig;
  TarvelBridge& b = *rig.bridge;

  // Someone is in the room already; the bridge is the greater id against them.
  WsSession other_session;
  // Connects a further player to room R. The coroutine runs on the rig's loop, so the helper
  // drives that loop until the connection is made.
  auto join = [&](const std::string& id) {
    auto fut =
        asio::co_spawn(rig.ioc, other_session.connect(build_ws_url(id, "R")), asio::use_future);
    EXPECT_TRUE(rig.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
    return fut.get();
  };
  auto first = join("76561198000000000");
  // This member must be in the room before the bridge connects, so that the welcome lists it as a
  // driver.
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 1; }));

  b.my_id = ME;
  b.room = "R";
  b.server_name = "S";
  rig.spawn(try_connect_after_all_data(b));
  ASSERT_TRUE(rig.run_until([&] { return b.can_start_rtc() && b.peers.size() == 1; }));
  EXPECT_TRUE(b.peers.find("76561198000000000")->calls.empty());  // they offer
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{OK_LINE});

  // A greater id joins: the bridge offers at once, being welcomed.
  auto second = join(OTHER);
  // The peer is registered before its offer is made, so the wait covers both; contains() comes
  // first because find() is dereferenced after it.
  ASSERT_TRUE(rig.run_until(
      [&] { return b.peers.contains(OTHER) && !b.peers.find(OTHER)->calls.empty(); }));
  EXPECT_EQ(b.peers.find(OTHER)->calls, Strings{"create_offer"});

  auto send = [&](std::shared_ptr<WsConnection> s, std::string text) {
    auto fut = asio::co_spawn(rig.ioc, s->send_text(std::move(text)), asio::use_future);
    EXPECT_TRUE(rig.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
  };
  // A sent signal names its target. The fixture relays it to the bridge, which finds the peer by
  // the sender.
  send(second, R"({"type": "signal", "target": ")" + ME +
                   R"(", "signal": {"type": "answer", "sdp": "a"}})");
  ASSERT_TRUE(rig.run_until([&] { return b.peers.find(OTHER)->calls.size() == 2; }));
  EXPECT_EQ(b.peers.find(OTHER)->calls.back(), "handle_answer");

  // Keeps the peer alive after its entry has left the map, so that its calls can still be read.
  auto peer = b.peers.find(OTHER);
  auto closed = asio::co_spawn(rig.ioc, second->close(), asio::use_future);
  ASSERT_TRUE(rig.run_until([&] { return !b.peers.contains(OTHER); }));
  EXPECT_EQ(peer->calls.back(), "close");

  // Banned: the plugin hears it, the socket stays, and its end brings no reconnect.
  fixture.reject(ME, "banned_room");
  ASSERT_TRUE(rig.run_until([&] { return b.blocked_by_room; }));
  EXPECT_EQ(LUA_RECV_QUEUE.back(), BANNED);
  // Gives the loop time to act on the ban, so that a socket closed in response would show up here.
  rig.run_for(50ms);
  EXPECT_TRUE(b.ws && !b.ws->closed());
  fixture.drop(ME);
  ASSERT_TRUE(rig.run_until([&] { return !b.ws; }));
  // Waits several reconnect delays, long enough for a new attempt to appear if the bridge made
  // one.
  rig.run_for(BridgeRig::test_settings().reconnect_delay * 4);
  // The three are the first member, the bridge and OTHER; a reconnect would make a fourth.
  EXPECT_EQ(fixture.accepted_count(), 3);
  Strings entries = log.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Sync Reject: banned_room"), entries.end());

  // The remaining sockets are closed while the loop can still be driven, since the spawned
  // coroutine only advances inside run_until.
  auto done = asio::co_spawn(rig.ioc, other_session.close(), asio::use_future);
  rig.run_until([&] { return done.wait_for(0s) == std::future_status::ready; });
  load_signaling_base(default_settings().signaling_url_b64);
}

}  // namespace
