/*
 * Writes an archive into a growing memory buffer through libzip and returns its bytes. libzip
 * counts references to the buffer: the archive holds one, and zip_source_keep adds one for the
 * reading at the end.
 */
#include "support/libzip_writer.hpp"

#include <stdexcept>

#include <zip.h>

namespace tarvel::test {

std::string libzip_archive(const std::vector<LibzipEntry>& entries, const std::string& comment) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("libzip: no buffer");
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(buffer);
    throw std::runtime_error("libzip: cannot open the buffer");
  }
  zip_source_keep(buffer);  // read back after zip_close
  for (const auto& e : entries) {
    // The data is not copied and is read only in zip_close, so `entries` must stay alive until
    // then.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t at = data ? zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (at < 0) {
      // A source belongs to the archive only once it was added, so a failed add leaves it to the
      // caller.
      zip_source_free(data);
      zip_discard(za);
      zip_source_free(buffer);
      throw std::runtime_error("libzip: cannot add " + e.name);
    }
    if (e.unix_mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                       *e.unix_mode << 16);
  }
  if (!comment.empty())
    zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size()));
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the archive open, and zip_discard frees it without writing.
    zip_discard(za);
    zip_source_free(buffer);
    throw std::runtime_error("libzip: cannot write the archive");
  }
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    char chunk[4096];
    zip_int64_t n;
    while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<std::size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

}  // namespace tarvel::test
