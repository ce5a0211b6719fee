// The remote blacklist: four sets of texts the bridge will not deal with (player ids, server
// names, server addresses, rooms), loaded once at start from a plain text file, and the form
// rule of a player id (a Steam ID).
//
// Threading: the sets are written only by TarvelBridge::fetch_blacklist during the bridge's
// start, before anything reads them; afterwards they are only read, on the bridge loop.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "store/names.hpp"

namespace tarvel {

// Filled from "[STEAMID]", "[SERVER_NAME]", "[SERVER_IP]" and "[SERVER_ROOM]". Only added to.
inline std::set<std::string> BLACKLIST_IDS;
inline std::set<std::string> BLACKLIST_NAMES;
inline std::set<std::string> BLACKLIST_IPS;
inline std::set<std::string> BLACKLIST_ROOMS;

// The blacklist file's address as held (standard base64) and as decoded once from it. Empty
// until the bridge's start loads them from its settings.
extern std::string _b;
extern std::string BLACK_URL;
// Holds `b64` in _b and its decoded text in BLACK_URL. Throws std::invalid_argument (changing
// nothing) when `b64` is not base64 of UTF-8.
void load_blacklist_url(std::string_view b64);

// Exact membership of a whole text; a value never set finds nothing.
bool blacklisted(const std::set<std::string>& set, const std::optional<std::string>& value);

// The file's text cut into lines at every line break (LF, CR LF, CR, VT, FF, U+001C..U+001E,
// U+0085, U+2028, U+2029) and each line cleaned: Unicode white space trimmed at both ends,
// then every U+FEFF and then every U+200B removed. Empty lines are kept (as "").
std::vector<std::string> blacklist_lines(std::string_view text);

// Adds the entries of a blacklist file's text (valid UTF-8) to the four sets. Lines before
// the first header, or after an unknown "[...]" header, belong to no set.
void load_blacklist_text(std::string_view text);

// is_valid_steamid(std::string_view) comes from the store (store/names.hpp), which installs
// only for such ids; these forms are for the bridge's own values.
bool is_valid_steamid(const std::string& pid);
bool is_valid_steamid(const char* pid);
bool is_valid_steamid(const std::optional<std::string>& pid);
// Any JSON value; only a string can be well formed (a number read from JSON is not).
bool is_valid_steamid(const boost::json::value& pid);

}  // namespace tarvel
