// The quoting of addresses in failure texts: whatever the bytes, the quoted
// text holds no control character and no bare double quote, and unquoting
// it gives the bytes back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request/failure_text.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// UTF-8 for a code point from a \u or \U escape.
void appendUtf8(std::string& out, std::uint32_t c) {
  auto put = [&](std::uint32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Undoes the quoting: \" \\ \a \b \f \n \r \t \v, \xHH, \uHHHH and \UHHHHHHHH; any other
// backslash, or a double quote that is not the last byte, is an error.
std::optional<std::string> unquoted(std::string_view quoted) {
  static constexpr std::string_view named = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    std::size_t at = named.find(quoted[i]);
    if (at != std::string_view::npos && at % 2 == 0) {
      out += named[at + 1];
    } else if (std::size_t digits = quoted[i] == 'x' ? 2 : quoted[i] == 'u' ? 4 : quoted[i] == 'U' ? 8 : 0;
               digits && i + digits < quoted.size()) {
      std::uint32_t value = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        if (hexDigit(quoted[i + k]) < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(hexDigit(quoted[i + k]));
      }
      if (digits == 2) {
        out += static_cast<char>(value);
      } else {
        appendUtf8(out, value);
      }
      i += digits;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string quoted = downloader::quoteText(text);
  for (unsigned char c : quoted) check(c >= 0x20 && c != 0x7F, "a control byte was left unquoted");
  check(unquoted(quoted) == text, "unquoting does not give the text back");
  return 0;
}
