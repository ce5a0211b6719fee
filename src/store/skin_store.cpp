/*
 * Installs received skin archives as folders on disk, lists what one sender already has in a car's
 * folder, and evicts or deletes folders. handle_zip_bytes checks the names and the archive,
 * settles the hash and hands an IncomingSkin to process_incoming_skin, which looks for that hash,
 * calls install_skin and then evicts the oldest skins beyond the limit. Nothing is cached between
 * calls: load_installed_skins reads the tarvel.json files again each time, so the metadata
 * install_skin writes is what a later duplicate test and the eviction order depend on.
 */
#include "store/skin_store.hpp"

#include "store/links.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <cerrno>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <set>
#include <system_error>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "platform/zip_reader.hpp"
#include "store/archive_check.hpp"
#include "store/json_file.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"

namespace tarvel {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// JSON values that the listing passes over: what a hand-cleared file may hold.
bool is_empty_value(const json::value& v) {
  // Zero and false count as empty too, so load_installed_skins skips a file holding just 0, "" or
  // {}. A file holding 5 or a filled list gets past this test and makes it throw.
  switch (v.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return !v.get_bool();
    case json::kind::int64: return v.get_int64() == 0;
    case json::kind::uint64: return v.get_uint64() == 0;
    case json::kind::double_: return v.get_double() == 0.0;
    case json::kind::string: return v.get_string().empty();
    case json::kind::array: return v.get_array().empty();
    case json::kind::object: return v.get_object().empty();
  }
  return false;
}

// Reads a stored time as whole seconds, clamping instead of overflowing. A fraction is rounded
// down, so 12.9 gives 12 and -0.5 gives -1. Anything that is not a number gives none, which
// skin_from_metadata records as installed_at_number = false.
std::optional<std::int64_t> whole_seconds(const json::value& v) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64:
      return v.get_uint64() > static_cast<std::uint64_t>(max)
                 ? max
                 : static_cast<std::int64_t>(v.get_uint64());
    case json::kind::double_: {
      const double d = std::floor(v.get_double());
      // Casting a double outside the int64 range is undefined behaviour, so both ends are tested
      // before the cast. The limits sit a little inside the real range of about 9.22e18.
      if (!(d > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
      if (!(d < 9.2e18)) return max;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

// A value that is not text is kept as its compact JSON, so a stored number 12 reads as "12" and
// does not fail the listing.
std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json_compact(v);
}

// The name and the folder come from the directory entry; the stored "skin_id" is not consulted, so
// a renamed folder is listed under its new name.
InstalledSkin skin_from_metadata(const json::object& meta, std::string name_without_prefix,
                                 fs::path folder) {
  InstalledSkin s;
  s.skin_name = std::move(name_without_prefix);
  s.folder = std::move(folder);
  if (const auto* v = meta.if_contains("zip_md5")) s.zip_md5 = text_of(*v);
  // Filled before the lookup because an unset optional has a meaning of its own here: a stored
  // value that is not text. A missing key has to end as "".
  s.zip_hash = std::string();
  if (const auto* v = meta.if_contains("zip_hash"))
    s.zip_hash =
        v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
  // A missing key leaves the default 0, which sorts ahead of present-day times, so such a skin is
  // among the first to be evicted.
  if (const auto* v = meta.if_contains("installed_at")) {
    if (auto t = whole_seconds(*v))
      s.installed_at = *t;
    else
      s.installed_at_number = false;
  }
  return s;
}

// The result points into `installed` and is good only while that vector is left unchanged; sorting
// or reassigning it makes the pointer stale. The first match in list order wins, and the
// comparison is exact, letter case included.
const InstalledSkin* find_with_hash(const std::vector<InstalledSkin>& installed,
                                    std::string_view hash) {
  for (const auto& s : installed)
    if (s.zip_hash && *s.zip_hash == hash) return &s;
  return nullptr;
}

// The one place folders are deleted; true when `p` is gone. A link is removed as a link, never
// followed. The metadata file goes last, and only once everything else has gone: when something
// holds a file open (Windows refuses to delete it), the folder keeps its tarvel.json, so the
// walks still find it and the next pass tries again.
bool remove_tree(const fs::path& p) noexcept {
  // The error-code overloads are used throughout, so a failure turns into false and the caller can
  // go on with the other entries.
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  // A missing path is a success. It is tested before `ec` because the library may report the
  // absence through `ec` as well.
  if (st.type() == fs::file_type::not_found) return true;
  if (ec) return false;
  // Has to come before the folder branch: a junction can look like a plain folder, and the
  // contents of its target would then be deleted.
  if (is_link(p)) return remove_link(p);
  if (fs::is_directory(st)) {
    // The entries are collected before any is removed, since it is unspecified what a directory
    // iterator shows of changes made during the walk.
    std::vector<fs::path> children;
    fs::path metadata;
    fs::directory_iterator it(p, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == METADATA_FILE)
        metadata = it->path();
      else
        children.push_back(it->path());
    }
    // A listing that broke off counts as a failure, so a folder seen only in part keeps its
    // metadata file.
    bool all_gone = !ec;
    // The call stands left of && so that it runs for each child, even after an earlier one could
    // not be removed.
    for (const auto& c : children) all_gone = remove_tree(c) && all_gone;
    if (!all_gone) return false;
    if (!metadata.empty() && !remove_tree(metadata)) return false;
  }
  return fs::remove(p, ec) && !ec;
}

// Files of the old skin folder that the new one lacks are kept (a skin sent again is written
// over the old one, not into an emptied folder): linked, or else copied, into the staging
// folder, so the old folder stays whole until the new one has replaced it. Links are not
// followed; where the new archive put a file or folder of the same name, the new one wins.
void carry_over_old_files(const fs::path& old_folder, const fs::path& staging, bool top = true) {
  std::error_code ec;
  // No old folder, or a symbolic link in its place, leaves nothing to carry over. Further down a
  // failure throws, apart from a refused hard link; install_skin then stops before its renames and
  // the old folder stays in use.
  if (!fs::is_directory(fs::symlink_status(old_folder, ec))) return;
  for (const auto& entry : fs::directory_iterator(old_folder)) {
    const fs::path& from = entry.path();
    // mingw's std::filesystem sees a junction as a plain folder; it would be walked through.
    if (is_link(from)) continue;
    const fs::path to = staging / from.filename();
    const auto st = fs::symlink_status(from);
    if (fs::is_directory(st)) {
      // Folders of the same name are merged. Where the archive put a file under that name, the
      // second test fails and the old subfolder is left behind as a whole.
      if (!fs::exists(fs::symlink_status(to))) fs::create_directory(to);
      if (fs::is_directory(fs::symlink_status(to))) carry_over_old_files(from, to, false);
    } else if (fs::is_regular_file(st) && !fs::exists(fs::symlink_status(to)) &&
               !(top && from.filename() == METADATA_FILE)) {
      // The old tarvel.json is left out at the top level alone, where install_skin writes a new
      // one; deeper files of that name are kept. A hard link needs no copying of data and stays
      // valid when the old folder is removed, because the data lives until its last name goes.
      // Where linking is refused, the file is copied.
      fs::create_hard_link(from, to, ec);
      if (ec) fs::copy_file(from, to);
    }
  }
}

void write_file(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::remove(path, ec);  // replace, never write through a link
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::system_error(errno, std::generic_category(), "cannot create " + path_to_utf8(path));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes what the stream still holds, so a full disk may show up only here; the stream
  // is therefore tested once more afterwards.
  out.close();
  if (!out)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path_to_utf8(path));
}

}  // namespace

