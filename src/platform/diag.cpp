/*
 * Prints each line whole under one process-wide lock, and turns foreign text into something that
 * fits on such a line. Quoting cuts first and escapes second, so the byte limit counts raw bytes
 * and the escaped result can be longer.
 */
#include "platform/diag.hpp"

#include <cstdio>
#include <mutex>

#include "platform/text.hpp"

namespace tarvel {

void diag(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string escape_for_line(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += "\\x";
          // High digit first: byte 0x1b becomes \x1b. A byte of 0x80 or more gets here only when
          // no valid sequence starts at it, and then it alone is consumed.
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string cut_for_echo(std::string_view text) {
  // With a three-byte character at bytes 255 to 257, end steps back from 256 to 255 and the
  // character is left out whole.
  if (text.size() <= MAX_ECHO_BYTES) return std::string(text);
  // Back off to the start of a character so the cut never splits one.
  std::size_t end = MAX_ECHO_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string cut(text.substr(0, end));
  cut += "…";
  return cut;
}

std::string quote_for_line(std::string_view text) { return escape_for_line(cut_for_echo(text)); }

}  // namespace tarvel
