// Helpers the fuzz targets share: quiet diagnostics, a scratch simulator folder, the check that
// nothing lies outside the folders a run may write, and a bridge loop run until a task ends.
// A broken property aborts, which libFuzzer reports as a finding with the input that caused it.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvel::fuzz {

// Sends standard output (the diagnostic lines) to /dev/null; libFuzzer reports on stderr.
void quiet_diagnostics();

// A folder of this process under the system temp folder, made on first use and removed at exit.
const std::filesystem::path& scratch_root();

// Points the support log at a folder below the scratch root (the build's key encrypts it).
void quiet_support_log();

// Prints what broke and aborts.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// True when `text` holds a line feed or a carriage return.
bool has_line_break(std::string_view text);

// Fails unless everything under `root` is a plain file or folder inside one of `allowed` (each
// below `root`) or a folder on the way to one of them. Links are never allowed.
void expect_only_inside(const std::filesystem::path& root,
                        const std::vector<std::filesystem::path>& allowed);

// Runs `task` on `ioc` until it ends, then at most `extra_turns` handlers more (tasks it
// started); whatever still waits is destroyed with the loop. Returns the task's error, if any.
std::exception_ptr run_task(boost::asio::io_context& ioc, boost::asio::awaitable<void> task,
                            int extra_turns = 64);

}  // namespace tarvel::fuzz
