// Time to live of received skins: the day setting, the sighting refresh and the walk that
// deletes expired skin folders under AC_ROOT/content/cars.
//
// Everything here runs on the bridge's event loop thread and blocks it for the whole call (file
// work on purpose; the store's install is synchronous too, so a walk never meets a half-written
// skin). TTL_DAYS and TTL_SECONDS are read and written only on that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/fwd.hpp>

namespace tarvel {

// Allowed day counts and their age limits in seconds (1 day is 12 hours, 15 days is 15 days),
// in day order.
inline constexpr std::array<std::pair<int, std::int64_t>, 5> TTL_TABLE = {{
    {1, 43200},
    {2, 172800},
    {3, 259200},
    {7, 604800},
    {15, 1296000},
}};
// The day counts alone, in that order: what the start window offers.
inline constexpr std::array<int, TTL_TABLE.size()> TTL_DAY_COUNTS = [] {
  std::array<int, TTL_TABLE.size()> days{};
  for (std::size_t i = 0; i < TTL_TABLE.size(); ++i) days[i] = TTL_TABLE[i].first;
  return days;
}();
// TTL_TABLE as a map from day count to seconds.
extern const std::map<int, std::int64_t> TTL_OPTIONS;
// In force; changed only together, through set_ttl_days.
extern int TTL_DAYS;              // 3 at program load
extern std::int64_t TTL_SECONDS;  // 259200 at program load

// Accepts `days` only when it is a day count of TTL_OPTIONS; a number with a zero fraction
// (7.0) counts as its whole number, while text ("7"), null, booleans and other numbers are
// refused. Writes a diagnostic line either way.
bool set_ttl_days(const boost::json::value& days);
bool set_ttl_days(int days);

// Takes "ttl_days" of AC_ROOT/apps/lua/TarvelPlugin/config.json into force: 3 days when the file
// is missing, the key is missing or its value is not allowed; the setting stays as it was when the
// file cannot be read or parsed. Does nothing while AC_ROOT is empty. Never throws.
void load_ttl_config();

// Sets "installed_at" to now in every skin folder of car `car_id` whose name begins with `pid`
// and "_", rewriting each tarvel.json on one line with its keys in their order. Does nothing
// when either is absent, `car_id` is not a usable folder name or the car has no skins folder.
// Throws the first error met (a metadata file that cannot be read, parsed or rewritten); folders
// refreshed before it keep their new time.
void update_seen_timestamp(const std::optional<std::string>& pid,
                           const std::optional<std::string>& car_id);

// One walk over every car's skins folder, deleting each skin folder whose age is over
// TTL_SECONDS, and every staging or set-aside folder an install cut off by a crash left
// (is_install_leftover). A skin folder whose metadata cannot be used is passed over silently.
// Failure: when listing the cars folder or a car's skins folder fails, the walk stops there and
// throws std::filesystem::filesystem_error without having reported it. A caller on a timer
// catches it, reports it and keeps the timer going.
void cleanup_ttl();

}  // namespace tarvel
