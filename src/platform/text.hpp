// Small text helpers. All text is UTF-8 in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0 when it is malformed
// (overlong forms, surrogates and values beyond U+10FFFF are malformed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Bytes read as UTF-8 with each malformed sequence replaced by U+FFFD (maximal subparts,
// one replacement per invalid byte run as the Unicode standard recommends).
std::string utf8_replace_invalid(std::string_view bytes);

// Code points of valid UTF-8 (call utf8_replace_invalid first for untrusted bytes).
std::u32string utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view text);

// The white-space set of Unicode (tab, line breaks, the separators 0x1c-0x1f, blank, U+0085,
// no-break space, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);
// Removes Unicode white space at both ends.
std::string trim_unicode(std::string_view text);
// Removes ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view text);

std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ci(std::string_view text, std::string_view suffix);

// Standard base64 (RFC 4648, with padding). decode is strict: no white space, padding required.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The value of one base64 digit (standard alphabet), or -1 for any other character.
int base64_digit_value(unsigned char c);
// Text held as base64 (the signaling and blacklist addresses, which the program's bytes carry
// only in that form): base64 first, then UTF-8.
// Throws std::invalid_argument when either step fails.
std::string decode_base64_text(std::string_view b64);

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace tarvel
