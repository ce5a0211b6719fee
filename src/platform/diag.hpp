// Diagnostic lines: one line per event on standard output, flushed at once.
// Safe from any thread (lines never interleave), though the bridge only writes from its loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel {

// Writes `line` and a line feed to standard output and flushes.
void diag(std::string_view line);

// Text made safe for one diagnostic line: control characters and backslashes escaped
// (\n, \r, \t, \\, \xNN), invalid UTF-8 bytes as \xNN; everything else unchanged.
std::string escape_for_line(std::string_view text);

// Most bytes of one outside text (from a peer, the service, the plugin, a file) that a report
// quotes; a longer one is cut there, at a UTF-8 character boundary, and marked with "…".
inline constexpr std::size_t MAX_ECHO_BYTES = 256;

// Outside text as a report quotes it: at most MAX_ECHO_BYTES bytes, then "…" when cut.
// Not escaped (the support log takes it as it is).
std::string cut_for_echo(std::string_view text);

// escape_for_line(cut_for_echo(text)): outside text for one diagnostic line.
std::string quote_for_line(std::string_view text);

}  // namespace tarvel
