#include "request/http2_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace downloader {
namespace {

using Kind = TracedFrame::Kind;

TEST(Http2Frames, TraceLinesTellOfFrames) {
  struct Case {
    std::string line;
    std::optional<TracedFrame> frame;
  } cases[] = {
      {"[HTTP/2] [1] <- FRAME[DATA, len=10, eos=1, padlen=0]\n", TracedFrame{Kind::data, true, 1, true}},
      {"[HTTP/2] [3] <- FRAME[DATA, len=16384, eos=0, padlen=0]\n", TracedFrame{Kind::data, true, 3, false}},
      {"[HTTP/2] [1] <- FRAME[HEADERS, len=42, hend=1, eos=1]\n", TracedFrame{Kind::headers, true, 1, true}},
      {"[HTTP/2] [1] <- FRAME[HEADERS, len=42, hend=1, eos=0]\n", TracedFrame{Kind::headers, true, 1, false}},
      {"[HTTP/2] [1] <- FRAME[RST_STREAM, len=4, flags=0, error=0]\n", TracedFrame{Kind::reset, true, 1, false}},
      {"[0-1] [HTTP/2] [0] <- FRAME[SETTINGS, len=18]\n", TracedFrame{Kind::other, true, 0, false}},
      {"[HTTP/2] [5] -> FRAME[HEADERS, len=60, hend=1, eos=1]\n", TracedFrame{Kind::headers, false, 5, true}},
      // Text a server wrote, traced by libcurl, is no frame.
      {"[HTTP/2] [1] header: x-note: [1] <- FRAME[DATA, len=0, eos=1, padlen=0]\n", std::nullopt},
      {"[HTTP/2] [1] trailer: x: <- FRAME[DATA, len=0, eos=1]\n", std::nullopt},
      {"[HTTP/2] [x] <- FRAME[DATA, len=1, eos=1, padlen=0]\n", std::nullopt},
      {"[HTTP/2] [1] <- FRAME[DATA, len=1, eos=1, padlen=0] and more\n", std::nullopt},
      {"Connected to gitlab.com (127.0.0.1) port 443\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = tracedFrame(c.line);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.line;
    if (!frame) continue;
    EXPECT_EQ(frame->kind, c.frame->kind) << c.line;
    EXPECT_EQ(frame->received, c.frame->received) << c.line;
    EXPECT_EQ(frame->stream, c.frame->stream) << c.line;
    EXPECT_EQ(frame->endStream, c.frame->endStream) << c.line;
  }
}

TEST(Http2Frames, OnlyEndStreamOnTheRequestsOwnStreamEndsIt) {
  const TracedFrame sent{Kind::headers, false, 1, true}, headers{Kind::headers, true, 1, false},
      data{Kind::data, true, 1, false}, last{Kind::data, true, 1, true}, reset{Kind::reset, true, 1, false},
      settings{Kind::other, true, 0, false}, headersOnly{Kind::headers, true, 1, true},
      otherStream{Kind::other, true, 3, false}, otherEnds{Kind::data, true, 3, true},
      sentAgain{Kind::headers, false, 3, true}, dataAgain{Kind::data, true, 3, false};
  struct Case {
    const char* name;
    std::vector<TracedFrame> frames;
    bool cut;
  } cases[] = {
      {"END_STREAM on the last data frame", {sent, settings, headers, data, last}, false},
      {"END_STREAM on the headers", {sent, headersOnly}, false},
      {"reset after part of the body", {sent, headers, data, reset}, true},
      {"reset after END_STREAM", {sent, headers, last, reset}, false},
      {"no END_STREAM at all", {sent, headers, data}, true},
      {"a frame on another stream after the end", {sent, headers, last, otherStream}, false},
      {"another stream ends, this one does not", {sent, headers, data, otherEnds}, true},
      {"sent again: the new stream counts", {sent, headers, last, sentAgain, dataAgain}, true},
      {"no frames seen: libcurl's word stands", {}, false},
      {"frames before the request's own", {settings, headers, last}, false},
  };
  for (const auto& c : cases) {
    StreamEnding ending;
    for (const auto& frame : c.frames) noteFrame(ending, frame);
    EXPECT_EQ(cutShort(ending), c.cut) << c.name;
  }
}

}  // namespace
}  // namespace downloader
