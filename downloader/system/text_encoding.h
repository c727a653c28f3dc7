// UTF-8 and UTF-16, in one place: reading UTF-8 for the list reader, the
// proxy rules and quoted texts, and converting the text handed to the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace downloader {

struct Utf8Sequence {
  char32_t point = 0;
  std::size_t length = 0;  // 0: the first byte starts no valid sequence
};

// Decodes the sequence at the front of `bytes`; overlong forms and values
// beyond U+10FFFF are never valid. The three-byte forms of the surrogates
// (ED A0..BF ..) count only when `surrogates` allows them.
Utf8Sequence decodeUtf8(std::string_view bytes, bool surrogates = false);

// UTF-8 to UTF-16 as the system receives it; nothing when a byte is zero.
std::optional<std::u16string> toUtf16(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate keeps its three-byte form, so that
// toUtf16 gives back the same units.
std::string toUtf8(std::u16string_view utf16);

// Cuts line feeds and carriage returns off the end of a system message.
std::string_view cutLineEnds(std::string_view text);

}  // namespace downloader
