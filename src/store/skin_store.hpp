// Received skins: install into content/cars/<car>/skins/<sender>_<name> with a tarvel.json,
// listing by sender, duplicate test by hash, eviction beyond two per sender and car.
//
// Every function is a plain blocking call made on the bridge's event loop; the disk is the only
// state, so calls never interleave and need no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// Skins kept per sender and car; older ones beyond this are evicted.
inline constexpr std::size_t MAX_SKINS_PER_SENDER = 2;
inline constexpr int METADATA_VERSION = 2;
inline constexpr std::string_view METADATA_FILE = "tarvel.json";

// An install builds the new folder under STAGING_PREFIX + "<sender>_<skin>" and, when replacing
// an old folder, moves that one to ASIDE_PREFIX + "<sender>_<skin>" for a moment. A leading dot
// keeps them apart from every received skin (whose name begins with a Steam ID).
inline constexpr std::string_view STAGING_PREFIX = ".tarvel-staging.";
inline constexpr std::string_view ASIDE_PREFIX = ".tarvel-old.";

// True for the name of a staging or set-aside folder of an install (one a crash may leave):
// a prefix above, then a Steam ID and "_". Never a skin; the clean-up pass removes it.
bool is_install_leftover(std::string_view folder_name);

struct IncomingSkin {
  std::string skin_name;      // as received, not cleaned
  std::string zip_hash;       // the offer's hash, or the archive's SHA-256 when it had none
  std::string_view zip_data;  // the whole archive; held by the caller for the call
  std::optional<std::string> zip_md5;
};

struct InstalledSkin {
  std::string skin_name;  // folder name without the sender prefix
  std::string zip_md5;    // "" when missing
  // The stored "zip_hash"; "" when missing, none when the stored value is not text (it then
  // matches no hash).
  std::optional<std::string> zip_hash;
  std::int64_t installed_at = 0;    // 0 when missing
  bool installed_at_number = true;  // false when the stored value is not a number
  std::filesystem::path folder;
};

// Installs one received archive. Returns the clean skin name when installed, or the name of the
// installed skin that already carries this hash from this sender; none when the call refused or
// the install failed (diagnostic lines only). A sender id that is not a Steam ID
// (is_valid_steamid) is refused before anything is written. Only a failure to create the cache
// folder is thrown (std::filesystem::filesystem_error).
std::optional<std::string> handle_zip_bytes(std::string_view car_id, std::string_view skin_id,
                                            std::string_view zip_bytes,
                                            std::string_view zip_hash = {},
                                            std::string_view sender_pid = "remote",
                                            const std::filesystem::path& ac_root = {});

// Duplicate test, install and eviction for one skin. Returns the name of the already installed
// skin when its hash is present (nothing written), none after an install. Throws on failure.
std::optional<std::string> process_incoming_skin(const std::filesystem::path& base_path,
                                                 std::string_view sender_pid,
                                                 const IncomingSkin& skin,
                                                 const std::filesystem::path& cache_dir);

// Writes one skin folder: its files and tarvel.json into a fresh staging folder beside it, then
// that folder in place of the old one, whose files the new archive lacks are kept. An entry
// that lands as "tarvel.json" (any case) is not extracted. Throws on failure, and then the old
// folder (if any) is as it was and no new folder remains.
void install_skin(const std::filesystem::path& base_path, std::string_view sender_pid,
                  const IncomingSkin& skin, const std::filesystem::path& cache_dir);

// One sender's installed skins in one car's skins folder, in directory order. Throws when a
// metadata file cannot be read or parsed, or holds something that is neither empty nor an object.
std::vector<InstalledSkin> load_installed_skins(const std::filesystem::path& base_path,
                                                std::string_view sender_pid);

bool exists_skin_with_hash(const std::vector<InstalledSkin>& installed, std::string_view hash);

// Removes one trailing ".zip", then ".rar", then ".7z", each in any letter case.
std::string clean_skin_id(std::string_view skin_name);

// Removes a folder tree, going on past errors; a link inside is removed as a link and never
// followed. The folder's tarvel.json goes last and stays while anything else in the folder could
// not be removed, so a half-deleted skin is still found and retried by the next pass. Never
// throws.
void delete_skin_folder(const std::filesystem::path& folder) noexcept;

// Whole seconds since the Unix epoch.
std::int64_t now_timestamp();

// Lower-case hexadecimal SHA-256 of `data` (64 digits).
std::string sha256_hex(std::string_view data);

}  // namespace tarvel
