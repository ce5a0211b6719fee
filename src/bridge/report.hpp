// The bridge's reports: one diagnostic line per event and, where the event has one, its
// support-log entry. Text that came from outside (a peer, the service, the plugin, a file) is
// shown through `outside`, so no report can echo more than MAX_ECHO_BYTES of it: a peer that
// sends 16 MiB of text cannot turn it into 64 MiB of output or a blocked loop.
//
//   report("[WS]").text("Peer registrado: ").outside(pid).log();
//     diagnostic "[WS] Peer registrado: <pid escaped and cut>",
//     support log "Peer registrado: <pid cut>"
//   report("[P2P]").text("Sin DataChannel para ").outside(pid).line();   // diagnostic only
//
// Thread use: the bridge's loop (diag and support_log are safe anywhere). Never throws except
// for allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/diag.hpp"  // MAX_ECHO_BYTES, cut_for_echo

namespace tarvel {

class Report {
 public:
  explicit Report(std::string_view tag);

  // The program's own words (never cut, escaped for the diagnostic line only).
  Report& text(std::string_view words);
  // Text from outside: cut to MAX_ECHO_BYTES, escaped for the diagnostic line.
  Report& outside(std::string_view value);

  // Writes the diagnostic line "<tag> <text>".
  void line();
  // Writes the diagnostic line and the support-log entry "<text>" (without the tag).
  void log();
  // Writes only the support-log entry, for events whose diagnostic line says something else.
  void log_only();

  // What the diagnostic line and the log entry would say (tests).
  const std::string& shown() const { return shown_; }
  const std::string& entry() const { return entry_; }

 private:
  std::string shown_;  // tag, blank, escaped text
  std::string entry_;  // text as the support log takes it
};

inline Report report(std::string_view tag) { return Report(tag); }

}  // namespace tarvel
