// The tool's environment built from whatever the program's environment
// holds. Checked:
// - names are unique without regard to ASCII letter case; the entries are
//   the last of each name in the program's environment, in its order;
//   entries without a name stay, empty entries go;
// - a SYSTEMROOT entry is always there: the program's own, or one added at
//   the end with the given value;
// - the environment block gives the entries back.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool/windows_start.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

// Small pieces, so that the fuzzer meets equal names in other letter cases.
constexpr char16_t loneSurrogate[] = {0xD800};
constexpr std::u16string_view pieces[] = {
    u"=",    u"a",   u"A",      u"b",        u"B",           u"_",    u"C:",     u"\\",   u" ",
    u"\u00C4", u"\u00E4", std::u16string_view(loneSurrogate, 1), u"Path", u"PATH", u"path", u"SYSTEMROOT", u"SystemRoot",
    u"systemroot", u"SYSTEMROOT=", u"x=y",
};
constexpr std::uint8_t entryBreak = 0xFF;

std::vector<std::u16string> entriesFrom(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> entries(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == entryBreak) entries.emplace_back();
    else entries.back() += pieces[data[i] % std::size(pieces)];
  }
  return entries;
}

// The name part: the text before the first "=" that is not the first unit.
bool hasName(std::u16string_view entry) { return entry.find(u'=', 1) != std::u16string_view::npos; }

std::u16string nameOf(std::u16string_view entry) {
  return downloader::asciiLowerCase(entry.substr(0, entry.find(u'=', 1)));
}

bool isSystemRoot(std::u16string_view entry) {
  std::size_t equals = entry.find(u'=');
  return equals != std::u16string_view::npos && downloader::asciiLowerCase(entry.substr(0, equals)) == u"systemroot";
}

// The entries that stay, found from the back: the first of each name met
// there is the last of that name, and entries without a name all stay.
std::vector<std::u16string> lastOfEachName(const std::vector<std::u16string>& entries) {
  std::vector<std::u16string> kept;
  std::set<std::u16string> seen;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->empty() || (hasName(*entry) && !seen.insert(nameOf(*entry)).second)) continue;
    kept.insert(kept.begin(), *entry);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> entries = entriesFrom(data, size);
  const std::u16string systemRoot = u"C:\\Windows";
  std::vector<std::u16string> tool = downloader::childEnvironment(entries, systemRoot);

  std::vector<std::u16string> kept = tool;
  if (std::none_of(entries.begin(), entries.end(), isSystemRoot)) {
    check(!kept.empty() && kept.back() == u"SYSTEMROOT=" + systemRoot, "SYSTEMROOT was not added at the end");
    kept.pop_back();
  }
  check(std::any_of(tool.begin(), tool.end(), isSystemRoot), "no SYSTEMROOT entry");

  std::set<std::u16string> names;
  for (const std::u16string& entry : kept)
    if (hasName(entry)) check(names.insert(nameOf(entry)).second, "two entries with one name");
  check(kept == lastOfEachName(entries), "the entries kept are not the last of each name in their order");

  std::u16string block = downloader::environmentBlock(tool);
  std::vector<std::u16string> back(1);
  for (std::size_t i = 0; i + 1 < block.size(); ++i) {
    if (block[i] == u'\0') back.emplace_back();
    else back.back() += block[i];
  }
  back.pop_back();
  check(block.size() >= 2 && block.back() == u'\0' && back == tool,
        "the environment block does not give the entries back");
  return 0;
}