// The endings are tried once each, in list order: "red.rar.zip" becomes "red", but "red.zip.rar"
// becomes "red.zip", since the turn of ".zip" has passed by then. A bare ".zip" gives an empty
// name.
std::string clean_skin_id(std::string_view skin_name) {
  std::string name(skin_name);
  for (std::string_view suffix : {".zip", ".rar", ".7z"})
    if (ends_with_ci(name, suffix)) name.resize(name.size() - suffix.size());
  return name;
}

std::int64_t now_timestamp() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string sha256_hex(std::string_view data) {
  // The buffer fits the largest digest OpenSSL makes; `len` comes back as 32 for SHA-256, and just
  // those bytes are turned into hex.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The result of remove_tree is dropped, so a caller cannot tell a partial deletion from a complete
// one.
void delete_skin_folder(const fs::path& folder) noexcept { remove_tree(folder); }

bool exists_skin_with_hash(const std::vector<InstalledSkin>& installed, std::string_view hash) {
  return find_with_hash(installed, hash) != nullptr;
}

std::vector<InstalledSkin> load_installed_skins(const fs::path& base_path,
                                                std::string_view sender_pid) {
  std::vector<InstalledSkin> out;
  std::error_code ec;
  // A car without a skins folder simply has no skins. A failed existence check also gives an empty
  // list.
  if (!fs::exists(base_path, ec)) return out;
  // The underscore is part of the prefix, so one sender id that begins another does not match its
  // folders: "123_" is no prefix of "1234_red".
  const std::string prefix = std::string(sender_pid) + "_";
  for (const auto& entry : fs::directory_iterator(base_path)) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (!name.starts_with(prefix) || !fs::is_directory(entry.path(), ec)) continue;
    const fs::path meta_path = entry.path() / METADATA_FILE;
    if (!fs::is_regular_file(meta_path, ec)) continue;
    const json::value meta = read_json(meta_path);
    // A cleared file takes its folder out of the duplicate test, the count and the eviction.
    if (is_empty_value(meta)) continue;
    if (!meta.is_object())
      throw std::runtime_error("metadata is not an object: " + path_to_utf8(meta_path));
    InstalledSkin s =
        skin_from_metadata(meta.get_object(), name.substr(prefix.size()), entry.path());
    diag("[ZIP] Skin instalada: " + escape_for_line(name) +
         " hash=" + escape_for_line(s.zip_hash.value_or("?")));
    out.push_back(std::move(s));
  }
  return out;
}

