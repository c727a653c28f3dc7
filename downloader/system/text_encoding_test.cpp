/*
 * Checks the conversions against fixed strings: valid text, each kind of invalid or cut-short
 * UTF-8, lone surrogates, zero bytes, round trips from UTF-16 and back, and trimming of line ends.
 */
#include "system/text_encoding.h"

#include <gtest/gtest.h>

#include <map>

namespace downloader {
namespace {

TEST(ToUtf16, ConvertsValidTextAndMarksEachInvalidByte) {
  const std::pair<std::string_view, std::u16string_view> cases[] = {
      {"", u""},
      {"team/app:1.2", u"team/app:1.2"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\x80", u"\uFFFD"},
      {"\xC3", u"\uFFFD"},                          // cut short at the end
      {"\xE2\x82" "A", u"\uFFFD\uFFFDA"},           // cut short before a character
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},      // overlong
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xED\x9F\xBF", u"\uD7FF"},
  };
  // ASSERT stops at a case where toUtf16 gives nothing, before the empty result is read.
  for (auto [utf8, utf16] : cases) {
    auto converted = toUtf16(utf8);
    ASSERT_TRUE(converted) << utf8;
    EXPECT_EQ(*converted, utf16) << utf8;
  }
}

TEST(ToUtf16, KeepsTheThreeByteFormOfALoneSurrogateAsThatUnit) {
  EXPECT_EQ(toUtf16("\xED\xA0\x80"), std::u16string(1, char16_t{0xD800}));
  EXPECT_EQ(toUtf16("a\xED\xBF\xBF"), (std::u16string{u'a', char16_t{0xDFFF}}));
  // A pair written as two three-byte forms stays two units: it is their pair.
  EXPECT_EQ(toUtf16("\xED\xA0\xBD\xED\xB8\x80"), u"\U0001F600");
  // ED A0 is shorter than the three bytes its lead asks for, so each byte is marked.
  EXPECT_EQ(toUtf16("\xED\xA0"), u"\uFFFD\uFFFD");
}

TEST(ToUtf16, FailsOnAZeroByte) {
  EXPECT_FALSE(toUtf16(std::string_view("a\0b", 3)));
  EXPECT_FALSE(toUtf16(std::string_view("\0", 1)));
  // C3 is marked first, and the zero byte after it still makes the whole conversion fail.
  EXPECT_FALSE(toUtf16(std::string_view("\xC3\0", 2)));
}

TEST(ToUtf8, EncodesPairsAndLoneSurrogatesSoThatToUtf16GivesThemBack) {
  const std::u16string texts[] = {
      u"caf\u00E9 \u20AC",
      u"\U0001F600",
      std::u16string{char16_t{0xD800}},
      std::u16string{u'x', char16_t{0xDC00}, u'y'},
      std::u16string{char16_t{0xDC00}, char16_t{0xD800}},  // in the wrong order: two lone units
  };
  for (const std::u16string& text : texts) EXPECT_EQ(toUtf16(toUtf8(text)), text);
  EXPECT_EQ(toUtf8(u"caf\u00E9"), "caf\xC3\xA9");
  EXPECT_EQ(toUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf8(std::u16string{char16_t{0xD800}}), "\xED\xA0\x80");
}

TEST(CutLineEnds, CutsOnlyLineBreaksAtTheEnd) {
  EXPECT_EQ(cutLineEnds("The system cannot find the file specified.\r\n"),
            "The system cannot find the file specified.");
  EXPECT_EQ(cutLineEnds("a\n\r\n"), "a");
  EXPECT_EQ(cutLineEnds("a\r\nb "), "a\r\nb ");
  EXPECT_EQ(cutLineEnds("\r\n"), "");
}

}  // namespace
}  // namespace downloader
