// Windows-style folder texts, compared without touching the file system: the simulator folder
// the plugin reports is checked against the plugin folder chosen in the start window.
// Plain functions, any thread, no I/O.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvel {

// Purely textual normalisation: "/" and "\" both separate parts and are written as "\"; runs
// of separators collapse (the two leading ones of a network path stay); "." parts go; ".."
// removes the part before it but never the drive, the root or a network path's server and
// share; a trailing separator goes; letter case is kept; an empty path gives ".".
std::string normalize_windows_folder(std::string_view path);

// Joins parts as Windows does: one "\" between parts, none added after a separator or after a
// bare drive ("C:"); an empty base gives the parts alone.
std::string join_windows_folder(std::string_view base,
                                std::initializer_list<std::string_view> parts);

// A normalised folder text as a path the file system of this platform understands (on POSIX
// the backslashes become slashes).
std::filesystem::path windows_folder_to_path(std::string_view normalized);

}  // namespace tarvel
