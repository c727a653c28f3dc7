/*
 * Converts between UTF-8 and UTF-16. decodeUtf8 reads one sequence at a time, and toUtf16 walks
 * the bytes with it: each byte that starts no valid sequence becomes U+FFFD, and the walk steps on
 * by one byte. toUtf8 joins surrogate pairs and encodes every other unit, lone surrogates
 * included, through appendUtf8. Because toUtf16 lets decodeUtf8 accept the surrogate forms, a lone
 * surrogate written by toUtf8 comes back as the same unit.
 */
#include "system/text_encoding.h"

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
  if (length == 0 || bytes.size() < length) return {};
  if (lead == 0xE0) low = 0xA0;  // shorter forms are overlong
  if (lead == 0xED && !surrogates) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  // 0x7F >> length keeps the lead's 5, 4 or 3 payload bits; for C3 A9, 0xC3 & 0x1F = 3, then (3 <<
  // 6) | 0x29 = 0xE9.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = at(k);
    // Only the second byte has the narrowed range. A bad byte rejects the whole sequence, and the
    // caller then steps past the lead alone.
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {};
    point = (point << 6) | (next & 0x3F);
  }
  return {point, length};
}


namespace {

void appendUtf8(std::string& out, char32_t point) {
  auto put = [&](unsigned value) { out += static_cast<char>(value); };
  if (point < 0x80) {
    put(point);
  } else if (point < 0x800) {
    put(0xC0 | (point >> 6));
    put(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    put(0xE0 | (point >> 12));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  } else {
    put(0xF0 | (point >> 18));
    put(0x80 | ((point >> 12) & 0x3F));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::u16string> toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    // The system reads a zero unit as the end of the text.
    if (utf8.front() == '\0') return std::nullopt;
    // The three-byte forms of lone surrogates stand for single units.
    Utf8Sequence decoded = decodeUtf8(utf8, true);
    // Each invalid byte gets its own mark, so a cut-short E2 82 gives two U+FFFD.
    if (decoded.length == 0) {
      out += u'\uFFFD';
      utf8.remove_prefix(1);
      continue;
    }
    if (decoded.point < 0x10000) {
      out += static_cast<char16_t>(decoded.point);
    } else {
      // For U+1F600, above is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
      // 0xDE00.
      char32_t above = decoded.point - 0x10000;
      out += static_cast<char16_t>(0xD800 + (above >> 10));
      out += static_cast<char16_t>(0xDC00 + (above & 0x3FF));
    }
    utf8.remove_prefix(decoded.length);
  }
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t point = utf16[i];
    if (isHighSurrogate(utf16[i]) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      // An unpaired surrogate skips this and is encoded as its own three-byte form.
      point = 0x10000 + ((point - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, point);
  }
  return out;
}

std::string_view cutLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace downloader
