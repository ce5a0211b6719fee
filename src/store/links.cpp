#include "store/links.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace tarvel {

namespace {

std::uint32_t query_attributes(const fs::path& p) {
#ifdef _WIN32
  return GetFileAttributesW(p.c_str());
#else
  (void)p;
  return 0xFFFFFFFFu;
#endif
}

}  // namespace

std::uint32_t (*windows_file_attributes)(const fs::path& p) = query_attributes;

bool is_link(const fs::path& p) noexcept {
#ifdef _WIN32
  const std::uint32_t attributes = windows_file_attributes(p);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return true;
#endif
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool remove_link(const fs::path& p) noexcept {
#ifdef _WIN32
  // A link to a folder is removed as a folder (the link only, whatever it points at holds).
  const std::uint32_t attributes = windows_file_attributes(p);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return RemoveDirectoryW(p.c_str()) != 0;
  return DeleteFileW(p.c_str()) != 0;
#else
  std::error_code ec;
  return fs::remove(p, ec);
#endif
}

}  // namespace tarvel
