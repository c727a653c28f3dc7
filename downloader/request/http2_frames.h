// What libcurl's HTTP/2 trace tells of the frames a server sent, and the
// rule that an HTTP/2 answer is whole only when its stream ended with
// END_STREAM. libcurl takes a stream reset with NO_ERROR after part of the
// body for a proper end; the frames say otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace downloader {

// One frame received, as the trace line that libcurl writes for it shows it
// ("[HTTP/2] [1] <- FRAME[DATA, len=10, eos=1, padlen=0]").
struct ReceivedFrame {
  enum class Kind { data, headers, reset, other };
  Kind kind = Kind::other;
  std::int64_t stream = 0;
  bool endStream = false;
};

// The frame a trace line tells of; nothing when the line tells of none.
std::optional<ReceivedFrame> receivedFrame(std::string_view traceLine);

// What the frames of a request's stream showed.
struct StreamEnding {
  std::int64_t stream = 0;  // the stream last answered on
  bool framesSeen = false;  // the trace showed this stream's frames at all
  bool ended = false;       // END_STREAM came
};

// Notes a frame; a frame of a new stream (the request sent again) starts afresh.
void noteFrame(StreamEnding& ending, const ReceivedFrame& frame);

// Whether a stream that libcurl ended without a failure was cut short: its
// frames were seen, and END_STREAM was not among them.
bool cutShort(const StreamEnding& ending);

}  // namespace downloader
