/*
 * Checks the coroutine lock on single-threaded event loops: arrival order, direct hand-over,
 * release on error, taking a free lock without suspending, and waiters that die with their loop.
 * Coroutines append to a shared log or bump a counter, and the test compares the result once the
 * loop has run dry or been polled. Posting to the loop is how a coroutine gives the others a turn.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async_lock.hpp"

using namespace tarvel;
namespace net = boost::asio;

namespace {

// Holds the lock across a few loop turns so others must queue behind it.
net::awaitable<void> hold(AsyncLock& lock, std::vector<std::string>& log, std::string name,
                          int turns) {
  auto guard = co_await lock.lock();
  log.push_back(name + "+");
  for (int i = 0; i < turns; ++i) co_await net::post(net::use_awaitable);
  log.push_back(name + "-");
}

TEST(AsyncLock, ServesWaitersInArrivalOrderOneAtATime) {
  AsyncLock lock;  // made before any loop exists
  net::io_context ioc;
  std::vector<std::string> log;
  // All four start before the first has finished its three turns, so b, c and d have to queue.
  for (const char* name : {"a", "b", "c", "d"})
    net::co_spawn(ioc, hold(lock, log, name, 3), net::detached);
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-", "d+", "d-"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, ReleaseHandsTheLockStraightToTheNextWaiter) {
  AsyncLock lock;
  net::io_context ioc;
  std::vector<std::string> log;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto guard = co_await lock.lock();
        net::co_spawn(ioc, hold(lock, log, "b", 0), net::detached);
        // Two turns let "b" start and reach its own lock() before the waiters are counted.
        co_await net::post(net::use_awaitable);
        co_await net::post(net::use_awaitable);
        EXPECT_EQ(lock.waiting(), 1u);
        guard.release();
        // Between the release and the waiter's resumption nobody can slip in.
        EXPECT_TRUE(lock.locked());
        EXPECT_FALSE(lock.try_lock());
        // Logged after the release but ahead of "b+", which shows that release() does not run the
        // waiter inside the call.
        log.push_back("a-");
      },
      net::detached);
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a-", "b+", "b-"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, GuardReleasesOnErrorAndAFreeLockIsTakenWithoutSuspending) {
  AsyncLock lock;
  net::io_context ioc;
  bool second = false;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto guard = co_await lock.lock();
        co_await net::post(net::use_awaitable);
        // Unwinding the coroutine destroys guard; without that release the second coroutine would
        // never set its flag.
        throw std::runtime_error("boom");
      },
      [](std::exception_ptr e) { EXPECT_TRUE(e); });
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto guard = co_await lock.lock();
        second = true;
      },
      net::detached);
  ioc.run();
  EXPECT_TRUE(second);
  EXPECT_FALSE(lock.locked());

  // A ticker runs on every other turn; taking the free lock must not let it in.
  net::io_context ioc2;
  int ticks = 0;
  bool stop = false;
  net::co_spawn(
      ioc2,
      [&]() -> net::awaitable<void> {
        while (!stop) {
          ++ticks;
          co_await net::post(net::use_awaitable);
        }
      },
      net::detached);
  net::co_spawn(
      ioc2,
      [&]() -> net::awaitable<void> {
        // Gives the ticker a turn, so that it is running when the count is taken.
        co_await net::post(net::use_awaitable);
        const int before = ticks;
        auto guard = co_await lock.lock();
        EXPECT_EQ(ticks, before);
        // Ends the ticker's loop; otherwise ioc2.run() would never return.
        stop = true;
      },
      net::detached);
  ioc2.run();
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, AWaiterWhoseLoopIsGoneLeavesTheQueue) {
  AsyncLock lock;
  // Lives outside the loop's scope, so the lock stays held after the coroutine that took it is
  // gone.
  AsyncLock::Guard held;
  {
    net::io_context ioc;
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { held = co_await lock.lock(); }, net::detached);
    net::co_spawn(
        ioc, [&]() -> net::awaitable<void> { auto guard = co_await lock.lock(); }, net::detached);
    ioc.poll();  // the waiter's wait is pending work: run() would not return
    EXPECT_EQ(lock.waiting(), 1u);
  }  // the waiting coroutine is destroyed with its loop
  EXPECT_EQ(lock.waiting(), 0u);
  // With the dead waiter out of the queue, the release has nobody to hand over to and the lock
  // becomes free.
  held.release();
  EXPECT_FALSE(lock.locked());
}

}  // namespace
