#include "request/failure_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/image_list.h"
#include "request/tls_check.h"
#include "request/url.h"

namespace downloader {
namespace {

TEST(FailureText, QuotesTheAddress) {
  EXPECT_EQ(transportFailure(listLocation, "stopped after 10 redirects"),
            "Get \"https://gitlab.com/pdorne7730/image-list/-/raw/master/list.txt?ref_type=heads\": "
            "stopped after 10 redirects");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF" "b\xC3", "\"a\\xffb\\xc3\""},                     // bytes that are not UTF-8
      {"\xC2\x85\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u0085\\u00a0\\u2028\\ufeff\""},
      {"soft\xC2\xADhyphen", "\"soft\\u00adhyphen\""},          // invisible in most fonts
      {"\xE2\x80\x8Fx", "\"\\u200fx\""},                               // right-to-left mark
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},                   // private use
      {"\xE2\x82\xAC\xF0\x9F\x99\x82", "\"\xE2\x82\xAC\xF0\x9F\x99\x82\""},  // shown as they are
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out);
}

TEST(FailureText, RefusedCertificatesAreExplained) {
  TlsSession session;
  const std::string host = "gitlab.com";
  EXPECT_EQ(certificateFailure(session, host), "");
  session.verdict = CertVerdict::unknownAuthority;
  EXPECT_EQ(certificateFailure(session, host),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  session.verdict = CertVerdict::nameMismatch;
  session.dnsNames = {"other.example", "*.other.example"};
  EXPECT_EQ(certificateFailure(session, host),
            "tls: failed to verify certificate: x509: certificate is valid for other.example, *.other.example, "
            "not gitlab.com");
  session.dnsNames.clear();
  EXPECT_EQ(certificateFailure(session, host),
            "tls: failed to verify certificate: x509: certificate is not valid for any names, but wanted to "
            "match gitlab.com");
  session.verdict = CertVerdict::incompatibleUsage;
  EXPECT_EQ(certificateFailure(session, host),
            "tls: failed to verify certificate: x509: certificate specifies an incompatible key usage");
}

// What libcurl reported, and the cause the failure text gives for it.
TEST(FailureText, CausesFollowWhereTheRequestFailed) {
  auto facts = [](CURLcode result, ProxyKind proxy) {
    FailureFacts f;
    f.result = result;
    f.route = {proxy, true};
    f.host = "gitlab.com";
    f.proxyHost = "proxy.test";
    f.remote = "127.0.0.1:3128";
    return f;
  };
  struct Case {
    const char* name;
    FailureFacts facts;
    const char* cause;
  };
  std::vector<Case> cases;
  {
    auto f = facts(CURLE_COULDNT_CONNECT, ProxyKind::http);
    f.connectCode = 403;
    f.proxyStatus = "HTTP/1.1 403 Forbidden";
    cases.push_back({"proxy refused the tunnel", f, "Forbidden"});
    f.proxyStatus = "HTTP/1.1 407";
    cases.push_back({"a refusal without text", f, "unknown status code"});
  }
  {
    auto f = facts(CURLE_COULDNT_CONNECT, ProxyKind::none);
    f.remote = "127.0.0.1:443";
    f.connectReason = "connect: connection refused";
    cases.push_back({"direct connection refused", f, "dial tcp 127.0.0.1:443: connect: connection refused"});
    f.route.proxy = ProxyKind::socks;
    f.remote = "127.0.0.1:1080";
    cases.push_back({"SOCKS proxy not listening", f,
                     "proxyconnect tcp: dial tcp 127.0.0.1:1080: connect: connection refused"});
    // No error of the system's: libcurl refused before dialling.
    f.connectReason.clear();
    f.detail = "Unsupported proxy scheme for 'ftp://127.0.0.1:3128'";
    cases.push_back({"refused before dialling", f, "proxyconnect tcp: Unsupported proxy scheme for 'ftp://127.0.0.1:3128'"});
  }
  {
    // libcurl's own text of the SOCKS proxy's refusal, as the proxy's.
    auto f = facts(CURLE_PROXY, ProxyKind::socks);
    f.detail = "cannot complete SOCKS5 connection to gitlab.com. (2)";
    cases.push_back({"SOCKS proxy refused the connection", f,
                     "proxyconnect tcp: cannot complete SOCKS5 connection to gitlab.com. (2)"});
  }
  {
    auto f = facts(CURLE_COULDNT_RESOLVE_HOST, ProxyKind::none);
    f.lookupReason = "no such host";
    cases.push_back({"name not found", f, "dial tcp: lookup gitlab.com: no such host"});
    f.result = CURLE_COULDNT_RESOLVE_PROXY;
    f.route.proxy = ProxyKind::https;
    cases.push_back({"proxy name not found", f, "proxyconnect tcp: dial tcp: lookup proxy.test: no such host"});
  }
  {
    auto f = facts(CURLE_PEER_FAILED_VERIFICATION, ProxyKind::https);
    f.session = TlsSession{};
    f.session->dnsNames = {"other.example"};
    cases.push_back({"proxy certificate for another name", f,
                     "proxyconnect tcp: tls: failed to verify certificate: x509: certificate is valid for "
                     "other.example, not proxy.test"});
    f.proxyStatus = "HTTP/1.1 200 Connection established";
    f.connectCode = 200;
    cases.push_back({"server certificate behind the tunnel", f,
                     "tls: failed to verify certificate: x509: certificate is valid for other.example, not "
                     "gitlab.com"});
  }
  {
    auto f = facts(CURLE_SSL_CONNECT_ERROR, ProxyKind::none);
    f.session = TlsSession{};
    f.session->plainHttpReply = true;
    cases.push_back({"plain HTTP on the TLS port", f, "http: server gave HTTP response to HTTPS client"});
  }
  {
    auto f = facts(CURLE_RECV_ERROR, ProxyKind::none);
    f.requestSent = true;
    f.detail = "Too large response headers: 307201 > 307200";
    cases.push_back({"oversized header", f, "server response header larger than the limit of 307200 bytes"});
    f.detail = "nghttp2 shuts down connection with error 9: COMPRESSION_ERROR";
    cases.push_back({"a header block HTTP/2 could not decode, whatever the cause", f,
                     "nghttp2 shuts down connection with error 9: COMPRESSION_ERROR"});
    f.result = CURLE_TOO_LARGE;
    f.detail = "Error receiving HTTP2 header: 100(A value or data field grew larger than allowed)";
    cases.push_back({"a line beyond libcurl's limit", f,
                     "server response header field larger than the limit of 65536 bytes"});
    f.detail = "Too many response headers, 5000 is max";
    cases.push_back({"too many fields", f, "Too many response headers, 5000 is max"});
    f.result = CURLE_RECV_ERROR;
    f.detail = "Recv failure: Connection reset by peer";
    cases.push_back({"libcurl's own text", f, "Recv failure: Connection reset by peer"});
    f.result = CURLE_OK;
    cases.push_back({"closed without an answer", f, "the server closed the connection without an answer"});
    f.cause = "TLS handshake timeout";
    cases.push_back({"ended by the program", f, "TLS handshake timeout"});
  }
  for (const Case& c : cases) EXPECT_EQ(failureCause(c.facts), c.cause) << c.name;
}

}  // namespace
}  // namespace downloader
