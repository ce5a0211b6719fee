/*
 * Pins down the text format of plugin lines in both directions. Reading splits a line into keys
 * and values and trims white space around them, while writing leaves values as they are and gives
 * no line at all if one holds a separator. Reading is therefore lenient about shape, and writing
 * is strict.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/plugin_line.hpp"

using namespace tarvel;

namespace {

using Map = std::map<std::string, std::string, std::less<>>;

TEST(PluginLine, ReadsPiecesAsTheGrammarSays) {
  struct Case {
    std::string line;
    Map values;
  };
  // A piece splits at its first "=", so "ROOM=a=b" keeps "a=b". A piece without "=" is dropped, an
  // empty key is kept, and of two equal keys the later one wins.
  const Case cases[] = {
      {"TYPE=SET_ID;PID=123", {{"TYPE", "SET_ID"}, {"PID", "123"}}},
      {" TYPE = SET_ROOM ; ROOM = 10.0.0.5:9600 ",
       {{"TYPE", "SET_ROOM"}, {"ROOM", "10.0.0.5:9600"}}},
      {"TYPE=SET_ROOM;ROOM=a=b", {{"TYPE", "SET_ROOM"}, {"ROOM", "a=b"}}},
      {"PID=1;PID=2", {{"PID", "2"}}},
      {"TYPE=SET_ID;x;;PID=3;", {{"TYPE", "SET_ID"}, {"PID", "3"}}},
      {"PID=", {{"PID", ""}}},
      {"=v;TYPE=X", {{"", "v"}, {"TYPE", "X"}}},
      {";", {}},
      {"", {}},
      // no-break spaces, tabs, line breaks and U+3000 are white space; zero-width space and BOM are
      // not
      {"\xC2\xA0\tK\r\n=\xE3\x80\x80v\xC2\xA0", {{"K", "v"}}},
      {"K=\xE2\x80\x8Bv\xE2\x80\x8B", {{"K", "\xE2\x80\x8Bv\xE2\x80\x8B"}}},
      {"K=\xEF\xBB\xBFv", {{"K", "\xEF\xBB\xBFv"}}},
      {"K=\x1Fv\x1C;L=\xC2\x85w\xE2\x80\xA8", {{"K", "v"}, {"L", "w"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plugin_line(c.line).values, c.values) << c.line;
}

TEST(PluginLine, TypeIsMatchedExactlyAndAbsentDiffersFromEmpty) {
  EXPECT_EQ(parse_plugin_line("TYPE=SET_ID").type(), "SET_ID");
  EXPECT_EQ(parse_plugin_line("type=SET_ID").type(), std::nullopt);
  EXPECT_EQ(parse_plugin_line("TYPE=set_id").type(), "set_id");
  EXPECT_EQ(parse_plugin_line("TYPE=").type(), "");
  EXPECT_EQ(parse_plugin_line("TYPE=X;PID=").get("PID"), "");
  EXPECT_EQ(parse_plugin_line("TYPE=X").get("PID"), std::nullopt);
}

TEST(PluginLine, ReadingRefusesBytesThatAreNotUtf8) {
  // A byte that is not UTF-8 throws and is not replaced.
  EXPECT_THROW(read_plugin_line("TYPE=X;PID=\xFF"), std::invalid_argument);
  EXPECT_EQ(read_plugin_line("TYPE=X;PID=\xC3\xA9").get("PID"), "\xC3\xA9");
}

TEST(PluginLine, WriterRefusesAnyValueThatWouldAddKeysOrLines) {
  for (const std::string bad :
       {"1;TYPE=SKIN_APPLY;SKIN_ID=evil", ";", "a\nTYPE=PING", "a\r", "\r\n", "x;"}) {
    // The first bad value shows why: since later keys win on reading, its own "TYPE" would replace
    // the real one. It is tried in the middle and at the end of the line.
    EXPECT_EQ(make_plugin_line({{"TYPE", "LIVE_SKIN_CHANGE"}, {"PID", bad}, {"SKIN_ID", "blue"}}),
              std::nullopt)
        << bad;
    EXPECT_EQ(make_plugin_line({{"TYPE", "LIVE_SKIN_CHANGE"}, {"PID", "1"}, {"SKIN_ID", bad}}),
              std::nullopt)
        << bad;
  }
  // "=" in a value and other control characters are not the grammar's separators.
  EXPECT_EQ(make_plugin_line({{"TYPE", "X"}, {"V", "a=b\t\x01"}}), "TYPE=X;V=a=b\t\x01");
}

TEST(PluginLine, WritesPiecesInOrderWithValuesUnchanged) {
  EXPECT_EQ(
      make_plugin_line(
          {{"TYPE", "HAS_HASH"}, {"PID", "A"}, {"TARGET", "B"}, {"SKIN_ID", "s1"}, {"HAS", "0"}}),
      "TYPE=HAS_HASH;PID=A;TARGET=B;SKIN_ID=s1;HAS=0");
  // Spaces around a value are written out, although parse_plugin_line() would trim them.
  EXPECT_EQ(make_plugin_line({{"TYPE", "SKIN_APPLY"}, {"PID", " x "}, {"SKIN_ID", ""}}),
            "TYPE=SKIN_APPLY;PID= x ;SKIN_ID=");
}

}  // namespace
