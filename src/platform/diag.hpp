// Diagnostic lines: one line per event on standard output, flushed at once.
// Safe from any thread (lines never interleave), though the bridge only writes from its loop.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// Writes `line` and a line feed to standard output and flushes.
void diag(std::string_view line);

// Text made safe for one diagnostic line: control characters and backslashes escaped
// (\n, \r, \t, \\, \xNN), invalid UTF-8 bytes as \xNN; everything else unchanged.
std::string escape_for_line(std::string_view text);

}  // namespace tarvel
