#include "request/request.h"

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
#include <cstdint>

#include "request/body_streams.h"
#include "request/failure_text.h"
#include "request/url.h"
#include "system/platform.h"

namespace downloader {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto idleTime = std::chrono::seconds(90);  // an unused connection is closed after this
constexpr char userAgentHttp1[] = "downloader/1.1";
constexpr char userAgentHttp2[] = "downloader/2.0";

std::string_view trimmedField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The server's answers, interim ones included, line by line as libcurl has
// read them. The lines are only counted here: the fields are read through
// libcurl's header API (takeAnswerHeader). The proxy's answer to CONNECT
// never comes here (see onDebug).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  std::string_view line(data, size * count);
  // Trailers, after the body, are no part of the answer's header.
  if (r.headerDone) return size * count;
  // Counted as the lines come, the same way over both protocols, so that
  // one header meets one limit whichever protocol carried it.
  r.headerBytes += line.size();
  if (r.headerBytes > maxHeaderBytes) {
    r.cause = headerLimitText(maxHeaderBytes);
    return 0;
  }
  // A line that begins with white space right after the status line is no
  // field to libcurl, which passes over it, but its header API keeps it as
  // one: the two would read the answer two ways, so it is refused.
  if (r.answerLines++ == 1 && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    r.cause = "malformed server response: white space before the first header field";
    return 0;
  }
  // The empty line that ends an answer's header; libcurl hands over a value
  // continued on a further line as part of its field's line.
  if (line == "\r\n" || line == "\n") {
    r.answerLines = 0;
    long status = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &status);
    // libcurl takes a 101 that the program never asked for as the final answer.
    if (status >= 200 || status == 101) r.headerDone = true;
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
  r.headerDone = true;  // a body comes only after the final header
  r.body.assign(data, size * count);
  r.bodyStart = 0;
  return size * count;
}

// Watches the connection set-up through what libcurl tells of it, until the
// request goes out. Everything that arrives before then is the proxy's: a
// CONNECT answer only ever comes before the request is sent, and a request
// on a reused connection sees none.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& r = *static_cast<Request*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_TEXT)
    if (auto frame = tracedFrame(text)) noteFrame(r.connection.streamEnding, *frame);
  auto& c = r.connection;
  if (c.requestSent) return 0;
  auto now = Clock::now();
  if (type == CURLINFO_HEADER_OUT && text.starts_with("CONNECT ")) {
    c.clock.note(SetupEvent::connectSent, now);
  } else if (type == CURLINFO_HEADER_IN && trimmedField(text).empty()) {
    c.proxyAnswerBegins = true;
    c.clock.note(SetupEvent::tunnelAnswered, now);
  } else if (type == CURLINFO_HEADER_IN && c.proxyAnswerBegins) {
    // Only for its words: libcurl's own reading of its code is the one
    // that counts (CURLINFO_HTTP_CONNECTCODE).
    c.proxyAnswerBegins = false;
    c.proxyStatus = std::string(trimmedField(text));
  } else if (type == CURLINFO_TEXT && text.starts_with("Opened SOCKS connection")) {
    // libcurl says only in these words that the SOCKS proxy has connected us.
    c.clock.note(SetupEvent::socksGranted, now);
  }
  return 0;
}

// Notes the address of every connection attempt, so that a refused one can
// be named; libcurl knows it only once a connection stands.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& r = *static_cast<Request*>(user);
  // A socket opened once the request is out belongs to a new connection,
  // on which libcurl sends the request again: its set-up starts afresh.
  if (r.connection.requestSent) r.connection = ConnectionSetup(r.connection.clock.route(), Clock::now());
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
    r.connection.sockets.push_back(opened);
    r.session.openSockets.insert(opened);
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

