/*
 * Checks how blacklist text becomes four sets, which strings count as Steam IDs, and how the list
 * is fetched from its URL. The sets and the URL are process-wide: load() copies the sets out and
 * resets them, and tests that change the URL put the default back. The fetch tests serve chosen
 * bytes from a local HTTP server, run fetch_blacklist on a BridgeRig's loop, and then read the
 * sets and the support log.
 */
#include "bridge/blacklist.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "fixtures/http_file_server.hpp"
#include "signaling/signaling_support.hpp"

using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;
using Set = std::set<std::string>;

namespace {

struct Loaded {
  Set ids, names, ips, rooms;
};

// Resets on both sides, so earlier entries cannot leak in and these cannot leak out; the returned
// sets are copies.
Loaded load(std::string_view text) {
  reset_program_values();
  load_blacklist_text(text);
  Loaded out{BLACKLIST_IDS, BLACKLIST_NAMES, BLACKLIST_IPS, BLACKLIST_ROOMS};
  reset_program_values();
  return out;
}

// The UTF-8 bytes of U+FEFF, U+200B and U+00A0. The first two are removed anywhere in a line,
// while the no-break space is trimmed at the ends.
constexpr const char* BOM = "\xEF\xBB\xBF";
constexpr const char* ZWSP = "\xE2\x80\x8B";
constexpr const char* NBSP = "\xC2\xA0";

TEST(BlacklistFile, SectionsHeadersAndCleaning) {
  const std::string text = std::string(BOM) +
                           "[STEAMID]\n"
                           "  76561190000000001  \n"
                           "7656119" +
                           ZWSP +
                           "0000000002\n"
                           "76561190000000003 remark\n" +
                           NBSP + "# not a comment" + NBSP +
                           "\n"
                           "[SERVER_NAME]\n"
                           "My Server\n"
                           "[server_ip]\n"  // lower case: unknown header
                           "ignored after unknown\n"
                           "  [SERVER_IP]  \n"
                           "10.0.0.1\n" +
                           BOM +
                           " 10.0.0.2\n"  // trim before removal: blank stays
                           "10.0.0.3 " +
                           ZWSP +
                           "\n"
                           "[SERVER_ROOM] x\n"  // header with text: an entry
                           "[SERVER_ROOM]\n"
                           "1.2.3.4:9600\n"
                           "[STEAMID]\n"  // reopened
                           "12345\n";
  Loaded l = load(text);
  EXPECT_EQ(l.ids, (Set{"76561190000000001", "76561190000000002", "76561190000000003 remark",
                        "# not a comment", "12345"}));
  EXPECT_EQ(l.names, (Set{"My Server"}));
  // "[SERVER_ROOM] x" is not an exact header, so it lands in the section open at that point. The
  // line after the unknown "[server_ip]" is in no set, so an unknown header does close the section
  // before it.
  EXPECT_EQ(l.ips, (Set{"10.0.0.1", " 10.0.0.2", "10.0.0.3 ", "[SERVER_ROOM] x"}));
  EXPECT_EQ(l.rooms, (Set{"1.2.3.4:9600"}));
}

TEST(BlacklistFile, LinesBeforeAnyHeaderAndBlankLikeLines) {
  const std::string text = std::string("76561190000000009\n[SERVER_NAME]\nA\n") + BOM + "\n" +
                           ZWSP + ZWSP + "\n \t \nB\n";
  Loaded l = load(text);
  // The id stands before the first header, so it belongs to no section and is dropped.
  EXPECT_TRUE(l.ids.empty());
  // Lines of only marks or blanks are skipped and do not close the section.
  EXPECT_EQ(l.names, (Set{"A", "B"}));
}

TEST(BlacklistFile, EveryLineBreakOfTheSet) {
  const std::vector<std::string> breaks = {"\n",       "\r\n",         "\r",          "\v",
                                           "\f",       "\x1c",         "\x1d",        "\x1e",
                                           "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (const auto& br : breaks) {
    // The break under test also ends the header line; if it were not recognised, the header would
    // not match and the set would stay empty.
    Loaded l = load("[SERVER_NAME]" + br + "A" + br + "B" + br);
    EXPECT_EQ(l.names, (Set{"A", "B"})) << "break " << ::testing::PrintToString(br);
  }
  // CR LF is one break, not a break and an empty line that would matter.
  EXPECT_EQ(blacklist_lines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(load("[STEAMID]\r\n1\r\n2\r\n").ids, load("[STEAMID]\n1\n2\n").ids);
  // U+001F is white space but no line break.
  EXPECT_EQ(blacklist_lines("a\x1f"
                            "b"),
            (std::vector<std::string>{"a\x1f"
                                      "b"}));
}

// The rejected texts each depart from the valid one in a single way: a digit too few or too many,
// 8 for 9 in the seventh place, a blank at either end, a letter. The last case starts with U+0661,
// a decimal digit in Unicode but not in ASCII.
TEST(SteamId, Form) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"76561198000000001", true},
      {"7656119800000001", false},
      {"765611980000000012", false},
      {"76561188000000001", false},
      {" 76561198000000001", false},
      {"76561198000000001 ", false},
      {"", false},
      {"7656119800000000x", false},
      {"\xd9\xa1"
       "6561198000000001",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_steamid(c.text), c.valid) << c.text;
  EXPECT_FALSE(is_valid_steamid(std::optional<std::string>{}));
  EXPECT_TRUE(is_valid_steamid(boost::json::parse(R"("76561198000000001")")));
  // The digits are right but the JSON type is not; a value has to be a string to pass.
  EXPECT_FALSE(is_valid_steamid(boost::json::parse("76561198000000001")));  // a number
  EXPECT_FALSE(is_valid_steamid(boost::json::value(nullptr)));
}

