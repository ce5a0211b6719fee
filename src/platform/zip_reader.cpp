/*
 * Reads ZIP archives through libzip and parses the central directory a second time itself, to get
 * the stored name bytes and local header positions. Both open functions wrap a libzip handle in a
 * reader and give load_entries a byte reader over the same archive. load_entries accepts its own
 * records only when they match libzip's entry for entry, then fills the entry list and the local
 * header results, which share libzip's index. The integrity test and extraction stream data by
 * that index. Extraction turns a name into a cleaned relative path first, then creates folders and
 * removes links before it writes.
 */
#include "platform/zip_reader.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <zip.h>

#include "platform/text.hpp"

namespace tarvel {

namespace fs = std::filesystem;

namespace {

// IBM code page 437, upper half; the lower half is ASCII.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Bytes below 0x80 are copied and the others index the table: 0x81 gives CP437_HIGH[1], U+00FC,
// two bytes in UTF-8. The reserve is only an estimate, since box-drawing characters such as U+2591
// take three.
std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else
      utf8_append(out, CP437_HIGH[b - 0x80]);
  }
  return out;
}

// Going through char8_t makes the path read the bytes as UTF-8 on every platform; a plain char
// string would be taken in the native narrow encoding, which on Windows is a code page.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The string from zip_error_strerror belongs to the error object, so it is copied here; callers
// may then call zip_error_fini and still use the text.
std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string archive_error(zip_t* za) { return error_text(zip_get_error(za)); }

// Failures that mean the reader cannot read the entry at all, as opposed to bad data.
bool is_unreadable(int code) {
  // For these codes find_corrupt_entry throws; with any other, such as a CRC mismatch, it returns
  // the entry's index as corrupt.
  switch (code) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
    case ZIP_ER_MEMORY:
    case ZIP_ER_INTERNAL: return true;
    default: return false;
  }
}

// Closes the entry stream on every way out of a scope, early returns and throws included. A failed
// zip_fopen_index leaves f null, which is skipped.
struct FileCloser {
  zip_file_t* f;
  ~FileCloser() {
    if (f) zip_fclose(f);
  }
};

// Takes unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as control
// characters. "/" is absent because entry_relative_path has already split at it.
bool is_forbidden_char(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
         c == '*' || c == '\\';
}

// Replaces first, then trims, then checks for device names: "a:b. " becomes "a_b. " and then
// "a_b", while "con.txt" becomes "_con.txt". A part made only of dots and blanks, ".." among them,
// comes out empty.
std::string clean_part(std::string_view part) {
  std::string out;
  out.reserve(part.size() + 1);
  for (char c : part) out += is_forbidden_char(static_cast<unsigned char>(c)) ? '_' : c;
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (is_windows_device_name(out)) out.insert(out.begin(), '_');
  return out;
}

// Makes each folder of `rel` below `folder`, removing a link met on the way so that nothing is
// ever written through it. Returns the full path of the last part.
fs::path prepare_path(const fs::path& folder, const fs::path& rel, bool last_is_folder) {
  // Only the parts of `rel` are checked and created, one level at a time, so `folder` itself must
  // already exist.
  fs::path cur = folder;
  auto it = rel.begin();
  const auto end = rel.end();
  while (it != end) {
    cur /= *it;
    const bool last = std::next(it) == end;
    // symlink_status looks at the link itself; status would follow it and report the target,
    // hiding the link. fs::remove likewise deletes the link and leaves its target alone.
    const auto st = fs::symlink_status(cur);
    if (fs::is_symlink(st)) fs::remove(cur);
    if (!last || last_is_folder) {
      // The status is asked for again because a link may just have been removed, in which case a
      // real folder has to take its place.
      if (!fs::is_directory(fs::symlink_status(cur))) fs::create_directory(cur);
    }
    ++it;
  }
  return cur;
}

// Little-endian: bytes 34 12 give 0x1234. The casts stop bytes from 0x80 up from being
// sign-extended into the result. Nothing is bounds-checked, so callers make sure that at + 1 lies
// inside `b`.
std::uint32_t get16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t get32(std::string_view b, std::size_t at) {
  return get16(b, at) | (get16(b, at + 2) << 16);
}

