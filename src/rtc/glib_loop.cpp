/*
 * Drives a GLib main context from Asio in two ways. In both, one iteration checks and dispatches
 * what the last wait found, then prepares and queries for the next, which is why the descriptor
 * set, its priority and a prepared flag outlive the call. On Linux the wait is an Asio wait on an
 * epoll descriptor plus a timer; the other loop hands the set to a thread that polls and posts the
 * result back. Dispatch may run code that calls back in, so an iteration refuses to nest and keeps
 * its loop alive. One loop per io_context can be shared.
 */
#include "rtc/glib_loop.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <glib.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace tarvel::rtc {

namespace {

namespace asio = boost::asio;

// The check comes first because it can throw, while g_main_context_new would abort the process.
GMainContext* new_context() {
  check_wakeup_descriptor();
  return g_main_context_new();
}

// One prepare and query of the context (held acquired by the caller): fills `fds` with the
// descriptors to poll and returns the poll timeout in milliseconds (-1 for none).
gint prepare_and_query(GMainContext* ctx, gint& max_priority, std::vector<GPollFD>& fds) {
  g_main_context_prepare(ctx, &max_priority);
  if (fds.size() < 8) fds.resize(8);
  gint timeout = -1;
  gint n;
  // The query returns how many descriptors it has, even when the array is too small. With room for
  // 8 and 11 needed, the array grows to 11 and a second query fills it; the resize after the loop
  // trims a set that is smaller than the array.
  while ((n = g_main_context_query(ctx, max_priority, &timeout, fds.data(),
                                   static_cast<gint>(fds.size()))) > static_cast<gint>(fds.size()))
    fds.resize(static_cast<std::size_t>(n));
  fds.resize(static_cast<std::size_t>(n));
  return timeout;
}

// The waiting thread polls; prepare, query, check and dispatch stay on the Asio thread. Exactly
// one poll is outstanding per prepare, as GLib requires.
class ThreadedGlibLoop final : public GlibLoop,
                               public std::enable_shared_from_this<ThreadedGlibLoop> {
 public:
  explicit ThreadedGlibLoop(asio::io_context& io) : io_(io), ctx_(new_context()) {}

  ~ThreadedGlibLoop() override {
    stop();
    if (waiter_.joinable()) waiter_.join();
    g_main_context_unref(ctx_);
  }

  GMainContext* context() const override { return ctx_; }

  // Kept out of the constructor because weak_from_this() works only once a shared_ptr owns the
  // object. The thread may use `this` freely, as the destructor joins it.
  void start() {
    waiter_ = std::thread([this, w = weak_from_this()] { wait_loop(w); });
    iterate();
  }

  void wake() override {
    if (stopped_) return;
    // With a poll out, waking it is enough, since its result leads to an iteration. Otherwise one
    // iteration is posted for however many calls come before it runs. If a poll has begun by then,
    // the posted task does nothing: that poll was prepared after the wake.
    if (outstanding_) {
      g_main_context_wakeup(ctx_);  // the poll returns and hands back at once
      return;
    }
    if (wake_posted_) return;
    wake_posted_ = true;
    asio::post(io_, [w = weak_from_this()] {
      if (auto self = w.lock()) {
        self->wake_posted_ = false;
        if (!self->outstanding_) self->iterate();
      }
    });
  }

  void descriptors_changed() override {}  // every poll takes the whole set

  void stop() override {
    {
      // The flag changes under the mutex so that the waiter cannot test it, miss the notification
      // and then sleep for good.
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    g_main_context_wakeup(ctx_);
    work_.reset();
  }

 private:
  // Takes a request under the lock and polls a copy without it, so the Asio thread is not blocked
  // meanwhile. The weak pointer is locked in the posted task and not here: if this thread dropped
  // the last reference, the destructor would have to join its own thread.
  void wait_loop(std::weak_ptr<ThreadedGlibLoop> weak) {
    for (;;) {
      std::vector<GPollFD> fds;
      gint timeout;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return request_ || stopped_; });
        if (stopped_) return;
        request_ = false;
        fds = request_fds_;
        timeout = request_timeout_;
      }
      g_poll(fds.data(), static_cast<guint>(fds.size()), timeout);
      asio::post(io_, [weak, fds = std::move(fds)]() mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // fds_ is still the set that was polled, because iterate() returns early while a poll is
        // outstanding.
        for (std::size_t i = 0; i < fds.size() && i < self->fds_.size(); ++i)
          self->fds_[i].revents = fds[i].revents;
        self->outstanding_ = false;
        self->work_.reset();
        self->iterate();
      });
    }
  }

  // The first call has nothing prepared and goes straight to prepare. Later calls must check with
  // the same descriptors and priority that the matching prepare gave. The request is handed over
  // after the context is released, and stopped_ is tested again because a dispatched callback may
  // have stopped the loop.
  void iterate() {
    if (stopped_ || in_iteration_ || outstanding_) return;
    in_iteration_ = true;
    auto keep = shared_from_this();
    if (!g_main_context_acquire(ctx_)) {
      in_iteration_ = false;
      return;
    }
    if (prepared_) {
      if (g_main_context_check(ctx_, max_priority_, fds_.data(), static_cast<gint>(fds_.size())))
        g_main_context_dispatch(ctx_);
      prepared_ = false;
    }
    gint timeout = -1;
    if (!stopped_) {
      timeout = prepare_and_query(ctx_, max_priority_, fds_);
      prepared_ = true;
    }
    g_main_context_release(ctx_);
    in_iteration_ = false;
    if (stopped_) return;
    outstanding_ = true;
    work_.emplace(io_.get_executor());  // like a pending Asio operation, the poll keeps run() going
    {
      std::lock_guard lock(mutex_);
      request_fds_ = fds_;
      request_timeout_ = timeout;
      request_ = true;
    }
    cv_.notify_one();
  }

  asio::io_context& io_;
  GMainContext* ctx_;
  std::thread waiter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<GPollFD> request_fds_;  // guarded by mutex_
  gint request_timeout_ = -1;         // guarded by mutex_
  bool request_ = false;              // guarded by mutex_
  std::atomic<bool> stopped_{false};
  std::vector<GPollFD> fds_;
  gint max_priority_ = 0;
  bool prepared_ = false;
  bool in_iteration_ = false;
  bool outstanding_ = false;  // a poll of the prepared set has not come back yet
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool wake_posted_ = false;
};

