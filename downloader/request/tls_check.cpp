#include "request/tls_check.h"

namespace downloader {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string certificateReason(const TlsSession& session, const std::string& host) {
  switch (session.verdict) {
    case CertVerdict::none:
      return {};
    case CertVerdict::nameMismatch:
      if (session.dnsNames.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + host;
      return "x509: certificate is valid for " + joined(session.dnsNames) + ", not " + host;
    case CertVerdict::incompatibleUsage:
      return "x509: certificate specifies an incompatible key usage";
    case CertVerdict::expired:
      return "x509: certificate has expired";
    case CertVerdict::notYetValid:
      return "x509: certificate is not yet valid";
    case CertVerdict::unknownAuthority:
      break;
  }
  return "x509: certificate signed by unknown authority";
}

}  // namespace

const TlsSession* lastBegun(const TlsCheck& check) {
  return check.begun.empty() ? nullptr : check.begun.back().get();
}

std::string certificateFailure(const TlsSession& session, const std::string& host) {
  std::string reason = certificateReason(session, host);
  return reason.empty() ? reason : "tls: failed to verify certificate: " + reason;
}

}  // namespace downloader
