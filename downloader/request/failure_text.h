// The texts a failed list request is reported with: the quoted address and
// the cause, as plain functions of what libcurl and the system reported.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "request/setup_phases.h"
#include "request/tls_check.h"

namespace downloader {

// The address between double quotes, with backslash escapes for quotes,
// backslashes and characters that are not printable.
std::string quoteText(std::string_view text);

// A proxy's status text: what follows the code in its status line, or
// "unknown status code".
std::string proxyRefusal(std::string_view statusLine);

// The size limit named in libcurl's message about an oversized answer
// header ("Too large response headers: N > LIMIT", "... (max is LIMIT)!").
std::optional<std::string> headerLimit(std::string_view detail);

// The most that one header field's name and value may hold together.
// nghttp2 refuses a name or value of more over HTTP/2 (as a compression
// error), and libcurl a line of more than 102,400 bytes over either
// protocol, before the program sees them.
constexpr std::size_t maxHeaderFieldBytes = 65'536;

// The cause for an answer whose header lines go beyond `limit` bytes.
std::string headerLimitText(std::size_t limit);

// The cause for an answer with a header field beyond maxHeaderFieldBytes.
std::string headerFieldLimitText();

// What is known of a request that ended before its answer's header arrived.
struct FailureFacts {
  CURLcode result = CURLE_OK;  // libcurl's result for the transfer
  std::string cause;           // set when the program itself ended the request
  long connectCode = 0;        // the status code of the proxy's answer to CONNECT
  std::string proxyStatus;     // the status line of that answer; empty when none came
  Route route;
  bool requestSent = false;    // the set-up was over
  std::optional<TlsSession> session;  // the last TLS session the request began
  std::string host;            // the server's host name
  std::string proxyHost;
  std::string detail;          // libcurl's message
  std::string lookupReason;    // why the name that failed to resolve did not
  std::string connectReason;   // the system's reason for a failed connection
  std::string remote;          // the address last dialled, "host:port"
};

// The cause part of the failure text.
std::string failureCause(const FailureFacts& facts);

}  // namespace downloader