#if defined(__linux__)
class EpollGlibLoop final : public GlibLoop, public std::enable_shared_from_this<EpollGlibLoop> {
 public:
  explicit EpollGlibLoop(asio::io_context& io) : io_(io), epoll_(io), timer_(io) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error(std::string("GLib loop: epoll_create1 failed: ") +
                               std::strerror(errno));
    epoll_.assign(fd);
    // If this throws, the descriptor is already owned by epoll_, whose destructor closes it.
    ctx_ = new_context();
  }

  ~EpollGlibLoop() override {
    boost::system::error_code ec;
    epoll_.close(ec);
    g_main_context_unref(ctx_);
  }

  void descriptors_changed() override {
    forget_registered_ = true;
    wake();
  }

  GMainContext* context() const override { return ctx_; }

  void start() { iterate(); }

  void wake() override {
    if (wake_posted_ || stopped_) return;
    wake_posted_ = true;
    asio::post(io_, [w = weak_from_this()] {
      if (auto self = w.lock()) {
        self->wake_posted_ = false;
        self->iterate();
      }
    });
  }

  void stop() override {
    stopped_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    epoll_.cancel(ec);
  }

 private:
  void iterate() {
    if (stopped_ || in_iteration_) return;
    in_iteration_ = true;
    auto keep = shared_from_this();  // dispatch may drop the last outside reference
    if (!g_main_context_acquire(ctx_)) {
      in_iteration_ = false;
      return;
    }
    if (prepared_) {
      // epoll tells that something is ready but not what; a poll that does not wait fills in the
      // revents that the check reads.
      if (!fds_.empty()) ::poll(reinterpret_cast<pollfd*>(fds_.data()), fds_.size(), 0);
      if (g_main_context_check(ctx_, max_priority_, fds_.data(), static_cast<gint>(fds_.size())))
        g_main_context_dispatch(ctx_);
      prepared_ = false;
    }
    gint timeout = -1;
    if (!stopped_) {
      timeout = prepare_and_query(ctx_, max_priority_, fds_);
      prepared_ = true;
    }
    g_main_context_release(ctx_);
    in_iteration_ = false;
    if (stopped_) return;

    sync_epoll();
    // Asio watches the epoll descriptor edge-triggered: readiness that arrived since the last
    // check may have fired no edge we were waiting for, so look once now (level-triggered).
    epoll_event ready{};
    if (timeout == 0 || epoll_wait(epoll_.native_handle(), &ready, 1, 0) > 0) {
      // Posts the next iteration instead of calling it, so a context that is ready again and again
      // neither deepens the stack nor shuts out other Asio handlers.
      wake();
      return;
    }
    // An expired timer may already have its handler queued, where cancelling no longer reaches it;
    // the raised number makes that handler return.
    ++timer_generation_;
    if (timeout > 0) {
      timer_.expires_after(std::chrono::milliseconds(timeout));
      timer_.async_wait(
          [w = weak_from_this(), gen = timer_generation_](boost::system::error_code ec) {
            auto self = w.lock();
            if (!self || ec || gen != self->timer_generation_) return;
            self->iterate();
          });
    } else {
      timer_.cancel();
    }
    if (!epoll_waiting_) {
      // One wait stays pending across iterations. Its handler clears the flag before it iterates,
      // so that the iteration arms the next one.
      epoll_waiting_ = true;
      epoll_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [w = weak_from_this()](boost::system::error_code ec) {
                          auto self = w.lock();
                          if (!self) return;
                          self->epoll_waiting_ = false;
                          if (ec) return;
                          self->iterate();
                        });
    }
  }

  void sync_epoll() {
    if (forget_registered_) {
      // Registered numbers may now stand for other sockets: add each again (EEXIST: modify).
      forget_registered_ = false;
      registered_.clear();
    }
    std::map<int, std::uint32_t> wanted;
    for (const GPollFD& p : fds_) {
      std::uint32_t ev = 0;
      if (p.events & G_IO_IN) ev |= EPOLLIN;
      if (p.events & G_IO_OUT) ev |= EPOLLOUT;
      if (p.events & G_IO_PRI) ev |= EPOLLPRI;
      // epoll takes each descriptor once, while GLib may list it for several sources: 7 for input
      // and 7 for output merge into one entry with both.
      wanted[p.fd] |= ev;
    }
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (!wanted.count(it->first)) {
        epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, it->first,
                  nullptr);  // may be closed already
        it = registered_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto [fd, ev] : wanted) {
      auto it = registered_.find(fd);
      if (it != registered_.end() && it->second == ev) continue;
      epoll_event e{};
      e.events = ev;
      e.data.fd = fd;
      int op = it == registered_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      // The record can differ from what epoll holds: adding fails when a forgotten descriptor is
      // still registered, and modifying fails when a closed one has come back under the same
      // number. The other operation is then tried once.
      if (epoll_ctl(epoll_.native_handle(), op, fd, &e) != 0)
        epoll_ctl(epoll_.native_handle(), op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                  &e);
      registered_[fd] = ev;
    }
  }

  asio::io_context& io_;
  GMainContext* ctx_ = nullptr;
  asio::posix::stream_descriptor epoll_;
  asio::steady_timer timer_;
  std::vector<GPollFD> fds_;
  std::map<int, std::uint32_t> registered_;
  gint max_priority_ = 0;
  bool prepared_ = false;
  bool in_iteration_ = false;
  bool epoll_waiting_ = false;
  bool wake_posted_ = false;
  bool stopped_ = false;
  bool forget_registered_ = false;
  unsigned timer_generation_ = 0;
};

