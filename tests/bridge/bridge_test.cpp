/*
 * Tests the bridge's state handling: the bounded queue of lines for the plugin, the ordered peer
 * map, the room reset, the simulator folder and the clean-up timer. LUA_RECV_QUEUE, AC_ROOT and
 * CACHE_DIR are globals shared by all tests in the process, so tests that change them have to put
 * them back. Coroutines run on a local io_context, where a posted turn lets others interleave. The
 * timer tests replace the wall clock with a function that both feeds the time and inspects what
 * the previous pass did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/peer.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/ttl.hpp"

using namespace tarvel;
using namespace tarvel::test;
namespace net = boost::asio;
namespace fs = std::filesystem;

namespace {

// A stand-in for the signaling socket: only its identity matters here.
std::shared_ptr<WsConnection> fake_socket(const std::shared_ptr<int>& owner) {
  // The aliasing constructor shares the owner's count but holds a pointer that is never
  // dereferenced here. Two calls with the same owner compare equal, which is how the reset test
  // recognises the socket.
  return std::shared_ptr<WsConnection>(owner, reinterpret_cast<WsConnection*>(owner.get()));
}

// Drives the loop until no work is left, including coroutines spawned earlier, so a ticker must be
// told to stop from within the task. The restart makes the loop usable again, and a failure inside
// the task is rethrown into the test.
void run(net::io_context& ioc, net::awaitable<void> task) {
  std::exception_ptr error;
  net::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  ioc.restart();
  if (error) std::rethrow_exception(error);
}

TEST(PluginQueue, PastItsLimitsTheOldestLinesGo) {
  LUA_RECV_QUEUE.clear();
  for (std::size_t i = 0; i < MAX_LUA_QUEUE_LINES; ++i)
    send_to_lua("TYPE=PING;ID=" + std::to_string(i));
  ASSERT_EQ(LUA_RECV_QUEUE.size(), MAX_LUA_QUEUE_LINES);  // a full queue keeps everything
  send_to_lua("TYPE=PING;ID=last");
  const std::size_t kept = MAX_LUA_QUEUE_LINES / 10 * 9;
  ASSERT_EQ(LUA_RECV_QUEUE.size(), kept);
  EXPECT_EQ(LUA_RECV_QUEUE.front(),
            "TYPE=PING;ID=" + std::to_string(MAX_LUA_QUEUE_LINES + 1 - kept));
  EXPECT_EQ(LUA_RECV_QUEUE.back(), "TYPE=PING;ID=last");
  // A queue emptied elsewhere ("/recv", the room reset) starts counting afresh.
  LUA_RECV_QUEUE.clear();
  send_to_lua("TYPE=PING;ID=alone");
  EXPECT_EQ(LUA_RECV_QUEUE.size(), 1u);

  // Bytes: three lines of 40 % of the limit keep the newest two; a line over the limit is not
  // held at all.
  LUA_RECV_QUEUE.clear();
  // Two such lines take 80 % of the byte limit plus their short prefixes and three take 120 %, so
  // adding 'c' has to push out 'a' alone.
  const std::size_t part = MAX_LUA_QUEUE_BYTES * 2 / 5;
  for (char c : {'a', 'b', 'c'})
    send_to_lua("TYPE=LIVE_SKIN_CHANGE;PID=1;SKIN_ID=" + std::string(part, c));
  ASSERT_EQ(LUA_RECV_QUEUE.size(), 2u);
  EXPECT_EQ(LUA_RECV_QUEUE[0].back(), 'b');
  EXPECT_EQ(LUA_RECV_QUEUE[1].back(), 'c');
  // The oversized line also pushes out 'b' and 'c', so the queue ends up empty; the next line
  // shows that it still accepts text.
  send_to_lua("TYPE=LIVE_SKIN_CHANGE;PID=1;SKIN_ID=" + std::string(MAX_LUA_QUEUE_BYTES, 'd'));
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  send_to_lua("TYPE=PING;ID=after");
  EXPECT_EQ(LUA_RECV_QUEUE, std::vector<std::string>{"TYPE=PING;ID=after"});
  // The queue outlives this test, and the next one expects to find it empty.
  LUA_RECV_QUEUE.clear();
}

TEST(Bridge, StartsEmptyWithNoSimulatorFolder) {
  net::io_context ioc;
  TarvelBridge b(ioc.get_executor());
  EXPECT_TRUE(b.peers.empty());
  EXPECT_FALSE(b.my_id || b.room || b.server_name);
  EXPECT_FALSE(b.ws || b.ws_session);
  EXPECT_FALSE(b.ws_lock.locked());
  EXPECT_TRUE(b.pending_zip_meta.empty() && b.pending_next_zip.empty() && b.zip_send_locks.empty());
  EXPECT_FALSE(b.blocked_by_room || b.received_welcome || b.connecting);
  EXPECT_TRUE(b.pending_offers.empty());
  EXPECT_EQ(b.plugin_folder, "");
  // Both are globals rather than bridge fields, so these defaults hold only while other tests
  // restore them.
  EXPECT_EQ(AC_ROOT, fs::path());
  EXPECT_EQ(CACHE_DIR, fs::path("tarvel") / "cache");
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

TEST(PeerMap, KeepsInsertionOrderAndReplacesInPlace) {
  net::io_context ioc;
  TarvelBridge b(ioc.get_executor());
  for (const char* id : {"3", "1", "2"})
    b.peers.insert_or_assign(id, std::make_shared<Peer>(id, b));
  // "1" was inserted between "3" and "2". Replaced in place it stays ahead of "2"; had it been
  // moved to the end, the final order would be "2", "1".
  auto replacement = std::make_shared<Peer>("1", b);
  b.peers.insert_or_assign("1", replacement);
  EXPECT_EQ(b.peers.erase("3")->pid, "3");
  // Erasing hands back the removed peer, and null once the id is no longer there.
  EXPECT_EQ(b.peers.erase("3"), nullptr);
  std::vector<std::string> order;
  for (const auto& [id, peer] : b.peers) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(b.peers.find("1"), replacement);
}

// Fills the bridge and the plugin queue with non-default values before each test, so that both
// what a reset clears and what it must keep can be seen.
class RoomReset : public ::testing::Test {
 protected:
  void SetUp() override {
    b.my_id = "76561190000000001";
    b.room = "10.0.0.1:9600";
    b.server_name = "srv";
    b.ws = fake_socket(socket_owner);
    b.received_welcome = true;
    b.blocked_by_room = true;
    b.pending_zip_meta["p"].push_back({"car", "skin", 0, "h"});
    b.pending_next_zip["p"] = {"car", "skin", 5, std::nullopt};
    // The bare subscript is enough: it creates the entry whose survival is checked after the
    // reset.
    b.zip_send_locks["p"];
    b.pending_offers = {"p", "q"};
    b.plugin_folder = "C:/AC/apps/lua/TarvelPlugin";
    LUA_RECV_QUEUE = {"TYPE=PING;ID=old"};
  }

  std::shared_ptr<Peer> add_peer(const std::string& id) {
    auto peer = std::make_shared<Peer>(id, b);
    b.peers.insert_or_assign(id, peer);
    return peer;
  }

  // Shared by all reset tests, with or without peers, so the outcome must not depend on how the
  // closes went.
  void expect_reset_state() {
    EXPECT_TRUE(b.peers.empty());
    EXPECT_TRUE(b.pending_zip_meta.empty());
    EXPECT_TRUE(b.pending_next_zip.empty());  // an armed record belongs to the old room's link
    EXPECT_TRUE(b.pending_offers.empty());
    EXPECT_TRUE(LUA_RECV_QUEUE.empty());  // unpolled lines are lost
    EXPECT_FALSE(b.blocked_by_room);
    // Kept: socket, identity, room (the caller stores the new one), flags, send locks.
    EXPECT_EQ(b.ws, fake_socket(socket_owner));
    EXPECT_EQ(b.my_id, "76561190000000001");
    EXPECT_EQ(b.room, "10.0.0.1:9600");
    EXPECT_EQ(b.server_name, "srv");
    EXPECT_TRUE(b.received_welcome);
    EXPECT_EQ(b.zip_send_locks.count("p"), 1u);
    EXPECT_EQ(b.plugin_folder, "C:/AC/apps/lua/TarvelPlugin");
  }

  SupportLogCapture log;
  net::io_context ioc;
  // Must stay below ioc: it is built from that loop's executor, and members are destroyed in
  // reverse order, so the bridge goes before its loop.
  TarvelBridge b{ioc.get_executor()};
  std::shared_ptr<int> socket_owner = std::make_shared<int>(0);
};

TEST_F(RoomReset, WithoutPeersEmptiesEverythingOfTheRoomWithoutSuspending) {
  // The ticker counts loop turns; any suspension of the reset through the loop would let it run
  // and change the count.
  int ticks = 0;
  bool stop = false;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        while (!stop) {
          ++ticks;
          co_await net::post(net::use_awaitable);
        }
      },
      net::detached);
  // The lambda is a temporary that the coroutine still refers to. It lives until this whole
  // statement ends, and run() returns only after the coroutine has finished.
  run(ioc, [&]() -> net::awaitable<void> {
    co_await net::post(net::use_awaitable);
    const int before = ticks;
    co_await b.reset_connection();
    EXPECT_EQ(ticks, before);
    stop = true;
  }());
  expect_reset_state();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Reset de conexión por cambio de ROOM",
                                                      "LUA_RECV_QUEUE limpiada"}));
}

TEST_F(RoomReset, ClosesEveryPeerEvenWhenOneCloseFails) {
  auto p1 = add_peer("1");
  auto p2 = add_peer("2");
  auto p3 = add_peer("3");
  // The failing peer is the middle one, so "3" is closed only if the reset carries on past the
  // error.
  p2->pc->fail_close = true;
  p1->set_channel_state("open");
  run(ioc, b.reset_connection());
  for (const auto& p : {p1, p2, p3}) EXPECT_EQ(p->pc->close_calls, 1) << p->pid;
  EXPECT_EQ(p3->pc->connectionState(), "closed");
  expect_reset_state();
}

TEST_F(RoomReset, CopesWithPeersChangingWhileItWaitsAndWithASecondReset) {
  auto a = add_peer("a");
  auto c = add_peer("c");
  // Makes close() suspend, which gives the second coroutine its chance to run in the middle of the
  // reset.
  a->pc->yield_on_close = true;
  c->pc->yield_on_close = true;
  std::shared_ptr<Peer> late;
  net::co_spawn(ioc, b.reset_connection(), net::detached);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        // Runs while the first close is awaited (closes go one after the other): a member leaves,
        // another joins, and a second room report starts its own reset.
        EXPECT_EQ(c->pc->close_calls, 0);
        // From here "c" is gone from the map, yet it must still end up closed.
        b.peers.erase("c");
        // The test keeps its own pointer, so the state can be checked after the map has let go of
        // the peer.
        late = add_peer("late");
        late->pc->yield_on_close = true;
        co_await b.reset_connection();
      },
      net::detached);
  ioc.run();
  expect_reset_state();
  EXPECT_EQ(a->pc->connectionState(), "closed");
  EXPECT_EQ(c->pc->connectionState(), "closed");
  // The peer that joined mid-reset is dropped by the map's emptying, so it is closed as well.
  EXPECT_EQ(late->pc->connectionState(), "closed");
}

// Restores the two globals that set_ac_root changes, so later tests again see the defaults that
// the start-up test expects.
class AcRoot : public ::testing::Test {
 protected:
  void TearDown() override {
    AC_ROOT.clear();
    CACHE_DIR = fs::path("tarvel") / "cache";
  }
  SupportLogCapture log;
  TempDir tmp;
};

TEST_F(AcRoot, SetsTheFolderAndCreatesItsCacheFolderAgainAndAgain) {
  // The escaped bytes are UTF-8 for an accented letter, to cover the conversion between text and
  // path. Nothing creates these folders beforehand, so set_ac_root has to make the whole chain.
  const fs::path root = tmp / "Games" / path_from_utf8("AC \xC3\xA9");
  const std::string text = path_to_utf8(root);
  set_ac_root(text);
  EXPECT_EQ(AC_ROOT, root);
  EXPECT_EQ(CACHE_DIR, root / "tarvel" / "cache");
  EXPECT_TRUE(fs::is_directory(CACHE_DIR));
  set_ac_root(text);  // an existing folder is no error
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"AC_ROOT actualizado: " + text,
                                                      "AC_ROOT actualizado: " + text}));

  set_ac_root(text + "/");  // no doubled separator
#ifdef _WIN32
  // The slash already at the end serves as the separator before "tarvel"; only the join before
  // "cache" adds one, which is a backslash on Windows.
  EXPECT_EQ(path_to_utf8(CACHE_DIR), text + "/tarvel\\cache");
#else
  EXPECT_EQ(CACHE_DIR.string(), text + "/tarvel/cache");
#endif
}

TEST_F(AcRoot, AFileInTheWayFailsAfterTheFolderWasTakenOver) {
  // A regular file where the "tarvel" folder belongs makes creating the cache folder fail.
  write_file(tmp / "tarvel", "not a folder");
  EXPECT_THROW(set_ac_root(tmp.path().string()), fs::filesystem_error);
  EXPECT_EQ(AC_ROOT, tmp.path());
  EXPECT_EQ(CACHE_DIR, tmp / "tarvel" / "cache");
  // The globals change before the folder is created and the log line comes after it, so a failure
  // leaves the new root in place with no entry.
  EXPECT_TRUE(log.messages().empty());
}

// An expired remote skin: deleted by any clean-up pass.
fs::path plant_expired_skin(const fs::path& root, int n) {
  // The number makes each planted folder distinct, so a leftover from a skipped pass is not
  // mistaken for the next one.
  const fs::path folder =
      root / "content" / "cars" / "car" / "skins" / ("76561190000000002_s" + std::to_string(n));
  fs::create_directories(folder);
  write_file(folder / "tarvel.json", R"({"skin_id": "s", "installed_at": 0})");
  return folder;
}

TEST(CleanupTimer, PassesAtOnceThenAfterEachWaitUnlessTheWallClockWentBack) {
  SupportLogCapture log;  // the passes log their deletions
  TempDir tmp;
  // Assigned directly and not through set_ac_root, so CACHE_DIR keeps its default and only AC_ROOT
  // needs clearing at the end.
  AC_ROOT = tmp.path();
  using namespace std::chrono;
  // Wall-clock readings at the gate, one per wait (waits are shortened, the gap is not).
  const std::vector<long> seconds = {
      1'000'000,  // first pass at once
      1'003'660,  // one wait later: pass
      1'007'200,  // clock set back two minutes during the wait: 3540 s only, skipped
      1'010'860,  // pass
  };
  Settings s = default_settings();
  s.cleanup_wait = milliseconds(1);
  net::io_context ioc;
  TarvelBridge b(ioc.get_executor(), s);
  std::vector<bool> passed;  // whether the pass before each reading ran
  std::size_t reading = 0;
  fs::path planted;
  // Called at the gate of each pass. A call first records whether the folder planted by the
  // previous call was deleted, then plants a new one and returns the next reading; the first call
  // has nothing to judge. The fifth call only records the fourth result and stops the loop.
  b.wall_clock = [&] {
    if (reading > 0) passed.push_back(!fs::exists(planted));
    if (reading == seconds.size()) {
      ioc.stop();
      // stop() does not interrupt the running handler, so the clock still has to return some
      // value.
      return system_clock::time_point{};
    }
    planted = plant_expired_skin(tmp.path(), static_cast<int>(reading));
    return system_clock::time_point{} + std::chrono::seconds(seconds[reading++]);
  };
  b.run_cleanup();
  ioc.run();
  // The third reading is 1'007'200 - 1'003'660 = 3540 s after the last pass and its folder
  // survives; the fourth is 7200 s after that same pass and goes through.
  EXPECT_EQ(passed, (std::vector<bool>{true, true, false, true}));
  AC_ROOT.clear();
}

TEST(CleanupTimer, AFailedPassIsReportedAndTheNextPassStillRuns) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor limits (setrlimit) are POSIX only";
#else
  SupportLogCapture log;
  TempDir tmp;
  AC_ROOT = tmp.path();
  plant_expired_skin(tmp.path(), 0);
  Settings s = default_settings();
  s.cleanup_wait = std::chrono::milliseconds(1);
  net::io_context ioc;
  TarvelBridge b(ioc.get_executor(), s);
  // The first pass finds no descriptor left to list a folder with (root ignores permissions).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup takes the lowest free descriptor number. Used as the limit, it blocks every new one: if 7
  // is free, a limit of 7 allows only 0 to 6, which are taken. The loop and the bridge exist by
  // now, so their descriptors are already counted.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  int reading = 0;
  bool first_failed = false;
  bool second_deleted = false;
  b.wall_clock = [&] {
    using std::chrono::system_clock;
    const fs::path planted =
        tmp.path() / "content" / "cars" / "car" / "skins" / "76561190000000002_s0";
    switch (reading++) {
      case 0: {
        // Only the soft limit is lowered; the hard limit stays, so the process can raise it again
        // without privileges.
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &tight);
        return system_clock::time_point{} + std::chrono::seconds(1'000'000);
      }
      // The limit is restored before this pass starts, so it can list folders again. The folder
      // still being there proves that the first pass deleted nothing.
      case 1:
        setrlimit(RLIMIT_NOFILE, &saved);
        first_failed = fs::exists(planted);
        return system_clock::time_point{} + std::chrono::seconds(1'003'660);
      // The third reading judges the second pass, which had its descriptors back, and ends the
      // loop.
      default:
        second_deleted = !fs::exists(planted);
        ioc.stop();
        return system_clock::time_point{};
    }
  };
  b.run_cleanup();
  ioc.run();
  // Repeated in case the loop ended before the second reading; a lowered limit would affect every
  // later test in the process.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(first_failed);
  EXPECT_TRUE(second_deleted);
  EXPECT_EQ(reading, 3);
  AC_ROOT.clear();
#endif
}

}  // namespace
