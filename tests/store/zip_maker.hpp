// Archives made byte by byte for the store's tests, so names, flags, attributes and CRCs can be
// exactly what a case needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

struct ZipItem {
  std::string name;  // stored bytes as they are
  std::string data;
  bool deflate = false;
  bool utf8_flag = false;                      // general-purpose flag bit 11
  std::optional<std::uint32_t> unix_mode;      // made on Unix, mode in the upper 16 attribute bits
  bool flip_data_byte = false;                 // data no longer matches its CRC-32
  std::optional<std::uint16_t> method;         // stored method number in place of the real one
  std::optional<std::uint32_t> declared_size;  // uncompressed size to claim in both headers
  std::optional<std::string> local_name;       // local header's name, when not `name`
  bool bad_local_signature = false;
  std::optional<std::uint32_t> crc;  // CRC-32 to claim in both headers, when not that of `data`
};

std::string make_zip(const std::vector<ZipItem>& items);

// Shorthand: plain stored files.
std::string make_zip_files(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace tarvel::test
