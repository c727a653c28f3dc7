#include "list/list_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace downloader {
namespace {

// A stream that gives scripted pieces: bytes, then optionally the end or a failure.
struct Piece {
  Piece(std::string b = {}, bool e = false, std::optional<std::string> f = {})
      : bytes(std::move(b)), end(e), failure(std::move(f)) {}
  std::string bytes;
  bool end;
  std::optional<std::string> failure;
};

class ScriptedStream : public ListStream {
 public:
  explicit ScriptedStream(std::deque<Piece> pieces) : pieces_(std::move(pieces)) {}
  ReadResult read(std::span<char> buffer) override {
    ++reads;
    if (pieces_.empty()) return {0, true, std::nullopt};
    Piece& p = pieces_.front();
    std::size_t n = std::min(buffer.size(), p.bytes.size());
    std::memcpy(buffer.data(), p.bytes.data(), n);
    p.bytes.erase(0, n);
    ReadResult result{n, false, std::nullopt};
    if (p.bytes.empty()) {
      result.end = p.end;
      result.failure = p.failure;
      pieces_.pop_front();
    }
    return result;
  }
  void close() override { closed = true; }
  int reads = 0;
  bool closed = false;

 private:
  std::deque<Piece> pieces_;
};

struct Outcome {
  std::vector<std::string> images;
  ImageLine::Kind last = ImageLine::Kind::end;
  std::string failure;
};

Outcome readAll(ListStream& stream) {
  ListReader reader(stream);
  Outcome run;
  for (;;) {
    ImageLine line = nextImageLine(reader);
    if (line.kind != ImageLine::Kind::image) {
      run.last = line.kind;
      run.failure = line.failure;
      return run;
    }
    run.images.push_back(line.image);
  }
}

Outcome readAll(std::deque<Piece> pieces) {
  ScriptedStream stream(std::move(pieces));
  return readAll(stream);
}

// The list as one piece that ends with the stream's end.
Outcome readText(const std::string& text) { return readAll({{text, true, std::nullopt}}); }

using Images = std::vector<std::string>;

TEST(ListLines, WorkedExamplesGiveSourceAndDestination) {
  std::string digest = "team/app@sha256:" + std::string(64, 'a');
  struct Case {
    std::string line, image, name;
  } cases[] = {
      {"team/app\n", "team/app", "app"},
      {"192.0.2.10:443/team/app:1.2\n", "192.0.2.10:443/team/app:1.2", "app:1.2"},
      {"team/app:1.2\n", "team/app:1.2", "app:1.2"},
      {digest + "\n", digest, "app@sha256:" + std::string(64, 'a')},
      {"app:1.2\n", "app:1.2", "app:1.2"},
      {"team/app/\n", "team/app/", ""},
      {"  team/app:1.2\t\n", "team/app:1.2", "app:1.2"},
      {"team/app:1.2\r\n", "team/app:1.2", "app:1.2"},
      {"team/app:1.2", "team/app:1.2", "app:1.2"},
      {"team/my app:1\n", "team/my app:1", "my app:1"},
  };
  for (const auto& c : cases) {
    Outcome run = readText(c.line);
    ASSERT_EQ(run.images, Images{c.image}) << c.line;
    EXPECT_EQ(run.last, ImageLine::Kind::end);
    EXPECT_EQ(destinationFor(c.image), "192.168.10.10:32362/korel/" + c.name);
  }
}

TEST(ListLines, BlankAndWhiteSpaceLinesAreSkipped) {
  EXPECT_EQ(readText("").images, Images{});
  EXPECT_EQ(readText("\n \t\n\r\n\v\f\n").images, Images{});
  EXPECT_EQ(readText("\na\n\n  \nb\n").images, (Images{"a", "b"}));
  // A number sign starts no comment.
  EXPECT_EQ(readText("#a\n").images, Images{"#a"});
}

// Runs of blank lines are passed over many bytes at a time: whatever byte
// stands anywhere in such a run, and wherever the run is cut into reads, the
// lines must come out as if each line were trimmed on its own.
TEST(ListLines, EveryByteInARunOfBlankLinesIsLookedAt) {
  auto asciiSpace = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  const std::string blanks = " \t\n\r\n" + std::string(70, ' ') + "\n\v\f \n";
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < blanks.size(); ++at) {
      std::string list = blanks;
      list.insert(at, 1, static_cast<char>(value));
      Images expected = asciiSpace(static_cast<unsigned char>(value))
                            ? Images{"img"}
                            : Images{std::string(1, static_cast<char>(value)), "img"};
      std::deque<Piece> pieces{{list.substr(0, at + 1)}, {list.substr(at + 1) + "img\n", true}};
      ASSERT_EQ(readText(list + "img\n").images, expected) << "byte " << value << " at " << at;
      ASSERT_EQ(readAll(pieces).images, expected) << "byte " << value << " at " << at << ", two reads";
    }
  }
}

