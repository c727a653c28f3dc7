// What the TLS sessions of a list request showed, so that a refused
// certificate can be explained and a body ended by a close can be trusted.
// The check itself is the platform's: tls_check_openssl.cpp on Linux,
// tls_check_win.cpp on Windows.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace downloader {

enum class CertVerdict { none, unknownAuthority, nameMismatch, incompatibleUsage, expired, notYetValid };

// One TLS session: a connection to the list server, or to an https proxy.
// It belongs to its connection, which libcurl may keep after the request that
// made it and close at any time; requests hold it by shared pointer.
struct TlsSession {
  CertVerdict verdict = CertVerdict::none;
  std::vector<std::string> dnsNames;  // the peer certificate's DNS names
  bool plainHttpReply = false;        // the peer answered the handshake in plain HTTP
  bool closeNotify = false;           // the peer announced the end of the session
};

// The TLS sessions of one request.
struct TlsCheck {
  std::string host;                                 // the name the server's certificate must be valid for
  bool serverOverTls = true;                        // an https address: the server speaks TLS
  std::vector<std::shared_ptr<TlsSession>> begun;   // handshakes this request began, in order
  std::shared_ptr<TlsSession> carrier;              // the session the request and its answer travel in
};

// Installs the platform's hooks on a request.
void attachTlsCheck(CURL* easy, TlsCheck& check);

// Called once the connection to the server stands, before the request is
// sent: notes the session that carries the answer, and judges the server.
// False refuses the server (and the session says why).
bool confirmServer(CURL* easy, TlsCheck& check);

// Whether a connection that ended the answer by closing was closed as TLS
// announces it (with close_notify) on the answer's own session, so that the
// body is known to be whole.
bool closedCleanly(const TlsCheck& check);

// The application protocol the server chose in the handshake ("h2",
// "http/1.1"), empty when none was chosen or the connection is not TLS.
std::string negotiatedProtocol(CURL* easy);

// The session a failed set-up is explained by: the last one the request
// began; nothing when it began none.
const TlsSession* lastBegun(const TlsCheck& check);

// The text for a certificate refused for `host`, empty when nothing was refused.
std::string certificateFailure(const TlsSession& session, const std::string& host);

}  // namespace downloader
