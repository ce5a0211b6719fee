/*
 * Parses a file only once its bytes have passed the encoding checks, and saves a value by building
 * its whole text before touching the disk. Both JSON writers differ only in that text and leave
 * the disk work to replace_file_text. Failures reach the caller as exceptions.
 */
#include "store/json_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/json/parse.hpp>

#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "store/names.hpp"

namespace tarvel {

namespace fs = std::filesystem;

boost::json::value read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path_to_utf8(path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_to_utf8(path));
  if (!is_valid_utf8(text)) throw std::runtime_error("not UTF-8: " + path_to_utf8(path));
  // The mark is itself valid UTF-8 (EF BB BF), so the test above lets it through.
  if (text.starts_with("\xEF\xBB\xBF"))
    throw std::runtime_error("unexpected byte-order mark: " + path_to_utf8(path));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) throw std::system_error(ec, "invalid JSON in " + path_to_utf8(path));
  return v;
}

// Calls for one path must not overlap, as they share a temporary name: config.json is built in
// config.json.tmp.
void replace_file_text(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::system_error(errno, std::generic_category(), "cannot create " + path_to_utf8(tmp));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk shows in the stream state before the rename; the
    // destructor would hide it.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::system_error(errno, std::generic_category(), "cannot write " + path_to_utf8(tmp));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the throw.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace file", path, ec);
  }
}

void write_json(const fs::path& path, const boost::json::value& data) {
  replace_file_text(path, json_indented(data, 4, "\r\n"));
}

void write_json_compact(const fs::path& path, const boost::json::value& data) {
  replace_file_text(path, json_compact(data));
}

}  // namespace tarvel
