// What the server certificate check saw on a list request, so that a refused
// certificate can be explained. The check itself is the platform's:
// tls_check_openssl.cpp on Linux, tls_check_win.cpp on Windows.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace downloader {

enum class CertVerdict { none, unknownAuthority, nameMismatch, incompatibleUsage, expired, notYetValid };

struct TlsCheck {
  std::string host;                   // the name the certificate must be valid for
  CertVerdict verdict = CertVerdict::none;
  std::vector<std::string> dnsNames;  // the server certificate's DNS names
  bool plainHttpReply = false;        // the server answered the handshake in plain HTTP
  bool closeNotify = false;           // the server announced the end of the connection
};

// Where the hooks find the check of the request being made. libcurl keeps
// connections, and so the hooks, beyond the request that made them: the
// watch lives as long as the connections, and points to no check between
// requests.
struct TlsWatch {
  TlsCheck* current = nullptr;
};

// Installs the platform's hooks on a request.
void attachTlsCheck(CURL* easy, TlsWatch& watch);

// Whether a connection that ended the answer by closing was closed as TLS
// announces it (with close_notify), so that the body is known to be whole.
bool closedCleanly(const TlsCheck& check);

// Called once the connection to the server stands, before the request is
// sent: false refuses the server (and `check` says why).
bool confirmServer(CURL* easy, TlsCheck& check);

// The application protocol the server chose in the handshake ("h2",
// "http/1.1"), empty when none was chosen or the connection is not TLS.
std::string negotiatedProtocol(CURL* easy);

// The text for a refused certificate, empty when nothing was refused.
std::string certificateFailure(const TlsCheck& check);

}  // namespace downloader
