// Names that the plugin or a peer supplies and that become part of a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel {

// Not empty, none of "/", "\" and ":", neither "." nor "..".
bool is_folder_safe_name(std::string_view name);

// True when `name` can stand as one path part the same way on every platform: none of "/", "\"
// and ":", no control character, none of < > " | ? *, no trailing dot or blank, and not a Windows
// device name (is_windows_device_name: CON, CONIN$, COM1, LPT¹, ...). The empty
// text passes; callers that need a name test emptiness themselves.
bool is_portable_name_part(std::string_view name);

// is_folder_safe_name and is_portable_name_part together.
bool is_safe_path_name(std::string_view name);

// True exactly for a text of 17 ASCII digits that begins "7656119" (a Steam ID). Nothing is
// trimmed. A received skin's folder is "<sender id>_<skin>", so only such an id may own one: a
// shorter or wordier id could claim the player's own folders ("00_official", "to_sync").
bool is_valid_steamid(std::string_view pid);

#ifdef _WIN32
inline constexpr bool FOLDER_NAMES_IGNORE_CASE = true;
#else
inline constexpr bool FOLDER_NAMES_IGNORE_CASE = false;
#endif

// True when two folder names (UTF-8) name one folder on a file system that compares them
// exactly, or, with `ignore_case`, the way Windows does: letter case folded by the simple
// upper-case mapping of Latin, Greek, Cyrillic and the full-width Latin letters ("7_Blue" and
// "7_blue", "Ñandú" and "ÑANDÚ"). Names that are not valid UTF-8 compare exactly.
bool same_folder_name(std::string_view a, std::string_view b,
                      bool ignore_case = FOLDER_NAMES_IGNORE_CASE);

// UTF-8 text to a path and back, the same on every platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tarvel
