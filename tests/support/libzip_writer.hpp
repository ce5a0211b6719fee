// Archives written by libzip, an independent writer of the format, for tests that would
// otherwise need the zip command line (which Windows does not have).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

struct LibzipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode (S_IFLNK: a link)
};

// The archive's bytes.
std::string libzip_archive(const std::vector<LibzipEntry>& entries,
                           const std::string& comment = {});

}  // namespace tarvel::test
