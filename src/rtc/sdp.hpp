// SDP for one data-channel section ("m=application ... UDP/DTLS/SCTP webrtc-datachannel"):
// the text we write, and what we read from the descriptions that browsers and other stacks send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::rtc {

// One m-line as read, so an answer can reject the sections it does not take, in order.
struct SdpMediaLine {
  std::string media;  // "audio", "video", "application", ...
  std::string proto;
  std::string fmt;
  std::string mid;
};

struct ParsedSdp {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
  std::string fingerprint;            // upper-case hex pairs joined by ":"
  std::string setup;                  // "actpass", "active", "passive" or empty
  std::string mid;                    // mid of the data section (may be empty)
  std::uint16_t sctp_port = 5000;
  // Absent means the peer did not say (64 KiB applies); 0 means no limit.
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;  // "candidate:..." without "a="
  bool end_of_candidates = false;
  std::vector<SdpMediaLine> media;  // every m-line, in order
  std::size_t data_index = 0;       // index of the data section in `media`
};

// Throws std::invalid_argument naming what is wrong (no data section, no ICE credentials,
// no fingerprint, bad numbers).
ParsedSdp parse_sdp(std::string_view text);

struct LocalSdp {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 1;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs joined by ":"
  std::string setup;        // "actpass" in offers, "active"/"passive" in answers
  std::string mid = "0";
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 0;
  std::vector<std::string> candidates;  // "candidate:..." without "a="
  bool end_of_candidates = false;
  // For answers: the remote offer's m-lines; all but `data_index` are written rejected.
  std::vector<SdpMediaLine> media;
  std::size_t data_index = 0;
};

// CRLF line ends, as RFC 4566 asks.
std::string write_sdp(const LocalSdp& sdp);

// "candidate:..." from an "a=candidate:..." or "candidate:..." text, trimmed; empty when not one.
std::string candidate_attribute(std::string_view text);

}  // namespace tarvel::rtc
