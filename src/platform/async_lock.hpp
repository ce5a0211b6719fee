// An asynchronous lock between tasks of one event loop (the signaling lock, the per-target
// archive send locks). Waiters are served strictly first come, first served, and the lock
// passes straight to the next waiter on release, so nobody can barge in between.
//
// Not re-entrant: a task that locks it twice waits for itself for ever.
// Not thread-safe: use it from the one loop thread only. It is not tied to an executor, so it
// can be created before the io_context runs (the bridge is made on the main thread); each
// waiter is resumed on its own coroutine's executor.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class AsyncLock {
 public:
  // Releases the lock when destroyed, on every way out of the holder's scope.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases early; harmless when already released.
    void release() noexcept;
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits (without blocking the loop) until the lock is free, then holds it.
  // Completes at once, without suspending, when the lock is free.
  boost::asio::awaitable<Guard> lock();

  // Takes the lock only when it is free and nobody waits.
  bool try_lock();

  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiting_; }

 private:
  // One waiting coroutine, kept in its own frame (async_lock.cpp). Its wait is made when it
  // starts waiting, so handing the lock over allocates nothing (release runs in destructors).
  struct Waiter;

  void unlock() noexcept;
  void enqueue(Waiter* w) noexcept;
  void unlink(Waiter* w) noexcept;

  bool locked_ = false;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
};

}  // namespace tarvel
