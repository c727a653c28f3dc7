// Certificate checking with libcurl's Schannel back end. Only Windows-specific
// code lives here. The server's chain is judged by the system's certificate
// facility before the request is sent, the same way on every Windows.
#define WIN32_LEAN_AND_MEAN
#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include "request/tls_check.h"
#include "system/text_encoding.h"

namespace downloader {

namespace {

std::string utf8(const wchar_t* text) {
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

std::wstring wide(const std::string& text) {
  std::u16string units = toUtf16(text).value_or(std::u16string());
  return std::wstring(units.begin(), units.end());
}

std::vector<std::string> dnsNamesOf(PCCERT_CONTEXT cert) {
  std::vector<std::string> names;
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                cert->pCertInfo->rgExtension);
  if (!extension) return names;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return names;
  for (DWORD i = 0; i < info->cAltEntry; ++i)
    if (info->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
      names.push_back(utf8(info->rgAltEntry[i].pwszDNSName));
  LocalFree(info);
  return names;
}

CertVerdict chainVerdict(DWORD trustErrors, PCCERT_CONTEXT cert) {
  if (trustErrors & CERT_TRUST_IS_NOT_TIME_VALID) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return CompareFileTime(&now, &cert->pCertInfo->NotBefore) < 0 ? CertVerdict::notYetValid : CertVerdict::expired;
  }
  if (trustErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CertVerdict::incompatibleUsage;
  return CertVerdict::unknownAuthority;
}

CertVerdict policyVerdict(PCCERT_CHAIN_CONTEXT chain, const std::string& host) {
  std::wstring name = wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status))
    return CertVerdict::unknownAuthority;
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK:
      return CertVerdict::none;
    case CERT_E_CN_NO_MATCH:
      return CertVerdict::nameMismatch;
    case CERT_E_EXPIRED:
      return CertVerdict::expired;
    case CERT_E_WRONG_USAGE:
      return CertVerdict::incompatibleUsage;
    default:
      return CertVerdict::unknownAuthority;
  }
}

// The server certificate with the intermediates it sent, judged for the host.
CertVerdict judge(PCCERT_CONTEXT cert, const std::string& host) {
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para,
                               CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS, nullptr, &chain))
    return CertVerdict::unknownAuthority;
  DWORD trustErrors = chain->TrustStatus.dwErrorStatus;
  CertVerdict verdict = trustErrors != CERT_TRUST_NO_ERROR ? chainVerdict(trustErrors, cert) : policyVerdict(chain, host);
  CertFreeCertificateChain(chain);
  return verdict;
}

}  // namespace

void attachTlsCheck(CURL* easy, TlsCheck&) {
  // Schannel's own judgement differs between Windows versions and Wine;
  // confirmServer makes the decision instead, before anything is sent.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // Schannel fails every request whose upper bound names TLS 1.3 on systems
  // without it (Windows 10, Server 2019 and Wine among them); its default
  // bound is TLS 1.3 where the system has it and TLS 1.2 elsewhere.
  const long versions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_DEFAULT};
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, versions);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, versions);
}

// Schannel itself fails a read that meets a close without close_notify.
bool closedCleanly(const TlsCheck&) { return true; }

// The server is judged on a session record of the request's own: Schannel
// gives no hook while the handshake runs.
bool confirmServer(CURL* easy, TlsCheck& check) {
  // A plain http address: nothing to judge. (libcurl names its TLS back end
  // even then, and through an https proxy it gives the proxy's scheme as
  // the request's: only the address the program asked for can tell.)
  if (!check.serverOverTls) return true;
  auto session = std::make_shared<TlsSession>();
  check.begun.push_back(session);
  check.carrier = session;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK) info = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  auto* context = info ? static_cast<CtxtHandle*>(info->internals) : nullptr;
  if (!info || info->backend != CURLSSLBACKEND_SCHANNEL || !context ||
      QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) {
    session->verdict = CertVerdict::unknownAuthority;  // nothing to judge by: refuse
    return false;
  }
  session->dnsNames = dnsNamesOf(cert);
  session->verdict = judge(cert, check.host);
  CertFreeCertificateContext(cert);
  return session->verdict == CertVerdict::none;
}

std::string negotiatedProtocol(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_SCHANNEL || !info->internals)
    return {};
  SecPkgContext_ApplicationProtocol protocol{};
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(info->internals), SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol) !=
          SEC_E_OK ||
      protocol.ProtoNegoStatus != SecApplicationProtocolNegotiationStatus_Success)
    return {};
  return std::string(reinterpret_cast<const char*>(protocol.ProtocolId), protocol.ProtocolIdSize);
}

}  // namespace downloader
