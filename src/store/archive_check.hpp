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
// refusal writes one diagnostic line saying why. The declared sizes and the entry count are
// tested before any entry data is decompressed, and the integrity test stops an entry as soon as
// its output passes its declared size or MAX_FILE_SIZE, so no archive costs more than about
// MAX_UNCOMPRESSED_SIZE of decompression. Names are tested both as stored and as extraction will
// write them. `decompressed`, when given, receives the bytes of entry data decompressed.
bool validate_zip_bytes(std::string_view raw, std::uint64_t* decompressed = nullptr);

}  // namespace tarvel
