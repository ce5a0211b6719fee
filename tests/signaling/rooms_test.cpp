// Rooms over real links: bridges with real peer connections on loopback, meeting through the
// signaling fixture. A barred room links with nobody; a link the other side ended and offers
// again comes back; a room far bigger than the cap costs no more than the cap.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/signaling.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/resource_limits.hpp"
#include "platform/task.hpp"
#include "platform/ws_client.hpp"
#include "rtc/peer_connection.hpp"
#include "peer/real_links.hpp"
#include "signaling/signaling_support.hpp"

namespace tarvel {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Lines = std::vector<std::string>;

const std::string A = "76561198000000005";
const std::string LOWER = "76561198000000003";   // offers to A
const std::string HIGHER = "76561198000000007";  // A offers to it
const std::string ROOM = test::LINK_ROOM;

std::size_t count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string sync_line(const std::string& pid) { return "TYPE=SYNC_REMOTE;STATUS=OK;PID=" + pid; }

class Rooms : public test::RealLinks {
 protected:
  bool has_line(const std::string& line) { return count(LUA_RECV_QUEUE, line) > 0; }
  int signals_from(const std::string& id) {
    int n = 0;
    for (const std::string& text : sig_.received(id))
      n += json::parse(text).as_object().at("type") == "signal";
    return n;
  }
};

TEST_F(Rooms, BarredRoomLinksWithNobodyUntilTheRoomChanges) {
  BLACKLIST_ROOMS.insert("barred");
  TarvelBridge& a = join(A);
  run(a.handle_lua_message("TYPE=SET_ROOM;ROOM=barred"));
  ASSERT_TRUE(a.blocked_by_room);
  ASSERT_TRUE(a.ws && !a.ws->closed());  // the socket stays in the old room on the service

  // Two newcomers of the old room: one offers to A, A would offer to the other. They link
  // with each other, and that link is the yardstick for the time A had to link too.
  TarvelBridge& lower = join(LOWER);
  TarvelBridge& higher = join(HIGHER);
  ASSERT_TRUE(run_until([&] { return has_line(sync_line(LOWER)) && has_line(sync_line(HIGHER)); }));
  ioc_.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(a.peers.empty());
  EXPECT_EQ(signals_from(A), 0);
  EXPECT_FALSE(has_line(sync_line(A)));
  EXPECT_FALSE(lower.peers.find(A)->has_open_channel());  // its offer went unanswered
  EXPECT_TRUE(higher.peers.find(A) == nullptr || !higher.peers.find(A)->has_open_channel());

  // Back in the room: the bar is lifted and A links with both.
  run(a.handle_lua_message("TYPE=SET_ROOM;ROOM=" + ROOM));
  EXPECT_FALSE(a.blocked_by_room);
  ASSERT_TRUE(run_until([&] { return count(LUA_RECV_QUEUE, sync_line(A)) == 2; }));
  ASSERT_TRUE(run_until([&] {
    return a.peers.size() == 2 && a.peers.find(LOWER)->has_open_channel() &&
           a.peers.find(HIGHER)->has_open_channel();
  }));
}

TEST_F(Rooms, OfferAfterTheOtherSideEndedItsLinkBringsTheLinkBack) {
  TarvelBridge& a = join(A);  // the greater id: answers
  TarvelBridge& lower = join(LOWER);
  ASSERT_TRUE(run_until([&] { return has_line(sync_line(A)) && has_line(sync_line(LOWER)); }));
  const auto old = a.peers.find(LOWER);
  ASSERT_TRUE(old && old->has_open_channel());

  // A Peer whose channel is open refuses a second offer and keeps its link.
  auto second = std::make_shared<Peer>(A, lower);
  kept_.push_back(second);
  run(second->create_offer());
  ASSERT_TRUE(run_until([&] { return count(log_.entries(), "OFFER recibida de " + LOWER) == 2; }));
  ioc_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.peers.find(LOWER), old);
  EXPECT_TRUE(old->has_open_channel());
  EXPECT_EQ(count(log_.entries(), "ANSWER enviada hacia " + LOWER), 1u);

