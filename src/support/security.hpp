// Detached-signature check of the plugin script with the built-in ECDSA P-256 public key.
// A signature file is the signed file's name plus ".sig", holding the base64 text of one DER
// ECDSA signature over the SHA-256 digest of the file's exact bytes.
//
// Thread use: any thread; nothing is cached (both files and the key are read at every call).
// Blocks while it reads both files whole. Writes "[Seguridad]" diagnostic lines, never the
// support log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.hpp"

namespace tarvel {

// Sets the module's PUBLIC_KEY_B64 from settings.signature_public_key (the default is the
// build's key). Throws std::invalid_argument, keeping the previous key, when it is not a base64
// DER SubjectPublicKeyInfo of a P-256 key.
void init_security(const Settings& settings);

// True only when `sig` holds a valid signature of the exact bytes of `file`; false for anything
// else (missing or unreadable file, a folder, malformed text, a signature of other bytes or
// another key, any form but base64 DER). Never throws.
bool verify_signature(const std::filesystem::path& file, const std::filesystem::path& sig);

// verify_signature of <folder>/TarvelPlugin.lua and <folder>/TarvelPlugin.lua.sig; an empty
// folder means the working directory. The first is the start window's check, the second the
// check run when the simulator folder is reported.
bool verify_panel_lua_signature(const std::filesystem::path& plugin_folder);
bool verify_runtime_lua_signature(const std::filesystem::path& folder);

// Lenient base64 reading of a signature text: characters outside the alphabet are skipped,
// decoding stops at the first complete padding, and a leftover single character or a group
// left incomplete without padding is an error (nullopt). Non-ASCII text is an error too.
std::optional<std::string> decode_signature_base64(std::string_view text);

}  // namespace tarvel