// Whether one of the connection's sockets has its TCP connection; libcurl's
// own connect time stands only once the whole set-up is done.
bool tcpConnected(const Request& r) {
  for (curl_socket_t s : r.connection.sockets) {
    if (!r.session.openSockets.contains(s)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
  }
  return false;
}

// The request's own header lines: no Accept line, and a User-Agent in
// place of libcurl's when one is given.
void setRequestHeaders(Request& r, const char* userAgent) {
  curl_slist_free_all(r.headers);
  r.headers = curl_slist_append(nullptr, "Accept:");
  if (userAgent) r.headers = curl_slist_append(r.headers, (std::string("User-Agent: ") + userAgent).c_str());
  curl_easy_setopt(r.easy, CURLOPT_HTTPHEADER, r.headers);
}

// The connection stands and the request is about to be sent: the tunnel and
// the server are judged, and the User-Agent names the protocol version that
// the server chose.
int onConnected(void* user, char*, char*, int, int) {
  auto& r = *static_cast<Request*>(user);
  ConnectionSetup& c = r.connection;
  c.requestSent = true;
  c.clock.note(SetupEvent::requestSent, Clock::now());
  // libcurl takes any 2xx answer to CONNECT for a tunnel; only 200 is one.
  long connectCode = 0;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (!c.proxyStatus.empty() && connectCode != 200) {
    r.cause = proxyRefusal(c.proxyStatus);
    return CURL_PREREQFUNC_ABORT;
  }
  if (!confirmServer(r.easy, r.tls)) return CURL_PREREQFUNC_ABORT;
  c.http2 = negotiatedProtocol(r.easy) == "h2";
  // The User-Agent names the protocol. Over HTTP/1.1 libcurl's own line
  // stands, in its place after Host. But libcurl forms that line once for a
  // transfer and drops it for good once the header list has one: after an
  // HTTP/2 connection, a request sent again over HTTP/1.1 gets its line from
  // the list too. The list is made anew for each connection and read only
  // after this point.
  if (c.http2) r.ownUserAgent = true;
  setRequestHeaders(r, c.http2 ? userAgentHttp2 : r.ownUserAgent ? userAgentHttp1 : nullptr);
  return CURL_PREREQFUNC_OK;
}

int onSocket(void*, curl_socket_t socket, curlsocktype) {
  tuneKeepAlive(static_cast<std::intptr_t>(socket));
  return CURL_SOCKOPT_OK;
}

void configure(Request& r) {
  CURL* e = r.easy;
  // The parts the program has judged, never a text for libcurl to read again.
  curl_easy_setopt(e, CURLOPT_CURLU, r.address.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by fetchList
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  const long tlsVersions = long{CURL_SSLVERSION_TLSv1_2} | (long{CURL_SSLVERSION_TLSv1_3} << 16);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tlsVersions);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tlsVersions);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The set-up limits are watched phase by phase (setup_phases.h); libcurl's
  // own limit for the whole set-up only backs them up.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 200L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(idleTime.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgentHttp1);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  // Only the proxy chosen here is used; libcurl reads no variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT goes to onDebug, never among the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Offer gzip but decode it ourselves, so that the body stays a stream we pull.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setRequestHeaders(r, nullptr);
  if (!r.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, r.referer.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  // What libcurl tells of its work goes to onDebug alone, never to the console.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &r);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &r);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &r.session);
  r.tls.host = hostOf(r.url);
  r.tls.serverOverTls = r.connection.clock.route().secureTarget;
  attachTlsCheck(e, r.tls);
}

// The kind of a proxy as parseProxySetting wrote it.
ProxyKind proxyKind(std::string_view proxy) {
  if (proxy.empty()) return ProxyKind::none;
  std::string kind = schemeOf(proxy);
  if (kind == "https") return ProxyKind::https;
  if (kind == "socks5h") return ProxyKind::socks;
  return ProxyKind::http;
}

}  // namespace

std::unique_ptr<Request> startRequest(Session& session, std::string url, std::string referer, std::string proxy) {
  std::string scheme = schemeOf(url);
  Route route{proxyKind(proxy), scheme == "https"};
  Pool& pool = session.poolFor(scheme + "://" + hostOf(url) + ":" + std::to_string(portOf(url, scheme)));
  auto r = std::make_unique<Request>(session, pool, route);
  r->url = std::move(url);
  r->referer = std::move(referer);
  r->proxy = std::move(proxy);
  if (!r->proxy.empty()) r->proxyHost = hostOf(r->proxy);
  // A plain-http request through a proxy that does not tunnel names the
  // whole address.
  bool absoluteForm = !route.secureTarget && (route.proxy == ProxyKind::http || route.proxy == ProxyKind::https);
  CurlRequest parts = curlRequest(r->url, absoluteForm);
  r->address = std::move(parts.address);
  configure(*r);
  if (!r->address) {
    // An address libcurl cannot take fails as libcurl fails it, unsent.
    r->done = true;
    r->result = CURLE_URL_MALFORMAT;
    return r;
  }
  curl_easy_setopt(r->easy, CURLOPT_REQUEST_TARGET, parts.target.c_str());
  curl_multi_add_handle(pool.multi, r->easy);
  r->added = true;
  return r;
}

