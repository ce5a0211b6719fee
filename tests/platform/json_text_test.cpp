/*
 * Pins the exact text of the JSON writers: separators, escapes, line ends and number forms,
 * compared character by character.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json_text.hpp"

using namespace tarvel;
namespace json = boost::json;

TEST(JsonText, CompactFormUsesBlankSeparatorsAndAsciiEscapes) {
  json::object o;
  o["type"] = "heartbeat";
  EXPECT_EQ(json_compact(o), R"({"type": "heartbeat"})");
  // U+00E9 becomes one escape; U+1F600 lies above U+FFFF and needs the surrogate pair d83d, de00.
  o["room"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  o["n"] = 3;
  o["list"] = json::array{1, "x"};
  o["nothing"] = nullptr;
  EXPECT_EQ(
      json_compact(o),
      R"({"type": "heartbeat", "room": "caf\u00e9 \ud83d\ude00", "n": 3, "list": [1, "x"], "nothing": null})");
}

TEST(JsonText, IndentedFormWithChosenLineEnd) {
  json::object o;
  // The quote and the backslash are escaped, the slash is not; the empty object below stays on one
  // line.
  o["a"] = "x/\"\\";
  o["b"] = json::object{};
  o["c"] = json::array{1, 2};
  EXPECT_EQ(json_indented(o, 4, "\r\n"),
            "{\r\n    \"a\": \"x/\\\"\\\\\",\r\n    \"b\": {},\r\n    \"c\": [\r\n        1,\r\n   "
            "     2\r\n    ]\r\n}");
}

TEST(JsonText, FloatsInShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain digits run from 0.0001 up to 1e15, and beyond that an exponent of at least two digits is
  // used. Whole values keep ".0".
  const Case cases[] = {{7.0, "7.0"},        {0.5, "0.5"},
                        {0.0001, "0.0001"},  {0.00001, "1e-05"},
                        {1e16, "1e+16"},     {123456789.25, "123456789.25"},
                        {-0.0, "-0.0"},      {1700000000.5, "1700000000.5"},
                        {1.5e-7, "1.5e-07"}, {1e15, "1000000000000000.0"}};
  for (const auto& c : cases) EXPECT_EQ(json_number(c.d), c.text);
}
