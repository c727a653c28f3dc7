#include "system/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace downloader {
namespace {

struct ConsoleTextCase {
  const char* what;
  std::string bytes;
  std::u16string shown;
};

const std::u16string bad = u"\uFFFD";

const ConsoleTextCase consoleTextCases[] = {
    {"empty", "", u""},
    {"ascii line", "Copying: a to b\n", u"Copying: a to b\n"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     u"\u00E9\u20AC\U0001F600"},
    {"edges of the valid ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     u"\u0080\u07FF\u0800\uFFFF\U0010FFFF"},
    {"last characters around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
    {"lone continuation bytes, one each", "a\x80\xBF" "b", u"a" + bad + bad + u"b"},
    {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", bad + bad + bad + bad},
    {"overlong forms", "\xC0\xAF\xE0\x80\xAF", bad + bad + bad + bad + bad},
    {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
    {"cut short at the end", "x\xE2\x82", u"x" + bad + bad},
    {"cut short by an ascii byte", "\xF0\x9F\x98" "a", bad + bad + bad + u"a"},
    {"high surrogate spelt alone", "\xED\xA0\x80", bad + bad + bad},
    {"low surrogate spelt alone", "\xED\xBF\xBF", bad + bad + bad},
    {"surrogate pair spelt one by one", "\xED\xA0\xBD\xED\xB8\x80", bad + bad + bad + bad + bad + bad},
    {"ED at the very end", "a\xED", u"a" + bad},
    {"zero bytes are characters", std::string("\0a\0\xC3\xA9\0", 6),
     std::u16string(u"\0a\0\u00E9\0", 5)},
    {"zero byte cutting a sequence", std::string("\xE2\x82\0\xAC", 4),
     bad + bad + std::u16string(1, u'\0') + bad},
};

TEST(ConsoleText, ShowsEveryValidCharacterAndOneReplacementPerBadByte) {
  for (const ConsoleTextCase& c : consoleTextCases) {
    EXPECT_EQ(consoleText(c.bytes), c.shown) << c.what;
  }
}

}  // namespace
}  // namespace downloader
