#include "image_list.h"

#include <curl/curl.h>
#include <zlib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform.h"
#include "proxy.h"
#include "tls_check.h"
#include "utf8.h"

namespace downloader {

namespace {

constexpr int maxRequests = 10;
constexpr curl_off_t redirectDrainBytes = 2048;
using Clock = std::chrono::steady_clock;
constexpr auto connectTime = std::chrono::seconds(30);     // name lookup and TCP connection together
constexpr auto tunnelTime = std::chrono::minutes(1);       // a proxy's answer to CONNECT
constexpr auto handshakeTime = std::chrono::seconds(10);   // the TLS handshake
constexpr char userAgentHttp1[] = "downloader/1.1";
constexpr char userAgentHttp2[] = "downloader/2.0";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The connection pool shared by the requests of one fetch, so that a
// redirect to the same server reuses the connection.
struct Session {
  Session() : multi(curl_multi_init()) {}
  ~Session() { curl_multi_cleanup(multi); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CURLM* multi;
  TlsWatch tls;  // the certificate check of the request being made
  // The sockets libcurl has open. It closes a connection kept for reuse
  // long after the request that opened it is gone, at the latest in
  // curl_multi_cleanup: closes are noted here, in the session that outlives
  // every request, never in a request.
  std::set<curl_socket_t> openSockets;
};

// One request and its answer as far as it has arrived.
struct Request {
  Request() : easy(curl_easy_init()) {}
  ~Request() {
    if (session && session->tls.current == &tls) session->tls.current = nullptr;
    if (multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* easy;
  Session* session = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string referer;
  char error[CURL_ERROR_SIZE] = {};
  TlsCheck tls;
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  bool headerDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string remote;  // the address last dialled, as "host:port"
  std::vector<curl_socket_t> sockets;  // opened for this request; see Session::openSockets
  std::optional<Clock::time_point> tcpConnectedAt;
  std::string proxy;   // the proxy in use, empty when connecting directly
  std::string proxyHost;
  bool tunnel = false;       // the proxy is asked to CONNECT to the list server
  bool tunnelDone = false;   // the proxy has answered the CONNECT
  std::string proxyStatus;   // the proxy's status line for the CONNECT
  Clock::time_point start = Clock::now();
  Clock::time_point tunnelAt;
  std::string cause;         // set when the program itself ended the request
  std::string body;    // received, not yet handed out
  std::size_t bodyStart = 0;
  bool paused = false;

  bool holdsBody() const { return bodyStart < body.size(); }
};

std::optional<std::string> headerValue(const Request& r, std::string_view name) {
  for (const auto& [key, value] : r.answerHeaders)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::string_view trimmedField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  std::string_view line(data, size * count);
  if (r.tunnel && !r.tunnelDone) {  // the proxy's answer to CONNECT
    if (line.starts_with("HTTP/")) r.proxyStatus = std::string(trimmedField(line));
    if (trimmedField(line).empty()) {
      r.tunnelDone = true;
      r.tunnelAt = Clock::now();
    }
    return size * count;
  }
  if (line.starts_with("HTTP/")) {
    r.answerHeaders.clear();  // a new answer begins (after an interim one)
  } else if (trimmedField(line).empty()) {
    long status = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) r.headerDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r.answerHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(trimmedField(line.substr(colon + 1))));
  }
  return size * count;
}

// Takes one piece of the body at a time; the transfer pauses while a piece
// is still held, so the body is read from the network only as it is used.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  if (r.holdsBody()) {
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r.body.assign(data, size * count);
  r.bodyStart = 0;
  return size * count;
}

// Notes the address of every connection attempt, so that a refused one can
// be named; libcurl knows it only once a connection stands.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& r = *static_cast<Request*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    r.remote = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    r.remote = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  curl_socket_t opened = socket(address->family, address->socktype, address->protocol);
  if (opened != CURL_SOCKET_BAD) {
    r.sockets.push_back(opened);
    r.session->openSockets.insert(opened);
  }
  return opened;
}

int onCloseSocket(void* user, curl_socket_t socket) {
  static_cast<Session*>(user)->openSockets.erase(socket);
#ifdef _WIN32
  return closesocket(socket);
#else
  return close(socket);
#endif
}

// Whether one of the request's sockets has its TCP connection; libcurl's own
// connect time stands only once TLS is up too.
bool tcpConnected(const Request& r) {
  for (curl_socket_t s : r.sockets) {
    if (!r.session->openSockets.contains(s)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

// The connection stands and the request is about to be sent: the server is
// judged, and the User-Agent names the protocol version that it chose.
int onConnected(void* user, char*, char*, int, int) {
  auto& r = *static_cast<Request*>(user);
  if (!confirmServer(r.easy, r.tls)) return CURL_PREREQFUNC_ABORT;
  if (negotiatedProtocol(r.easy) == "h2") {
    // libcurl has already formed its User-Agent line; a header of our own
    // replaces it, and the header list is read only after this point.
    r.headers = curl_slist_append(r.headers, (std::string("User-Agent: ") + userAgentHttp2).c_str());
    curl_easy_setopt(r.easy, CURLOPT_HTTPHEADER, r.headers);
  }
  return CURL_PREREQFUNC_OK;
}

int onSocket(void*, curl_socket_t socket, curlsocktype) {
  tuneKeepAlive(static_cast<std::intptr_t>(socket));
  return CURL_SOCKOPT_OK;
}

void configure(Request& r) {
  CURL* e = r.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by fetchList
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name lookup that is given up must not hold up the end of the run.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  const long tlsVersions = long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tlsVersions);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tlsVersions);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The set-up limits are watched phase by phase in pump(); libcurl's own
  // limit for the whole set-up only backs them up.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 200L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgentHttp1);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  // Only the proxy chosen here is used; libcurl reads no variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Offer gzip but decode it ourselves, so that the body stays a stream we pull.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  r.headers = curl_slist_append(r.headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers);
  if (!r.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, r.referer.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &r);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, r.session);
  r.tls.host = hostOf(r.url);
  attachTlsCheck(e, r.session->tls);
}

std::unique_ptr<Request> startRequest(Session& session, std::string url, std::string referer,
                                      std::string proxy) {
  auto r = std::make_unique<Request>();
  r->session = &session;
  r->url = std::move(url);
  r->referer = std::move(referer);
  r->proxy = std::move(proxy);
  if (!r->proxy.empty()) {
    r->proxyHost = hostOf(r->proxy);
    std::string kind = schemeOf(r->proxy);
    r->tunnel = (kind == "http" || kind == "https") && schemeOf(r->url) == "https";
  }
  configure(*r);
  session.tls.current = &r->tls;
  curl_multi_add_handle(session.multi, r->easy);
  r->multi = session.multi;
  return r;
}

void endRequest(Request& r, std::string cause) {
  curl_multi_remove_handle(r.multi, r.easy);
  r.multi = nullptr;
  r.done = true;
  r.result = CURLE_OPERATION_TIMEDOUT;
  r.cause = std::move(cause);
}

std::string onTheWayToProxy(const Request& r, std::string cause) {
  return r.proxy.empty() ? cause : "proxyconnect tcp: " + cause;
}

// Holds each phase of the connection set-up to its own time limit. Once the
// request has been sent, nothing limits the wait.
void checkDeadlines(Request& r) {
  curl_off_t lookup = 0, secured = 0, sent = 0;
  curl_easy_getinfo(r.easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (r.done || r.headerDone || sent > 0) return;
  curl_easy_getinfo(r.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(r.easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  auto now = Clock::now();
  if (!r.tcpConnectedAt && tcpConnected(r)) r.tcpConnectedAt = now;
  if (!r.tcpConnectedAt) {
    if (now - r.start < connectTime) return;
    std::string host = r.proxy.empty() ? r.tls.host : r.proxyHost;
    std::string where = lookup == 0 ? ": lookup " + host : r.remote.empty() ? "" : " " + r.remote;
    endRequest(r, onTheWayToProxy(r, "dial tcp" + where + ": i/o timeout"));
  } else if (r.tunnel && !r.tunnelDone) {
    if (now - *r.tcpConnectedAt >= tunnelTime)
      endRequest(r, "proxyconnect tcp: the proxy did not answer CONNECT within 1 minute");
  } else if (secured == 0 && schemeOf(r.url) == "https") {
    auto handshakeStart = r.tunnel ? r.tunnelAt : *r.tcpConnectedAt;
    if (now - handshakeStart >= handshakeTime) endRequest(r, "TLS handshake timeout");
  }
}

// Lets the transfer make progress once; waits for the network when there is
// nothing else to do.
void pump(Session& session, Request& r) {
  if (r.paused && !r.holdsBody()) {
    r.paused = false;
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  int running = 0;
  curl_multi_perform(session.multi, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(session.multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == r.easy) {
      r.done = true;
      r.result = m->data.result;
    }
  }
  checkDeadlines(r);
  if (!r.done && !r.holdsBody() && !r.paused) curl_multi_poll(session.multi, nullptr, 0, 250, nullptr);
}

std::string connectionCause(const Request& r) {
  long code = 0;
  curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &code);
  std::string remote = r.remote.empty() ? "" : " " + r.remote;
  return "dial tcp" + remote + ": " + connectFailure(static_cast<int>(code));
}

// The size limit named in libcurl's message about an oversized answer
// header ("Too large response headers: N > LIMIT", "... (max is LIMIT)!").
std::optional<std::string> headerLimit(std::string_view detail) {
  if (detail.find("header") == std::string_view::npos) return std::nullopt;
  for (std::string_view mark : {std::string_view("> "), std::string_view("max is ")}) {
    auto at = detail.find(mark);
    if (at == std::string_view::npos) continue;
    auto digits = detail.substr(at + mark.size());
    auto end = digits.find_first_not_of("0123456789");
    if (end != 0) return std::string(digits.substr(0, end));
  }
  return std::nullopt;
}

std::string proxyRefusal(const Request& r) {
  // "HTTP/1.1 403 Forbidden": the text after the code
  auto code = r.proxyStatus.find(' ');
  auto text = code == std::string::npos ? code : r.proxyStatus.find(' ', code + 1);
  return text == std::string::npos ? "unknown status code" : r.proxyStatus.substr(text + 1);
}

// The cause of a request that ended before its answer's header arrived.
std::string failureCause(const Request& r) {
  if (!r.cause.empty()) return r.cause;
  long connectCode = 0;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (r.tunnel && !r.proxyStatus.empty() && connectCode != 200) return proxyRefusal(r);
  // Before an http or https proxy has answered, every failure concerns the
  // proxy; behind a SOCKS proxy only the connection to it does.
  std::string kind = r.proxy.empty() ? "" : schemeOf(r.proxy);
  bool httpProxy = kind == "http" || kind == "https";
  bool atProxy = !r.proxy.empty() && r.proxyStatus.empty() && (httpProxy || r.result == CURLE_COULDNT_CONNECT);
  auto inContext = [&](std::string cause) { return atProxy ? onTheWayToProxy(r, std::move(cause)) : cause; };
  if (r.tls.plainHttpReply) return inContext("http: server gave HTTP response to HTTPS client");
  TlsCheck tls = r.tls;
  if (atProxy) tls.host = r.proxyHost;
  if (tls.verdict == CertVerdict::none && r.result == CURLE_PEER_FAILED_VERIFICATION)
    tls.verdict = CertVerdict::nameMismatch;  // the chain passed; the name check after it did not
  if (std::string cert = certificateFailure(tls); !cert.empty()) return inContext(cert);
  switch (r.result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return onTheWayToProxy(r, "dial tcp: lookup " + r.proxyHost + ": " + lookupFailure(r.proxyHost));
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + r.tls.host + ": " + lookupFailure(r.tls.host);
    case CURLE_COULDNT_CONNECT:
      return inContext(connectionCause(r));
    default:
      break;
  }
  if (r.result == CURLE_OK) return "the server closed the connection without an answer";
  std::string detail = r.error[0] ? std::string(r.error) : std::string(curl_easy_strerror(r.result));
  if (auto limit = headerLimit(detail)) return "server response header larger than the limit of " + *limit + " bytes";
  return r.result == CURLE_PROXY ? onTheWayToProxy(r, detail) : detail;
}

// Whether the answer's body had no length of its own, so that only the end
// of the connection ended it: HTTP/1 over TLS, no Content-Length, not chunked.
bool endedByClose(const Request& r) {
  long version = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  auto coding = headerValue(r, "Transfer-Encoding");
  bool chunked = coding && coding->find("chunked") != std::string::npos;
  return schemeOf(r.url) == "https" && version != CURL_HTTP_VERSION_2_0 && length < 0 && !chunked;
}

std::string readFailure(const Request& r) {
  return r.error[0] ? std::string(r.error) : std::string(curl_easy_strerror(r.result));
}

class CurlStream : public ListStream {
 public:
  CurlStream(std::unique_ptr<Session> session, std::unique_ptr<Request> request)
      : session_(std::move(session)), request_(std::move(request)) {}
  ~CurlStream() override { close(); }

  ReadResult read(std::span<char> buffer) override {
    if (!request_) return {0, false, "read after close"};
    Request& r = *request_;
    while (!buffer.empty()) {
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
        if (r.result == CURLE_OK) return {0, true, std::nullopt};
        return {0, false, readFailure(r)};
      }
      pump(*session_, r);
    }
    return {};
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
      bool innerDone = innerEnd_ || innerFailure_;
      if (z_.avail_in == 0 && !innerDone) {
        pull();
        continue;
      }
      // Also with no input left: a member may still hold output that an
      // earlier, full buffer could not take, and it belongs to the list.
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
      if (z_.avail_in == 0 && innerDone) return ending();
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

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops a small redirect body, so that its connection can be reused.
void drain(Session& session, Request& r) {
  curl_off_t length = -1;
  curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > redirectDrainBytes) return;
  curl_off_t taken = 0;
  while (!r.done && taken < redirectDrainBytes) {
    taken += static_cast<curl_off_t>(r.body.size() - r.bodyStart);
    r.bodyStart = r.body.size();
    pump(session, r);
  }
}

std::unique_ptr<ListStream> bodyStream(std::unique_ptr<Session> session, std::unique_ptr<Request> r) {
  auto coding = headerValue(*r, "Content-Encoding");
  std::unique_ptr<ListStream> stream = std::make_unique<CurlStream>(std::move(session), std::move(r));
  if (coding && equalsIgnoringCase(*coding, "gzip")) stream = gzipDecoded(std::move(stream));
  return stream;
}

}  // namespace

std::unique_ptr<ListStream> gzipDecoded(std::unique_ptr<ListStream> inner) {
  return std::make_unique<GzipStream>(std::move(inner));
}

namespace {

// Characters shown as they are in a quoted text: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Control and format characters,
// other spaces, line and paragraph separators and private-use characters
// are escaped, so that an address from a server cannot disguise itself.
bool isShown(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
  return c < 0xF0000;
}

void appendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string quoteText(std::string_view text) {
  static constexpr std::string_view named = "\"\"\\\\\aa\bb\ff\nn\rr\tt\vv";
  std::string out = "\"";
  while (!text.empty()) {
    Utf8Sequence sequence = decodeUtf8(text);
    auto c = static_cast<unsigned char>(text.front());
    if (sequence.length == 0) {
      appendEscape(out, 'x', c, 2);  // a byte that is not UTF-8
    } else if (auto at = named.find(static_cast<char>(c)); c < 0x80 && at != std::string_view::npos && at % 2 == 0) {
      out += '\\';
      out += named[at + 1];
    } else if (sequence.point < 0x80 && isShown(sequence.point)) {
      out += static_cast<char>(c);
    } else if (sequence.point < 0x80) {
      appendEscape(out, 'x', c, 2);
    } else if (isShown(sequence.point)) {
      out += text.substr(0, sequence.length);
    } else {
      bool wide = sequence.point > 0xFFFF;
      appendEscape(out, wide ? 'U' : 'u', sequence.point, wide ? 8 : 4);
    }
    text.remove_prefix(sequence.length == 0 ? 1 : sequence.length);
  }
  return out + "\"";
}

ListAnswer fetchList(std::string_view url) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return {transportFailure(url, "the HTTPS client could not start"), 0, nullptr};
  auto session = std::make_unique<Session>();
  std::string current(url);
  std::string referer;
  for (int sent = 1;; ++sent) {
    std::string scheme = schemeOf(current);
    ProxyChoice proxy = chooseProxy(processProxySettings(), scheme, hostOf(current), portOf(current, scheme));
    if (!proxy.failure.empty()) return {transportFailure(current, proxy.failure), 0, nullptr};
    auto r = startRequest(*session, current, referer, proxy.proxy);
    while (!r->headerDone && !r->done) pump(*session, *r);
    if (!r->headerDone) return {transportFailure(current, failureCause(*r)), 0, nullptr};
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    auto location = headerValue(*r, "Location");
    if (!isRedirect(status) || !location || location->empty()) return {{}, status, bodyStream(std::move(session), std::move(r))};
    Resolved next = resolveLocation(current, *location);
    if (!next.failure.empty()) return {transportFailure(current, next.failure), 0, nullptr};
    drain(*session, *r);
    r.reset();
    if (sent == maxRequests) return {transportFailure(*location, "stopped after 10 redirects"), 0, nullptr};
    std::string nextScheme = schemeOf(next.url);
    if (nextScheme != "http" && nextScheme != "https")
      return {transportFailure(next.url, "unsupported protocol scheme " + quoteText(nextScheme)), 0, nullptr};
    referer = refererFor(current, next.url);
    current = next.url;
  }
}

ListAnswer fetchImageList() { return fetchList(listLocation); }

}  // namespace downloader
