/*
 * Builds an event's text in two forms side by side, one tagged and escaped for diagnostics, one
 * plain for the support log, and writes nothing until line, log or log_only is called.
 */
#include "bridge/report.hpp"

#include "platform/diag.hpp"
#include "platform/text.hpp"
#include "support/support_log.hpp"

namespace tarvel {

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
