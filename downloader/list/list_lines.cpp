#include "list/list_lines.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "system/text_encoding.h"

namespace downloader {

namespace {

constexpr std::size_t firstWindowBytes = 4096;
constexpr int maxEmptyReads = 100;

bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

bool isWideSpace(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that ends the bytes: the sequence must start at
// one of the last four bytes and run exactly to the end.
Utf8Sequence decodeBack(std::string_view s) {
  std::size_t lowest = s.size() >= 4 ? s.size() - 4 : 0;
  std::size_t start = s.size() - 1;
  while (start > lowest && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Utf8Sequence d = decodeUtf8(s.substr(start));
  if (d.length != s.size() - start) return {};
  return d;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view line) {
  while (!line.empty()) {
    auto b = static_cast<unsigned char>(line.front());
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      line.remove_prefix(1);
      continue;
    }
    Utf8Sequence d = decodeUtf8(line);
    if (d.length == 0 || !isWideSpace(d.point)) break;
    line.remove_prefix(d.length);
  }
  while (!line.empty()) {
    auto b = static_cast<unsigned char>(line.back());
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      line.remove_suffix(1);
      continue;
    }
    Utf8Sequence d = decodeBack(line);
    if (d.length == 0 || !isWideSpace(d.point)) break;
    line.remove_suffix(d.length);
  }
  return line;
}

std::string_view imageName(std::string_view image) {
  auto slash = image.rfind('/');
  return slash == std::string_view::npos ? image : image.substr(slash + 1);
}

std::string destinationFor(std::string_view image) {
  std::string output(destinationPrefix);
  output += imageName(image);
  return output;
}

ReadResult readBuffered(BufferedReader& reader, std::span<char> into) {
  if (into.empty()) return {};
  if (reader.start == reader.end) {
    if (!reader.failure.empty()) return {0, false, reader.failure};
    if (reader.finished) return {0, true, std::nullopt};
    // A large read goes straight into the caller's memory.
    std::span<char> target = into.size() >= reader.buffer.size() ? into : std::span<char>(reader.buffer);
    ReadResult got = reader.stream.read(target);
    // Said the same way whichever memory the read went to.
    if (got.failure && got.failure->empty()) got.failure = "read failed";
    if (got.failure) reader.failure = *got.failure;
    if (got.end) reader.finished = true;
    if (target.data() == into.data() || got.count == 0) return got;
    reader.start = 0;
    reader.end = got.count;
  }
  std::size_t n = std::min(into.size(), reader.end - reader.start);
  std::memcpy(into.data(), reader.buffer.data() + reader.start, n);
  reader.start += n;
  return {n, false, std::nullopt};
}

namespace {

std::string_view withoutFinalCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Moves undelivered bytes to the front, or grows the window when one
// incomplete line fills it. False when the line is already too long.
bool makeRoom(LineScanner& s) {
  if (s.start > 0 && (s.end == s.window.size() || s.start > s.window.size() / 2)) {
    std::memmove(s.window.data(), s.window.data() + s.start, s.end - s.start);
    s.end -= s.start;
    s.start = 0;
  }
  if (s.end < s.window.size()) return true;
  if (s.window.size() >= maxLineBytes) return false;
  s.window.resize(s.window.empty() ? firstWindowBytes : s.window.size() * 2);
  return true;
}

// Reads into the free part of the window until bytes or a stop arrive.
void fill(LineScanner& s) {
  for (;;) {
    ReadResult got = readBuffered(s.reader, std::span<char>(s.window).subspan(s.end));
    s.end += got.count;
    if (got.failure) {
      s.stop = StopCause::readFailure;
      s.failure = *got.failure;
    } else if (got.end) {
      s.stop = StopCause::endOfStream;
    }
    if (got.count > 0) {
      s.emptyReads = 0;
      return;
    }
    if (s.stop != StopCause::none) return;
    if (++s.emptyReads > maxEmptyReads) {
      s.stop = StopCause::noProgress;
      return;
    }
  }
}

constexpr std::size_t spaceBlockBytes = 32;

// Whether a block of bytes is all ASCII white space. Every byte is looked at,
// with no early way out, so that the compiler can test them side by side.
bool blockIsAsciiSpace(const char* block) {
  unsigned all = 1;
  for (std::size_t i = 0; i < spaceBlockBytes; ++i) {
    auto b = static_cast<unsigned char>(block[i]);
    all &= (b == ' ') | (b >= 0x09 && b <= 0x0D);
  }
  return all != 0;
}

// How many bytes at the front are ASCII white space.
std::size_t asciiSpaceRun(std::string_view bytes) {
  std::size_t i = 0;
  while (bytes.size() - i >= spaceBlockBytes && blockIsAsciiSpace(bytes.data() + i)) i += spaceBlockBytes;
  while (i < bytes.size() && isAsciiSpace(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

// Passes over the complete lines of ASCII white space at the front of the
// window in one sweep. Blank lines can be nearly all of a long list, and
// cutting and trimming each of them on its own costs several times more. A
// line that lies whole in the window is never too long.
void skipBlankLines(LineScanner& s) {
  std::string_view pending(s.window.data() + s.start, s.end - s.start);
  std::size_t lastLineFeed = pending.substr(0, asciiSpaceRun(pending)).rfind('\n');
  if (lastLineFeed != std::string_view::npos) s.start += lastLineFeed + 1;
}

}  // namespace

ScannedLine nextLine(LineScanner& s) {
  for (;;) {
    std::string_view pending(s.window.data() + s.start, s.end - s.start);
    if (auto lf = pending.find('\n'); lf != std::string_view::npos) {
      s.start += lf + 1;
      return {true, withoutFinalCR(pending.substr(0, lf))};
    }
    if (s.stop != StopCause::none) {
      // Only a clean end makes the unterminated rest a line: after a failure
      // it may be a reference cut short, which must never be copied.
      if (s.stop != StopCause::endOfStream || pending.empty()) return {};
      s.start = s.end;
      return {true, withoutFinalCR(pending)};
    }
    if (!makeRoom(s)) {
      s.stop = StopCause::lineTooLong;
      return {};
    }
    fill(s);
  }
}

ImageLine nextImageLine(ListReader& list) {
  for (;;) {
    skipBlankLines(list.scanner);
    ScannedLine line = nextLine(list.scanner);
    if (!line.found) {
      switch (list.scanner.stop) {
        case StopCause::readFailure:
          return {ImageLine::Kind::failed, {}, list.scanner.failure};
        case StopCause::noProgress:
          return {ImageLine::Kind::failed, {}, "the list server stopped sending data"};
        case StopCause::lineTooLong:
          return {ImageLine::Kind::failed, {}, "line too long"};
        default:
          return {ImageLine::Kind::end, {}, {}};
      }
    }
    std::string_view image = trimWhiteSpace(line.bytes);
    if (!image.empty()) return {ImageLine::Kind::image, std::string(image), {}};
  }
}

}  // namespace downloader
