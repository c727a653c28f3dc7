// The IDNA mapping of the system in use: libidn2 on Linux, IdnToAscii on
// Windows (under Wine in the tests). Both must give the same names for the
// cases below, which do not depend on the IDNA version.
#include "system/idna.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace downloader
