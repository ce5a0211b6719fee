/*
 * Tests names before they become path parts, compares folder names and converts between UTF-8 and
 * paths. The name tests work on bytes, while same_folder_name decodes both texts and compares them
 * one code point at a time through simple_upper.
 */
#include "store/names.hpp"

#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

namespace tarvel {

bool is_folder_safe_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." &&
         name != "..";
}

bool is_portable_name_part(std::string_view name) {
  for (char c : name) {
    // Where char is signed, bytes of non-ASCII letters would be negative and fail as control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
    if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
  return !is_windows_device_name(name);
}

bool is_safe_path_name(std::string_view name) {
  return is_folder_safe_name(name) && is_portable_name_part(name);
}

namespace {

// The simple upper-case mapping for the scripts skin names are written in.
char32_t simple_upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  // é (0xE9) gives É (0xC9). 0xF7 is the division sign, which would otherwise turn into the
  // multiplication sign.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
    return c - 0x20;
  // The capital of ÿ lies outside Latin-1; subtracting 0x20 would give ß.
  if (c == 0xFF) return 0x178;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  // Latin Extended-A: pairs of upper then lower, with two runs the other way round.
  if (c >= 0x100 && c <= 0x17E && c != 0x131 && c != 0x138 && c != 0x149) {
    // 0x101 is odd and gives 0x100; in the reversed runs 0x13A is even and gives 0x139.
    const bool odd_is_lower = (c < 0x139) || (c >= 0x14A && c < 0x179);
    if (odd_is_lower ? (c % 2 == 1) : (c % 2 == 0)) return c - 1;
  }
  return c;
}

}  // namespace

bool same_folder_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (a == b) return true;
  if (!ignore_case || !is_valid_utf8(a) || !is_valid_utf8(b)) return false;
  const std::u32string ua = utf8_decode(a);
  const std::u32string ub = utf8_decode(b);
  // The mapping is one to one, so different lengths cannot match: ß never equals "ss".
  if (ua.size() != ub.size()) return false;
  for (std::size_t i = 0; i < ua.size(); ++i)
    if (simple_upper(ua[i]) != simple_upper(ub[i])) return false;
  return true;
}

bool is_valid_steamid(std::string_view pid) {
  if (pid.size() != 17 || !pid.starts_with("7656119")) return false;
  for (char c : pid)
    if (c < '0' || c > '9') return false;
  return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // char8_t makes the path read the bytes as UTF-8, not in the platform's narrow encoding.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tarvel
