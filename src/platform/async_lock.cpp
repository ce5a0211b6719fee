#include "platform/async_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarvel {

struct AsyncLock::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex)
      : wake(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer wake;  // never expires; cancelled to resume the waiter
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  bool queued = false;
  bool granted = false;
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void AsyncLock::Guard::release() noexcept {
  if (lock_) {
    auto* lock = lock_;
    lock_ = nullptr;
    lock->unlock();
  }
}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  Waiter self(co_await boost::asio::this_coro::executor);
  enqueue(&self);
  // Leaves the queue when the wait ends other than by a hand-over (the frame is destroyed,
  // the wait is cancelled).
  struct Leave {
    AsyncLock* lock;
    Waiter* w;
    ~Leave() {
      if (w->queued) lock->unlink(w);
    }
  } leave{this, &self};
  // Ownership is handed over by unlock() before this waiter resumes.
  auto [ec] = co_await self.wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!self.granted)
    throw boost::system::system_error(ec ? ec
                                         : make_error_code(boost::asio::error::operation_aborted));
  co_return Guard(this);
}

bool AsyncLock::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncLock::enqueue(Waiter* w) noexcept {
  w->prev = last_;
  w->next = nullptr;
  if (last_)
    last_->next = w;
  else
    first_ = w;
  last_ = w;
  w->queued = true;
  ++waiting_;
}

void AsyncLock::unlink(Waiter* w) noexcept {
  (w->prev ? w->prev->next : first_) = w->next;
  (w->next ? w->next->prev : last_) = w->prev;
  w->prev = w->next = nullptr;
  w->queued = false;
  --waiting_;
}

void AsyncLock::unlock() noexcept {
  if (!first_) {
    locked_ = false;
    return;
  }
  // Stays locked: the first waiter owns it now. It resumes later (not inside the releasing
  // task), which keeps the releaser's own unwinding free of the next holder's work. Cancelling
  // the wait queues the completion made when the wait began; it reports no error here.
  Waiter* next = first_;
  unlink(next);
  next->granted = true;
  next->wake.cancel();
}

}  // namespace tarvel
