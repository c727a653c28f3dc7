// The list reader over a stream whose reads the fuzzer splits, interrupts
// with empty reads and ends as it likes (see scripted_stream.h), compared
// with a plain model of the list format:
// - lines end at LF; one CR before it is dropped; a line may hold 65,536
//   bytes with its LF, a longer one ends the list with "line too long";
// - each line is trimmed of Unicode white space (validly encoded only);
//   lines left empty are skipped;
// - at a clean end an unterminated last line is delivered; after a failure
//   or a stream that stops giving anything (101 empty reads in a row) it is
//   dropped, and the list ends with the failure's text.
// It also checks that the reader reads only when no complete line is at
// hand, never closes the stream, and keeps its window within the limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_lines.h"
#include "scripted_stream.h"

namespace {

using downloader::ImageLine;
using fuzzing::check;

constexpr std::size_t lineLimit = 65536;  // bytes, LF included
constexpr int toleratedEmptyReads = 100;

// Whether the bytes at the front form one well-formed UTF-8 sequence, by the
// table of well-formed byte sequences; its length, or 0.
std::size_t sequenceLength(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned low = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  unsigned high = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xF0, 0xF4))
    return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// The 25 code points of the White_Space property, as their UTF-8 bytes.
bool isWhiteSpace(std::string_view sequence) {
  static const std::string_view spaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view space : spaces)
    if (sequence == space) return true;
  return false;
}

// Cuts the line into code points from the front (an invalid byte is one
// piece of its own) and drops the white-space pieces at both ends.
std::string trimmed(std::string_view line) {
  std::size_t first = line.size(), last = 0;  // the bytes kept: [first, last)
  for (std::size_t i = 0; i < line.size();) {
    auto b = static_cast<unsigned char>(line[i]);
    std::size_t n = b < 0x80 ? 1 : sequenceLength(line.substr(i));
    bool space = b < 0x80 ? b == ' ' || (b >= '\t' && b <= '\r') : n != 0 && isWhiteSpace(line.substr(i, n));
    if (n == 0) n = 1;
    if (!space) {
      first = std::min(first, i);
      last = i + n;
    }
    i += n;
  }
  return first < last ? std::string(line.substr(first, last - first)) : std::string();
}

std::string withoutFinalCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

struct Outcome {
  std::vector<std::string> images;
  ImageLine::Kind last = ImageLine::Kind::end;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

// The bytes the reader can get before the stream ends or stalls, and how it ends.
struct Received {
  std::string bytes;
  fuzzing::Ending ending;
  std::string failure;
};

Received received(const fuzzing::Script& script) {
  Received got{{}, script.ending, script.failureText.empty() ? "read failed" : script.failureText};
  int emptyInARow = 0;
  for (const fuzzing::ReadStep& step : script.steps) {
    if (!step.bytes.empty()) {
      got.bytes += step.bytes;
      emptyInARow = 0;
    } else if (++emptyInARow > toleratedEmptyReads) {
      got.ending = fuzzing::Ending::never;
      break;
    }
  }
  if (got.ending == fuzzing::Ending::never) got.failure = "the list server stopped sending data";
  return got;
}

// What the list gives: the images, and how it ends. The second outcome,
// when there is one, is just as right: an unterminated last line of exactly
// 65,536 bytes may count as too long.
std::vector<Outcome> expected(const Received& got) {
  Outcome outcome;
  std::string_view rest = got.bytes;
  for (;;) {
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    if (lf + 1 > lineLimit) return {{outcome.images, ImageLine::Kind::failed, "line too long"}};
    if (std::string image = trimmed(withoutFinalCR(rest.substr(0, lf))); !image.empty())
      outcome.images.push_back(image);
    rest.remove_prefix(lf + 1);
  }
  Outcome tooLong{outcome.images, ImageLine::Kind::failed, "line too long"};
  if (rest.size() > lineLimit) return {tooLong};
  if (got.ending == fuzzing::Ending::end) {
    if (std::string image = trimmed(withoutFinalCR(rest)); !image.empty()) outcome.images.push_back(image);
  } else {
    outcome.last = ImageLine::Kind::failed;
    outcome.failure = got.failure;
  }
  if (rest.size() == lineLimit) return {outcome, tooLong};
  return {outcome};
}

// For each count of line feeds, how many images the lines before them hold:
// once the reader has taken that many line feeds, it must have given all of
// those images before it reads again.
std::vector<std::size_t> imagesBeforeLineFeeds(std::string_view bytes) {
  std::vector<std::size_t> counts{0};
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(lf + 1))
    counts.push_back(counts.back() + (trimmed(withoutFinalCR(bytes.substr(0, lf))).empty() ? 0 : 1));
  return counts;
}

// Shows an outcome when the check fails, long lines shortened.
void show(const char* what, const Outcome& outcome) {
  std::fprintf(stderr, "%s: %zu images, then %s \"%s\"\n", what, outcome.images.size(),
               outcome.last == ImageLine::Kind::end ? "end" : "failure", outcome.failure.c_str());
  for (const std::string& image : outcome.images)
    std::fprintf(stderr, "  %zu bytes: %.60s\n", image.size(), image.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Script script = fuzzing::parseScript(data, size);
  Received got = received(script);
  std::vector<Outcome> allowed = expected(got);
  std::vector<std::size_t> imagesBefore = imagesBeforeLineFeeds(got.bytes);

  fuzzing::ScriptedStream stream(script);
  Outcome actual;
  stream.onRead = [&](std::size_t lineFeeds) {
    check(lineFeeds < imagesBefore.size() && imagesBefore[lineFeeds] == actual.images.size(),
          "the stream was read while a complete line waited in the window");
  };
  downloader::ListReader reader(stream);
  for (;;) {
    ImageLine line = downloader::nextImageLine(reader);
    check(reader.scanner.window.size() <= lineLimit, "the window grew beyond the line limit");
    if (line.kind != ImageLine::Kind::image) {
      actual.last = line.kind;
      actual.failure = line.failure;
      break;
    }
    actual.images.push_back(line.image);
  }
  check(!stream.closed, "the list reader closed the stream it borrows");
  if (std::find(allowed.begin(), allowed.end(), actual) == allowed.end()) {
    show("list reader", actual);
    for (const Outcome& outcome : allowed) show("model", outcome);
  }
  check(std::find(allowed.begin(), allowed.end(), actual) != allowed.end(),
        "the list reader and the model of the list format disagree");
  return 0;
}
