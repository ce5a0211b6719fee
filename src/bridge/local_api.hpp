// The local HTTP API the plugin talks to (GET /ping, /send?msg=..., /test, /recv on the
// loopback address), served with Boost.Beast on the bridge's loop. The handlers themselves are
// members of TarvelBridge (bridge.hpp); this header holds the request-reading helpers.
//
// Requests shaped as a browser sends them (an Origin header, a Sec-Fetch-Site other than
// "none", a Host that is not a loopback name) are refused with 403 before any route runs:
// every route is a GET that changes state, so any web page could otherwise drive the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// One component of an application/x-www-form-urlencoded query: "+" reads as a blank and each
// %XX as that byte; the result is read as UTF-8 with malformed sequences replaced by U+FFFD.
// A "%" not followed by two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// Standard percent-decoding: like form_decode, but "+" stays "+".
std::string percent_decode(std::string_view text);

// The form-decoded value of the first pair named `name` in `query` (pairs split at "&" only,
// name and value at the first "="); none when there is no such pair.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// True for 127.0.0.1, localhost and [::1], each with or without ":port" (letter case ignored).
bool is_loopback_host(std::string_view host);

// The port the last start_http_server bound (useful when settings ask for port 0); 0 before.
std::uint16_t bound_api_port();

}  // namespace tarvel
