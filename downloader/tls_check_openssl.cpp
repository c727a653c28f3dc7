// Certificate checking with libcurl's OpenSSL back end. Only OpenSSL-specific
// code lives here. libcurl keeps verifying the chain and the host name; the
// hooks only record what the verification saw, to explain a refusal.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "tls_check.h"

namespace downloader {

namespace {

int checkIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsCheck* checkOf(SSL_CTX* ctx) {
  auto* watch = static_cast<TlsWatch*>(SSL_CTX_get_ex_data(ctx, checkIndex()));
  return watch ? watch->current : nullptr;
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
  TlsCheck* check = ssl ? checkOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!check) return ok;
  // The leaf being verified: the last handshake's names win, so that a
  // proxy's certificate is not taken for the list server's.
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) check->dnsNames = dnsNamesOf(leaf);
  if (!ok && check->verdict == CertVerdict::none) check->verdict = verdictOf(X509_STORE_CTX_get_error(store));
  return ok;
}

// Sees each record as it arrives: a server that talks plain HTTP on the TLS
// port answers with "HTTP/" where a record header belongs, and a server that
// ends the connection properly sends close_notify first.
void onMessage(int writing, int, int type, const void* bytes, size_t length, SSL*, void* arg) {
  TlsCheck* check = static_cast<TlsWatch*>(arg)->current;
  if (writing || !check) return;
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (type == SSL3_RT_HEADER && length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) check->plainHttpReply = true;
  if (type == SSL3_RT_ALERT && length >= 2 && data[1] == SSL3_AD_CLOSE_NOTIFY) check->closeNotify = true;
}

CURLcode onContext(CURL*, void* context, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto* watch = static_cast<TlsWatch*>(arg);
  SSL_CTX_set_ex_data(ctx, checkIndex(), watch);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  SSL_CTX_set_msg_callback(ctx, onMessage);
  SSL_CTX_set_msg_callback_arg(ctx, watch);
  return CURLE_OK;
}

}  // namespace

// OpenSSL has judged the chain in the handshake, and libcurl the name.
bool confirmServer(CURL*, TlsCheck&) { return true; }

std::string negotiatedProtocol(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL ||
      !info->internals)
    return {};
  const unsigned char* name = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &name, &length);
  return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

void attachTlsCheck(CURL* easy, TlsWatch& watch) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &watch);
}

// libcurl takes a bare close for the end of such a body; the alert tells.
bool closedCleanly(const TlsCheck& check) { return check.closeNotify; }

}  // namespace downloader
