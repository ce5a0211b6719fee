/*
 * Converts between SDP text and the structs for one data-channel section. Reading takes two steps:
 * read_sections() splits the text into session-level transport attributes and one Section per
 * m-line, then pick_data_section() chooses the data section, lays its own attributes over the
 * session's and checks that the required ones are there. Bad input ends in std::invalid_argument,
 * while unknown attributes and line kinds are skipped. write_sdp() works the other way and shares
 * no state with the reader; for an answer it takes the m-line list and data index that the reader
 * produces.
 */
#include "rtc/sdp.hpp"

#include <charconv>
#include <stdexcept>

namespace tarvel::rtc {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The whole trimmed text must be one number that fits T: for a 16-bit port "5000" passes, while
// "5000x", "70000", "-1" and an empty text throw.
template <typename T>
T parse_number(std::string_view s, const char* what) {
  s = trim(s);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size())
    throw std::invalid_argument(std::string("SDP: bad ") + what + ": " + std::string(s));
  return value;
}

// Attributes that may stand at session level and be overridden per section.
struct TransportAttrs {
  std::string ufrag, pwd, fp_alg, fp, setup;
};

// Returns true when the name was one of the four transport attributes, so take_section_attr() can
// stop there. A repeated attribute overwrites the earlier one.
bool take_transport_attr(std::string_view name, std::string_view value, TransportAttrs& t) {
  if (name == "ice-ufrag") {
    t.ufrag = std::string(trim(value));
  } else if (name == "ice-pwd") {
    t.pwd = std::string(trim(value));
  } else if (name == "fingerprint") {
    value = trim(value);
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) throw std::invalid_argument("SDP: bad fingerprint");
    // Both parts get one fixed case, so "SHA-256 ab:cd" is stored as "sha-256" and "AB:CD".
    t.fp_alg = ascii_lower(trim(value.substr(0, sp)));
    t.fp = ascii_upper(trim(value.substr(sp + 1)));
  } else if (name == "setup") {
    t.setup = ascii_lower(trim(value));
  } else {
    return false;
  }
  return true;
}

// The optionals keep "not stated" apart from a stated value: a max-message-size of 0 is a real
// value, and a missing sctp-port lets pick_data_section() look elsewhere.
struct Section {
  SdpMediaLine line;
  std::uint16_t port = 0;
  TransportAttrs transport;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

}  // namespace

std::string candidate_attribute(std::string_view text) {
  text = trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return {};
  return std::string(text);
}

namespace {

// m=<media> <port>[/<n>] <proto> <fmt> ...
Section read_m_line(std::string_view value) {
  std::vector<std::string_view> parts;
  // With no space left, find() gives npos and substr() takes the rest as the last part. Doubled
  // spaces give empty parts, which are dropped.
  while (!value.empty()) {
    auto sp = value.find(' ');
    auto part = value.substr(0, sp);
    if (!part.empty()) parts.push_back(part);
    value = sp == std::string_view::npos ? std::string_view{} : value.substr(sp + 1);
  }
  if (parts.size() < 3) throw std::invalid_argument("SDP: bad m-line");
  Section s;
  s.line.media = std::string(parts[0]);
  // A port count is cut off before parsing: "9/2" gives 9.
  s.port = parse_number<std::uint16_t>(parts[1].substr(0, parts[1].find('/')), "m-line port");
  s.line.proto = std::string(parts[2]);
  // Just the first format is kept; pick_data_section() may read it as an SCTP port.
  s.line.fmt = parts.size() > 3 ? std::string(parts[3]) : std::string();
  return s;
}

void take_section_attr(std::string_view name, std::string_view attr, Section& s) {
  if (take_transport_attr(name, attr, s.transport)) return;
  if (name == "mid") {
    s.line.mid = std::string(trim(attr));
  } else if (name == "sctp-port") {
    s.sctp_port = parse_number<std::uint16_t>(attr, "sctp-port");
  } else if (name == "sctpmap") {
    // Older form: a=sctpmap:5000 webrtc-datachannel 1024
    s.sctp_port = parse_number<std::uint16_t>(attr.substr(0, attr.find(' ')), "sctpmap");
  } else if (name == "max-message-size") {
    s.max_message_size = parse_number<std::uint64_t>(attr, "max-message-size");
  } else if (name == "candidate") {
    // The split at the first colon took the "candidate:" prefix away; it is put back because
    // ParsedSdp and LocalSdp hold candidates with it.
    s.candidates.push_back("candidate:" + std::string(trim(attr)));
  } else if (name == "end-of-candidates") {
    s.end_of_candidates = true;
  }
}

struct SdpText {
  TransportAttrs session;
  std::vector<Section> sections;
};

// Every m-line with its attributes, and the session-level transport attributes before them.
SdpText read_sections(std::string_view text) {
  SdpText out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Together with the split at '\n' this accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (kind == 'm') {
      out.sections.push_back(read_m_line(value));
      continue;
    }
    if (kind != 'a') continue;
    // Only the first colon splits, so "fingerprint:sha-256 AB:CD" keeps the colons of its digest.
    // A flag such as "end-of-candidates" has no colon and becomes a name with an empty value.
    auto colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attr =
        colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    // Attributes belong to the latest m-line, or to the session before the first one. The ignored
    // result means other session attributes are dropped.
    if (out.sections.empty())
      take_transport_attr(name, attr, out.session);
    else
      take_section_attr(name, attr, out.sections.back());
  }
  return out;
}

