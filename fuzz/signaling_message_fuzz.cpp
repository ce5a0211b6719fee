// The messages the signaling service sends, as lines of JSON (one message each). Properties:
// every value read writes back in the program's own JSON forms as text that reads back the
// same (except numbers too large for a double, which are written as Infinity on purpose); lines
// queued for the plugin hold no line break. (An error a message raises is the listener's to report,
// so it is allowed here.)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "bridge_harness.hpp"
#include "fuzz_support.hpp"
#include "platform/json_text.hpp"

using namespace tarvel;
namespace json = boost::json;

namespace {

bool has_infinity(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array())
    for (const auto& item : v.get_array())
      if (has_infinity(item)) return true;
  if (v.is_object())
    for (const auto& kv : v.get_object())
      if (has_infinity(kv.value())) return true;
  return false;
}

void expect_reads_back(const json::value& v, const std::string& text) {
  json::error_code ec;
  const json::value back = json::parse(text, ec);
  if (ec) fuzz::fail("written JSON does not read:", text);
  if (back != v) fuzz::fail("written JSON reads back different:", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_bridge_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::BridgeHarness h;
  for (int count = 0; count < 16 && !in.empty(); ++count) {
    const auto nl = in.find('\n');
    const std::string_view piece = in.substr(0, nl);
    in.remove_prefix(nl == in.npos ? in.size() : nl + 1);
    json::error_code ec;
    json::value v = json::parse(piece, ec);
    if (ec) continue;  // the listener drops what does not parse
    const std::string compact = json_compact(v);
    if (fuzz::has_line_break(compact)) fuzz::fail("compact JSON holds a line break:", compact);
    if (!has_infinity(v)) {
      expect_reads_back(v, compact);
      expect_reads_back(v, json_indented(v, 4, "\r\n"));
    }
    fuzz::run_task(h.ioc, h.bridge->handle_ws_message(std::move(v)));
    h.expect_plugin_lines_whole();
  }
  return 0;
}
