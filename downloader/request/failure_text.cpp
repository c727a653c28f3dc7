#include "request/failure_text.h"

#include <cstdint>

#include "system/text_encoding.h"

namespace downloader {

namespace {

// Characters shown as they are in a quoted text: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Control and format characters,
// other spaces, line and paragraph separators and private-use characters
// are escaped, so that an address from a server cannot disguise itself.
bool isShown(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
  return c < 0xF0000;
}

void appendEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string quoteText(std::string_view text) {
  static constexpr std::string_view named = "\"\"\\\\\aa\bb\ff\nn\rr\tt\vv";
  std::string out = "\"";
  while (!text.empty()) {
    Utf8Sequence sequence = decodeUtf8(text);
    auto c = static_cast<unsigned char>(text.front());
    if (sequence.length == 0) {
      appendEscape(out, 'x', c, 2);  // a byte that is not UTF-8
    } else if (auto at = named.find(static_cast<char>(c)); c < 0x80 && at != std::string_view::npos && at % 2 == 0) {
      out += '\\';
      out += named[at + 1];
    } else if (sequence.point < 0x80 && isShown(sequence.point)) {
      out += static_cast<char>(c);
    } else if (sequence.point < 0x80) {
      appendEscape(out, 'x', c, 2);
    } else if (isShown(sequence.point)) {
      out += text.substr(0, sequence.length);
    } else {
      bool wide = sequence.point > 0xFFFF;
      appendEscape(out, wide ? 'U' : 'u', sequence.point, wide ? 8 : 4);
    }
    text.remove_prefix(sequence.length == 0 ? 1 : sequence.length);
  }
  return out + "\"";
}

// The proxy's status text: what follows the code in its status line.
std::string proxyRefusal(std::string_view line) {
  auto code = line.find(' ');
  auto text = code == std::string_view::npos ? code : line.find(' ', code + 1);
  return text == std::string_view::npos ? "unknown status code" : std::string(line.substr(text + 1));
}

std::optional<std::string> headerLimit(std::string_view detail) {
  if (detail.find("header") == std::string_view::npos) return std::nullopt;
  for (std::string_view mark : {std::string_view("> "), std::string_view("max is ")}) {
    auto at = detail.find(mark);
    if (at == std::string_view::npos) continue;
    auto digits = detail.substr(at + mark.size());
    auto end = digits.find_first_not_of("0123456789");
    if (end != 0) return std::string(digits.substr(0, end));
  }
  return std::nullopt;
}

std::string headerLimitText(std::size_t limit) {
  return "server response header larger than the limit of " + std::to_string(limit) + " bytes";
}

std::string headerFieldLimitText() {
  return "server response header field larger than the limit of " + std::to_string(maxHeaderFieldBytes) +
         " bytes";
}

std::string failureCause(const FailureFacts& f) {
  if (!f.cause.empty()) return f.cause;
  if (!f.proxyStatus.empty() && f.connectCode != 200) return proxyRefusal(f.proxyStatus);
  // Until an http or https proxy has answered CONNECT, every failure concerns
  // the proxy; through a SOCKS proxy only the connection to it does.
  const bool httpProxy = f.route.proxy == ProxyKind::http || f.route.proxy == ProxyKind::https;
  const bool atProxy = f.route.proxy != ProxyKind::none && f.proxyStatus.empty() && !f.requestSent &&
                       (httpProxy || f.result == CURLE_COULDNT_CONNECT);
  auto inContext = [&](std::string cause) { return atProxy ? "proxyconnect tcp: " + cause : cause; };
  if (f.session) {
    if (f.session->plainHttpReply) return inContext("http: server gave HTTP response to HTTPS client");
    TlsSession judged = *f.session;
    if (judged.verdict == CertVerdict::none && f.result == CURLE_PEER_FAILED_VERIFICATION)
      judged.verdict = CertVerdict::nameMismatch;  // the chain passed; the name check after it did not
    if (std::string cert = certificateFailure(judged, atProxy ? f.proxyHost : f.host); !cert.empty())
      return inContext(cert);
  }
  switch (f.result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + f.proxyHost + ": " + f.lookupReason;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": " + f.lookupReason;
    case CURLE_COULDNT_CONNECT:
      // Without an error of the system's (libcurl refused before it dialled),
      // libcurl's own text says why.
      if (f.connectReason.empty()) return inContext(f.detail);
      return inContext("dial tcp" + (f.remote.empty() ? "" : " " + f.remote) + ": " + f.connectReason);
    case CURLE_OK:
      return "the server closed the connection without an answer";
    default:
      break;
  }
  // libcurl's refusal of a line beyond its own limit: a field beyond the
  // program's. (nghttp2 refuses a name or value beyond 65,536 bytes as it
  // refuses any header block it cannot decode, with COMPRESSION_ERROR: that
  // says nothing of a field's size, and keeps libcurl's text.)
  if (f.detail.find("grew larger than allowed") != std::string::npos)
    return headerFieldLimitText();
  if (auto limit = headerLimit(f.detail)) return "server response header larger than the limit of " + *limit + " bytes";
  return f.result == CURLE_PROXY && f.route.proxy != ProxyKind::none ? "proxyconnect tcp: " + f.detail : f.detail;
}

}  // namespace downloader
