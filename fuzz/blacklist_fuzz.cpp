// The remote blacklist file's text. Properties: no line as cut holds a line break, and no entry
// that reaches a set is empty or holds one.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "bridge/blacklist.hpp"
#include "fuzz_support.hpp"
#include "platform/text.hpp"

using namespace tarvel;

namespace {

void expect_clean(const std::set<std::string>& set) {
  for (const auto& entry : set) {
    if (fuzz::has_line_break(entry)) fuzz::fail("an entry holds a line break:", entry);
    if (entry.empty()) fuzz::fail("an empty entry");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;  // the reader takes UTF-8 only
  for (const auto& line : blacklist_lines(text))
    if (fuzz::has_line_break(line)) fuzz::fail("a line holds a line break:", line);
  for (auto* set : {&BLACKLIST_IDS, &BLACKLIST_NAMES, &BLACKLIST_IPS, &BLACKLIST_ROOMS})
    set->clear();
  load_blacklist_text(text);
  for (auto* set : {&BLACKLIST_IDS, &BLACKLIST_NAMES, &BLACKLIST_IPS, &BLACKLIST_ROOMS})
    expect_clean(*set);
  return 0;
}