bool is_install_leftover(std::string_view name) {
  for (std::string_view prefix : {STAGING_PREFIX, ASIDE_PREFIX}) {
    if (!name.starts_with(prefix)) continue;
    // What follows the prefix must look like a received skin's folder. ".tarvel-old." plus a Steam
    // ID and "_red" qualifies; ".tarvel-old.backup" has no underscore and does not, which keeps
    // the clean-up pass from deleting a folder that merely shares the prefix.
    const std::string_view folder = name.substr(prefix.size());
    const auto underscore = folder.find('_');
    return underscore != std::string_view::npos && is_valid_steamid(folder.substr(0, underscore));
  }
  return false;
}

// The sender id and the cleaned name become path parts unchecked here; handle_zip_bytes has tested
// both, and another caller must do the same.
void install_skin(const fs::path& base_path, std::string_view sender_pid, const IncomingSkin& skin,
                  const fs::path& cache_dir) {
  const std::string clean_name = clean_skin_id(skin.skin_name);
  const std::string folder_name = std::string(sender_pid) + "_" + clean_name;
  const fs::path target = base_path / path_from_utf8(folder_name);
  // Beside the target, so the final renames stay on one file system; a name no skin has.
  const fs::path staging = base_path / path_from_utf8(std::string(STAGING_PREFIX) + folder_name);
  const fs::path aside = base_path / path_from_utf8(std::string(ASIDE_PREFIX) + folder_name);
  fs::create_directories(base_path);
  // Leftovers of an earlier install of this folder: the staging folder must start empty.
  if (!remove_tree(staging) || !remove_tree(aside))
    throw std::runtime_error("an earlier install's folder cannot be removed: " + folder_name);
  fs::create_directory(staging);

  const fs::path zip_path = cache_dir / path_from_utf8(folder_name + ".zip");
  // Runs on success and on a throw alike. It is declared before the archive is written, so a
  // half-written file is removed too. It holds references, which is sound because both paths are
  // declared earlier and so outlive it.
  struct Cleanup {
    const fs::path& zip_path;
    const fs::path& staging;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(zip_path, ec);
      remove_tree(staging);  // gone already after a completed install
    }
  } cleanup{zip_path, staging};

  write_file(zip_path, skin.zip_data);
  {
    // The block ends the reader's life once the entries are out. `members` and the views in
    // root_dirs point into data the reader gives out, so they must not leave the block.
    ZipReader reader = ZipReader::open_file(zip_path);
    const auto& members = reader.entries();

    std::set<std::string_view> root_dirs;
    for (const auto& m : members) {
      const std::string_view n = m.name;
      root_dirs.insert(n.substr(0, n.find('/')));
    }
    bool wrapped = false;
    std::string top;
    // An archive holding "red/" and "red/a.dds" has the single root "red", so the wrapping folder
    // is stripped and "a.dds" lands directly in the skin folder. With "readme.txt" beside it there
    // are two roots and the paths stay whole. A lone root file "a.dds" is also a single root, but
    // no name starts with "a.dds/", so `wrapped` stays false.
    if (root_dirs.size() == 1) {
      top = std::string(*root_dirs.begin()) + "/";
      wrapped = std::any_of(members.begin(), members.end(),
                            [&](const ZipEntry& m) { return m.name.starts_with(top); });
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string_view n = members[i].name;
      if (wrapped) {
        // The wrapping folder's own entry, "red/" or "red", is passed over; stripped, "red/" would
        // leave an empty name.
        if (!n.starts_with(top) || n == top) continue;
        n.remove_prefix(top.size());
      }
      // The metadata file is the program's own: an archive never supplies it.
      if (same_folder_name(path_to_utf8(entry_relative_path(n)), METADATA_FILE, true)) continue;
      reader.extract(i, staging, n);
    }
  }
  // Has to follow the extraction, since the names already in staging decide which old files are
  // kept, and to precede the renames, while `target` is still the old folder.
  carry_over_old_files(target, staging);

  json::object meta;
  meta["skin_id"] = clean_name;
  meta["zip_md5"] = skin.zip_md5.value_or("");
  // find_with_hash compares this value when the next skin arrives; the time below orders the
  // eviction and is the age cleanup_ttl measures.
  meta["zip_hash"] = skin.zip_hash;
  meta["installed_at"] = now_timestamp();
  meta["version"] = METADATA_VERSION;
  write_json(staging / METADATA_FILE, meta);

  // Windows cannot rename a folder over another: the old one moves aside first.
  const bool had_old = fs::exists(fs::symlink_status(target));
  // The link itself was examined, not its target, so even a dangling link under this name is moved
  // out of the way.
  if (had_old) fs::rename(target, aside);
  std::error_code ec;
  // The error-code form leaves room to put the old folder back before the failure is thrown.
  fs::rename(staging, target, ec);
  if (ec) {
    if (had_old) {
      // The move back has its own error code, so `ec` still carries the first failure into the
      // exception.
      std::error_code back;
      fs::rename(aside, target, back);
    }
    throw fs::filesystem_error("cannot put the new skin folder in place", staging, target, ec);
  }
  remove_tree(aside);  // what stays (a file held open) goes at the next clean-up pass
  diag("[ZIP] Skin instalada en " + escape_for_line(path_to_utf8(target)));
}

