// One list request made with libcurl, and the pump that moves it on: the
// connections kept for reuse, the callbacks that watch the set-up and take
// the answer, and the time limits of the set-up (setup_phases.h).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request/answer_header.h"
#include "request/http2_frames.h"
#include "request/setup_phases.h"
#include "request/tls_check.h"
#include "request/url.h"

namespace downloader {

// The connections kept for one server (scheme, host and port), so that a
// redirect to the same server reuses its connection. A server that no later
// request goes to has its connections closed with its pool.
struct Pool {
  explicit Pool(std::string key) : origin(std::move(key)), multi(curl_multi_init()) {
    // A name lookup that is given up must not hold up the end of the run:
    // the multi handle owns the lookup threads, and leaves them unawaited.
    curl_multi_setopt(multi, CURLMOPT_QUICK_EXIT, 1L);
  }
  ~Pool() { curl_multi_cleanup(multi); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  std::string origin;
  CURLM* multi;
  std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();
};

// What the requests of one fetch share.
struct Session {
  // The sockets libcurl has open. It closes a connection kept for reuse long
  // after the request that opened it is gone, at the latest when its pool
  // goes: closes are noted here, in the session that outlives every pool and
  // request, never in a request. (Declared before the pools, so that it
  // outlives them.)
  std::set<curl_socket_t> openSockets;
  std::vector<std::unique_ptr<Pool>> pools;

  // The pool for a server; pools of other servers idle for 90 seconds are closed.
  Pool& poolFor(const std::string& origin);

  // Closes the pools, other than the one in use, that have been idle for 90
  // seconds: also while a request waits long for its answer.
  void closeIdle(const Pool& busy);

  // No request follows the one in `kept`: every other connection is closed.
  void keepOnly(const Pool& kept);
};

// The set-up of the connection a request goes out on. When a reused
// connection dies before its answer, libcurl sends the request again on a
// new one: that connection is set up under the same rules, with a record of
// its own, its phases timed from its own start.
struct ConnectionSetup {
  ConnectionSetup(Route route, std::chrono::steady_clock::time_point start) : clock(route, start) {}
  SetupClock clock;
  std::vector<curl_socket_t> sockets;  // opened for it; see Session::openSockets
  bool requestSent = false;            // everything before this is set-up
  std::string proxyStatus;             // the status line of the proxy's answer to CONNECT
  bool proxyAnswerBegins = true;       // the next line from the proxy is a status line
  bool http2 = false;                  // the server agreed on HTTP/2 for it
  StreamEnding streamEnding;           // over HTTP/2: how the request's stream on it ended
};

// One request and its answer as far as it has arrived.
struct Request {
  Request(Session& s, Pool& p, Route route)
      : easy(curl_easy_init()), session(s), pool(p), connection(route, std::chrono::steady_clock::now()) {}
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* easy;
  Session& session;
  Pool& pool;
  bool added = false;  // in the pool's multi handle
  curl_slist* headers = nullptr;  // the request's own header lines
  bool ownUserAgent = false;      // libcurl has dropped its User-Agent line for this transfer
  std::string url;
  CurlAddress address;  // url as libcurl's parts; outlives the easy handle (see ~Request)
  std::string referer;
  char error[CURL_ERROR_SIZE] = {};
  TlsCheck tls;
  AnswerHeader answer;         // read once the final header is in (takeAnswerHeader)
  std::size_t headerBytes = 0;  // every header line of every answer, interim ones too
  std::size_t answerLines = 0;  // header lines of the answer under way, its status line first
  bool headerDone = false;  // the final answer's header is complete
  bool done = false;        // the transfer has ended
  CURLcode result = CURLE_OK;
  std::string remote;  // the address last dialled, as "host:port"
  std::string proxy;   // the proxy in use, empty when connecting directly
  std::string proxyHost;
  ConnectionSetup connection;  // of the connection the request is going out on
  std::string cause;         // set when the program itself ended the request
  std::string body;    // received, not yet handed out
  std::size_t bodyStart = 0;
  bool paused = false;

  bool holdsBody() const { return bodyStart < body.size(); }
};

// Reads the final answer's fields through libcurl's header API into
// `r.answer`, once the final header is in. False when the answer cannot be
// taken (`r.answer.failure` says why).
bool takeAnswerHeader(Request& r);

// Starts a request in the pool of its server, through `proxy` (empty: directly).
std::unique_ptr<Request> startRequest(Session& session, std::string url, std::string referer, std::string proxy);

// Runs the transfer until the request has something new for its caller:
// the final header, body bytes to take, or the end of the transfer.
void advance(Request& r);

// The cause of a request that ended before its answer's header arrived.
std::string requestFailure(const Request& r);

// Whether the answer's body had no length of its own, so that only the end
// of the connection ended it: HTTP/1 over TLS, no Content-Length, not chunked.
bool endedByClose(const Request& r);

// The most that the header lines of a request's answers may hold together.
// HTTP/2 cannot carry much more: a header block may fill at most nine frames
// of 16,384 bytes before the connection refuses it.
constexpr std::size_t maxHeaderBytes = 122'880;

// The text of a transfer that failed while its body was read.
std::string readFailure(const Request& r);

}  // namespace downloader
