/*
 * Brings Windows folder names into one comparable form, working purely on the text without asking
 * the file system. A path is joined from its pieces, reduced to a drive or share prefix plus
 * cleaned parts, and finally turned into a std::filesystem path. Letter case is kept throughout.
 */
#include "bridge/folder_path.hpp"

#include <vector>

#include "store/names.hpp"

namespace tarvel {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits `path` at separators, dropping the empty pieces between runs of them.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    const std::size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    if (i > start) parts.push_back(path.substr(start, i - start));
  }
  return parts;
}

}  // namespace

// For example "C:/a/./b//../c/" becomes "C:\a\c".
std::string normalize_windows_folder(std::string_view path) {
  std::string prefix;  // drive, or "\\server\share" of a network path; ".." never removes it
  bool rooted = false;
  std::string_view rest = path;

  if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':') {
    prefix.assign(rest.substr(0, 2));
    rest.remove_prefix(2);
  } else if (rest.size() >= 3 && is_sep(rest[0]) && is_sep(rest[1]) && !is_sep(rest[2])) {
    // \\server\share: both names belong to the prefix.
    rest.remove_prefix(2);
    prefix = "\\\\";
    for (int n = 0; n < 2 && !rest.empty(); ++n) {
      std::size_t end = 0;
      while (end < rest.size() && !is_sep(rest[end])) ++end;
      if (n == 1) prefix += '\\';
      prefix.append(rest.substr(0, end));
      rest.remove_prefix(end);
      if (n == 0) {
        while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
      }
    }
  }
  // Tells "C:\a" from "C:a", which is relative to the drive's current folder and must stay without
  // a separator.
  if (!rest.empty() && is_sep(rest.front())) rooted = true;

  std::vector<std::string_view> kept;
  for (std::string_view part : split_parts(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes only a real name before it. "a\..\..\b" gives "..\b": the first one cancels
      // "a", the second has nothing left to cancel and is kept.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      // Above the root (or a network share) there is nothing to climb to.
      if (rooted || prefix.starts_with("\\\\")) continue;
    }
    kept.push_back(part);
  }

  std::string out = prefix;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\\';
    out.append(kept[i]);
  }
  // Reached by an empty path or one that cancels out, such as "a\..".
  if (out.empty()) out = ".";
  return out;
}

std::string join_windows_folder(std::string_view base,
                                std::initializer_list<std::string_view> parts) {
  std::string out(base);
  for (std::string_view part : parts) {
    // "C:" plus "apps" gives "C:apps"; a separator here would turn a drive-relative path into one
    // from the root.
    const bool bare_drive = out.size() == 2 && is_drive_letter(out[0]) && out[1] == ':';
    if (!out.empty() && !is_sep(out.back()) && !bare_drive) out += '\\';
    out.append(part);
  }
  return out;
}

std::filesystem::path windows_folder_to_path(std::string_view normalized) {
#ifdef _WIN32
  return path_from_utf8(normalized);
#else
  // Outside Windows a backslash is an ordinary file name character, so the path would otherwise be
  // one single name.
  std::string text(normalized);
  for (char& c : text)
    if (c == '\\') c = '/';
  return path_from_utf8(text);
#endif
}

}  // namespace tarvel
