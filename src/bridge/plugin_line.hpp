// Plugin lines: KEY=VALUE pieces joined by ";", one with the key TYPE. No quoting, no escaping.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

// A line as read: key -> value. An absent key and an empty value are different things.
struct PluginLine {
  std::map<std::string, std::string, std::less<>> values;

  // The value under `key`, or none when the line lacks it.
  std::optional<std::string> get(std::string_view key) const;
  // The value under "TYPE", or none.
  std::optional<std::string> type() const { return get("TYPE"); }
};

// Splits at every ";", skips pieces without "=", splits each at its first "=", trims Unicode
// white space from key and value; a later duplicate key wins.
PluginLine parse_plugin_line(std::string_view text);

// Reads a line that arrived as bytes: decodes them as UTF-8 (std::invalid_argument when they
// are not), writes the diagnostic line naming it, and parses it.
PluginLine read_plugin_line(std::string_view bytes);

// True when `value` may go into a plugin line: a ";" would add keys, a line break whole lines.
bool fits_plugin_line(std::string_view value);

// The one writer of lines for the plugin: joins pieces in the given order, "K1=V1;K2=V2",
// values unchanged. A value that does not fit a line (fits_plugin_line) refuses the whole line:
// a diagnostic line names it and the result is none, so nothing a peer or the service chose can
// add keys or lines to what the plugin reads.
std::optional<std::string> make_plugin_line(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pieces);

}  // namespace tarvel
