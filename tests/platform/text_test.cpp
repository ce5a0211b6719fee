/*
 * Checks the text helpers on raw bytes: repair of invalid UTF-8, trimming, Base64 and one-line
 * escaping for logs. Inputs are written as hex escapes so that each byte is exact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/diag.hpp"
#include "platform/text.hpp"

using namespace tarvel;

TEST(Utf8, ReplacesEachMalformedRunWithOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},  // cut-off sequence
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // byte that never starts a sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated three-byte form: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: both bytes invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
}

TEST(Text, TrimsUnicodeWhiteSpaceButNotOtherCharacters) {
  EXPECT_EQ(trim_unicode(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  // U+200B does not have the Unicode White_Space property, so it must survive.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Text, Base64RoundTripsAndRefusesMalformedText) {
  // The lengths 0 to 6 cover every padding case; the last sample holds a zero byte, hence its
  // explicit length.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff", 2)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Refused in turn: a length that is not a multiple of four, padding before the end, and a
  // trailing newline.
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(base64_decode("Zm=v"));
  EXPECT_FALSE(base64_decode("Zm9v\n"));
}

TEST(Diag, EscapesControlCharactersIntoOneLine) {
  // The valid two-byte character stays, while the lone 0xFF is spelled out as \xff.
  EXPECT_EQ(escape_for_line("a\nb\\c\x01\xC3\xA9\xFF"), "a\\nb\\\\c\\x01\xC3\xA9\\xff");
}