TEST(ListLines, CarriageReturnsAloneDoNotEndLines) {
  EXPECT_EQ(readText("a\rb\rc\r").images, Images{"a\rb\rc"});
  // Only one CR goes with the LF; the other is trimmed as white space.
  EXPECT_EQ(readText("a\r\r\nb").images, (Images{"a", "b"}));
  EXPECT_EQ(readText("a\rb\r\n").images, Images{"a\rb"});
}

TEST(ListLines, TrimsUnicodeWhiteSpaceOnlyWhenValidlyEncoded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC2\xA0x\xC2\xA0", "x"},                   // U+00A0
      {"\xC2\x85x\xE3\x80\x80", "x"},               // U+0085, U+3000
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8", "x"},  // U+2000, U+200A, U+2028
      {"\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\xAF", "x"},  // U+1680, U+205F, U+202F
      {"\xE2\x80\xA9x\xE2\x80\xA9", "x"},                 // U+2029
      {"\xA0x\xA0", "\xA0x\xA0"},                   // lone bytes stay
      {"\x85x", "\x85x"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},           // U+FEFF is not white space
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // nor U+200B
      {" \xC0\xA0 x", "\xC0\xA0 x"},                // overlong form is not U+0020
      {"x \xE2\x80", "x \xE2\x80"},                 // truncated sequence stops trimming
      {"\t\xE2\x80\x89", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

TEST(ListLines, LineLimitCountsTheLineFeedAndCarriageReturn) {
  std::string fits(65535, 'x');
  std::string tooLong(65536, 'x');
  struct Case {
    std::string list;
    Images images;
    ImageLine::Kind last;
  } cases[] = {
      {"a\n" + fits + "\nb\n", {"a", fits, "b"}, ImageLine::Kind::end},
      {"a\n" + tooLong + "\nb\n", {"a"}, ImageLine::Kind::failed},
      {fits.substr(1) + "\r\nb\n", {fits.substr(1), "b"}, ImageLine::Kind::end},
      {fits + "\r\nb\n", {}, ImageLine::Kind::failed},
      {"a\n" + fits, {"a", fits}, ImageLine::Kind::end},  // unterminated last line
      {" " + fits.substr(1) + " \n", {}, ImageLine::Kind::failed},  // blanks count
  };
  for (const auto& c : cases) {
    Outcome run = readText(c.list);
    EXPECT_EQ(run.images, c.images);
    EXPECT_EQ(run.last, c.last);
    if (c.last == ImageLine::Kind::failed) {
      EXPECT_EQ(run.failure, "line too long");
    }
  }
}

TEST(ListLines, ReadsAsLittleAsEachLineNeeds) {
  // Ten thousand lines, handed over one byte per read.
  std::deque<Piece> pieces;
  std::string list;
  for (int i = 0; i < 10000; ++i) list += "img" + std::to_string(i) + "\n";
  for (char c : list) pieces.push_back({std::string(1, c)});
  ScriptedStream stream(pieces);
  ListReader reader(stream);
  ImageLine first = nextImageLine(reader);
  EXPECT_EQ(first.image, "img0");
  EXPECT_LE(stream.reads, 5);  // no read ahead beyond the line at hand
  int count = 1;
  while (nextImageLine(reader).kind == ImageLine::Kind::image) ++count;
  EXPECT_EQ(count, 10000);
  EXPECT_LE(reader.scanner.window.size(), 4096u);
  EXPECT_FALSE(stream.closed);  // the reader borrows the stream
}

TEST(ListLines, BytesTogetherWithTheEndAreDelivered) {
  EXPECT_EQ(readAll({{"a\nb", true}}).images, (Images{"a", "b"}));
  EXPECT_EQ(readAll({{"a\n"}, {"", true}}).images, (Images{"a"}));
  EXPECT_EQ(readAll({{"a"}, {"b\r"}, {"", true}}).images, (Images{"ab"}));
}

TEST(ListLines, AFailureStopsTheListAndDropsTheLineItCut) {
  Outcome run = readAll({{"team/x\nteam/app:1", false, "connection reset"}});
  EXPECT_EQ(run.images, Images{"team/x"});
  EXPECT_EQ(run.last, ImageLine::Kind::failed);
  EXPECT_EQ(run.failure, "connection reset");

  run = readAll({{"a\nb\n"}, {"", false, "broken"}});
  EXPECT_EQ(run.images, (Images{"a", "b"}));
  EXPECT_EQ(run.failure, "broken");

  // A failure without a text of its own still says what happened, whether
  // it came with a small read or with one straight into the window.
  for (std::size_t first : {std::size_t{3}, std::size_t{5000}}) {
    std::string lines = "a\n" + std::string(first, 'x') + "\n";
    run = readAll({{lines}, {"b\nc", false, std::string()}});
    EXPECT_EQ(run.images.size(), 3u) << first;
    EXPECT_EQ(run.failure, "read failed") << first;
  }
}

TEST(ListLines, EmptyReadsAreToleratedAHundredTimesInARow) {
  std::deque<Piece> tolerated(100, Piece{});
  tolerated.push_front({"a\n"});
  tolerated.push_back({"b\n", true});
  Outcome run = readAll(tolerated);
  EXPECT_EQ(run.images, (Images{"a", "b"}));
  EXPECT_EQ(run.last, ImageLine::Kind::end);

  std::deque<Piece> stalled(101, Piece{});
  stalled.push_front({"a\nhalf"});
  stalled.push_back({"b\n", true});
  run = readAll(stalled);
  EXPECT_EQ(run.images, Images{"a"});
  EXPECT_EQ(run.last, ImageLine::Kind::failed);
  EXPECT_FALSE(run.failure.empty());
}

TEST(ListLines, WindowGrowsOnlyForLongLines) {
  std::string line(40000, 'y');
  ScriptedStream stream({{"a\n" + line + "\nb\n", true}});
  ListReader reader(stream);
  EXPECT_EQ(nextImageLine(reader).image, "a");
  EXPECT_EQ(nextImageLine(reader).image, line);
  EXPECT_EQ(reader.scanner.window.size(), 65536u);
  EXPECT_EQ(nextImageLine(reader).image, "b");
}

TEST(ListLines, ImageNameIsTheLastSlashPiece) {
  EXPECT_EQ(imageName("a/b/c:1"), "c:1");
  EXPECT_EQ(imageName("c"), "c");
  EXPECT_EQ(imageName("a/"), "");
  EXPECT_EQ(imageName("\xEF\xBB\xBF" "app"), "\xEF\xBB\xBF" "app");
  EXPECT_EQ(destinationFor("x/app:1"), destinationFor("y/app:1"));
}

}  // namespace
}  // namespace downloader
