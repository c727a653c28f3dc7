#include "request/http2_frames.h"

namespace downloader {

std::optional<ReceivedFrame> receivedFrame(std::string_view line) {
  constexpr std::string_view mark = "] <- FRAME[";
  auto at = line.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = line.rfind('[', at);
  if (open == std::string_view::npos || open + 1 == at) return std::nullopt;
  ReceivedFrame frame;
  for (char c : line.substr(open + 1, at - open - 1)) {
    if (c < '0' || c > '9' || frame.stream > (INT64_MAX - 9) / 10) return std::nullopt;
    frame.stream = frame.stream * 10 + (c - '0');
  }
  std::string_view rest = line.substr(at + mark.size());
  std::string_view type = rest.substr(0, rest.find_first_of(",]"));
  if (type == "DATA") frame.kind = ReceivedFrame::Kind::data;
  else if (type == "HEADERS") frame.kind = ReceivedFrame::Kind::headers;
  else if (type == "RST_STREAM") frame.kind = ReceivedFrame::Kind::reset;
  bool mayEnd = frame.kind == ReceivedFrame::Kind::data || frame.kind == ReceivedFrame::Kind::headers;
  frame.endStream = mayEnd && rest.find("eos=1") != std::string_view::npos;
  return frame;
}

void noteFrame(StreamEnding& ending, const ReceivedFrame& frame) {
  if (frame.stream == 0) return;  // the connection's own frames
  if (frame.stream != ending.stream) ending = StreamEnding{frame.stream};
  ending.framesSeen = true;
  if (frame.endStream) ending.ended = true;
}

bool cutShort(const StreamEnding& ending) { return ending.framesSeen && !ending.ended; }

}  // namespace downloader
