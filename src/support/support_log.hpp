// Encrypted support log: one append-only file per run, logs/support_<session>.txt.
// Each entry is encrypted on its own with the built-in RSA public key (OAEP, SHA-256,
// MGF1-SHA-256) and written as one line of 512 lower-case hex digits. Only whoever holds the
// private key can read the file; the program never reads it back.
//
// Thread use: any thread; calls are serialised internally so lines never mix. Each entry
// blocks its caller for one RSA encryption and one open/append/close of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/settings.hpp"

namespace tarvel {

// Earlier log files that survive the clean-up at start.
inline constexpr std::size_t MAX_LOG_FILES = 6;
// Longest message (UTF-8 bytes) that fits one entry: 190 bytes of OAEP plaintext for a
// 2048-bit key and SHA-256, minus the 23-byte frame "[YYYY-mm-dd HH:MM:SS] " ... "\n".
inline constexpr std::size_t MAX_LOG_MESSAGE_BYTES = 167;

// Most bytes one run's log file may hold. The entry that would pass it is replaced by
// LOG_FULL_MESSAGE, and every later entry of the run is dropped: a peer that makes the program
// log at its own pace cannot fill the disk.
inline constexpr std::uint64_t MAX_LOG_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view LOG_FULL_MESSAGE =
    "Registro lleno: se descartan las entradas siguientes";

// Sets up the module once at program start: LOG_DIR (settings.log_dir when set, else "logs"
// beside the running executable, absolute with links resolved), SESSION_ID (local time now,
// "%Y-%m-%d_%H%M%S"), LOG_FILE, then parses settings.log_public_key (base64 DER
// SubjectPublicKeyInfo of an RSA-2048 key), then runs cleanup_old_logs().
// Throws std::invalid_argument when the key cannot be parsed; the program treats that as a
// fault of the build and stops. May be called again (tests); each call starts afresh.
// Without any call, the first use sets the module up from default_settings().
// `max_file_bytes` is the cap of the run's file (tests make it small).
void init_support_log(const Settings& settings, std::uint64_t max_file_bytes = MAX_LOG_FILE_BYTES);

// Appends one entry "[%Y-%m-%d %H:%M:%S] <message>\n" (local time). Never throws and never
// reports: a failure, or a message over MAX_LOG_MESSAGE_BYTES, only means the entry is missing.
// Invalid UTF-8 in the message is replaced by U+FFFD first, so every entry decodes as UTF-8.
void support_log(std::string_view message) noexcept;

// Appends the line that opens a new game session: 43 "-" and "\n", no time stamp. Never throws.
void support_log_separator() noexcept;

// The lower-case hex form of the RSA-OAEP ciphertext of `line`'s bytes (512 digits).
// Throws std::length_error when the line exceeds the key's plaintext limit (190 bytes) and
// std::runtime_error when no key is set up or encryption fails.
std::string encrypt_log_line(std::string_view line);

// Creates LOG_DIR and deletes earlier "support_*.txt" entries beyond the MAX_LOG_FILES newest by
// modification time. A deletion that fails is skipped; any other failure ends it. Never throws.
void cleanup_old_logs() noexcept;

// The run's values, as set up by init_support_log (or lazily).
std::filesystem::path support_log_dir();
std::string support_session_id();
std::filesystem::path support_log_file();

}  // namespace tarvel