TEST(BlacklistUrl, HeldAsBase64AndDecodedOnce) {
  load_blacklist_url("aHR0cHM6Ly9ibC5leGFtcGxlL2NhZsOpLnR4dA==");
  EXPECT_EQ(BLACK_URL, "https://bl.example/caf\xc3\xa9.txt");
  EXPECT_EQ(_b, "aHR0cHM6Ly9ibC5leGFtcGxlL2NhZsOpLnR4dA==");
  // Not base64, or base64 of bytes that are not UTF-8: refused, and nothing changes.
  for (const char* bad : {"aHR0cHM6Ly9o!", "aHR0cHM6Ly9", "/w=="}) {
    EXPECT_THROW(load_blacklist_url(bad), std::invalid_argument) << bad;
    EXPECT_EQ(BLACK_URL, "https://bl.example/caf\xc3\xa9.txt") << bad;
  }
  // The URL outlives the test, so later tests depend on this restore.
  load_blacklist_url(default_settings().blacklist_url_b64);
}

// `text` (UTF-8) as UTF-16 bytes, surrogate pairs beyond U+FFFF.
std::string utf16(std::string_view text, bool big_endian) {
  std::string out;
  auto unit = [&](unsigned u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  for (char32_t cp : utf8_decode(text)) {
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // For U+1F3C1 the offset is F3C1: its upper bits 3C give D83C and its lower ten bits 3C1
      // give DFC1.
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    }
  }
  return out;
}

class FetchBlacklist : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test's server address does not stay behind in the
  // global URL.
  void TearDown() override { load_blacklist_url(default_settings().blacklist_url_b64); }
  static void set_blacklist_url(const std::string& url) { load_blacklist_url(base64_encode(url)); }
  void fetch(BridgeRig& rig) {
    bool done = false;
    // The bridge and the flag are passed as parameters, not captured: the lambda is a temporary
    // that is gone before the coroutine finishes, while parameters live in the coroutine's own
    // frame.
    rig.spawn([](TarvelBridge& b, bool& d) -> boost::asio::awaitable<void> {
      co_await b.fetch_blacklist();
      d = true;
    }(*rig.bridge, done));
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its own
    // checks.
    ASSERT_TRUE(rig.run_until([&] { return done; }));
  }
  SupportLogCapture log_;
  HttpFileServer server_;
};

TEST_F(FetchBlacklist, LoadsTheFileInItsDeclaredCharset) {
  // E9 alone is not valid UTF-8, so the name comes out right only if the declared charset is
  // applied.
  server_.set("/bl.txt", {200, "[SERVER_NAME]\nCaf\xe9\n", "text/plain; charset=ISO-8859-1"});
  set_blacklist_url(server_.url("/bl.txt"));
  BridgeRig rig;
  fetch(rig);
  EXPECT_EQ(BLACKLIST_NAMES, (Set{"Caf\xc3\xa9"}));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"Blacklist remota cargada correctamente"}));
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/bl.txt"}));
}

