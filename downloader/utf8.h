// Reading UTF-8, shared by the list reader, the proxy rules and the text
// handed to the system.
#pragma once

#include <cstddef>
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

}  // namespace downloader
