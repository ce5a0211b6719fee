// Reading ZIP archives (libzip underneath): the entry list, an integrity test that keeps no
// entry data, and extraction that never writes outside its folder.
//
// Entry names are given the way the ZIP format defines them: UTF-8 when the entry's flag bit 11
// is set, IBM code page 437 otherwise; cut at the first NUL; every "\" read as "/".
//
// Plain blocking calls on the caller's thread; a reader is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace tarvel {

// Any failure to open or read an archive; what() carries the reader's own text.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipEntry {
  std::string name;                       // UTF-8, in the form described above
  std::uint64_t size = 0;                 // declared uncompressed size
  std::uint32_t external_attributes = 0;  // upper 16 bits: the Unix mode, when made on Unix
};

class ZipReader {
 public:
  // `bytes` is not copied: it must outlive the reader unchanged.
  static ZipReader open_memory(std::string_view bytes);
  static ZipReader open_file(const std::filesystem::path& file);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Reads every entry's data in full, in order, through its CRC-32 check, in small pieces that
  // are not kept. Returns the index of the first entry whose data fails its CRC, runs past its
  // declared size or past `entry_limit`, or whose local header is bad (signature, or a name other
  // than the directory's), or none. Decompressing an entry stops as soon as its output passes
  // either bound, so a lying entry costs at most one piece more than it declared. Throws
  // ZipError for an entry that cannot be read at all (encrypted, a compression method this build
  // cannot decompress).
  std::optional<std::size_t> find_corrupt_entry(std::uint64_t entry_limit = UINT64_MAX);

  // Bytes of entry data decompressed so far by find_corrupt_entry (what the test cost).
  std::uint64_t decompressed_bytes() const { return decompressed_; }

  // Writes entry `index` below `folder` at the path that `name` gives (entry_relative_path).
  // A name ending in "/" makes a folder. Missing folders on the way are created, an existing file
  // is replaced, and a symbolic link met on the way is removed rather than followed. Throws
  // ZipError or std::filesystem::filesystem_error.
  void extract(std::size_t index, const std::filesystem::path& folder, std::string_view name);
  // Every entry under its own name, in order.
  void extract_all(const std::filesystem::path& folder);

 private:
  // Reads `length` bytes at `offset` of the archive (fewer at its end).
  using ByteReader = std::function<std::string(std::uint64_t offset, std::size_t length)>;

  explicit ZipReader(zip* archive);
  void load_entries(const ByteReader& read, std::uint64_t archive_size);

  zip* archive_ = nullptr;
  std::vector<ZipEntry> entries_;
  std::vector<bool> local_header_ok_;  // signature and name as the directory has them
  std::uint64_t decompressed_ = 0;
};

// The relative path an entry name gives below the extraction folder. The name is split at "/";
// in each part, characters that Windows forbids in file names become "_", trailing dots and
// blanks go, and a Windows device name (is_windows_device_name) gets a leading "_"; parts left
// empty, and "." or "..", are dropped. The same on every platform, so an archive extracts alike
// everywhere. Empty when nothing is left.
std::filesystem::path entry_relative_path(std::string_view name);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, COM¹-COM³ or LPT¹-LPT³ (superscript
// digits) in any letter case, alone or before a ".": names that Windows takes for devices.
bool is_windows_device_name(std::string_view part);

}  // namespace tarvel