// The first usable data section, its own transport attributes over the session's.
ParsedSdp pick_data_section(const SdpText& sdp) {
  ParsedSdp out;
  // The loop goes on after a match because out.media must list every m-line. For audio,
  // application with port 0, application with port 9, media has three entries and the data index
  // is 2.
  std::optional<std::size_t> data;
  for (std::size_t i = 0; i < sdp.sections.size(); ++i) {
    const Section& s = sdp.sections[i];
    out.media.push_back(s.line);
    if (!data && s.line.media == "application" && s.port != 0 &&
        s.line.proto.find("DTLS/SCTP") != std::string::npos)
      data = i;
  }
  if (!data) throw std::invalid_argument("SDP: no data channel section");
  const Section& s = sdp.sections[*data];
  const TransportAttrs& session = sdp.session;
  out.data_index = *data;
  out.mid = s.line.mid;

  auto pick = [](const std::string& own, const std::string& sess) {
    return own.empty() ? sess : own;
  };
  out.ice_ufrag = pick(s.transport.ufrag, session.ufrag);
  out.ice_pwd = pick(s.transport.pwd, session.pwd);
  out.setup = pick(s.transport.setup, session.setup);
  // Algorithm and digest are taken as a pair; picking them one by one could join the section's
  // algorithm to the session's digest.
  if (!s.transport.fp.empty()) {
    out.fingerprint_algorithm = s.transport.fp_alg;
    out.fingerprint = s.transport.fp;
  } else {
    out.fingerprint_algorithm = session.fp_alg;
    out.fingerprint = session.fp;
  }
  if (out.ice_ufrag.empty() || out.ice_pwd.empty())
    throw std::invalid_argument("SDP: no ICE credentials");
  if (out.fingerprint.empty()) throw std::invalid_argument("SDP: no fingerprint");

  // An explicit attribute wins, then a numeric m-line format as in "DTLS/SCTP 5000"; otherwise the
  // struct's default of 5000 stays.
  if (s.sctp_port) {
    out.sctp_port = *s.sctp_port;
  } else if (s.line.fmt != "webrtc-datachannel" && !s.line.fmt.empty()) {
    out.sctp_port = parse_number<std::uint16_t>(s.line.fmt, "sctp port");
  }
  out.max_message_size = s.max_message_size;
  out.candidates = s.candidates;
  out.end_of_candidates = s.end_of_candidates;
  return out;
}

}  // namespace

ParsedSdp parse_sdp(std::string_view text) { return pick_data_section(read_sections(text)); }

std::string write_sdp(const LocalSdp& sdp) {
  std::string o;
  auto line = [&o](std::string_view l) {
    o += l;
    o += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(sdp.session_id) + " " + std::to_string(sdp.session_version) +
       " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  // Only the data section is bundled; the rejected sections of an answer stay out of the group.
  line("a=group:BUNDLE " + sdp.mid);
  line("a=msid-semantic: WMS");

  auto write_data = [&] {
    // The port must not be 0, which marks a section as rejected, as pick_data_section() also reads
    // it.
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=mid:" + sdp.mid);
    line("a=ice-ufrag:" + sdp.ice_ufrag);
    line("a=ice-pwd:" + sdp.ice_pwd);
    line("a=fingerprint:sha-256 " + sdp.fingerprint);
    line("a=setup:" + sdp.setup);
    line("a=sctp-port:" + std::to_string(sdp.sctp_port));
    line("a=max-message-size:" + std::to_string(sdp.max_message_size));
    for (const auto& c : sdp.candidates) line("a=" + c);
    if (sdp.end_of_candidates) line("a=end-of-candidates");
  };

  if (sdp.media.empty()) {
    write_data();
    return o;
  }
  // An answer mirrors the offer's m-lines one for one and in order. data_index must lie within
  // media, since the data section is written only where the index matches.
  for (std::size_t i = 0; i < sdp.media.size(); ++i) {
    if (i == sdp.data_index) {
      write_data();
      continue;
    }
    const SdpMediaLine& m = sdp.media[i];
    // Port 0 rejects the section, and an empty format also drops its space: "audio", "RTP/AVP",
    // "0" gives "m=audio 0 RTP/AVP 0".
    line("m=" + m.media + " 0 " + m.proto + (m.fmt.empty() ? std::string() : " " + m.fmt));
    line("c=IN IP4 0.0.0.0");
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    line("a=inactive");
  }
  return o;
}

}  // namespace tarvel::rtc
