// The list stream: the body of the list server's answer, read in pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace downloader {

// What one read gave. A read may give bytes together with the end or a
// failure, the end or a failure alone, or nothing at all.
struct ReadResult {
  std::size_t count = 0;               // bytes placed at the front of the buffer
  bool end = false;                    // the stream has no more bytes
  std::optional<std::string> failure;  // the stream broke; the text says how
};

class ListStream {
 public:
  virtual ~ListStream() = default;
  // Blocks until bytes, the end or a failure arrive.
  virtual ReadResult read(std::span<char> buffer) = 0;
  // Releases the connection; safe to call before the end. Called once.
  virtual void close() = 0;
};

}  // namespace downloader
