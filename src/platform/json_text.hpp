// The exact JSON text forms the program writes (files, signaling and channel messages):
// ", " between members, ": " between key and value, every character outside ASCII as a
// \u escape with four lower-case hexadecimal digits, floats in their shortest round-trip form.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace tarvel {

// One line, no line breaks: {"type": "heartbeat"}.
std::string json_compact(const boost::json::value& v);

// Indented form: each member on its own line, `indent` blanks per level, members ended by ","
// and lines separated by `newline`; no line end after the closing brace.
std::string json_indented(const boost::json::value& v, int indent, std::string_view newline);

// A JSON string literal (with the quotes) in the escaping above.
std::string json_quote(std::string_view text);

// A double in its shortest round-trip form: 7.0, 0.0001, 1e+16, 1.5e-05.
std::string json_number(double d);

}  // namespace tarvel
