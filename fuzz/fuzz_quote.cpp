// The quoting of addresses in failure texts: whatever the bytes, the quoted
// text holds no control character and no bare double quote, and unquoting
// it gives the bytes back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image_list.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the quoting: \" \\ \a \b \f \n \r \t \v and \xHH; any other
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
    } else if (quoted[i] == 'x' && i + 2 < quoted.size() && hexDigit(quoted[i + 1]) >= 0 &&
               hexDigit(quoted[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(quoted[i + 1]) * 16 + hexDigit(quoted[i + 2]));
      i += 2;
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