#endif

}  // namespace

std::shared_ptr<GlibLoop> GlibLoop::create_threaded(asio::io_context& io) {
  auto loop = std::make_shared<ThreadedGlibLoop>(io);
  loop->start();
  return loop;
}

void check_wakeup_descriptor() {
#if defined(__linux__)
  int probe = eventfd(0, EFD_CLOEXEC);
  if (probe < 0)
    throw std::runtime_error(std::string("no descriptor for a GLib wake-up: ") +
                             std::strerror(errno));
  ::close(probe);
#endif
}

// The map holds weak pointers, so it keeps no loop alive, and expired entries are swept on each
// call. The mutex stays held while a loop is made, so two callers cannot make two for one
// io_context. If create() throws, the empty entry left behind counts as expired and goes next
// time.
std::shared_ptr<GlibLoop> GlibLoop::shared(asio::io_context& io) {
  static std::mutex mutex;
  static std::map<asio::io_context*, std::weak_ptr<GlibLoop>> loops;
  std::lock_guard lock(mutex);
  for (auto it = loops.begin(); it != loops.end();)
    it = it->second.expired() ? loops.erase(it) : std::next(it);
  if (auto loop = loops[&io].lock()) return loop;
  auto loop = create(io);
  loops[&io] = loop;
  return loop;
}

std::shared_ptr<GlibLoop> GlibLoop::create(asio::io_context& io) {
#if defined(__linux__)
  auto loop = std::make_shared<EpollGlibLoop>(io);
  loop->start();
  return loop;
#else
  return create_threaded(io);
#endif
}

}  // namespace tarvel::rtc
