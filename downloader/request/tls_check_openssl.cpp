// Certificate checking with libcurl's OpenSSL back end. Only OpenSSL-specific
// code lives here. libcurl keeps verifying the chain and the host name; the
// hooks only record what each session saw, to explain a refusal and to tell
// a body that the server ended from one that was cut off.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "request/tls_check.h"

namespace downloader {

namespace {

// libcurl makes one SSL_CTX for each connection, so a session's record hangs
// on its context and goes with it: a heap-held shared pointer, freed by
// OpenSSL when the context is freed.
void freeSession(void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsSession>*>(held);
}

int sessionIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSession);
  return index;
}

std::shared_ptr<TlsSession> sessionOf(SSL_CTX* ctx) {
  auto* held = ctx ? static_cast<std::shared_ptr<TlsSession>*>(SSL_CTX_get_ex_data(ctx, sessionIndex())) : nullptr;
  return held ? *held : nullptr;
}

std::vector<std::string> dnsNamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

CertVerdict verdictOf(int error) {
  switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertVerdict::nameMismatch;
    case X509_V_ERR_INVALID_PURPOSE:
      return CertVerdict::incompatibleUsage;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertVerdict::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertVerdict::notYetValid;
    default:
      return CertVerdict::unknownAuthority;
  }
}

// Keeps OpenSSL's own decision; notes the first refusal and the leaf's names.
int onVerify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::shared_ptr<TlsSession> session = ssl ? sessionOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!session) return ok;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) session->dnsNames = dnsNamesOf(leaf);
  if (!ok && session->verdict == CertVerdict::none) session->verdict = verdictOf(X509_STORE_CTX_get_error(store));
  return ok;
}

// Sees each record of the session as it arrives: a server that talks plain
// HTTP on the TLS port answers with "HTTP/" where a record header belongs,
// and a peer that ends the session properly sends close_notify first.
void onMessage(int writing, int, int type, const void* bytes, size_t length, SSL*, void* arg) {
  auto* session = static_cast<TlsSession*>(arg);
  if (writing || !session) return;
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (type == SSL3_RT_HEADER && length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) session->plainHttpReply = true;
  if (type == SSL3_RT_ALERT && length >= 2 && data[1] == SSL3_AD_CLOSE_NOTIFY) session->closeNotify = true;
}

// A new connection's TLS begins, made for the request whose check is `arg`.
CURLcode onContext(CURL*, void* context, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto session = std::make_shared<TlsSession>();
  SSL_CTX_set_ex_data(ctx, sessionIndex(), new std::shared_ptr<TlsSession>(session));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  SSL_CTX_set_msg_callback(ctx, onMessage);
  SSL_CTX_set_msg_callback_arg(ctx, session.get());
  static_cast<TlsCheck*>(arg)->begun.push_back(std::move(session));
  return CURLE_OK;
}

SSL* sslOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL)
    return nullptr;
  return static_cast<SSL*>(info->internals);
}

}  // namespace

// OpenSSL has judged the chain in the handshake, and libcurl the name; what
// is left is to know which session carries the answer (a reused connection
// brings one that an earlier request began).
bool confirmServer(CURL* easy, TlsCheck& check) {
  SSL* ssl = sslOf(easy);
  check.carrier = ssl ? sessionOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  return true;
}

std::string negotiatedProtocol(CURL* easy) {
  SSL* ssl = sslOf(easy);
  if (!ssl) return {};
  const unsigned char* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &name, &length);
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

void attachTlsCheck(CURL* easy, TlsCheck& check) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &check);
}

// libcurl takes a bare close for the end of such a body; the alert on the
// answer's own session tells. Another session's alert (an https proxy's, or
// an idle connection's) says nothing about this body.
bool closedCleanly(const TlsCheck& check) { return check.carrier && check.carrier->closeNotify; }

}  // namespace downloader
