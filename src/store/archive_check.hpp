// The fixed check that every skin archive passes before it is installed or offered.
// A plain call on the caller's thread (the bridge's loop); it reads only memory and keeps nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tarvel {

// Limits, all inclusive: a value equal to the limit passes.
inline constexpr std::uint64_t MAX_ZIP_SIZE = 10485760;            // whole archive
inline constexpr std::uint64_t MAX_FILE_SIZE = 31457280;           // one entry, declared
inline constexpr std::uint64_t MAX_UNCOMPRESSED_SIZE = 104857600;  // all entries, declared
inline constexpr std::uint64_t MAX_FILES = 30;                     // central-directory entries

// Lower case, leading dot.
extern const std::set<std::string, std::less<>> PROHIBITED_EXT;

// The lower-case extension of an entry name: from the last "." of its last path part (after the
// last "/" or "\") to the end, when some character other than "." stands before that dot within
// the part; otherwise "". So "a/b.tar.gz" gives ".gz", "x." gives "." and "t/.exe" gives "".
std::string entry_extension(std::string_view name);

// True when the archive passes every test. Never throws: any error is a refusal, and each
// refusal writes one diagnostic line saying why.
bool validate_zip_bytes(std::string_view raw);

}  // namespace tarvel
