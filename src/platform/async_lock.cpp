#include "platform/async_lock.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvel {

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
  // Ownership is handed over by unlock() before this waiter resumes.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      boost::asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncLock::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncLock::unlock() noexcept {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Stays locked: the first waiter owns it now. Resuming it later (not inside the releasing
  // task) keeps the releaser's own unwinding free of the next holder's work.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  boost::asio::post(next.executor, std::move(next.resume));
}

}  // namespace tarvel