std::optional<std::string> process_incoming_skin(const fs::path& base_path,
                                                 std::string_view sender_pid,
                                                 const IncomingSkin& skin,
                                                 const fs::path& cache_dir) {
  // The test covers the sender's skins in this car under whatever name, so the same archive sent
  // with a new name returns the name already installed.
  std::vector<InstalledSkin> installed = load_installed_skins(base_path, sender_pid);
  if (const InstalledSkin* same = find_with_hash(installed, skin.zip_hash)) {
    diag("[ZIP] Skin ya instalada con el mismo hash: " + escape_for_line(same->skin_name));
    return same->skin_name;
  }

  install_skin(base_path, sender_pid, skin, cache_dir);

  // Listed again so that the new folder and its time are included; a skin that replaced its older
  // self counts once.
  installed = load_installed_skins(base_path, sender_pid);
  if (installed.size() > MAX_SKINS_PER_SENDER) {
    // All times are checked before the first deletion, so an unusable time cannot decide which
    // skin goes.
    for (const auto& s : installed)
      if (!s.installed_at_number)
        throw std::runtime_error("installed_at is not a number in " + path_to_utf8(s.folder));
    // Times are whole seconds, so two skins can tie; the stable sort leaves those in directory
    // order.
    std::stable_sort(installed.begin(), installed.end(),
                     [](const InstalledSkin& a, const InstalledSkin& b) {
                       return a.installed_at < b.installed_at;
                     });
    // The skin just installed is never the one to go.
    const std::string just_installed =
        std::string(sender_pid) + "_" + clean_skin_id(skin.skin_name);
    // With a limit of 2 and skins from times 100, 200 and 300, the count starts at 3, the skin
    // from 100 goes and the loop ends at 2. If the skin from 100 is the new one, say after the
    // clock was set back, it is passed over and the skin from 200 goes.
    std::size_t count = installed.size();
    for (const auto& s : installed) {
      if (count <= MAX_SKINS_PER_SENDER) break;
      if (same_folder_name(path_to_utf8(s.folder.filename()), just_installed)) continue;
      diag("[ZIP] Skin antigua eliminada: " + escape_for_line(path_to_utf8(s.folder.filename())));
      delete_skin_folder(s.folder);
      // Goes down whether or not the folder could be removed. One that stays with its metadata is
      // listed and counted again at the next install.
      --count;
    }
  }
  return std::nullopt;
}

