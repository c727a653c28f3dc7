// A list stream whose every read is chosen by the fuzzer: where reads split,
// empty reads, long runs of one byte, and how the stream ends.
//
// The input format is plain bytes so that seeds can be written by hand:
//   byte 0          how the stream ends: (b % 4) 0 end, 1 failure with no
//                   text, 2 failure "connection reset by peer", 3 never (it
//                   gives nothing for ever); bit 2 set: the end or failure
//                   comes with the last bytes rather than in a read of its own
//   other bytes     the stream's bytes, except for these commands:
//   FE 00           a read boundary
//   FE 01 K         K+1 empty reads in a row (1 to 256)
//   FE 02 C N N N   the byte C repeated N times (24 bits, big-endian, at most
//                   70,000: past the longest line), given in one piece
//   FE FE           the byte FE
//   FE anything else, or FE at the very end: the byte FE, then that byte
//                   read as usual
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "list/list_stream.h"

namespace fuzzing {

// Stops the run with a message; the fuzzer keeps the input that did it.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

enum class Ending { end, failure, never };

struct ReadStep {
  std::string bytes;  // empty for an empty read
};

struct Script {
  std::deque<ReadStep> steps;
  Ending ending = Ending::end;
  std::string failureText;
  bool endingWithLastBytes = false;
};

inline Script parseScript(const std::uint8_t* data, std::size_t size) {
  Script script;
  if (size == 0) return script;
  static const char* const texts[] = {"", "", "connection reset by peer", ""};
  static const Ending endings[] = {Ending::end, Ending::failure, Ending::failure, Ending::never};
  script.ending = endings[data[0] % 4];
  script.failureText = texts[data[0] % 4];
  script.endingWithLastBytes = (data[0] & 4) != 0;
  std::string piece;
  auto cut = [&] {
    if (!piece.empty()) script.steps.push_back({piece});
    piece.clear();
  };
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] != 0xFE || i + 1 >= size) {
      piece += static_cast<char>(data[i]);
      continue;
    }
    std::uint8_t command = data[i + 1];
    if (command == 0xFE) {
      piece += static_cast<char>(0xFE);
      i += 1;
    } else if (command == 0x00) {
      cut();
      i += 1;
    } else if (command == 0x01 && i + 2 < size) {
      cut();
      script.steps.insert(script.steps.end(), data[i + 2] + 1u, ReadStep{});
      i += 2;
    } else if (command == 0x02 && i + 5 < size) {
      cut();
      std::size_t count = (std::size_t{data[i + 3]} << 16) | (data[i + 4] << 8) | data[i + 5];
      script.steps.push_back({std::string(std::min<std::size_t>(count, 70000), static_cast<char>(data[i + 2]))});
      i += 5;
    } else {
      piece += static_cast<char>(0xFE);
    }
  }
  cut();
  return script;
}

// Plays a script. Checks that the reader stops once the stream has said
// that it ended or failed, and gives up on a stream that never gives anything.
class ScriptedStream : public downloader::ListStream {
 public:
  explicit ScriptedStream(Script script) : script_(std::move(script)) {}

  downloader::ReadResult read(std::span<char> buffer) override {
    check(!stopped_, "the stream was read after it reported its end or a failure");
    check(!closed, "the stream was read after it was closed");
    check(!buffer.empty(), "a read asked for no bytes");
    if (onRead) onRead(lineFeedsGiven);
    if (script_.steps.empty()) return ending();
    ReadStep& step = script_.steps.front();
    if (step.bytes.empty()) {
      script_.steps.pop_front();
      return {};
    }
    std::size_t n = std::min(buffer.size(), step.bytes.size());
    std::memcpy(buffer.data(), step.bytes.data(), n);
    lineFeedsGiven += static_cast<std::size_t>(std::count(step.bytes.begin(), step.bytes.begin() + n, '\n'));
    step.bytes.erase(0, n);
    downloader::ReadResult result{n, false, std::nullopt};
    if (step.bytes.empty()) script_.steps.pop_front();
    if (script_.steps.empty() && script_.endingWithLastBytes) {
      downloader::ReadResult last = ending();
      result.end = last.end;
      result.failure = last.failure;
    }
    return result;
  }

  void close() override { closed = true; }

  std::size_t lineFeedsGiven = 0;  // in the bytes handed out so far
  bool closed = false;
  std::function<void(std::size_t lineFeedsGiven)> onRead;  // called before each read

 private:
  downloader::ReadResult ending() {
    if (script_.ending == Ending::never) {
      check(++neverReads_ < 10000, "the reader keeps reading a stream that gives nothing");
      return {};
    }
    stopped_ = true;
    if (script_.ending == Ending::end) return {0, true, std::nullopt};
    return {0, false, script_.failureText};
  }

  Script script_;
  bool stopped_ = false;
  int neverReads_ = 0;
};

}  // namespace fuzzing
