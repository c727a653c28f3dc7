#include "request/http2_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace downloader {
namespace {

using Kind = ReceivedFrame::Kind;

TEST(Http2Frames, TraceLinesTellOfFramesReceived) {
  struct Case {
    std::string line;
    std::optional<ReceivedFrame> frame;
  } cases[] = {
      {"[HTTP/2] [1] <- FRAME[DATA, len=10, eos=1, padlen=0]\n", ReceivedFrame{Kind::data, 1, true}},
      {"[HTTP/2] [3] <- FRAME[DATA, len=16384, eos=0, padlen=0]\n", ReceivedFrame{Kind::data, 3, false}},
      {"[HTTP/2] [1] <- FRAME[HEADERS, len=42, hend=1, eos=1]\n", ReceivedFrame{Kind::headers, 1, true}},
      {"[HTTP/2] [1] <- FRAME[HEADERS, len=42, hend=1, eos=0]\n", ReceivedFrame{Kind::headers, 1, false}},
      {"[HTTP/2] [1] <- FRAME[RST_STREAM, len=4, flags=0, error=0]\n", ReceivedFrame{Kind::reset, 1, false}},
      {"[0-1] [HTTP/2] [0] <- FRAME[SETTINGS, len=18]\n", ReceivedFrame{Kind::other, 0, false}},
      // Frames the program sends, and other trace lines, tell of none.
      {"[HTTP/2] [1] -> FRAME[HEADERS, len=60, hend=1, eos=1]\n", std::nullopt},
      {"[HTTP/2] [1] header: eos=1: <- FRAME[DATA, len=1, eos=1]\n", std::nullopt},
      {"[HTTP/2] [x] <- FRAME[DATA, len=1, eos=1, padlen=0]\n", std::nullopt},
      {"Connected to gitlab.com (127.0.0.1) port 443\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = receivedFrame(c.line);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.line;
    if (!frame) continue;
    EXPECT_EQ(frame->kind, c.frame->kind) << c.line;
    EXPECT_EQ(frame->stream, c.frame->stream) << c.line;
    EXPECT_EQ(frame->endStream, c.frame->endStream) << c.line;
  }
}

TEST(Http2Frames, OnlyEndStreamEndsAStream) {
  const ReceivedFrame headers{Kind::headers, 1, false}, data{Kind::data, 1, false},
      last{Kind::data, 1, true}, reset{Kind::reset, 1, false}, settings{Kind::other, 0, false},
      headersOnly{Kind::headers, 1, true}, again{Kind::headers, 3, false};
  struct Case {
    const char* name;
    std::vector<ReceivedFrame> frames;
    bool cut;
  } cases[] = {
      {"END_STREAM on the last data frame", {settings, headers, data, last}, false},
      {"END_STREAM on the headers", {headersOnly}, false},
      {"reset after part of the body", {headers, data, reset}, true},
      {"reset after END_STREAM", {headers, last, reset}, false},
      {"no END_STREAM at all", {headers, data}, true},
      {"sent again: the new stream counts", {headers, last, again, data}, true},
      {"no frames seen: libcurl's word stands", {}, false},
      {"only the connection's frames", {settings}, false},
  };
  for (const auto& c : cases) {
    StreamEnding ending;
    for (const auto& frame : c.frames) noteFrame(ending, frame);
    EXPECT_EQ(cutShort(ending), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace downloader