std::optional<std::string> handle_zip_bytes(std::string_view car_id, std::string_view skin_id,
                                            std::string_view zip_bytes, std::string_view zip_hash,
                                            std::string_view sender_pid, const fs::path& ac_root) {
  if (car_id.empty() || skin_id.empty() || zip_bytes.empty()) {
    diag("[ZIP] Datos incompletos para instalar la skin");
    return std::nullopt;
  }
  const std::string clean_name = clean_skin_id(skin_id);
  if (!is_safe_path_name(car_id) || !is_portable_name_part(sender_pid) ||
      !is_portable_name_part(clean_name)) {
    diag("[ZIP] Nombre no válido para una carpeta: car=" + quote_for_line(car_id) +
         " skin=" + quote_for_line(skin_id) + " pid=" + quote_for_line(sender_pid));
    return std::nullopt;
  }
  // The folder "<sender>_<skin>" must not be able to name one the player owns.
  if (!is_valid_steamid(sender_pid)) {
    diag("[ZIP] Remitente no válido, skin rechazada: pid=" + quote_for_line(sender_pid));
    return std::nullopt;
  }
  if (!validate_zip_bytes(zip_bytes)) {
    diag("[ZIP] Archivo inválido o bloqueado: " + quote_for_line(skin_id));
    return std::nullopt;
  }

  IncomingSkin skin;
  // The raw id is passed on, because install_skin and the eviction clean it themselves. Handing
  // over clean_name could strip a second ending: "red.zip.rar" is checked here as "red.zip" but
  // would be installed as "red".
  skin.skin_name = std::string(skin_id);
  // Must not stay empty: an empty hash would match an installed skin whose metadata has no hash,
  // and the new one would be taken for a duplicate.
  skin.zip_hash = zip_hash.empty() ? sha256_hex(zip_bytes) : std::string(zip_hash);
  skin.zip_data = zip_bytes;

  const fs::path base_path = car_skins_folder(ac_root, car_id);
  const fs::path cache_dir = cache_folder(ac_root);
  fs::create_directories(cache_dir);

  try {
    const auto already = process_incoming_skin(base_path, sender_pid, skin, cache_dir);
    return already ? *already : clean_name;
  } catch (const std::exception& e) {
    diag("[ZIP] Error instalando la skin " + quote_for_line(skin_id) + ": " +
         quote_for_line(e.what()));
    return std::nullopt;
  }
}

}  // namespace tarvel
