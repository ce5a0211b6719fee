// JSON files of the store: metadata files and the plugin folder's settings file.
// Plain blocking calls on the caller's thread; errors are thrown to the caller.
#pragma once

#include <filesystem>

#include <boost/json/value.hpp>

namespace tarvel {

// One JSON value from a UTF-8 file. Throws std::system_error (cannot open or parse) or
// std::runtime_error (not UTF-8, a byte-order mark included).
boost::json::value read_json(const std::filesystem::path& path);

// The install's layout: four-blank indent, CR LF between lines, no final line end, every
// character outside ASCII as a lower-case \u escape. Written to a temporary name in the same
// folder and renamed over `path`, so a cut-off write never leaves a truncated file.
void write_json(const std::filesystem::path& path, const boost::json::value& data);

// The same value on one line (", " and ": "), no line end, written the same safe way.
void write_json_compact(const std::filesystem::path& path, const boost::json::value& data);

// Writes `text` to `path` through a temporary file beside it and a rename.
void replace_file_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvel
