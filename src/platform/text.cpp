/*
 * Checks, repairs, decodes and encodes UTF-8, and adds trimming, ASCII case handling, base64 and
 * hexadecimal on top. The UTF-8 readers share utf8_sequence_length, which gets the rules for a
 * first byte from lead_of and answers 0 for anything malformed; each caller then decides whether
 * to reject, replace or step over. The functions share no changing state, so calls need no order
 * among themselves.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tarvel {

namespace {

// What a sequence's first byte allows: its length (0 when it starts no sequence) and the range
// of its second byte, which rules out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xbf;

  // k is the byte's place in the sequence, counted from 0 at the first byte; only place 1 has a
  // narrowed range.
  bool fits(std::size_t k, unsigned char b) const {
    return k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
  }
};

// Continuation bytes (0x80-0xbf), 0xc0 and 0xc1 (overlong forms only) and 0xf5 upward match no
// branch and keep length 0.
Lead lead_of(unsigned char b0) {
  Lead l;
  if (b0 < 0x80) {
    l.length = 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    l.length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    l.length = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
    // last before the surrogates.
    if (b0 == 0xe0) l.lo = 0xa0;
    if (b0 == 0xed) l.hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    l.length = 4;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (b0 == 0xf0) l.lo = 0x90;
    if (b0 == 0xf4) l.hi = 0x8f;
  }
  return l;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const Lead lead = lead_of(static_cast<unsigned char>(s[pos]));
  const std::size_t n = lead.length;
  // A sequence cut off by the end of the text counts as malformed; this test also keeps the loop
  // below inside s.
  if (n == 0 || pos + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!lead.fits(k, static_cast<unsigned char>(s[pos + k]))) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the maximal prefix of a valid sequence, then emit one U+FFFD for it.
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    // The first byte is skipped whatever follows, so the loop moves on. For E2 82 41, skip grows
    // to 2, giving one U+FFFD and then A.
    std::size_t skip = 1;
    for (std::size_t k = 1; k < lead.length && i + k < s.size(); ++k) {
      if (!lead.fits(k, static_cast<unsigned char>(s[i + k]))) break;
      skip = k + 1;
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    // Here each bad byte gets its own U+FFFD: a lone E2 82 gives two, where utf8_replace_invalid
    // gives one.
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The mask keeps the payload bits of the first byte, and each later byte adds six: C3 A9 gives
    // 3, then (3 << 6) | 0x29 = 0xe9.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1f) : n == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Expects a code point up to U+10FFFF that is not a surrogate; the value is not checked.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) utf8_append(out, cp);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  const std::u32string cps = utf8_decode(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  // With nothing to trim, the original bytes come back unchanged; otherwise the text is encoded
  // anew from its code points.
  if (b == 0 && e == cps.size()) return std::string(text);
  return utf8_encode(std::u32string_view(cps).substr(b, e - b));
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view t) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(ws);
  return t.substr(b, e - b + 1);
}

std::string to_lower_ascii(std::string_view t) {
  std::string out(t);
  // Bytes outside A-Z stay as they are, so multi-byte UTF-8 sequences are kept intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap round for a suffix longer than
  // the text.
  return text.size() >= suffix.size() &&
         iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

namespace {
// The position of a character is its digit value; base64_digit_value is the inverse and must stay
// in step.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

int base64_digit_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over: "M" becomes TQ== and "Ma" becomes TWE=.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  // Empty input passes this test and decodes to an empty string, not to nullopt.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only in the last two places of the final group; a digit after it, as in
      // TQ=A, is refused below.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = base64_digit_value(static_cast<unsigned char>(c));
        if (v[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((x >> 16) & 0xff);
    // Each padding character takes one byte off the group's three, so TWE= gives two bytes and
    // TQ== one.
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(x & 0xff);
  }
  return out;
}

std::string decode_base64_text(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes || !is_valid_utf8(*bytes)) throw std::invalid_argument("setting is not base64 UTF-8");
  return *bytes;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside the
    // table.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  return out;
}

}  // namespace tarvel
