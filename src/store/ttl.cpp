/*
 * Decides how long received skins live and deletes those that have outlived it. load_ttl_config
 * passes the configured day count through set_ttl_days, which sets TTL_DAYS and TTL_SECONDS
 * together; cleanup_ttl then measures the "installed_at" of each tarvel.json against TTL_SECONDS
 * with age_of. update_seen_timestamp pulls the other way: it writes the current time into a
 * sender's skins, so those still being seen do not expire. The refresh and the walk meet only in
 * the files on disk.
 */
#include "store/ttl.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "store/json_file.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/skin_store.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace fs = std::filesystem;
namespace json = boost::json;

// Filled during program start, so initialisers of globals in other source files must not count on
// it yet.
const std::map<int, std::int64_t> TTL_OPTIONS(TTL_TABLE.begin(), TTL_TABLE.end());

// These two must agree with each other and with DEFAULT_TTL_DAYS, since they are in force until
// set_ttl_days first accepts a value.
int TTL_DAYS = 3;
std::int64_t TTL_SECONDS = 259200;

namespace {

constexpr int DEFAULT_TTL_DAYS = 3;

// Accepts whichever number type the parser chose: 7 and 7.0 both give 7, while 7.5 gives none. The
// bound of 1000 only keeps the casts to int in range; TTL_OPTIONS decides which counts are
// allowed.
std::optional<int> day_count(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      if (v.get_int64() >= 0 && v.get_int64() <= 1000) return static_cast<int>(v.get_int64());
      return std::nullopt;
    case json::kind::uint64:
      if (v.get_uint64() <= 1000) return static_cast<int>(v.get_uint64());
      return std::nullopt;
    case json::kind::double_: {
      const double d = v.get_double();
      // The range is tested before the cast, because casting a double that does not fit an int is
      // undefined behaviour.
      if (d >= 0 && d <= 1000 && d == static_cast<double>(static_cast<int>(d)))
        return static_cast<int>(d);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Entry names of a folder, listed whole before anything in it is removed. Throws on failure.
std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(path_to_utf8(entry.path().filename()));
  return names;
}

// The age text as the log carries it: whole seconds, or the shortest float form when the stored
// time had a fraction.
struct Age {
  bool expired;
  std::string text;
};

// The limit itself is still alive: with TTL_SECONDS at 259200, an age of 259200 is kept and 259201
// has expired. A time in the future gives a negative age and is kept as well. None means the value
// is not a number.
std::optional<Age> age_of(const json::value& installed, std::int64_t now) {
  switch (installed.kind()) {
    case json::kind::int64: {
      const std::int64_t v = installed.get_int64();
      // Tested before subtracting, since now - v would overflow. With now = 10 and v = -2^63 the
      // age is 2^63 + 10, too large for int64 but not for uint64.
      if (v < now - std::numeric_limits<std::int64_t>::max()) {
        // Beyond the signed range: far in the past, so expired; the unsigned difference is exact.
        return Age{true,
                   std::to_string(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(v))};
      }
      const std::int64_t age = now - v;
      return Age{age > TTL_SECONDS, std::to_string(age)};
    }
    case json::kind::uint64: {
      const std::uint64_t v = installed.get_uint64();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Age{false, {}};  // far in the future
      const std::int64_t age = now - static_cast<std::int64_t>(v);
      return Age{age > TTL_SECONDS, std::to_string(age)};
    }
    case json::kind::double_: {
      const double age = static_cast<double>(now) - installed.get_double();
      return Age{age > static_cast<double>(TTL_SECONDS), json_number(age)};
    }
    default: return std::nullopt;  // text, null, booleans, arrays, objects
  }
}

}  // namespace

bool set_ttl_days(const json::value& days) {
  if (const auto n = day_count(days)) {
    // Picks the int overload, which writes the success line; the refusal line below is reached
    // only when the value is no allowed count.
    if (TTL_OPTIONS.contains(*n)) return set_ttl_days(*n);
  }
  diag("[TTL] Valor de TTL rechazado: " + escape_for_line(json_compact(days)));
  return false;
}

bool set_ttl_days(int days) {
  const auto it = TTL_OPTIONS.find(days);
  if (it == TTL_OPTIONS.end()) {
    diag("[TTL] Valor de TTL rechazado: " + std::to_string(days));
    return false;
  }
  // Assigned only after the lookup has succeeded, so a refused value leaves the earlier pair in
  // force.
  TTL_DAYS = days;
  TTL_SECONDS = it->second;
  diag("[TTL] TTL configurado: " + std::to_string(days) + " días");
  return true;
}

void load_ttl_config() {
  if (AC_ROOT.empty()) return;
  const fs::path config_file = AC_ROOT / "apps" / "lua" / "TarvelPlugin" / "config.json";
  std::error_code ec;
  // A check that fails also reads as missing, so a file that cannot be examined gives 3 days.
  if (!fs::exists(config_file, ec)) {
    diag("[TTL] config.json no encontrado, usando 3 días: " +
         escape_for_line(path_to_utf8(config_file)));
    set_ttl_days(DEFAULT_TTL_DAYS);
    return;
  }
  try {
    const json::value config = read_json(config_file);
    if (!config.is_object()) throw std::runtime_error("config.json is not a JSON object");
    const json::value* found = config.get_object().if_contains("ttl_days");
    const json::value days = found ? *found : json::value(DEFAULT_TTL_DAYS);
    // Thrown to reach the catch below, which leaves the setting as it was. Text, null or a number
    // that is not allowed takes the other way and falls back to 3 days.
    if (days.is_array() || days.is_object())
      throw std::runtime_error("ttl_days cannot be a list or an object: " + json_compact(days));
    if (!set_ttl_days(days)) {
      diag("[TTL] ttl_days " + escape_for_line(json_compact(days)) +
           " no permitido, usando 3 días");
      set_ttl_days(DEFAULT_TTL_DAYS);
    }
    diag("[TTL] TTL_DAYS=" + std::to_string(TTL_DAYS) +
         " TTL_SECONDS=" + std::to_string(TTL_SECONDS));
  } catch (const std::exception& e) {
    diag("[TTL] Error leyendo config.json: " + escape_for_line(e.what()));
  }
}

void update_seen_timestamp(const std::optional<std::string>& pid,
                           const std::optional<std::string>& car_id) {
  // Only `car_id` is tested as a name, because it becomes part of a path; `pid` is merely compared
  // with names already on disk.
  if (!pid || !car_id || !is_safe_path_name(*car_id)) return;
  const fs::path skins_root = car_skins_folder(AC_ROOT, *car_id);
  std::error_code ec;
  if (!fs::is_directory(skins_root, ec)) return;

  const std::string prefix = *pid + "_";
  for (const std::string& name : list_names(skins_root)) {
    if (!name.starts_with(prefix)) continue;
    const fs::path meta_path = skins_root / path_from_utf8(name) / METADATA_FILE;
    if (!fs::exists(meta_path, ec)) continue;
    json::value meta = read_json(meta_path);
    // Stricter than load_installed_skins: a cleared file holding null or 0 is not skipped here but
    // ends the refresh.
    if (!meta.is_object())
      throw std::runtime_error("metadata is not an object: " + path_to_utf8(meta_path));
    meta.get_object()["installed_at"] = now_timestamp();  // keeps its place, or goes last
    write_json_compact(meta_path, meta);
    diag("[TTL] Timestamp actualizado: " + escape_for_line(name));
    support_log("TTL timestamp actualizado: " + name);
  }
}

void cleanup_ttl() {
  // Taken once, so the whole walk measures against the same moment.
  const std::int64_t now = now_timestamp();
  const fs::path cars_root = cars_folder(AC_ROOT);
  std::error_code ec;
  if (!fs::is_directory(cars_root, ec)) {
    if (!AC_ROOT.empty()) {
      diag("[TTL] cars_root no encontrado: " + escape_for_line(path_to_utf8(cars_root)));
      support_log("TTL cars_root no encontrado: " + path_to_utf8(cars_root));
    }
    return;
  }
  for (const std::string& car : list_names(cars_root)) {
    const fs::path skins_root = car_skins_folder(AC_ROOT, car);
    if (!fs::is_directory(skins_root, ec)) continue;
    for (const std::string& name : list_names(skins_root)) {
      const fs::path folder = skins_root / path_from_utf8(name);
      // Tested ahead of the metadata: a leftover may hold no tarvel.json, or a fresh one, and
      // either would let it stay.
      if (is_install_leftover(name)) {
        // An install cut off by a crash: half a skin, never one to list or keep.
        delete_skin_folder(folder);
        diag("[TTL] Resto de una instalación eliminado: " + escape_for_line(name));
        continue;
      }
      const fs::path meta_path = folder / METADATA_FILE;
      // A folder without a tarvel.json is passed over, which keeps skins that did not come through
      // an install out of the deletion.
      if (!fs::exists(meta_path, ec)) continue;
      try {
        const json::value meta = read_json(meta_path);
        if (!meta.is_object()) continue;
        const json::value* stored = meta.get_object().if_contains("installed_at");
        // A missing time is read as 0, so the age equals `now`, far above the largest limit of
        // 1296000 seconds, and the folder goes. A time stored as text or null gives no age, and
        // the folder stays.
        const auto age = age_of(stored ? *stored : json::value(0), now);
        if (!age || !age->expired) continue;
        delete_skin_folder(folder);
        diag("[TTL] Skin caducada eliminada: " + escape_for_line(name) + " age=" + age->text);
        support_log("TTL eliminada: " + name + " age=" + age->text);
      } catch (const std::exception&) {
        // Unusable metadata: the folder stays until a sighting writes a time into it.
      }
    }
  }
}

}  // namespace tarvel
