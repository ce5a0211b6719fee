// Plugin lines as they arrive from the plugin. Properties: reading never fails other than on
// malformed UTF-8; a line written back from what was read (keys and values that fit a line)
// reads back the same; a written line never holds a line break.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/channel_protocol.hpp"
#include "bridge/plugin_line.hpp"
#include "fuzz_support.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PluginLine line;
  try {
    line = read_plugin_line(bytes);
  } catch (const std::invalid_argument&) {
    return 0;  // not UTF-8
  }
  if (line.values != parse_plugin_line(bytes).values) fuzz::fail("reading and parsing disagree");

  for (const auto& [key, value] : line.values) {
    if (line.get(key) != value) fuzz::fail("get misses a key:", key);
    // A pair that fits a line goes out unchanged and reads back the same (both sides are
    // trimmed already).
    if (!fits_plugin_line(key) || !fits_plugin_line(value) || key.find('=') != key.npos) continue;
    const std::optional<std::string> written = make_plugin_line({{key, value}});
    if (!written) fuzz::fail("a pair that fits a line was refused:", key);
    const std::string& out = *written;
    if (fuzz::has_line_break(out)) fuzz::fail("a written line holds a line break:", out);
    const PluginLine back = parse_plugin_line(out);
    if (back.values.size() != 1 || back.values.begin()->first != key ||
        back.values.begin()->second != value)
      fuzz::fail("a pair did not read back:", out);
  }
  return 0;
}
