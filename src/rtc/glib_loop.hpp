// Runs a GLib main context (libnice's) inside the Asio thread: prepare and query the context,
// wait on its file descriptors and timeout, then check and dispatch on the Asio thread, so every
// GLib callback runs there.
// Linux: the descriptors are watched by Asio through one epoll descriptor. Elsewhere (Windows,
// whose GLib polls handles, not descriptors): a helper thread only waits in g_poll and hands the
// result back to the Asio thread; it never touches the context otherwise.
//
// Threading: io_context thread only.
#pragma once

#include <memory>

typedef struct _GMainContext GMainContext;

namespace boost::asio {
class io_context;
}

namespace tarvel::rtc {

// GLib aborts the process when it cannot make a main context's wake-up descriptor (libnice makes
// a context for each ICE component too). Throws std::runtime_error instead when no descriptor can
// be had now.
void check_wakeup_descriptor();

class GlibLoop {
 public:
  // The platform's way.
  static std::shared_ptr<GlibLoop> create(boost::asio::io_context& io);
  // The portable way with a waiting thread (the default off Linux; tests use it everywhere).
  static std::shared_ptr<GlibLoop> create_threaded(boost::asio::io_context& io);
  // The one loop, the platform's way, that every peer connection on `io` shares (one GLib
  // context, one wake-up descriptor): made on first use, gone with its last holder. Throws
  // std::runtime_error when the descriptors it needs cannot be had (GLib itself would abort).
  static std::shared_ptr<GlibLoop> shared(boost::asio::io_context& io);
  virtual ~GlibLoop() = default;

  virtual GMainContext* context() const = 0;
  // After calling into GLib code outside its dispatch: run an iteration soon, so the context
  // sees new sources and timeouts (GLib does not wake its own loop for these).
  virtual void wake() = 0;
  // After descriptors of the context's sources were closed outside its dispatch (an ICE agent
  // went): watch the current set afresh, as a closed number may come back for a new socket.
  virtual void descriptors_changed() = 0;
  // Stops watching; the context stays valid until the object goes.
  virtual void stop() = 0;
};

}  // namespace tarvel::rtc