namespace {

void endRequest(Request& r, std::string cause) {
  curl_multi_remove_handle(r.pool.multi, r.easy);
  r.added = false;
  r.done = true;
  r.result = CURLE_OPERATION_TIMEDOUT;
  r.cause = std::move(cause);
}

// Holds each phase of the connection set-up to its own time limit. Once the
// request has been sent, nothing limits the wait.
void checkDeadlines(Request& r) {
  SetupClock& clock = r.connection.clock;
  if (r.done || clock.phase() == SetupPhase::sent) return;
  auto now = Clock::now();
  if (tcpConnected(r)) clock.note(SetupEvent::tcpConnected, now);
  auto deadline = clock.deadline();
  if (!deadline || now < *deadline) return;
  curl_off_t lookup = 0;
  curl_easy_getinfo(r.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  SetupPlace place{lookup > 0, r.proxy.empty() ? r.tls.host : r.proxyHost, r.remote};
  endRequest(r, timeoutCause(clock.route(), clock.phase(), place));
}

// Something new for the one who waits on the request: the final header,
// body bytes to take, or the end of the transfer.
struct Progress {
  bool headerDone;
  bool holdsBody;
  bool done;
  bool operator==(const Progress&) const = default;
};

Progress progressOf(const Request& r) { return {r.headerDone, r.holdsBody(), r.done}; }

}  // namespace

// Runs the transfer until the request has something new for its caller, and
// waits for the network whenever a turn brought nothing: no caller loop can
// go round without progress or a wait. A piece of body still held is the
// caller's to take first: while one is held, nothing is run.
void advance(Request& r) {
  if (r.done || r.holdsBody()) return;
  const Progress before = progressOf(r);
  // Going on may hand over a piece that libcurl held back, at once.
  if (r.paused) {
    r.paused = false;
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  while (progressOf(r) == before) {
    int running = 0;
    curl_multi_perform(r.pool.multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(r.pool.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == r.easy) {
        r.done = true;
        r.result = m->data.result;
      }
    }
    checkDeadlines(r);
    r.session.closeIdle(r.pool);
    if (progressOf(r) != before) return;
    // Wakes on the network, on libcurl's own timers, and at the latest in time
    // to hold the set-up to its limits.
    curl_multi_poll(r.pool.multi, nullptr, 0, 250, nullptr);
  }
}

Pool& Session::poolFor(const std::string& origin) {
  for (auto& p : pools) {
    if (p->origin != origin) continue;
    closeIdle(*p);
    return *p;
  }
  Pool& added = *pools.emplace_back(std::make_unique<Pool>(origin));
  closeIdle(added);
  return added;
}

void Session::closeIdle(const Pool& busy) {
  auto now = Clock::now();
  std::erase_if(pools, [&](const auto& p) { return p.get() != &busy && now - p->lastUsed >= idleTime; });
}

void Session::keepOnly(const Pool& kept) {
  std::erase_if(pools, [&](const auto& p) { return p.get() != &kept; });
}

Request::~Request() {
  if (added) curl_multi_remove_handle(pool.multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  pool.lastUsed = Clock::now();
}

bool takeAnswerHeader(Request& r) {
  long version = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  bool http1 = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  r.answer = readAnswerHeader(answerFields(r.easy), length, http1);
  return r.answer.failure.empty();
}

std::string requestFailure(const Request& r) {
  FailureFacts facts;
  facts.result = r.result;
  facts.cause = r.cause;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &facts.connectCode);
  facts.proxyStatus = r.connection.proxyStatus;
  facts.route = r.connection.clock.route();
  facts.requestSent = r.connection.requestSent;
  if (const TlsSession* session = lastBegun(r.tls)) facts.session = *session;
  facts.host = r.tls.host;
  facts.proxyHost = r.proxyHost;
  facts.detail = r.error[0] ? std::string(r.error) : std::string(curl_easy_strerror(r.result));
  if (r.result == CURLE_COULDNT_RESOLVE_PROXY) facts.lookupReason = lookupFailure(r.proxyHost);
  if (r.result == CURLE_COULDNT_RESOLVE_HOST) facts.lookupReason = lookupFailure(r.tls.host);
  if (r.result == CURLE_COULDNT_CONNECT) {
    long code = 0;
    curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &code);
    // An error number of 0 is no error: libcurl refused without dialling.
    if (code != 0) facts.connectReason = connectFailure(static_cast<int>(code));
  }
  facts.remote = r.remote;
  return failureCause(facts);
}

bool endedByClose(const Request& r) {
  long version = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(r.easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return r.connection.clock.route().secureTarget && version != CURL_HTTP_VERSION_2_0 && length < 0 &&
         !r.answer.chunked;
}

std::string readFailure(const Request& r) {
  if (!r.cause.empty()) return r.cause;
  return r.error[0] ? std::string(r.error) : std::string(curl_easy_strerror(r.result));
}

}  // namespace downloader
