#include "store/archive_check.hpp"

#include <exception>
#include <vector>

#include "platform/diag.hpp"
#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

namespace tarvel {

const std::set<std::string, std::less<>> PROHIBITED_EXT = {
    ".7z",  ".apk", ".bat", ".bz2", ".class", ".cmd", ".dll", ".docm", ".exe",  ".gz", ".ipa",
    ".jar", ".js",  ".msi", ".msp", ".o",     ".obj", ".php", ".pptm", ".ps1",  ".py", ".pyc",
    ".pyo", ".rar", ".rb",  ".reg", ".scr",   ".tar", ".ts",  ".vbs",  ".xlsm", ".xz",
};

namespace {

constexpr std::uint32_t S_IFMT_BITS = 0xF000;
constexpr std::uint32_t S_IFLNK_BITS = 0xA000;

void refuse(std::string_view why, std::string_view name = {}) {
  std::string line = "[ZIP] ";
  line += why;
  if (!name.empty()) {
    line += ": ";
    line += quote_for_line(name);  // a name from the archive: at most a prefix of it
  }
  diag(line);
}

bool is_dangerous_name(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.starts_with('/') ||
         name.find(':') != std::string_view::npos;
}

// The relative path that extraction writes for `name`, as "/"-separated UTF-8.
std::string landing_name(std::string_view name) {
  const auto u = entry_relative_path(name).generic_u8string();
  return std::string(u.begin(), u.end());
}

// The tests on one entry's name and type, on the raw name and on the name that lands on disk
// (extraction drops trailing dots and blanks and "." parts: "run.bat " lands as "run.bat").
bool name_passes(const ZipEntry& e) {
  if (((e.external_attributes >> 16) & S_IFMT_BITS) == S_IFLNK_BITS) {
    refuse("Symlink bloqueado", e.name);
    return false;
  }
  const std::string landing = landing_name(e.name);
  if (is_dangerous_name(e.name) || is_dangerous_name(landing)) {
    refuse("ZIP malicioso", e.name);
    return false;
  }
  if (PROHIBITED_EXT.contains(entry_extension(e.name)) ||
      PROHIBITED_EXT.contains(entry_extension(landing))) {
    refuse("Archivo prohibido", e.name);
    return false;
  }
  return true;
}

// The declared sizes and the count, read from the central directory alone: an archive that
// declares too much is refused before any of its data is decompressed.
bool declared_sizes_pass(const std::vector<ZipEntry>& entries) {
  std::uint64_t total_uncompressed = 0;
  for (const auto& e : entries) {
    if (e.size > MAX_FILE_SIZE) {
      refuse("Archivo demasiado grande", e.name);
      return false;
    }
    total_uncompressed += e.size;  // each term is at most MAX_FILE_SIZE: no overflow
    if (total_uncompressed > MAX_UNCOMPRESSED_SIZE) {
      refuse("ZIP bomb detectado");
      return false;
    }
  }
  if (entries.size() > MAX_FILES) {
    refuse("Demasiados archivos en el ZIP (" + std::to_string(entries.size()) + ")");
    return false;
  }
  return true;
}

bool check(std::string_view raw, std::uint64_t* decompressed) {
  if (raw.size() > MAX_ZIP_SIZE) {
    refuse("ZIP demasiado grande (" + std::to_string(raw.size()) + " bytes)");
    return false;
  }
  try {
    ZipReader reader = ZipReader::open_memory(raw);
    const auto& entries = reader.entries();
    if (entries.empty()) {
      refuse("ZIP vacío");
      return false;
    }
    if (!declared_sizes_pass(entries)) return false;
    const auto bad = reader.find_corrupt_entry(MAX_FILE_SIZE);
    if (decompressed) *decompressed = reader.decompressed_bytes();
    if (bad) {
      refuse("ZIP corrupto", entries[*bad].name);
      return false;
    }
    for (const auto& e : entries)
      if (!name_passes(e)) return false;
    return true;
  } catch (const std::exception& e) {
    refuse(std::string("ZIP inválido: ") + quote_for_line(e.what()));  // may carry an entry name
    return false;
  }
}

}  // namespace

std::string entry_extension(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  const std::string_view part = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const auto dot = part.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (part.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  // KELVIN SIGN is the one non-ASCII letter whose lower case is a letter of these extensions.
  std::string ext = to_lower_ascii(part.substr(dot));
  for (auto pos = ext.find("\xE2\x84\xAA"); pos != std::string::npos;
       pos = ext.find("\xE2\x84\xAA"))
    ext.replace(pos, 3, "k");
  return ext;
}

bool validate_zip_bytes(std::string_view raw, std::uint64_t* decompressed) {
  if (decompressed) *decompressed = 0;
  try {
    return check(raw, decompressed);
  } catch (...) {
    return false;  // a failing diagnostic write must not turn into a failure of the caller
  }
}

}  // namespace tarvel
