// The IDNA mapping on Windows: the system's own IdnToAscii (normaliz.dll).
#include <windows.h>

#include "system/idna.h"
#include "system/text_encoding.h"

namespace downloader {

std::optional<std::string> idnaAscii(std::string_view name) {
  std::optional<std::u16string> units = toUtf16(name);
  if (!units || units->empty() || units->size() > 0x7FFF) return std::nullopt;
  std::wstring wide(units->begin(), units->end());
  const int length = static_cast<int>(wide.size());
  // The first call gives the size, the second the name; the flags are the
  // same as libidn2's on Linux: no unassigned code points, no STD3 rules.
  int size = IdnToAscii(0, wide.c_str(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring ascii(static_cast<std::size_t>(size), L'\0');
  size = IdnToAscii(0, wide.c_str(), length, ascii.data(), size);
  if (size <= 0) return std::nullopt;
  ascii.resize(static_cast<std::size_t>(size));
  return toUtf8(std::u16string(ascii.begin(), ascii.end()));
}

}  // namespace downloader
