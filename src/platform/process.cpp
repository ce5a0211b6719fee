/*
 * Runs the optional hook, then either hands the status to a replacement handler and returns, or
 * flushes the standard streams and ends the process.
 */
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarvel {

namespace {
std::function<void(int)>& handler() {
  static std::function<void(int)> h;
  return h;
}
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}
}  // namespace

void end_process(int status) {
  std::function<void()> before;
  {
    // Copied under the lock but run outside it, so the hook may itself call set_before_end_process
    // without a deadlock.
    std::lock_guard lock(hook_mutex());
    before = hook();
  }
  if (before) before();
  if (auto& h = handler()) {
    h(status);
    return;
  }
  // TerminateProcess does not flush stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

void set_end_process_handler(std::function<void(int)> h) { handler() = std::move(h); }

void set_before_end_process(std::function<void()> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

}  // namespace tarvel
