#include "bridge/report.hpp"

#include "platform/diag.hpp"
#include "platform/text.hpp"
#include "support/support_log.hpp"

namespace tarvel {

std::string cut_for_echo(std::string_view text) {
  if (text.size() <= MAX_ECHO_BYTES) return std::string(text);
  // Back off to the start of a character so the cut never splits one.
  std::size_t end = MAX_ECHO_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string cut(text.substr(0, end));
  cut += "…";
  return cut;
}

Report::Report(std::string_view tag) : shown_(tag) { shown_ += ' '; }

Report& Report::text(std::string_view words) {
  shown_ += escape_for_line(words);
  entry_ += words;
  return *this;
}

Report& Report::outside(std::string_view value) {
  const std::string cut = cut_for_echo(value);
  shown_ += escape_for_line(cut);
  entry_ += cut;
  return *this;
}

void Report::line() { diag(shown_); }

void Report::log() {
  diag(shown_);
  support_log(entry_);
}

void Report::log_only() { support_log(entry_); }

}  // namespace tarvel
