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
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without an extension). The empty
// text passes; callers that need a name test emptiness themselves.
bool is_portable_name_part(std::string_view name);

// is_folder_safe_name and is_portable_name_part together.
bool is_safe_path_name(std::string_view name);

// UTF-8 text to a path and back, the same on every platform.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tarvel