// The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
std::uint64_t get64(std::string_view b, std::size_t at) {
  return get32(b, at) | (static_cast<std::uint64_t>(get32(b, at + 4)) << 32);
}

// What the names need from one central-directory record. libzip turns a NUL in a stored name
// into a blank and may swap in a Unicode-path extra field, so the names are read here.
struct CentralRecord {
  // Exactly the stored bytes, undecoded and with any NUL, because load_entries compares them with
  // the local header before it cuts and decodes the name.
  std::string raw_name;
  std::uint32_t flags = 0;
  // The CRC and both sizes serve to match this record with libzip's entry at the same index.
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

// Record signatures and the fixed offsets read from each record (APPNOTE layout).
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t LOCAL_LENGTH = 30;  // fixed part, before the name
constexpr std::size_t LOCAL_NAME_LENGTH_AT = 26;

constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::size_t CENTRAL_LENGTH = 46;  // fixed part, before name, extra field and comment
constexpr std::size_t CENTRAL_FLAGS_AT = 8;
constexpr std::size_t CENTRAL_CRC_AT = 16;
constexpr std::size_t CENTRAL_COMPRESSED_AT = 20;
constexpr std::size_t CENTRAL_SIZE_AT = 24;
constexpr std::size_t CENTRAL_NAME_LENGTH_AT = 28;
constexpr std::size_t CENTRAL_EXTRA_LENGTH_AT = 30;
constexpr std::size_t CENTRAL_COMMENT_LENGTH_AT = 32;
constexpr std::size_t CENTRAL_LOCAL_OFFSET_AT = 42;

constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;
constexpr std::size_t EOCD_LENGTH = 22;  // without the archive comment
constexpr std::size_t EOCD_COUNT_AT = 10;
constexpr std::size_t EOCD_CD_SIZE_AT = 12;
constexpr std::size_t EOCD_CD_OFFSET_AT = 16;
// The most a 16-bit comment length can express; it bounds how far back from the end load_entries
// looks for the end record.
constexpr std::size_t MAX_COMMENT_LENGTH = 65535;

// The locator holds the 64-bit position of the ZIP64 end record, whose wider fields replace the
// count, size and offset of the ordinary one.
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t ZIP64_LOCATOR_LENGTH = 20;  // just before the end record
constexpr std::size_t ZIP64_LOCATOR_EOCD_AT = 8;
constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;
constexpr std::size_t ZIP64_EOCD_LENGTH = 56;
constexpr std::size_t ZIP64_EOCD_COUNT_AT = 32;
constexpr std::size_t ZIP64_EOCD_CD_SIZE_AT = 40;
constexpr std::size_t ZIP64_EOCD_CD_OFFSET_AT = 48;
constexpr std::uint32_t ZIP64_EXTRA_ID = 0x0001;

constexpr std::uint32_t FLAG_UTF8_NAME = 0x0800;  // general-purpose bit 11
// All ones in a 16-bit or 32-bit field can mean that the real value stands in a ZIP64 record or
// extra field.
constexpr std::uint32_t U16_MAX = 0xffff;
constexpr std::uint32_t U32_MAX = 0xffffffff;

// Pieces in which entry data is decompressed and dropped.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Reads the directory that the end record at `eocd_at` describes. Anything that does not fit gives
// nullopt rather than a throw, so that load_entries can go on to the next candidate.
std::optional<std::vector<CentralRecord>> parse_central_directory(
    const std::function<std::string(std::uint64_t, std::size_t)>& read, std::uint64_t archive_size,
    std::uint64_t eocd_at, std::uint64_t expected_count) {
  const std::string eocd = read(eocd_at, EOCD_LENGTH);
  if (eocd.size() < EOCD_LENGTH) return std::nullopt;
  std::uint64_t count = get16(eocd, EOCD_COUNT_AT);
  std::uint64_t cd_size = get32(eocd, EOCD_CD_SIZE_AT);
  std::uint64_t cd_offset = get32(eocd, EOCD_CD_OFFSET_AT);
  // Without a locator the ordinary values stand, since an archive may really hold 65535 entries.
  // The test on eocd_at keeps the subtraction below from wrapping round.
  if ((count == U16_MAX || cd_size == U32_MAX || cd_offset == U32_MAX) &&
      eocd_at >= ZIP64_LOCATOR_LENGTH) {
    const std::string locator = read(eocd_at - ZIP64_LOCATOR_LENGTH, ZIP64_LOCATOR_LENGTH);
    if (locator.size() == ZIP64_LOCATOR_LENGTH && get32(locator, 0) == ZIP64_LOCATOR_SIGNATURE) {
      const std::string z64 = read(get64(locator, ZIP64_LOCATOR_EOCD_AT), ZIP64_EOCD_LENGTH);
      if (z64.size() < ZIP64_EOCD_LENGTH || get32(z64, 0) != ZIP64_EOCD_SIGNATURE)
        return std::nullopt;
      count = get64(z64, ZIP64_EOCD_COUNT_AT);
      cd_size = get64(z64, ZIP64_EOCD_CD_SIZE_AT);
      cd_offset = get64(z64, ZIP64_EOCD_CD_OFFSET_AT);
    }
  }
  // Comparing the count with libzip's before the directory is read drops most wrong candidates
  // cheaply.
  if (count != expected_count) return std::nullopt;
  // Subtracting instead of adding avoids overflow with 64-bit ZIP64 values. In an archive of 100
  // bytes, offset 90 with size 20 fails because 20 > 10. It also keeps the read below from asking
  // for more than the archive holds.
  if (cd_offset > archive_size || cd_size > archive_size - cd_offset) return std::nullopt;
  const std::string cd = read(cd_offset, static_cast<std::size_t>(cd_size));
  if (cd.size() != cd_size) return std::nullopt;

  std::vector<CentralRecord> records;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` never passes cd.size(), thanks to the length check further down, so this subtraction
    // cannot wrap.
    if (cd.size() - at < CENTRAL_LENGTH || get32(cd, at) != CENTRAL_SIGNATURE) return std::nullopt;
    CentralRecord r;
    r.flags = get16(cd, at + CENTRAL_FLAGS_AT);
    r.crc = get32(cd, at + CENTRAL_CRC_AT);
    r.compressed = get32(cd, at + CENTRAL_COMPRESSED_AT);
    r.size = get32(cd, at + CENTRAL_SIZE_AT);
    r.local_offset = get32(cd, at + CENTRAL_LOCAL_OFFSET_AT);
    const std::size_t name_len = get16(cd, at + CENTRAL_NAME_LENGTH_AT);
    const std::size_t extra_len = get16(cd, at + CENTRAL_EXTRA_LENGTH_AT);
    const std::size_t comment_len = get16(cd, at + CENTRAL_COMMENT_LENGTH_AT);
    // Has to come before the name and extra field are cut out and before `at` moves on: it proves
    // that the whole record lies inside the directory.
    if (cd.size() - at - CENTRAL_LENGTH < name_len + extra_len + comment_len) return std::nullopt;
    r.raw_name = cd.substr(at + CENTRAL_LENGTH, name_len);
    // ZIP64 sizes, in this order, for the fields that are all ones.
    std::string_view extra = std::string_view(cd).substr(at + CENTRAL_LENGTH + name_len, extra_len);
    // Each extra field is a 2-byte id, a 2-byte length and then its data. The length is clipped to
    // what is left: with 10 bytes remaining and 50 declared, len is 6, and removing 4 + 6 ends the
    // loop.
    while (extra.size() >= 4) {
      const std::uint32_t id = get16(extra, 0);
      const std::size_t len = std::min<std::size_t>(get16(extra, 2), extra.size() - 4);
      if (id == ZIP64_EXTRA_ID) {
        std::string_view f = extra.substr(4, len);
        // A value is present only if its 32-bit field is all ones, so each one found uses up eight
        // bytes. When only the compressed size is all ones, it is the first value in the field.
        if (r.size == U32_MAX && f.size() >= 8) {
          r.size = get64(f, 0);
          f.remove_prefix(8);
        }
        if (r.compressed == U32_MAX && f.size() >= 8) {
          r.compressed = get64(f, 0);
          f.remove_prefix(8);
        }
        if (r.local_offset == U32_MAX && f.size() >= 8) r.local_offset = get64(f, 0);
      }
      extra.remove_prefix(4 + len);
    }
    records.push_back(std::move(r));
    at += CENTRAL_LENGTH + name_len + extra_len + comment_len;
  }
  return records;
}

}  // namespace

// Only the text before the first "." counts, less trailing blanks, so "CON .txt" is reduced to
// "con" and matches.
bool is_windows_device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = to_lower_ascii(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
      lower == "conout$")
    return true;
  if (lower.size() < 4 || !(lower.starts_with("com") || lower.starts_with("lpt"))) return false;
  // Exactly one port digit may follow: "com1" matches, "com10" does not. The superscript digits
  // are two bytes each in UTF-8, hence the comparison with whole strings.
  const std::string_view digit = std::string_view(lower).substr(3);
  // Windows counts the superscript digits one to three (Latin-1) as port numbers too.
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// "/C:/../x." gives "C_/x": the leading slash yields an empty part, which is dropped, so the
// result stays relative; the colon is replaced, ".." vanishes and the trailing dot goes.
fs::path entry_relative_path(std::string_view name) {
  fs::path rel;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string part = clean_part(name.substr(pos, slash - pos));
    if (!part.empty() && part != "." && part != "..") rel /= path_from_utf8(part);
    // After the last part slash equals name.size(), so pos ends up one past it and the loop stops.
    // A name ending in "/" gets one more round with an empty part.
    pos = slash + 1;
  }
  return rel;
}

// Takes ownership of the handle. The open functions build the reader before load_entries runs, so
// a throw from there still releases the archive.
ZipReader::ZipReader(zip* archive) : archive_(archive) {}

// The source is left with a null handle, so just one of the two readers discards the archive.
ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      entries_(std::move(other.entries_)),
      local_header_ok_(std::move(other.local_header_ok_)),
      decompressed_(other.decompressed_) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  // Without this test, assigning a reader to itself would discard the handle it goes on using.
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    entries_ = std::move(other.entries_);
    local_header_ok_ = std::move(other.local_header_ok_);
    decompressed_ = other.decompressed_;
  }
  return *this;
}

ZipReader::~ZipReader() {
  // zip_discard closes without writing anything back, which suits a read-only archive and leaves
  // no failure to report from a destructor.
  if (archive_) zip_discard(archive_);
}

ZipReader ZipReader::open_memory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // libzip refuses a null buffer even for zero bytes.
  static const char empty = 0;
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src =
      zip_source_buffer_create(bytes.empty() ? &empty : bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    throw ZipError(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) {
    // libzip takes over the source only when opening succeeds; after a failure it is still ours to
    // free.
    zip_source_free(src);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    throw ZipError(text);
  }
  zip_error_fini(&error);
  ZipReader reader(za);
  reader.load_entries(
      [bytes](std::uint64_t offset, std::size_t length) {
        // substr would throw for an offset beyond the end. Returning an empty string makes it a
        // short read, which the parsing code checks for; substr itself clips a length that is too
        // long.
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), length));
      },
      bytes.size());
  return reader;
}

ZipReader ZipReader::open_file(const fs::path& file) {
  int code = 0;
  const std::string name = path_text(file);
  zip_t* za = zip_open(name.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t error;
    // zip_open reports only a code, so an error object is built from it to get libzip's text.
    zip_error_init_with_code(&error, code);
    std::string text = error_text(&error) + ": " + name;
    zip_error_fini(&error);
    throw ZipError(text);
  }
  ZipReader reader(za);
  // A second handle on the file, beside libzip's own, for the raw directory and header bytes; it
  // is needed only until load_entries returns.
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!in || ec) throw ZipError("cannot read " + name);
  reader.load_entries(
      [&in](std::uint64_t offset, std::size_t length) {
        std::string out(length, '\0');
        // A read that ran into the end of the file leaves the fail bit set, and every later seek
        // would then fail.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out.data(), static_cast<std::streamsize>(length));
        // Cuts the buffer to the bytes really read, so that callers recognise a short read by its
        // size.
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
      },
      size);
  return reader;
}

// Collects libzip's view of every entry, finds the directory that agrees with it, and only then
// builds the entry list. Any failure throws, so neither open function returns a half-filled
// reader.
void ZipReader::load_entries(const ByteReader& read, std::uint64_t archive_size) {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  if (n < 0) throw ZipError(archive_error(archive_));
  std::vector<zip_stat_t> stats(static_cast<std::size_t>(n));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_init(&stats[i]);
    if (zip_stat_index(archive_, i, 0, &stats[i]) != 0) throw ZipError(archive_error(archive_));
    // All three values are required: they are compared with our own records, and the size is later
    // the bound for decompression.
    if ((stats[i].valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC)) !=
        (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC))
      throw ZipError("entry without sizes");
  }

  // The end record nearest the end whose directory is the one libzip read, record for record.
  std::optional<std::vector<CentralRecord>> records;
  // The tail is at most 65535 + 22 = 65557 bytes: for an archive of 100000 bytes it starts at
  // 34443. Smaller archives are read whole.
  const std::uint64_t tail_start = archive_size > MAX_COMMENT_LENGTH + EOCD_LENGTH
                                       ? archive_size - MAX_COMMENT_LENGTH - EOCD_LENGTH
                                       : 0;
  const std::string tail = read(tail_start, static_cast<std::size_t>(archive_size - tail_start));
  // A few candidates at most: signatures planted in a comment must not make this slow.
  int candidates = 0;
  // Runs backwards from the last place where an end record fits. With a tail of 100 bytes pos
  // starts at 79 and the body first sees 78; testing before decrementing lets it reach 0 without
  // wrapping.
  for (std::size_t pos = tail.size() >= EOCD_LENGTH ? tail.size() - EOCD_LENGTH + 1 : 0;
       pos-- > 0 && candidates < 16;) {
    if (get32(tail, pos) != EOCD_SIGNATURE) continue;
    ++candidates;
    // pos counts from the start of the tail, while the parser wants a position in the archive.
    auto found = parse_central_directory(read, archive_size, tail_start + pos, stats.size());
    if (!found || found->size() != stats.size()) continue;
    // Names are left out of the comparison because libzip may have changed them. An archive
    // without entries matches as soon as a candidate parses.
    bool same = true;
    for (std::size_t i = 0; i < stats.size() && same; ++i)
      same = (*found)[i].crc == stats[i].crc && (*found)[i].size == stats[i].size &&
             (*found)[i].compressed == stats[i].comp_size;
    if (same) {
      records = std::move(found);
      break;
    }
  }
  // Falling back on libzip's names is not an option here, as they may differ from the stored ones.
  if (!records) throw ZipError("central directory not understood");

  entries_.reserve(stats.size());
  local_header_ok_.reserve(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const CentralRecord& r = (*records)[i];
    // libzip neither checks the local header's signature nor compares its name with the
    // directory's; the integrity test counts either as a bad header.
    const std::string local = read(r.local_offset, LOCAL_LENGTH + r.raw_name.size());
    // The length test comes first so that the field reads after it stay within the string. The
    // result is only recorded here; find_corrupt_entry acts on it, and entries() lists the entry
    // either way.
    local_header_ok_.push_back(local.size() == LOCAL_LENGTH + r.raw_name.size() &&
                               get32(local, 0) == LOCAL_SIGNATURE &&
                               get16(local, LOCAL_NAME_LENGTH_AT) == r.raw_name.size() &&
                               std::string_view(local).substr(LOCAL_LENGTH) == r.raw_name);
    // The cut follows the header comparison, which needs the full stored name. A stored "a.txt",
    // NUL, ".exe" is listed as "a.txt".
    const std::string_view raw = std::string_view(r.raw_name).substr(0, r.raw_name.find('\0'));
    ZipEntry e;
    e.name = (r.flags & FLAG_UTF8_NAME) ? std::string(raw) : cp437_to_utf8(raw);
    // Replacing byte by byte is correct after decoding, since no multi-byte UTF-8 sequence
    // contains the byte 0x5C.
    for (char& c : e.name)
      if (c == '\\') c = '/';
    e.size = stats[i].size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, i, 0, &opsys, &attributes) != 0)
      throw ZipError(archive_error(archive_));
    e.external_attributes = attributes;
    entries_.push_back(std::move(e));
  }
}

// A bad local header ends the test before any of that entry's data is decompressed. Otherwise the
// stream is read until zip_fread returns 0, because libzip reports a CRC mismatch as a read error
// once the data ends.
std::optional<std::size_t> ZipReader::find_corrupt_entry(std::uint64_t entry_limit) {
  std::vector<char> buffer(READ_CHUNK);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!local_header_ok_[i]) return i;
    FileCloser f{zip_fopen_index(archive_, i, 0)};
    if (!f.f) {
      zip_error_t* error = zip_get_error(archive_);
      if (is_unreadable(zip_error_code_zip(error)))
        throw ZipError(error_text(error) + ": " + entries_[i].name);
      return i;
    }
    // Starts afresh for each entry, whereas decompressed_ keeps adding up over entries and
    // repeated calls.
    std::uint64_t total = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(f.f, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        zip_error_t* error = zip_file_get_error(f.f);
        if (is_unreadable(zip_error_code_zip(error)))
          throw ZipError(error_text(error) + ": " + entries_[i].name);
        return i;
      }
      // libzip reads to the end of the stream whatever size was declared: data running past
      // it is bad data, or the declared sizes that the checks trust would mean nothing.
      total += static_cast<std::uint64_t>(got);
      decompressed_ += static_cast<std::uint64_t>(got);
      // Exactly the declared size passes. An entry that declares 100 bytes but yields a full piece
      // of 65536 is reported after that one read.
      if (total > entries_[i].size || total > entry_limit) return i;
    }
  }
  return std::nullopt;
}

// `index` chooses the data and `name` alone the destination, so a caller may store an entry under
// another name.
void ZipReader::extract(std::size_t index, const fs::path& folder, std::string_view name) {
  if (index >= entries_.size()) throw ZipError("no entry " + std::to_string(index));
  const fs::path rel = entry_relative_path(name);
  // Has to look at `name` itself, because entry_relative_path drops the trailing slash.
  const bool is_folder = !name.empty() && name.back() == '/';
  if (rel.empty()) {
    if (is_folder) return;  // the extraction folder itself
    throw ZipError("entry name leaves no file name: " + std::string(name));
  }
  // Runs before the entry is opened, so parent folders may exist even when opening it then fails.
  const fs::path out_path = prepare_path(folder, rel, is_folder);
  if (is_folder) return;

  FileCloser f{zip_fopen_index(archive_, index, 0)};
  if (!f.f) throw ZipError(archive_error(archive_) + ": " + entries_[index].name);

  // Replace rather than write through: an existing file may be a hard link to something else.
  if (fs::exists(fs::symlink_status(out_path)) && !fs::is_directory(fs::symlink_status(out_path)))
    fs::remove(out_path);
  // A folder at this path was not removed above; the open then fails and is reported as an error.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw ZipError("cannot create " + path_text(out_path));
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    const zip_int64_t got = zip_fread(f.f, buffer.data(), buffer.size());
    if (got == 0) break;
    // A CRC mismatch also arrives here, as a failed read after the data has been written.
    if (got < 0) throw ZipError(error_text(zip_file_get_error(f.f)) + ": " + entries_[index].name);
    out.write(buffer.data(), got);
    if (!out) throw ZipError("cannot write " + path_text(out_path));
  }
  // Closed by hand because buffered data may only reach the disk now; the destructor would swallow
  // a failure.
  out.close();
  if (!out) throw ZipError("cannot write " + path_text(out_path));
}

// Entries that lead to the same path replace one another, so the last one stays. The first failure
// ends the run.
void ZipReader::extract_all(const fs::path& folder) {
  for (std::size_t i = 0; i < entries_.size(); ++i) extract(i, folder, entries_[i].name);
}

}  // namespace tarvel
