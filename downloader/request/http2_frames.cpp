#include "request/http2_frames.h"

namespace downloader {

std::optional<TracedFrame> tracedFrame(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Tags: "[HTTP/2] ", "[0-1] ", ..., then the stream's "[N] ".
  std::string_view tag;
  while (line.starts_with("[")) {
    auto close = line.find("] ");
    if (close == std::string_view::npos) return std::nullopt;
    tag = line.substr(1, close - 1);
    line.remove_prefix(close + 2);
  }
  TracedFrame frame;
  if (line.starts_with("<- FRAME[")) frame.received = true;
  else if (line.starts_with("-> FRAME[")) frame.received = false;
  else return std::nullopt;
  if (tag.empty() || tag.size() > 10 || !line.ends_with("]")) return std::nullopt;
  for (char c : tag) {
    if (c < '0' || c > '9') return std::nullopt;
    frame.stream = frame.stream * 10 + (c - '0');
  }
  std::string_view body = line.substr(9, line.size() - 10);  // within "FRAME[" and "]"
  std::string_view type = body.substr(0, body.find(','));
  if (type == "DATA") frame.kind = TracedFrame::Kind::data;
  else if (type == "HEADERS") frame.kind = TracedFrame::Kind::headers;
  else if (type == "RST_STREAM") frame.kind = TracedFrame::Kind::reset;
  bool mayEnd = frame.kind == TracedFrame::Kind::data || frame.kind == TracedFrame::Kind::headers;
  frame.endStream = mayEnd && (body.ends_with(" eos=1") || body.find(" eos=1,") != std::string_view::npos);
  return frame;
}

void noteFrame(StreamEnding& ending, const TracedFrame& frame) {
  if (!frame.received) {
    if (frame.kind == TracedFrame::Kind::headers && frame.stream != ending.stream) ending = {frame.stream};
    return;
  }
  if (frame.stream == 0 || frame.stream != ending.stream) return;
  ending.framesSeen = true;
  if (frame.endStream) ending.ended = true;
}

bool cutShort(const StreamEnding& ending) { return ending.framesSeen && !ending.ended; }

}  // namespace downloader
