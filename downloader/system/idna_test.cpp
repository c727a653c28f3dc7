// The IDNA mapping of the system in use: libidn2 on Linux, IdnToAscii on
// Windows (under Wine in the tests). Both must give the same names for the
// cases that do not depend on the IDNA version; where the versions part,
// each system has a column of its own.
#include "system/idna.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace downloader {
namespace {

TEST(Idna, NamesBeyondAsciiTakeTheirAsciiForm) {
  struct Case {
    std::string name, ascii;
  } cases[] = {
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      // Full Unicode case mapping: capitals beyond ASCII, in any script.
      {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4", "xn--e1afmkfd.xn--p1ai"},  // ПРИМЕР.РФ
      {"m\xC3\xBC" "nchen-\xC3\xBC.de", "xn--mnchen--n2ag.de"},
      {"b\xC3\xBC" "cher.example.", "xn--bcher-kva.example."},  // the root's dot stays
      {"gitlab.com", "gitlab.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(idnaAscii(c.name), c.ascii) << c.name;
}

// (Wine's IdnToAscii follows the older IDNA rules: it takes a label that
// begins with a hyphen, and drops a joiner, where libidn2 refuses both.)
TEST(Idna, NamesWithoutAnAsciiFormAreRefused) {
  const std::string refused[] = {
      "b\xC3" "(cher.example",                        // not UTF-8
      "\xEE\x80\x80.example",                         // a code point for private use
      "\xCD\xB8.example",                              // an unassigned code point
      "\xC3\xBC" + std::string(63, 'a') + ".example",  // a label longer than 63 bytes
  };
  for (const auto& name : refused) EXPECT_EQ(idnaAscii(name), std::nullopt) << name;
}

// Where the versions of the IDNA rules part, each system keeps to its own
// (docs/windows.md). libidn2 follows the newer rules: ß and a final ς are
// letters of their own, and a joiner or non-joiner (U+200D, U+200C) may
// stand only where its script needs it, after a virama say; anywhere else
// the name is refused. Windows's IdnToAscii maps these as the older rules did: ß to
// "ss", ς to σ, and every joiner dropped, wherever it stands. Wine's does
// the same, so the Windows column holds under Wine too.
TEST(Idna, WhereTheRulesPartEachSystemKeepsToItsOwn) {
  struct Case {
    std::string name;
    std::optional<std::string> onLinux, onWindows;
  } cases[] = {
      {"stra\xC3\x9F" "e.example", "xn--strae-oqa.example", "strasse.example"},  // straße
      {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCF\x82.example", "xn--hxarsa0b.example", "xn--hxarsa5b.example"},  // ελλάς
      {"a\xE2\x80\x8D" "b.example", std::nullopt, "ab.example"},  // a joiner between Latin letters
      {"a\xE2\x80\x8C" "b.example", std::nullopt, "ab.example"},  // a non-joiner likewise
      // A joiner after a virama: ශ්‍රී
      {"\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93.example", "xn--10cl1a0b660p.example",
       "xn--10cl1a0b.example"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(idnaAscii(c.name), c.onWindows) << c.name;
#else
    EXPECT_EQ(idnaAscii(c.name), c.onLinux) << c.name;
#endif
  }
}

}  // namespace
}  // namespace downloader
