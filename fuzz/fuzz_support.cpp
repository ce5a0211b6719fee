/*
 * Gives the targets their process setup, their disk check and their way to drive coroutines.
 * Failures go to stderr, which stays open while standard output is silenced. The scratch folder is
 * shared by the support log and by the targets' own trees. run_task hands a task's error back
 * instead of throwing it, so each target decides whether an error breaks its property.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/settings.hpp"
#include "support/support_log.hpp"

namespace tarvel::fuzz {

namespace fs = std::filesystem;

void quiet_diagnostics() {
  if (!std::freopen("/dev/null", "w", stdout)) fail("cannot silence standard output");
}

namespace {

struct Scratch {
  fs::path path;
  Scratch() {
    // The process id keeps fuzzers running side by side apart; a folder left by an earlier process
    // with the same id is removed first.
    path = fs::temp_directory_path() / ("tarvel-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

// Compares whole path components, so /a/skins2 is not within /a/skins though the text begins
// alike. A folder counts as within itself. Nothing is looked up on disk.
bool is_within(const fs::path& p, const fs::path& folder) {
  auto f = folder.begin();
  auto q = p.begin();
  for (; f != folder.end(); ++f, ++q)
    if (q == p.end() || *q != *f) return false;
  return true;
}

}  // namespace

const fs::path& scratch_root() {
  static Scratch scratch;
  return scratch.path;
}

void quiet_support_log() {
  Settings s = default_settings();
  s.log_dir = scratch_root() / "logs";
  init_support_log(s);
}

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

void expect_only_inside(const fs::path& root, const std::vector<fs::path>& allowed) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (it->is_symlink()) fail("a link was made:", p.string());
    bool ok = false;
    for (const auto& a : allowed) {
      // Inside an allowed folder, or a folder on the way to one.
      if (is_within(p, a) || (is_within(a, p) && it->is_directory())) {
        ok = true;
        break;
      }
    }
    if (!ok) fail("written outside the allowed folders:", p.string());
  }
}

std::exception_ptr run_task(boost::asio::io_context& ioc, boost::asio::awaitable<void> task,
                            int extra_turns) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  while (!done && ioc.run_one() > 0) {}
  // poll_one runs only handlers that are ready, so a follow-up task waiting on a timer cannot hold
  // up the run.
  for (int i = 0; i < extra_turns && ioc.poll_one() > 0; ++i) {}
  // A loop that ran out of work stays stopped, and later run_one calls would return 0 at once.
  // Restarting lets the caller pass the same loop again.
  ioc.restart();
  return error;
}

}  // namespace tarvel::fuzz
