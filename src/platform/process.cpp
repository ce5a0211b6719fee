#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarvel {

namespace {
std::function<void(int)>& handler() {
  static std::function<void(int)> h;
  return h;
}
}  // namespace

void end_process(int status) {
  if (auto& h = handler()) {
    h(status);
    return;
  }
  std::fflush(stdout);
  std::_Exit(status);
}

void set_end_process_handler(std::function<void(int)> h) { handler() = std::move(h); }

}  // namespace tarvel
