// Runs a GLib main context (libnice's) inside the Asio thread: prepare and query the context,
// wait on its file descriptors and timeout with Asio, then check and dispatch. No GLib thread.
// Linux: the descriptors are watched through one epoll descriptor.
//
// Threading: io_context thread only.
#pragma once

#include <memory>

typedef struct _GMainContext GMainContext;

namespace boost::asio {
class io_context;
}

namespace tarvel::rtc {

class GlibLoop {
 public:
  static std::shared_ptr<GlibLoop> create(boost::asio::io_context& io);
  virtual ~GlibLoop() = default;

  virtual GMainContext* context() const = 0;
  // After calling into GLib code outside its dispatch: run an iteration soon, so the context
  // sees new sources and timeouts (GLib does not wake its own loop for these).
  virtual void wake() = 0;
  // Stops watching; the context stays valid until the object goes.
  virtual void stop() = 0;
};

}  // namespace tarvel::rtc
