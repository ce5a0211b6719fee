// Bridges' peers over the real WebRTC layer on loopback, negotiated through the signaling
// fixture: who offers, the SYNC_REMOTE lines, the refusals, messages in order, a skin from
// offer to install, and the room reset of real links.
#include <algorithm>
#include <functional>
#include <span>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/send_zip.hpp"
#include "bridge/signaling.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/task.hpp"
#include "rtc/peer_connection.hpp"
#include "peer/real_links.hpp"
#include "signaling/signaling_support.hpp"
#include "store/paths.hpp"
#include "store/zip_maker.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

const std::string A = "76561198000000001";  // the smaller id: offers
const std::string B = "76561198000000002";
const std::string C = "76561198000000003";
const std::string ROOM = test::LINK_ROOM;

std::size_t count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool has_prefix(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

std::size_t count_prefix(const Lines& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::string sync_line(const std::string& pid) { return "TYPE=SYNC_REMOTE;STATUS=OK;PID=" + pid; }

// AC_ROOT is shared too: one scratch simulator folder for all the test's bridges.
class PeerLinkTest : public test::RealLinks {
 protected:
  PeerLinkTest() {
    AC_ROOT = root_.path();
    CACHE_DIR = AC_ROOT / "tarvel" / "cache";
  }

  ~PeerLinkTest() override {
    // The links go down first, while the scratch folder and both global paths are still valid:
    // root_ is only destroyed after this body, so a handler that runs during the close still finds
    // its files.
    close_links();
    AC_ROOT.clear();
    CACHE_DIR.clear();
  }

  // Keeps the loop running for a fixed 200 ms so that late or duplicate events can show up. Tests
  // call it before checking an exact count or the absence of something, which run_until alone
  // cannot prove.
  void settle() { ioc_.run_for(std::chrono::milliseconds(200)); }

  bool has_line(const std::string& line) { return count(LUA_RECV_QUEUE, line) > 0; }

  // Two bridges with an open link, A offering.
  std::pair<TarvelBridge*, TarvelBridge*> linked_pair() {
    TarvelBridge& a = join(A);
    TarvelBridge& b = join(B);
    // Both bridges write to the one global LUA_RECV_QUEUE, so the PID tells the lines apart: the
    // line naming B comes from A's bridge, and the line naming A from B's. An ASSERT macro cannot
    // be used here because the function returns a value, so after a timeout the caller still runs.
    EXPECT_TRUE(run_until([&] { return has_line(sync_line(B)) && has_line(sync_line(A)); }));
    return {&a, &b};
  }

  test::TempDir root_;
};

TEST_F(PeerLinkTest, SmallerIdOffersOtherAnswersAndEachSideQueuesSyncOnce) {
  auto [a, b] = linked_pair();
  settle();
  const auto pa = a->peers.find(B), pb = b->peers.find(A);
  ASSERT_TRUE(pa && pb);
  EXPECT_TRUE(pa->offer_sent);
  EXPECT_FALSE(pb->offer_sent);
  EXPECT_TRUE(pa->has_open_channel());
  EXPECT_TRUE(pb->has_open_channel());
  EXPECT_EQ(pb->data_channel->label(), "tarvel");
  EXPECT_EQ(pa->pc->connectionState(), "connected");
  EXPECT_EQ(pb->pc->signalingState(), "stable");

  // One line each: the offerer's from its "open" event, the answerer's for a channel handed
  // over already open.
  EXPECT_EQ(count(LUA_RECV_QUEUE, sync_line(B)), 1u);
  EXPECT_EQ(count(LUA_RECV_QUEUE, sync_line(A)), 1u);

  const Lines entries = log_.entries();
  const Lines offerer = {"Creando DataChanel hacia " + B, "Creando OFFER hacia " + B,
                         "OFFER creada hacia " + B, "OFFER enviada hacia " + B,
                         "ANSWER recibida de " + B};
  const Lines answerer = {"OFFER recibida de " + A, "ANSWER enviada hacia " + A,
                          "DATACHANNEL creado: pid=" + A + " label=tarvel state=open",
                          "DATACHANNEL ya estaba OPEN: pid=" + A};
  // Each list must appear in the log in its own order, with other entries allowed in between. The
  // search restarts from the beginning for the second list, so nothing is claimed about how the
  // two sides interleave. After a miss the iterator stays at the end, and the remaining lines of
  // that list are reported as well.
  for (const Lines* seq : {&offerer, &answerer}) {
    auto it = entries.begin();
    for (const auto& e : *seq) {
      it = std::find(it, entries.end(), e);
      EXPECT_NE(it, entries.end()) << "missing or out of order: " << e;
    }
  }
  EXPECT_FALSE(has_prefix(entries, "OFFER recibida de " + B));  // the larger id never offers
  EXPECT_FALSE(
      has_prefix(entries, "DataChannel abierto con "));  // the offerer logs no channel events

  // The descriptions carried every candidate: only offer and answer were relayed.
  const auto signals = [&](const std::string& id, const std::string& kind) {
    // Counts the messages that the signaling fixture got from this id. The outer type is tested
    // first because at("signal") throws on a message without that key, and the short circuit keeps
    // such messages away from it.
    int n = 0;
    for (const std::string& text : sig_.received(id)) {
      const boost::json::object msg = boost::json::parse(text).as_object();
      if (msg.at("type") == "signal" &&
          msg.at("signal").at("type") == boost::json::string_view(kind))
        ++n;
    }
    return n;
  };
  EXPECT_EQ(signals(A, "offer"), 1);
  EXPECT_EQ(signals(B, "answer"), 1);
  EXPECT_EQ(signals(A, "ice") + signals(B, "ice"), 0);
}

TEST_F(PeerLinkTest, SecondOfferAndStaleAnswerAreRefused) {
  auto [a, b] = linked_pair();
  const auto pa = a->peers.find(B);
  const auto channel = pa->data_channel;
  // The link is already up, so this second call must return without making a channel; the pointer
  // comparison below would catch a silent replacement.
  run(pa->create_offer());
  EXPECT_EQ(pa->data_channel, channel);
  // The description is the genuine one from B's side of this very link, so it is refused for its
  // timing and not for its content: A's connection is already stable and has no offer waiting for
  // an answer.
  run(pa->handle_answer(b->peers.find(A)->pc->localDescription()->sdp, "answer"));
  settle();
  const Lines entries = log_.entries();
  EXPECT_EQ(count(entries, "Creando DataChanel hacia " + B), 1u);
  EXPECT_EQ(count(entries, "ANSWER ignorada de " + B + ": signalingState=stable"), 1u);
  EXPECT_TRUE(pa->has_open_channel());  // the link is untouched
}

TEST_F(PeerLinkTest, TwoOffersStartedTogetherMakeOneChannelAndOneOffer) {
  TarvelBridge& a = join(A);
  auto peer = std::make_shared<Peer>("76561198000000008", a);
  int finished = 0;
  // Both coroutines are queued before the loop runs, so the second can start while the first is
  // suspended in the middle of its offer. The handler counts a completion whether or not it threw,
  // and the checks below decide the outcome from the peer and the log.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(ioc_, peer->create_offer(), [&](std::exception_ptr) { ++finished; });
  ASSERT_TRUE(run_until([&] { return finished == 2; }));
  EXPECT_TRUE(peer->offer_sent);
  const Lines entries = log_.entries();
  EXPECT_EQ(count(entries, "Creando DataChanel hacia 76561198000000008"), 1u);
  EXPECT_EQ(count(entries, "OFFER enviada hacia 76561198000000008"), 1u);
}

TEST_F(PeerLinkTest, LaterChannelFromTheOtherSideReplacesTheFirstWhateverItsLabel) {
  auto [a, b] = linked_pair();
  const auto pb = b->peers.find(A);
  // Holding the first channel keeps its address in use, so the pointer comparison in the wait
  // below cannot be fooled by a new channel allocated at the same place.
  const auto first = pb->data_channel;
  // Made directly on A's connection, past its Peer, so A's own data_channel is not reassigned and
  // only B has a new channel to adopt.
  const auto extra = a->peers.find(B)->pc->createDataChannel("otro");
  ASSERT_TRUE(run_until([&] { return pb->data_channel != first; }));
  EXPECT_EQ(pb->data_channel->label(), "otro");
  EXPECT_EQ(a->peers.find(B)->data_channel->label(), "tarvel");  // the offerer keeps its own
  settle();
  EXPECT_EQ(count(log_.entries(), "DATACHANNEL creado: pid=" + A + " label=otro state=open"), 1u);
  EXPECT_EQ(count(LUA_RECV_QUEUE, sync_line(A)),
            2u);  // the adopted open channel announces itself too
}

TEST_F(PeerLinkTest, OfferMeetingOwnPendingOfferIsRefusedAndNothingAnswered) {
  TarvelBridge& a = join(A);
  // Neither id is in the room: both offers go nowhere and stay pending.
  auto mine = std::make_shared<Peer>("76561198000000008", a);
  auto theirs = std::make_shared<Peer>("76561198000000009", a);
  run(mine->create_offer());
  run(theirs->create_offer());
  EXPECT_EQ(mine->pc->signalingState(), "have-local-offer");
  // The peer has its own offer out and cannot take another. The exception leaves the signaling
  // state as it was, so the pending offer survives the refusal.
  EXPECT_THROW(run(mine->handle_offer(theirs->pc->localDescription()->sdp, "offer")),
               std::logic_error);
  EXPECT_EQ(mine->pc->signalingState(), "have-local-offer");
  // A refused Peer never offers again; dropped for want of a target, it still logged the send.
  run(mine->create_offer());
  const Lines entries = log_.entries();
  EXPECT_EQ(count(entries, "Creando OFFER hacia 76561198000000008"), 1u);
  EXPECT_EQ(count(entries, "OFFER enviada hacia 76561198000000008"), 1u);
  // Receipt is logged before the refusal, so this entry exists although the offer was rejected;
  // the missing ANSWER entry below is what shows that nothing went back.
  EXPECT_EQ(count(entries, "OFFER recibida de 76561198000000008"), 1u);
  EXPECT_FALSE(has_prefix(entries, "ANSWER enviada hacia 76561198000000008"));
}

TEST_F(PeerLinkTest, OfferWithoutASignalingSocketIsStillLoggedAsSentAndStaysPending) {
  Settings s = test::BridgeRig::test_settings();
  // With no STUN servers and loopback allowed, the connection needs nothing beyond this machine.
  // The bridge is never joined to a room, so there is no signaling socket to carry the offer.
  s.stun_servers.clear();
  s.rtc_allow_loopback = true;
  // Each bridge sits behind a unique_ptr, so the reference given to a Peer stays valid when the
  // vector grows and moves its elements.
  bridges_.push_back(std::make_unique<TarvelBridge>(ioc_.get_executor(), s));
  auto peer = std::make_shared<Peer>("76561198000000008", *bridges_.back());
  run(peer->create_offer());
  EXPECT_TRUE(peer->offer_sent);
  EXPECT_EQ(peer->pc->signalingState(), "have-local-offer");
  EXPECT_EQ(count(log_.entries(), "OFFER enviada hacia 76561198000000008"), 1u);
}

TEST_F(PeerLinkTest, TextAndBinaryMessagesAreHandledInArrivalOrder) {
  auto [a, b] = linked_pair();
  const auto channel = a->peers.find(B)->data_channel;
  // Removes the SYNC_REMOTE lines from connecting, since the whole queue is compared with the
  // expected list at the end.
  LUA_RECV_QUEUE.clear();
  Lines expected;
  for (int i = 0; i < 20; ++i) {
    const std::string skin = "s" + std::to_string(i);
    // The receiver turns each JSON text into one Lua line that carries the sender's id. For i = 3
    // the SKIN_ID "s3" becomes "TYPE=LIVE_SKIN_CHANGE;PID=76561198000000001;SKIN_ID=s3". Binary
    // messages go out after i = 0, 5, 10 and 15 and add no line, so exactly 20 are expected.
    channel->send(std::string_view(R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": ")" + skin + "\"}"));
    // A binary message without metadata between them is dropped by the receiver, in its turn.
    if (i % 5 == 0)
      channel->send(std::span<const std::byte>(std::vector<std::byte>(1000, std::byte{7})));
    expected.push_back("TYPE=LIVE_SKIN_CHANGE;PID=" + A + ";SKIN_ID=" + skin);
  }
  ASSERT_TRUE(run_until([&] { return LUA_RECV_QUEUE.size() >= expected.size(); }));
  // The wait ends as soon as 20 lines are there; the extra time lets a surplus line arrive and
  // fail the comparison.
  settle();
  EXPECT_EQ(LUA_RECV_QUEUE, expected);
}

TEST_F(PeerLinkTest, SkinTravelsFromOfferToInstallOverTheChannel) {
  auto [a, b] = linked_pair();
  // Both bridges share one simulator folder, so the sender's archive and the receiver's install
  // lie side by side under the same car. They do not collide because the installed folder is
  // prefixed with the sender's id, as in "76561198000000001_Blue".
  const std::filesystem::path to_sync =
      (AC_ROOT / "content" / "cars" / "car1" / "skins") / "to_sync";
  std::filesystem::create_directories(to_sync);
  test::write_file(
      to_sync / "Blue.zip",
      test::make_zip_files({{"livery.png", std::string(50'000, 'x')}, {"ui_skin.json", "{}"}}));
  LUA_RECV_QUEUE.clear();
  const std::string offer = "TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=Blue;TARGET=" + B + ";HASH=abc123";
  // Spawned and not awaited, because the result is a reply from the other bridge: the offer
  // crosses the channel, B looks for the hash, and A queues B's answer as a HAS_HASH line with
  // TARGET set to B.
  spawn_task(ioc_.get_executor(), a->handle_lua_message(offer));
  ASSERT_TRUE(run_until([&] { return has_prefix(LUA_RECV_QUEUE, "TYPE=HAS_HASH"); }));
  ASSERT_EQ(LUA_RECV_QUEUE.size(), 1u);
  EXPECT_TRUE(LUA_RECV_QUEUE[0].ends_with(";TARGET=" + B + ";SKIN_ID=Blue;HAS=0"))
      << LUA_RECV_QUEUE[0];

  spawn_task(ioc_.get_executor(),
             a->handle_lua_message("TYPE=SEND_ZIP;TARGET=" + B + ";CAR_ID=car1;SKIN_ID=Blue"));
  const std::string apply = "TYPE=SKIN_APPLY;PID=" + A + ";SKIN_ID=Blue";
  ASSERT_TRUE(run_until([&] { return has_line(apply); }));
  const std::filesystem::path installed =
      (AC_ROOT / "content" / "cars" / "car1" / "skins") / (A + "_Blue");
  EXPECT_EQ(test::read_file(installed / "livery.png"), std::string(50'000, 'x'));
  // The hash on disk is the text that came with the offer, not one computed from the archive, so
  // "abc123" can be expected word for word.
  EXPECT_NE(test::read_file(installed / "tarvel.json").find("\"zip_hash\": \"abc123\""),
            std::string::npos);

  // The same offer again, now that the skin is installed: the receiver must find the recorded hash
  // and answer HAS=1, which spares a second transfer. The queue is cleared first so that the
  // earlier HAS=0 line cannot satisfy the wait.
  LUA_RECV_QUEUE.clear();
  spawn_task(ioc_.get_executor(), a->handle_lua_message(offer));
  ASSERT_TRUE(run_until([&] { return has_prefix(LUA_RECV_QUEUE, "TYPE=HAS_HASH"); }));
  ASSERT_EQ(LUA_RECV_QUEUE.size(), 1u);
  EXPECT_TRUE(LUA_RECV_QUEUE[0].ends_with(";TARGET=" + B + ";SKIN_ID=Blue;HAS=1"))
      << LUA_RECV_QUEUE[0];
}

TEST_F(PeerLinkTest, ArmedRecordEndsWithItsLinkSoABareArchiveAfterAReconnectIsNotInstalled) {
  auto [a, b] = linked_pair();
  const std::filesystem::path skins = AC_ROOT / "content" / "cars" / "car1" / "skins";
  std::filesystem::create_directories(skins / "to_sync");
  const std::string archive = test::make_zip_files({{"livery.png", "png"}, {"ui_skin.json", "{}"}});
  test::write_file(skins / "to_sync" / "Blue.zip", archive);
  LUA_RECV_QUEUE.clear();
  spawn_task(ioc_.get_executor(),
             a->handle_lua_message("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=Blue;TARGET=" + B +
                                   ";HASH=abc123"));
  // B's reply shows that it has handled the offer, so the metadata sent next finds a pending
  // record to arm.
  ASSERT_TRUE(run_until([&] { return has_prefix(LUA_RECV_QUEUE, "TYPE=HAS_HASH"); }));
  // Sent by hand in place of SEND_ZIP, so that the metadata arrives with no archive behind it.
  // That leaves B armed: the next binary message from A would be taken as this skin.
  a->peers.find(B)->data_channel->send(std::string_view(
      R"({"TYPE": "SKIN_META", "CAR_ID": "car1", "SKIN_ID": "Blue", "SIZE": 10})"));
  ASSERT_TRUE(run_until([&] { return b->pending_next_zip.contains(A); }));

  // The link goes down before the archive; B learns it through its own connection.
  a->peers.find(B)->pc->close();
  ASSERT_TRUE(run_until([&] { return !b->pending_next_zip.contains(A); }));
  EXPECT_TRUE(b->pending_zip_meta.contains(A));  // the offer itself is still kept

  // A new link between the same players; an archive with no metadata before it is dropped.
  a->peers.erase(B);
  b->peers.erase(A);
  LUA_RECV_QUEUE.clear();
  spawn_task(ioc_.get_executor(), a->handle_lua_message("TYPE=CONNECT_PEER;TARGET=" + B));
  ASSERT_TRUE(run_until([&] { return has_line(sync_line(B)) && has_line(sync_line(A)); }));
  const auto* first = reinterpret_cast<const std::byte*>(archive.data());
  a->peers.find(B)->data_channel->send(std::span<const std::byte>(first, archive.size()));
  ASSERT_TRUE(run_until([&] { return has_prefix(log_.entries(), "DATACHANNEL ya estaba OPEN"); }));
  settle();
  // An install would leave three traces: the skin folder, the Lua line and the log entry. All
  // three must be missing, although this is a valid archive and its offer is still pending.
  EXPECT_FALSE(std::filesystem::exists(skins / (A + "_Blue")));
  EXPECT_FALSE(has_prefix(LUA_RECV_QUEUE, "TYPE=SKIN_APPLY"));
  EXPECT_FALSE(has_prefix(log_.entries(), "ZIP recibido: "));
}

TEST_F(PeerLinkTest, MessageOverTheReceiversLimitConsumesTheArmedRecord) {
  Settings s = test::BridgeRig::test_settings();
  s.stun_servers.clear();
  s.rtc_allow_loopback = true;
  bridges_.push_back(std::make_unique<TarvelBridge>(ioc_.get_executor(), s));
  TarvelBridge& b = *bridges_.back();
  auto peer = std::make_shared<Peer>(A, b);
  b.peers.insert_or_assign(A, peer);

  // The sender is a bare connection that was told the receiver takes more than it does.
  auto sender = std::make_shared<rtc::PeerConnection>(ioc_, ice_config(s));
  const auto channel = sender->createDataChannel("tarvel", true);
  // The connection is passed as a parameter because the coroutine frame keeps its own copy of
  // parameters. A capture would live in the lambda object, which is a temporary.
  run([](std::shared_ptr<rtc::PeerConnection> pc) -> asio::awaitable<void> {
    rtc::SessionDescription offer = co_await pc->createOffer();
    co_await pc->setLocalDescription(std::move(offer));
  }(sender));
  run(peer->handle_offer(sender->localDescription()->sdp, "offer"));
  // This bridge has no signaling socket, so the test takes the answer from the peer's connection
  // and carries it to the sender itself. It edits a copy; the receiver's own description and limit
  // do not change.
  rtc::SessionDescription answer = *peer->pc->localDescription();
  const std::string limit =
      "a=max-message-size:" + std::to_string(rtc::RTCConfiguration{}.max_message_size);
  const auto at = answer.sdp.find(limit);
  ASSERT_NE(at, std::string::npos);
  // The sender learns from this SDP attribute how large a message the other side accepts. Raising
  // it to 1 GiB lets a message one byte over the receiver's real limit go out.
  answer.sdp.replace(at, limit.size(), "a=max-message-size:1073741824");
  run([](std::shared_ptr<rtc::PeerConnection> pc,
         rtc::SessionDescription d) -> asio::awaitable<void> {
    co_await pc->setRemoteDescription(std::move(d));
  }(sender, answer));
  ASSERT_TRUE(
      run_until([&] { return channel->readyState() == "open" && peer->has_open_channel(); }));

  // Puts the record of an offer for car1/Blue in place directly, so the metadata that follows has
  // something to arm without a full SKIN_OFFER exchange.
  b.pending_zip_meta[A].push_back({"car1", "Blue", 0, "h1"});
  channel->send(
      std::string_view(R"({"TYPE": "SKIN_META", "CAR_ID": "car1", "SKIN_ID": "Blue", "SIZE": 1})"));
  ASSERT_TRUE(run_until([&] { return b.pending_next_zip.contains(A); }));
  channel->send(std::vector<std::byte>(rtc::RTCConfiguration{}.max_message_size + 1, std::byte{1}));
  ASSERT_TRUE(run_until([&] { return !b.pending_next_zip.contains(A); }));

  // So the archive after it, with no metadata of its own, is not installed under that offer.
  const std::string archive = test::make_zip_files({{"livery.png", "png"}, {"ui_skin.json", "{}"}});
  const auto* first = reinterpret_cast<const std::byte*>(archive.data());
  channel->send(std::span<const std::byte>(first, archive.size()));
  // A marker behind the archive: messages are handled in arrival order, so once its Lua line
  // appears the archive has had its turn, and the check for a missing folder needs no fixed delay.
  channel->send(std::string_view(R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "after"})"));
  ASSERT_TRUE(
      run_until([&] { return has_line("TYPE=LIVE_SKIN_CHANGE;PID=" + A + ";SKIN_ID=after"); }));
  EXPECT_FALSE(
      std::filesystem::exists(AC_ROOT / "content" / "cars" / "car1" / "skins" / (A + "_Blue")));
  sender->close();
}

TEST_F(PeerLinkTest, SendsToAReceiverThatStopsReadingHoldAboutOneArchiveInTheChannel) {
  Settings s = test::BridgeRig::test_settings();
  s.stun_servers.clear();
  s.rtc_allow_loopback = true;
  bridges_.push_back(std::make_unique<TarvelBridge>(ioc_.get_executor(), s));
  TarvelBridge& a = *bridges_.back();

  // The receiver is a bare connection on a loop of its own: when that loop stops running, it
  // stops reading, and the sender sees a window that never opens again.
  asio::io_context receiver_loop;
  auto receiver = std::make_shared<rtc::PeerConnection>(receiver_loop, ice_config(s));
  std::shared_ptr<rtc::DataChannel> received;
  receiver->on_datachannel([&](std::shared_ptr<rtc::DataChannel> ch) { received = std::move(ch); });
  // Alternates between the loops on this one thread, handling at most one event from each per
  // round. With 2 ms for each wait, 4000 rounds give up after about 16 seconds at the latest.
  const auto run_both_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      ioc_.run_one_for(std::chrono::milliseconds(2));
      receiver_loop.run_one_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  const auto run_on = [&](asio::io_context& loop, asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    ASSERT_TRUE(run_both_until([&] { return done; }));
  };

  auto peer = std::make_shared<Peer>(B, a);
  a.peers.insert_or_assign(B, peer);
  // The channel has to exist before the offer is created so that the offer describes it. It is set
  // on the Peer by hand because this handshake does not go through create_offer().
  peer->data_channel = peer->pc->createDataChannel("tarvel", true);
  run_on(ioc_, [](std::shared_ptr<rtc::PeerConnection> pc) -> asio::awaitable<void> {
    rtc::SessionDescription offer = co_await pc->createOffer();
    co_await pc->setLocalDescription(std::move(offer));
  }(peer->pc));
  // The usual offer and answer exchange, with each step on the loop that owns the connection. A
  // side's localDescription() is read only after the run that set it has finished, since the next
  // step needs its contents.
  run_on(receiver_loop,
         [](std::shared_ptr<rtc::PeerConnection> pc,
            rtc::SessionDescription offer) -> asio::awaitable<void> {
           co_await pc->setRemoteDescription(std::move(offer));
           rtc::SessionDescription answer = co_await pc->createAnswer();
           co_await pc->setLocalDescription(std::move(answer));
         }(receiver, *peer->pc->localDescription()));
  run_on(ioc_,
         [](std::shared_ptr<rtc::PeerConnection> pc,
            rtc::SessionDescription answer) -> asio::awaitable<void> {
           co_await pc->setRemoteDescription(std::move(answer));
         }(peer->pc, *receiver->localDescription()));
  ASSERT_TRUE(run_both_until([&] { return peer->has_open_channel() && received; }));

  // From here only the sender's loop runs. Six archives of 2 MiB are asked for at once.
  const std::size_t archive = 2 * 1024 * 1024;
  const std::filesystem::path to_sync = AC_ROOT / "content" / "cars" / "car1" / "skins" / "to_sync";
  std::filesystem::create_directories(to_sync);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s" + std::to_string(i) + ".zip";
    // The contents are just one repeated letter per file, 'a' to 'f'; only the 2 MiB size matters
    // here, as nothing on the receiving side unpacks them.
    test::write_file(to_sync / name, std::string(archive, static_cast<char>('a' + i)));
    spawn_task(ioc_.get_executor(), send_zip("car1", name, B, a));
  }
  std::size_t most_buffered = 0;
  const auto sender_until = [&](const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps && !done(); ++i) {
      // At most one handler runs between two samples, so a short peak in the buffered amount is
      // not missed.
      ioc_.run_one_for(std::chrono::milliseconds(2));
      most_buffered = std::max(most_buffered, peer->data_channel->bufferedAmount());
    }
  };
  const auto sent = [&] { return count_prefix(log_.entries(), "ZIP enviado: target=" + B); };
  sender_until([&] { return sent() >= 1; }, 4000);
  ASSERT_GE(sent(), 1u);
  sender_until([] { return false; }, 300);  // long enough for every send that would not wait
  EXPECT_LT(sent(), 6u);
  // The ceiling is the send threshold plus one whole archive: a send that was let through may add
  // its full 2,097,152 bytes on top of what was waiting, but a second may not pile on before the
  // buffer drains.
  EXPECT_LE(most_buffered, MAX_SEND_BUFFERED_BYTES + archive + 1024);

  // The link closes while they wait: each waiting send gives up as a failed one.
  peer->pc->close();
  // The sends to one target share this lock, so it stays held while any of them waits for the
  // buffer and comes free when the last has given up.
  sender_until([&] { return !a.zip_send_locks[B].locked(); }, 4000);
  EXPECT_FALSE(a.zip_send_locks[B].locked());
  // Each of the six sends ends in exactly one of two log entries. If two were logged as sent, four
  // must have failed. The subtraction cannot wrap, because fewer than six were sent.
  EXPECT_EQ(count_prefix(log_.entries(), "Error enviando SKIN_META: target=" + B), 6u - sent());

  // The receiver's loop has stood still since the link opened. After the close and the release of
  // both references it runs once more, so that queued handlers finish while the loop and the
  // captured variables still exist.
  receiver->close();
  received.reset();
  receiver.reset();
  receiver_loop.run_for(std::chrono::milliseconds(20));
}

TEST_F(PeerLinkTest, RoomResetClosesEveryRealLinkAndTheOtherSidesSeeTheirChannelsClose) {
  TarvelBridge& a = join(A);
  TarvelBridge& b = join(B);
  TarvelBridge& c = join(C);
  // Three players make three links, and all the bridges share one queue. A's line has to appear
  // twice, once from B's bridge and once from C's, before both far ends of A's links are known to
  // be open.
  ASSERT_TRUE(run_until([&] {
    return has_line(sync_line(A)) && count(LUA_RECV_QUEUE, sync_line(A)) == 2 &&
           has_line(sync_line(B)) && has_line(sync_line(C));
  }));
  // A third link that never came up: its offer went to a player who is not in the room.
  auto ghost = std::make_shared<Peer>("76561198000000007", a);
  a.peers.insert_or_assign(ghost->pid, ghost);
  run(ghost->create_offer());
  // Taken before the reset, which empties a.peers; these references keep the Peers alive so that
  // their connections can still be inspected afterwards.
  const auto to_b = a.peers.find(B), to_c = a.peers.find(C);
  ASSERT_EQ(a.peers.size(), 3u);

  run(a.reset_connection());
  EXPECT_TRUE(a.peers.empty());
  // The ghost is included because its offer was never answered: a reset has to close a link that
  // is still negotiating as well as the open ones.
  for (const auto& p : {to_b, to_c, ghost}) {
    EXPECT_EQ(p->pc->connectionState(), "closed") << p->pid;
  }
  EXPECT_EQ(to_b->data_channel->readyState(), "closed");
  // The far ends learn it through their own connections; their Peers stay until told.
  const auto b_to_a = b.peers.find(A), c_to_a = c.peers.find(A);
  ASSERT_TRUE(
      run_until([&] { return !b_to_a->has_open_channel() && !c_to_a->has_open_channel(); }));
  settle();
  EXPECT_TRUE(b.peers.contains(A));
  EXPECT_EQ(b_to_a->data_channel->readyState(), "closed");
  const Lines entries = log_.entries();
  // One entry each from B and C, both naming A as the peer that went away. The settle above gives
  // a duplicate time to appear, so the count also shows that each side reports the close once.
  EXPECT_EQ(count(entries, "DATACHANNEL CLOSED: pid=" + A), 2u);
  // B's link to C is a separate connection and stays up.
  EXPECT_TRUE(b.peers.find(C)->has_open_channel());
}

}  // namespace
}  // namespace tarvel
