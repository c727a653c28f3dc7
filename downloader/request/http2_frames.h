// What libcurl's HTTP/2 trace tells of the frames on a request's stream, and
// the rule that an HTTP/2 answer is whole only when its stream ended with
// END_STREAM. libcurl takes a stream reset with NO_ERROR after part of the
// body for a proper end; the frames say otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace downloader {

// One frame as the trace line that libcurl writes for it shows it:
// "[HTTP/2] [1] <- FRAME[DATA, len=10, eos=1, padlen=0]" for one received,
// "-> FRAME[...]" for one sent. Only bracketed tags may stand before the
// stream's number, so text a server wrote (a header, a trailer) that libcurl
// traces is never taken for a frame.
struct TracedFrame {
  enum class Kind { data, headers, reset, other };
  Kind kind = Kind::other;
  bool received = true;  // from the server; else sent by the program
  std::int64_t stream = 0;
  bool endStream = false;
};

// The frame a trace line tells of; nothing when the line tells of none.
std::optional<TracedFrame> tracedFrame(std::string_view traceLine);

// What the frames of the stream a request went out on showed.
struct StreamEnding {
  std::int64_t stream = 0;  // the stream of the request's HEADERS; 0 before it
  bool framesSeen = false;  // the trace showed frames of that stream
  bool ended = false;       // END_STREAM came on it
};

// Notes a frame. The request's HEADERS name its stream (anew when libcurl
// sends the request again); the frames of other streams say nothing of it.
void noteFrame(StreamEnding& ending, const TracedFrame& frame);

// Whether a stream that libcurl ended without a failure was cut short: its
// frames were seen, and END_STREAM was not among them.
bool cutShort(const StreamEnding& ending);

}  // namespace downloader
