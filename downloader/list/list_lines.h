// The image list's lines, and the destination reference of each image.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_stream.h"

namespace downloader {

// Where every image is copied to: the registry and its repository namespace.
inline constexpr std::string_view destinationPrefix = "192.168.10.10:32362/korel/";

// The longest line, line feed included.
inline constexpr std::size_t maxLineBytes = 65536;

// Removes Unicode white space (validly encoded UTF-8 only) from both ends.
std::string_view trimWhiteSpace(std::string_view line);

// The last "/"-separated piece of a source reference.
std::string_view imageName(std::string_view image);

// The destination prefix followed by the image's name.
std::string destinationFor(std::string_view image);

// A small buffered reader over the list stream, so that short reads of the
// scanner do not each become a read of the network.
struct BufferedReader {
  explicit BufferedReader(ListStream& source) : stream(source) {}
  ListStream& stream;
  std::array<char, 4096> buffer{};
  std::size_t start = 0;
  std::size_t end = 0;
  bool finished = false;      // the stream reported its end
  std::string failure;        // the stream reported a failure (non-empty)
};

ReadResult readBuffered(BufferedReader& reader, std::span<char> into);

enum class StopCause { none, endOfStream, readFailure, noProgress, lineTooLong };

// Cuts the list into lines, reading only when no complete line is at hand.
struct LineScanner {
  explicit LineScanner(BufferedReader& source) : reader(source) {}
  BufferedReader& reader;
  std::vector<char> window;  // empty until the first read; grows to maxLineBytes
  std::size_t start = 0;     // first byte not yet delivered
  std::size_t end = 0;       // one past the last byte received
  StopCause stop = StopCause::none;
  std::string failure;       // the stream's own text when stop is readFailure
  int emptyReads = 0;
};

struct ScannedLine {
  bool found = false;
  std::string_view bytes;  // valid until the next call
};

ScannedLine nextLine(LineScanner& scanner);

// The list reader as the run uses it: borrows the stream, never closes it.
struct ListReader {
  explicit ListReader(ListStream& source) : reader(source), scanner(reader) {}
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;
  BufferedReader reader;
  LineScanner scanner;
};

// Either the next source reference, the clean end of the list, or the reason
// the list could not be read to its end.
struct ImageLine {
  enum class Kind { image, end, failed };
  Kind kind = Kind::end;
  std::string image;    // for image
  std::string failure;  // for failed: a short cause, e.g. "line too long"
};

ImageLine nextImageLine(ListReader& list);

}  // namespace downloader