TEST_F(FetchBlacklist, EveryCharsetTheConverterKnows) {
  const std::string file =
      "[STEAMID]\n76561198000000001\n[SERVER_NAME]\nCaf\xc3\xa9 \xe2\x82\xac "
      "\xf0\x9f\x8f\x81\n";
  const std::string name = "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x81";
  // Byte A4 is the euro sign in ISO-8859-15 but the general currency sign in ISO-8859-1, so it
  // tells the two charsets apart.
  const std::string latin9 = "[STEAMID]\n76561198000000001\n[SERVER_NAME]\nCaf\xe9 \xa4\n";
  struct Case {
    const char* charset;
    std::string body;
    std::string name;
  } cases[] = {
      // With a byte-order mark the charset "utf-16" takes its order from it.
      {"utf-16", "\xff\xfe" + utf16(file, false), name},
      {"UTF-16", "\xfe\xff" + utf16(file, true), name},
      // Without one, the order comes from the name; a mark there is U+FEFF, which the
      // cleaning removes, so the first header still opens its section.
      {"utf-16le", utf16(file, false), name},
      {"utf-16be", utf16("\xef\xbb\xbf" + file, true), name},
      {"iso-8859-15", latin9, "Caf\xc3\xa9 \xe2\x82\xac"},
#ifndef _WIN32
      // Windows's code-page table knows ISO-8859-15 only by its ISO names.
      {"latin-9", latin9, "Caf\xc3\xa9 \xe2\x82\xac"},
#endif
  };
  for (const auto& c : cases) {
    // The cases expect the same id, so without a reset one could pass on what the previous one
    // loaded.
    reset_program_values();
    server_.set("/bl.txt", {200, c.body, std::string("text/plain; charset=") + c.charset});
    set_blacklist_url(server_.url("/bl.txt"));
    BridgeRig rig;
    fetch(rig);
    EXPECT_EQ(BLACKLIST_IDS, (Set{"76561198000000001"})) << c.charset;
    EXPECT_EQ(BLACKLIST_NAMES, (Set{c.name})) << c.charset;
  }
  // log_ spans the whole loop, so it holds one success line per case and no error.
  EXPECT_EQ(log_.entries(),
            std::vector<std::string>(std::size(cases), "Blacklist remota cargada correctamente"));
}

TEST_F(FetchBlacklist, ErrorStatusBodyIsParsedLikeAFile) {
  // The status plays no part in the loading: a 404 whose body has sections fills the sets and is
  // logged as a success.
  server_.set("/bl.txt", {404, "[STEAMID]\n76561198000000001\n"});
  set_blacklist_url(server_.url("/bl.txt"));
  BridgeRig rig;
  fetch(rig);
  EXPECT_EQ(BLACKLIST_IDS, (Set{"76561198000000001"}));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"Blacklist remota cargada correctamente"}));
}

TEST_F(FetchBlacklist, FailuresAddNothingAndAreLogged) {
  const std::string ids = "[STEAMID]\n1\n";
  // Each body begins with a good entry, so an empty set shows that nothing is taken from the part
  // before the fault. The odd UTF-16 case ends in half a unit and the surrogate case in a D800
  // without its partner, whose explicit length 2 keeps the zero byte.
  struct Case {
    const char* name;
    HttpFileServer::Reply reply;
  } cases[] = {
      {"undecodable", {200, "[STEAMID]\n1\n\xff\n", "text/plain"}},
      {"unknown charset", {200, "[STEAMID]\n1\n", "text/plain; charset=klingon-8"}},
      {"odd utf-16", {200, utf16(ids, false) + "x", "text/plain; charset=utf-16le"}},
      {"lone surrogate",
       {200, utf16(ids, true) + std::string("\xd8\0", 2), "text/plain; charset=utf-16be"}},
      {"too slow", {200, "[STEAMID]\n1\n", "text/plain", "", 5000ms}},
  };
  for (const auto& c : cases) {
    // A capture per case ties the count of one entry to that case.
    SupportLogCapture log;
    server_.set("/bl.txt", c.reply);
    set_blacklist_url(server_.url("/bl.txt"));
    Settings s = BridgeRig::test_settings();
    // Far below the slow reply's five seconds, so that case ends by timeout.
    s.blacklist_timeout = 300ms;
    BridgeRig rig(s);
    fetch(rig);
    EXPECT_TRUE(BLACKLIST_IDS.empty()) << c.name;
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_TRUE(entries[0].starts_with("Error cargando blacklist remota: ")) << entries[0];
  }
  // Nobody listening.
  SupportLogCapture log;
  // The URL is read while the server still exists; after the delete its port refuses connections.
  HttpFileServer* gone = new HttpFileServer;
  const std::string url = gone->url("/bl.txt");
  delete gone;
  set_blacklist_url(url);
  BridgeRig rig;
  fetch(rig);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.entries()[0].starts_with("Error cargando blacklist remota: "));
}

}  // namespace