  // The other side ends its link and offers again with a new Peer: A replaces its own.
  const auto first_link = lower.peers.find(A);
  kept_.push_back(first_link);
  first_link->pc->close();
  ASSERT_TRUE(run_until([&] { return !old->has_open_channel(); }));
  auto fresh = std::make_shared<Peer>(A, lower);
  lower.peers.insert_or_assign(A, fresh);
  LUA_RECV_QUEUE.clear();
  run(fresh->create_offer());
  ASSERT_TRUE(run_until([&] { return has_line(sync_line(A)) && has_line(sync_line(LOWER)); }));
  const auto now = a.peers.find(LOWER);
  EXPECT_NE(now, old);
  EXPECT_TRUE(now->has_open_channel());
  EXPECT_TRUE(fresh->has_open_channel());
  EXPECT_EQ(old->pc->connectionState(), "closed");
  EXPECT_EQ(a.peers.size(), 1u);
}

#ifndef _WIN32
long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// The soft limit only, so that it can be raised again to count descriptors.
void set_descriptor_limit(rlim_t n) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || n > limit.rlim_max) std::_Exit(4);
  limit.rlim_cur = n;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
}

// Handles a welcome listing `members` ids, below the own one unless said otherwise (so nothing is
// offered), and prints "admitted=<Peers> descriptors per Peer=<n>"; true when the welcome went
// through.
bool welcome_members(test::BridgeRig& rig, int members, const std::string& my_id = "99999999") {
  json::array drivers;
  for (int i = 0; i < members; ++i) drivers.emplace_back(std::to_string(10'000'000 + i));
  const std::string text = json::serialize(
      json::object{{"type", "welcome"}, {"myId", my_id}, {"drivers", std::move(drivers)}});
  const auto before = open_descriptors();
  bool done = false;
  asio::co_spawn(rig.ioc, rig.bridge->handle_ws_message(json::parse(text)),
                 [&](std::exception_ptr e) { done = !e; });
  rig.run_until([&] { return done; }, std::chrono::seconds(60));
  const std::size_t peers = rig.bridge->peers.size();
  raise_descriptor_limit();  // counting needs a descriptor of its own
  std::fprintf(stderr, "admitted=%zu descriptors per Peer=%.2f\n", peers,
               peers ? double(open_descriptors() - before) / double(peers) : 0.0);
  return done && LUA_RECV_QUEUE.size() == 1;
}

[[noreturn]] void thousand_members_under_1024() {
  set_descriptor_limit(1024);
  test::SupportLogCapture log;
  test::BridgeRig rig(test::real_link_settings());
  const bool done = welcome_members(rig, 1000);
  std::_Exit(done && rig.bridge->peers.size() == MAX_ROOM_MEMBERS ? 0 : 3);
}

// Descriptors run out while the Peers' connections are made, on the offers to every member: the
// members past that point go without a link, and the welcome goes through.
[[noreturn]] void descriptors_run_out_during_a_welcome() {
  test::SupportLogCapture log;
  test::BridgeRig rig(test::real_link_settings());
  {
    // What every connection shares is in place.
    auto warm = std::make_shared<Peer>("1", *rig.bridge);
    bool offered = false;
    asio::co_spawn(rig.ioc, warm->create_offer(), [&](std::exception_ptr) { offered = true; });
    rig.run_until([&] { return offered; }, std::chrono::seconds(10));
    warm->pc->close();
  }
  rig.run_for(std::chrono::milliseconds(10));
  set_descriptor_limit(static_cast<rlim_t>(open_descriptors() + 20));
  const bool done = welcome_members(rig, 100, "1");
  const std::size_t peers = rig.bridge->peers.size();
  std::_Exit(done && peers > 0 && peers < 100 ? 0 : 3);
}

#endif

// Big rooms in a child process each, whose descriptor limit can be lowered for good.
TEST(BigRoom, ThousandMembersUnderTheUsualDescriptorLimitGetTheCapsNumberOfPeers) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor limits and /proc/self/fd are POSIX only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(thousand_members_under_1024(), ::testing::ExitedWithCode(0), "admitted=256 ");
#endif
}

TEST(BigRoom, DescriptorsRunningOutEndOnlyThePeersThatCannotBeMade) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor limits and /proc/self/fd are POSIX only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(descriptors_run_out_during_a_welcome(), ::testing::ExitedWithCode(0),
              "admitted=[1-9][0-9]? ");
#endif
}

}  // namespace
}  // namespace tarvel
