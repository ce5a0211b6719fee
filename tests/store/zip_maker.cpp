/*
 * Builds a zip archive in memory, field by field. For each item make_zip appends a local header,
 * the name and the data to the output, and collects the matching central directory entry in a
 * second string. That string and the end record follow once all items are written, because they
 * hold offsets known only then. Overrides in ZipItem change single fields and leave the rest
 * consistent, so a test can break one thing at a time.
 */
#include "store/zip_maker.hpp"

#include <stdexcept>

#include <zlib.h>

namespace tarvel::test {

namespace {

// Zip fields are little-endian. Bits above the lowest 16 are dropped, which put32 relies on less
// than callers with lengths: a name must stay under 65536 bytes.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Negative window bits give a bare deflate stream without zlib's header and checksum, which is
// what zip entries hold.
std::string raw_deflate(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound is the worst case, so a single Z_FINISH call has enough room to reach
  // Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Frees zlib's state before the result is checked, so the throw leaks nothing.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipItem>& items) {
  std::string out;
  std::string central;
  for (const auto& item : items) {
    const auto crc =
        item.crc
            ? *item.crc
            : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                               static_cast<uInt>(item.data.size())));
    std::string stored = item.deflate ? raw_deflate(item.data) : item.data;
    // Done after the CRC was taken, so the two disagree. XOR with a nonzero value always changes
    // the byte; empty data has none to change.
    if (item.flip_data_byte && !stored.empty()) stored[stored.size() / 2] ^= 0x5a;
    // An override changes only the number in the headers, not how the bytes were packed.
    const std::uint32_t method = item.method ? *item.method : item.deflate ? 8 : 0;
    const std::uint32_t flags = item.utf8_flag ? 0x0800 : 0;
    // Taken before the local header is written: the central entry must point at its first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t declared =
        item.declared_size ? *item.declared_size : static_cast<std::uint32_t>(item.data.size());
    const std::string& local_name = item.local_name ? *item.local_name : item.name;

    put32(out, item.bad_local_signature ? 0x04034b51 : 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, declared);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, 0);
    out += local_name;
    out += stored;

    put32(central, 0x02014b50);
    // The upper byte names the system that made the entry; 3 is Unix and tells readers that the
    // upper attribute bits hold a mode.
    put16(central, item.unix_mode ? (3u << 8) | 20 : 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, declared);
    put16(central, static_cast<std::uint32_t>(item.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // Mode 0120777, a symbolic link, becomes 0xA1FF0000.
    put32(central, item.unix_mode ? *item.unix_mode << 16 : 0);
    put32(central, offset);
    central += item.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(items.size()));
  put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string make_zip_files(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipItem> items;
  for (const auto& [name, data] : files) items.push_back({.name = name, .data = data});
  return make_zip(items);
}

}  // namespace tarvel::test
