#include "system/console_text.h"

#include <cstddef>
#include <optional>

#include "system/text_encoding.h"

namespace downloader {

namespace {

// toUtf16 keeps the three-byte spelling of a lone surrogate (ED A0..BF ..) as
// that unit, as a command line needs. On the console such bytes are simply
// not UTF-8: putting FF, a byte that never starts a sequence, in place of the
// ED gives one U+FFFD for it and one for each byte after it, the same as a
// strict decoder, since ED before A0..BF can never begin a valid sequence.
std::string withoutSurrogateSpellings(std::string_view bytes) {
  std::string out(bytes);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    auto next = static_cast<unsigned char>(out[i + 1]);
    if (static_cast<unsigned char>(out[i]) == 0xED && next >= 0xA0 && next <= 0xBF) {
      out[i] = '\xFF';
    }
  }
  return out;
}

}  // namespace

// toUtf16 refuses a zero byte, which ends a command line; the console shows
// it like any other character. A zero byte is never part of a longer
// sequence, so converting the pieces between zero bytes one by one gives the
// same units as converting the whole.
std::u16string consoleText(std::string_view bytes) {
  std::string text = withoutSurrogateSpellings(bytes);
  std::u16string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    std::size_t zero = rest.find('\0');
    out += toUtf16(rest.substr(0, zero)).value_or(std::u16string());
    if (zero == std::string_view::npos) return out;
    out += u'\0';
    rest.remove_prefix(zero + 1);
  }
}

}  // namespace downloader
