/*
 * Turns a remote plain text list into the four global block sets, and gives the membership and id
 * form checks used elsewhere. load_blacklist_url has to run first, because fetch_blacklist
 * requests whatever BLACK_URL holds. The fetch passes the decoded body to load_blacklist_text,
 * which works on the cleaned lines from blacklist_lines and lets the latest header decide which
 * set an entry joins.
 */
#include "bridge/blacklist.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "platform/diag.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace {

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

// Trimming works on a view and copies nothing; the two invisible characters are then dropped
// wherever they stand. A byte order mark in front of the first header therefore does not stop
// "[STEAMID]" from matching.
std::string clean_line(std::u32string_view line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_unicode_space(line[begin])) ++begin;
  while (end > begin && is_unicode_space(line[end - 1])) --end;
  std::u32string out;
  for (char32_t c : line.substr(begin, end - begin))
    if (c != 0xFEFF) out.push_back(c);
  std::erase(out, U'\u200B');
  return utf8_encode(out);
}

std::string joined(const std::set<std::string>& set) {
  std::string out;
  for (const auto& e : set) out += (out.empty() ? "" : ", ") + e;
  return "{" + out + "}";
}

}  // namespace

std::string _b;
std::string BLACK_URL;

void load_blacklist_url(std::string_view b64) {
  // Decoding comes first because it may throw; at that point neither variable has been touched.
  BLACK_URL = decode_base64_text(b64);
  _b = std::string(b64);
}

bool blacklisted(const std::set<std::string>& set, const std::optional<std::string>& value) {
  return value && set.contains(*value);
}

std::vector<std::string> blacklist_lines(std::string_view text) {
  const std::u32string cps = utf8_decode(utf8_replace_invalid(text));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!is_line_break(cps[i])) continue;
    lines.push_back(clean_line(std::u32string_view(cps).substr(start, i - start)));
    // CR LF is one break: in "a\r\nb" the CR at index 1 ends "a", i moves on to the LF at 2, and
    // the next line starts at 3. Without the skip an extra empty line would appear.
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  // Text that ends in a break adds no last empty line: "a\n" gives one line, "a\nb" gives two.
  if (start < cps.size()) lines.push_back(clean_line(std::u32string_view(cps).substr(start)));
  return lines;
}

void load_blacklist_text(std::string_view text) {
  std::set<std::string>* section = nullptr;
  for (auto& line : blacklist_lines(text)) {
    // The calls to front() and back() below need a line that is not empty.
    if (line.empty()) continue;
    if (line == "[STEAMID]")
      section = &BLACKLIST_IDS;
    else if (line == "[SERVER_NAME]")
      section = &BLACKLIST_NAMES;
    else if (line == "[SERVER_IP]")
      section = &BLACKLIST_IPS;
    else if (line == "[SERVER_ROOM]")
      section = &BLACKLIST_ROOMS;
    else if (line.front() == '[' && line.back() == ']')
      section = nullptr;
    else if (section)
      section->insert(std::move(line));
  }
}

// The explicit view selects the store's overload; passing pid itself would make this function call
// itself.
bool is_valid_steamid(const std::string& pid) { return is_valid_steamid(std::string_view(pid)); }
// pid must not be null, since building the view reads up to its terminator.
bool is_valid_steamid(const char* pid) { return is_valid_steamid(std::string_view(pid)); }
bool is_valid_steamid(const std::optional<std::string>& pid) {
  return pid && is_valid_steamid(*pid);
}

bool is_valid_steamid(const boost::json::value& pid) {
  return pid.is_string() && is_valid_steamid(std::string_view(pid.as_string()));
}

boost::asio::awaitable<void> TarvelBridge::fetch_blacklist() {
  try {
    HttpOptions options;
    options.timeout = settings.blacklist_timeout;
    std::string text;
    {
      // The whole body is read and decoded before any entry is added.
      HttpResponse res = co_await http_get(BLACK_URL, options);
      text = decode_body_text(res.body, content_type_charset(res.content_type));
    }
    load_blacklist_text(text);
    diag("[Blacklist] Cargada: ids=" + std::to_string(BLACKLIST_IDS.size()) + " nombres=" +
         std::to_string(BLACKLIST_NAMES.size()) + " ips=" + std::to_string(BLACKLIST_IPS.size()) +
         " rooms=" + std::to_string(BLACKLIST_ROOMS.size()));
    support_log("Blacklist remota cargada correctamente");
    diag("[Blacklist] IDs: " + escape_for_line(joined(BLACKLIST_IDS)));
    diag("[Blacklist] Nombres: " + escape_for_line(joined(BLACKLIST_NAMES)));
    diag("[Blacklist] IPs: " + escape_for_line(joined(BLACKLIST_IPS)));
    diag("[Blacklist] Rooms: " + escape_for_line(joined(BLACKLIST_ROOMS)));
  } catch (const std::exception& e) {
    diag("[Blacklist] Error cargando blacklist remota: " + escape_for_line(e.what()));
    support_log(std::string("Error cargando blacklist remota: ") + e.what());
  }
}

}  // namespace tarvel
