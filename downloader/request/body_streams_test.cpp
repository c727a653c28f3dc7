#include "request/body_streams.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace downloader {
namespace {

// A stream over fixed bytes, a few at a time, ending with `failure` if set.
class BytesStream : public ListStream {
 public:
  BytesStream(std::string bytes, std::optional<std::string> failure = {})
      : bytes_(std::move(bytes)), failure_(std::move(failure)) {}
  ReadResult read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{7}});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    if (at_ < bytes_.size()) return {n, false, std::nullopt};
    if (failure_) return {n, false, failure_};
    return {n, true, std::nullopt};
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::optional<std::string> failure_;
};

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Drained {
  std::string bytes;
  bool end = false;
  std::string failure;
};

Drained drainAll(ListStream& stream, std::size_t readSize = 100) {
  Drained d;
  std::vector<char> buffer(readSize);
  for (int reads = 0; reads < 100000; ++reads) {
    ReadResult r = stream.read(buffer);
    d.bytes.append(buffer.data(), r.count);
    if (r.end) d.end = true;
    if (r.failure) d.failure = *r.failure;
    if (r.end || r.failure) break;
  }
  return d;
}

TEST(BodyStreams, GzipBodiesAreDecodedAsTheyAreRead) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "team/app:" + std::to_string(i) + "\n";

  auto stream = gzipDecoded(std::make_unique<BytesStream>(gzipped(text)));
  Drained d = drainAll(*stream);
  EXPECT_EQ(d.bytes, text);
  EXPECT_TRUE(d.end);

  // Members that follow each other form one body.
  stream = gzipDecoded(std::make_unique<BytesStream>(gzipped("a\n") + gzipped("b\n")));
  EXPECT_EQ(drainAll(*stream).bytes, "a\nb\n");

  // An empty body is an empty list.
  stream = gzipDecoded(std::make_unique<BytesStream>(""));
  d = drainAll(*stream);
  EXPECT_TRUE(d.end);
  EXPECT_EQ(d.bytes, "");
}

TEST(BodyStreams, BrokenGzipIsAReadFailure) {
  std::string good = gzipped("team/app:1.2\nteam/other:1\n");
  struct Case {
    std::string name, body;
    std::optional<std::string> failure;
  } cases[] = {
      {"not gzip", "team/app:1.2\n", std::nullopt},
      {"cut short", good.substr(0, good.size() - 6), std::nullopt},
      {"corrupt", good.substr(0, 12) + std::string(20, '\xff') + good.substr(32), std::nullopt},
      {"trailing garbage", good + "garbage", std::nullopt},
      {"connection broke", good.substr(0, 15), "connection reset"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_unique<BytesStream>(c.body, c.failure);
    BytesStream* raw = inner.get();
    auto stream = gzipDecoded(std::move(inner));
    Drained d = drainAll(*stream);
    EXPECT_FALSE(d.end) << c.name;
    EXPECT_FALSE(d.failure.empty()) << c.name;
    if (c.failure) {
      EXPECT_EQ(d.failure, *c.failure);
    }
    stream->close();
    EXPECT_TRUE(raw->closed) << c.name;
  }
}

// Everything decoded before a fault reaches the reader, so that the complete
// lines before it are worked through: also the bytes decoded in the read
// that meets a bad check value, and those still held in the decoder when the
// body breaks off after a read that filled the reader's buffer. Reads of one
// byte leave output held in the decoder at every step.
TEST(BodyStreams, BytesDecodedBeforeAFaultAreDelivered) {
  std::string text = std::string(5000, '\n') + "team/app:1.2\nteam/other:1\n";
  std::string good = gzipped(text);
  std::string badCheck = good;
  badCheck[badCheck.size() - 8] ^= 1;
  struct Case {
    std::string name, body;
    std::optional<std::string> innerFailure;
    std::string failure;
  } cases[] = {
      {"bad check value", badCheck, std::nullopt, "gzip: incorrect data check"},
      {"connection broke before the trailer", good.substr(0, good.size() - 8), "connection reset",
       "connection reset"},
      {"body ends before the trailer", good.substr(0, good.size() - 8), std::nullopt,
       "gzip: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto stream = gzipDecoded(std::make_unique<BytesStream>(c.body, c.innerFailure));
    Drained d = drainAll(*stream, 1);
    EXPECT_EQ(d.bytes.size(), text.size()) << c.name;
    EXPECT_TRUE(d.bytes == text) << c.name;
    EXPECT_EQ(d.failure, c.failure) << c.name;
  }
}

// Everything that the bytes of a gzip body decode to, as far as they go.
std::string decodedAsFarAsItGoes(const std::string& bytes) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// A server that has sent part of the body and pauses: what has arrived is
// handed out before the network is read again, wherever the pause falls
// (after a long repeat, the decoder holds output but no input).
TEST(BodyStreams, ArrivedBytesDoNotWaitForMoreFromTheNetwork) {
  // Gives what has arrived in one read; any further read is the pause.
  class PausingStream : public ListStream {
   public:
    explicit PausingStream(std::string bytes) : bytes_(std::move(bytes)) {}
    ReadResult read(std::span<char> buffer) override {
      if (++reads > 1) return {0, false, "the server paused"};
      std::memcpy(buffer.data(), bytes_.data(), bytes_.size());
      return {bytes_.size(), false, std::nullopt};
    }
    void close() override {}
    int reads = 0;

   private:
    std::string bytes_;
  };
  std::string text;
  for (int i = 0; i < 20; ++i) text += "team/app:" + std::to_string(i) + "\n" + std::string(300 + i * 40, '\n');
  std::string body = gzipped(text);
  ASSERT_LT(body.size(), 4096u);
  int cutsWithHeldOutput = 0;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    std::string arrived = body.substr(0, cut);
    std::string expected = decodedAsFarAsItGoes(arrived);
    auto inner = std::make_unique<PausingStream>(arrived);
    PausingStream* raw = inner.get();
    auto stream = gzipDecoded(std::move(inner));
    std::string handedOut;
    std::vector<char> buffer(64);
    while (raw->reads < 2) {
      ReadResult r = stream->read(buffer);
      handedOut.append(buffer.data(), r.count);
      if (r.end || r.failure) break;
    }
    EXPECT_EQ(handedOut.size(), expected.size()) << "body cut after " << cut << " bytes";
    if (expected.size() > 64) ++cutsWithHeldOutput;
  }
  EXPECT_GT(cutsWithHeldOutput, 0);
}
}  // namespace
}  // namespace downloader
