// The IDNA mapping on Linux: libidn2.
#include <idn2.h>

#include "system/idna.h"

namespace downloader {

std::optional<std::string> idnaAscii(std::string_view name) {
  std::string input(name);  // zero-terminated for the library
  if (input.find('\0') != std::string::npos) return std::nullopt;
  char* output = nullptr;
  // Without the STD3 flag: with it, this library drops the characters that
  // the rules forbid instead of refusing the name.
  if (idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string ascii(output);
  idn2_free(output);
  return ascii;
}

}  // namespace downloader
