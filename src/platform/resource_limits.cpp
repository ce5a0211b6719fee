#include "platform/resource_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>

#include <fstream>
#endif

namespace tarvel {

void raise_descriptor_limit() noexcept {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // An unlimited hard limit cannot be the soft one on Linux; the kernel's ceiling can.
  try {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t ceiling = 0;
    if (in >> ceiling && ceiling > soft && ceiling < limit.rlim_max) {
      limit.rlim_cur = ceiling;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } catch (...) {}
#endif
}

}  // namespace tarvel
