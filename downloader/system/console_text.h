// The text a Windows console is given for one of the program's lines.
#pragma once

#include <string>
#include <string_view>

namespace downloader {

// UTF-16 for the console: every valid UTF-8 sequence becomes its character,
// every byte that is not part of one becomes one U+FFFD (the three-byte
// spellings of lone surrogates included), and a zero byte stays a zero unit.
std::u16string consoleText(std::string_view bytes);

}  // namespace downloader
