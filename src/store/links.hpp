// Links inside the folders the store deletes: a deletion removes the link itself and never
// goes through it to what it points at.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarvel {

// True when `p` itself is a link: a symbolic link, or on Windows any reparse point (junction,
// directory symbolic link, mount point), which mingw's std::filesystem reports as a plain folder.
bool is_link(const std::filesystem::path& p) noexcept;

// Removes the link `p` itself, never what it points at. False when it could not.
bool remove_link(const std::filesystem::path& p) noexcept;

// The Windows file attributes of `p` (0xFFFFFFFF when unknown). Replaceable for tests: Wine
// makes no reparse points. Not used elsewhere.
extern std::uint32_t (*windows_file_attributes)(const std::filesystem::path& p);

}  // namespace tarvel
