/*
 * Decodes one UTF-8 sequence from the front of the bytes, giving its code point and length, or
 * length 0 when the bytes there form no valid sequence.
 */
#include "utf8.h"

namespace downloader {

Utf8Sequence decodeUtf8(std::string_view bytes, bool surrogates) {
  if (bytes.empty()) return {};
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // Continuation bytes, C0, C1 and F5 to FF start nothing, and a sequence cut short by the end of
  // the bytes gives length 0 too.
  if (length == 0 || bytes.size() < length) return {};
  if (lead == 0xE0) low = 0xA0;  // shorter forms are overlong
  if (lead == 0xED && !surrogates) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  // For C3 A9 the mask is 0x7F >> 2 = 0x1F, so the lead gives 3, and (3 << 6) | 0x29 yields
  // U+00E9.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = at(k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {};
    point = (point << 6) | (next & 0x3F);
  }
  return {point, length};
}

}  // namespace downloader
