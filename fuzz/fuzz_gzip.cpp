// The gzip decoding of the list stream, over a body whose reads the fuzzer
// splits (see scripted_stream.h; a body that never ends is not used here,
// since the decoder waits for bytes as the connection does). Checked:
// - no read gives more bytes than asked for;
// - the decoded bytes and the way the stream ends equal those of decoding
//   the whole body in one go; members may follow each other;
// - after its end or a failure the decoder gives the same again and reads
//   no more of the body.
// The first byte of the input chooses between a body taken as it is and one
// that is the rest of the input gzip-compressed, in one or more members,
// perhaps with one byte changed, so that most runs reach the decoding itself.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "request/body_streams.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

std::string compressed(const std::string& text) {
  z_stream z{};
  check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The rest of the input in up to three members, with a byte changed when
// the first byte asks for it; read boundaries every `split` bytes.
std::vector<std::uint8_t> compressedScript(const std::uint8_t* data, std::size_t size) {
  std::uint8_t how = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string body;
  std::size_t members = 1 + (how >> 1) % 3, part = text.size() / members;
  for (std::size_t m = 0; m < members; ++m)
    body += compressed(text.substr(m * part, m + 1 == members ? std::string::npos : part));
  if (how & 0x20 && !body.empty()) body[(how * 7u + text.size()) % body.size()] ^= static_cast<char>(how | 1);
  std::size_t split = 1 + (how >> 3) % 8 * 97;
  std::vector<std::uint8_t> script{static_cast<std::uint8_t>((how >> 6) % 3)};  // end or failure
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && i % split == 0) script.insert(script.end(), {0xFE, 0x00});
    script.push_back(static_cast<std::uint8_t>(body[i]));
    if (body[i] == '\xFE') script.push_back(0xFE);
  }
  return script;
}

struct Decoded {
  std::string bytes;
  bool end = false;
  std::optional<std::string> failure;
  bool operator==(const Decoded&) const = default;
};

// The whole body at once, member after member.
Decoded decodedAtOnce(const std::string& body, const fuzzing::Script& script) {
  Decoded out;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  bool inMember = false, full = false;
  char buffer[65536];
  // A full buffer may leave output held in the decoder: go on until one is not.
  while (z.avail_in > 0 || full) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    if (z.avail_in > 0) inMember = true;
    int status = inflate(&z, Z_NO_FLUSH);
    full = z.avail_out == 0;
    out.bytes.append(buffer, sizeof buffer - z.avail_out);
    if (status == Z_STREAM_END) {
      inMember = false;
      inflateReset(&z);
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      out.failure = std::string("gzip: ") + (z.msg ? z.msg : "invalid data");
      break;
    }
  }
  inflateEnd(&z);
  if (out.failure) return out;
  if (script.ending == fuzzing::Ending::failure) out.failure = script.failureText;
  else if (inMember) out.failure = "gzip: unexpected end of data";
  else out.end = true;
  return out;
}

void show(const char* what, const Decoded& decoded) {
  std::fprintf(stderr, "%s: %zu bytes, then %s \"%s\"\n", what, decoded.bytes.size(),
               decoded.end ? "end" : "failure", decoded.failure.value_or("").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool compress = data[0] & 0x01;
  std::vector<std::uint8_t> script = compress ? compressedScript(data, size)
                                              : std::vector<std::uint8_t>(data + 1, data + size);
  fuzzing::Script played = fuzzing::parseScript(script.data(), script.size());
  if (played.ending == fuzzing::Ending::never) played.ending = fuzzing::Ending::end;
  std::string body;
  for (const fuzzing::ReadStep& step : played.steps) body += step.bytes;
  Decoded expected = decodedAtOnce(body, played);

  auto stream = downloader::gzipDecoded(std::make_unique<fuzzing::ScriptedStream>(played));
  Decoded actual;
  std::size_t ask = 1 + data[0] % 13 * 331;
  for (int reads = 0; !actual.end && !actual.failure; ++reads) {
    check(reads < 1 << 22, "the decoder keeps giving nothing");
    std::vector<char> buffer(ask);
    downloader::ReadResult got = stream->read(buffer);
    check(got.count <= ask, "a read gave more bytes than asked for");
    actual.bytes.append(buffer.data(), got.count);
    actual.end = got.end;
    actual.failure = got.failure;
    ask = ask % 4093 + 1;
  }
  std::vector<char> buffer(16);
  downloader::ReadResult again = stream->read(buffer);
  check(again.count == 0 && again.end == actual.end && again.failure == actual.failure,
        "the decoder did not stay at its end or failure");
  if (actual != expected) {
    show("decoder", actual);
    show("in one go", expected);
  }
  check(actual == expected, "the decoded stream differs from decoding the body in one go");
  stream->close();
  return 0;
}
