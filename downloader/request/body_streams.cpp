#include "request/body_streams.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace downloader {

namespace {

class CurlStream : public ListStream {
 public:
  CurlStream(std::unique_ptr<Session> session, std::unique_ptr<Request> request)
      : session_(std::move(session)), request_(std::move(request)) {}
  ~CurlStream() override { close(); }

  ReadResult read(std::span<char> buffer) override {
    if (!request_) return {0, false, "read after close"};
    Request& r = *request_;
    if (buffer.empty()) return {};
    for (;;) {
      if (r.holdsBody()) {
        std::size_t n = std::min(buffer.size(), r.body.size() - r.bodyStart);
        std::memcpy(buffer.data(), r.body.data() + r.bodyStart, n);
        r.bodyStart += n;
        return {n, false, std::nullopt};
      }
      if (r.done) {
        // A bare TCP close may come from anyone on the way: without the
        // server's close_notify the list may be cut short.
        if (r.result == CURLE_OK && endedByClose(r) && !closedCleanly(r.tls))
          return {0, false, "the connection closed before the server said the list was complete"};
        // Over HTTP/2 only END_STREAM ends the list; libcurl takes a reset
        // with NO_ERROR for an end as well.
        if (r.result == CURLE_OK && cutShort(r.connection.streamEnding))
          return {0, false, "the server reset the stream before it said the list was complete"};
        if (r.result == CURLE_OK) return {0, true, std::nullopt};
        return {0, false, readFailure(r)};
      }
      advance(r);
    }
  }

  void close() override {
    request_.reset();
    session_.reset();
  }

 private:
  std::unique_ptr<Session> session_;
  std::unique_ptr<Request> request_;
};

// Decompresses a gzip-coded body as it is read; members may follow each other.
class GzipStream : public ListStream {
 public:
  explicit GzipStream(std::unique_ptr<ListStream> inner) : inner_(std::move(inner)) {
    inflateInit2(&z_, 16 + MAX_WBITS);
  }
  ~GzipStream() override { inflateEnd(&z_); }

  ReadResult read(std::span<char> buffer) override {
    if (failure_) return {0, false, failure_};
    if (buffer.empty()) return {};
    for (;;) {
      // The decoder is run dry before the network is read: it may hold
      // output that an earlier, full buffer could not take, and lines that
      // have fully arrived must not wait for more bytes from the server.
      if (z_.avail_in > 0) inMember_ = true;
      std::size_t produced = 0;
      int status = inMember_ ? inflateInto(buffer, produced) : Z_BUF_ERROR;
      if (status == Z_STREAM_END) {
        inMember_ = false;
        inflateReset(&z_);
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        // The bytes decoded before the fault go with it.
        failure_ = std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data");
        return {produced, false, failure_};
      }
      if (produced > 0) return {produced, false, std::nullopt};
      if (z_.avail_in > 0) continue;  // a member ended; the next one begins
      // Starved: only more input can give more output.
      if (innerEnd_ || innerFailure_) return ending();
      pull();
    }
  }

  void close() override { inner_->close(); }

 private:
  void pull() {
    ReadResult got = inner_->read(input_);
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(got.count);
    innerEnd_ = got.end;
    innerFailure_ = got.failure;
  }

  int inflateInto(std::span<char> buffer, std::size_t& produced) {
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = static_cast<uInt>(buffer.size());
    int status = inflate(&z_, Z_NO_FLUSH);
    produced = buffer.size() - z_.avail_out;
    return status;
  }

  // Everything decoded: the body's own failure, a member cut short, or the end.
  ReadResult ending() {
    if (innerFailure_) return fail(*innerFailure_);
    if (inMember_) return fail("gzip: unexpected end of data");
    return {0, true, std::nullopt};
  }

  ReadResult fail(std::string text) {
    failure_ = std::move(text);
    return {0, false, failure_};
  }

  std::unique_ptr<ListStream> inner_;
  z_stream z_{};
  std::array<char, 4096> input_{};
  bool innerEnd_ = false;
  bool inMember_ = false;
  std::optional<std::string> innerFailure_;
  std::optional<std::string> failure_;
};

}  // namespace

std::unique_ptr<ListStream> gzipDecoded(std::unique_ptr<ListStream> inner) {
  return std::make_unique<GzipStream>(std::move(inner));
}

std::unique_ptr<ListStream> bodyStream(std::unique_ptr<Session> session, std::unique_ptr<Request> r) {
  bool gzip = equalsIgnoringCase(r->answer.contentEncoding, "gzip");
  std::unique_ptr<ListStream> stream = std::make_unique<CurlStream>(std::move(session), std::move(r));
  if (gzip) stream = gzipDecoded(std::move(stream));
  return stream;
}

}  // namespace downloader
