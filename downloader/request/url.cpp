#include "request/url.h"

#include <curl/curl.h>
#include <uriparser/Uri.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "request/failure_text.h"
#include "system/idna.h"
#include "system/text_encoding.h"

namespace downloader {

namespace {

constexpr auto npos = std::string_view::npos;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view textOf(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// One parsed reference. The parser's parts point into the text, so the
// text is held here and the holder never moves.
class Reference {
 public:
  explicit Reference(std::string text) : text_(std::move(text)) {
    const char* error = nullptr;
    code_ = uriParseSingleUriExA(&uri_, text_.data(), text_.data() + text_.size(), &error);
    if (code_ == URI_SUCCESS) return;
    errorAt_ = error ? static_cast<std::size_t>(error - text_.data()) : 0;
  }
  ~Reference() {
    if (code_ == URI_SUCCESS) uriFreeUriMembersA(&uri_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  bool parsed() const { return code_ == URI_SUCCESS; }
  int code() const { return code_; }
  std::size_t errorAt() const { return errorAt_; }
  const std::string& text() const { return text_; }
  const UriUriA& uri() const { return uri_; }

  // Where a part of the parsed text begins.
  std::size_t offsetOf(const UriTextRangeA& range) const {
    return static_cast<std::size_t>(range.first - text_.data());
  }

 private:
  std::string text_;
  UriUriA uri_{};
  int code_ = URI_ERROR_SYNTAX;
  std::size_t errorAt_ = 0;
};

// A resolved address, freed with the parser's own call.
struct ResolvedUri {
  ResolvedUri() = default;
  ~ResolvedUri() {
    if (held) uriFreeUriMembersA(&uri);
  }
  ResolvedUri(const ResolvedUri&) = delete;
  ResolvedUri& operator=(const ResolvedUri&) = delete;
  UriUriA uri{};
  bool held = false;
};

// The address as text, without user information and fragment when asked,
// and with `host` in place of the host written when one is given. The
// parser writes an IPv6 host in its long form from the parsed bytes; as
// IPvFuture text the host is written back as it was given.
std::string written(const UriUriA& parsed, bool withUserInfo, std::string_view host = {}) {
  UriUriA uri = parsed;  // a shallow copy: only read
  if (!withUserInfo) uri.userInfo = {nullptr, nullptr};
  if (!host.empty()) {
    uri.hostText = {host.data(), host.data() + host.size()};
    uri.hostData.ip4 = nullptr;
  }
  uri.fragment = {nullptr, nullptr};
  if (uri.hostData.ip6 != nullptr) {
    uri.hostData.ip6 = nullptr;
    uri.hostData.ipFuture = uri.hostText;
  }
  int length = 0;
  if (uriToStringCharsRequiredA(&uri, &length) != URI_SUCCESS) return {};
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  if (uriToStringA(out.data(), &uri, length + 1, nullptr) != URI_SUCCESS) return {};
  out.resize(static_cast<std::size_t>(length));
  // The fragment is gone, so the scheme is the only part the parser may
  // have written in capitals that means the same in lower case.
  auto colon = out.find(':');
  if (uri.scheme.first != nullptr && colon != std::string::npos)
    out.replace(0, colon, lower(out.substr(0, colon)));
  return out;
}

// Why a reference did not parse, with the place in `original`, which
// `origin` maps the parsed text back to.
std::string parseFailure(const Reference& ref, std::string_view original,
                         const std::vector<std::size_t>& origin) {
  if (ref.code() == URI_ERROR_MALLOC) return "out of memory";
  if (ref.code() != URI_ERROR_SYNTAX) return "parser error " + std::to_string(ref.code());
  std::size_t at = ref.errorAt() < origin.size() ? origin[ref.errorAt()] : original.size();
  std::string offset = " at offset " + std::to_string(at);
  if (at >= original.size()) return "unexpected end" + offset;
  auto c = static_cast<unsigned char>(original[at]);
  if (c < 0x20 || c == 0x7F) return "control character" + offset;
  return "invalid character" + offset;
}

// A port given must be a TCP port.
std::optional<std::string> portFailure(const Reference& ref, const std::vector<std::size_t>& origin) {
  const UriTextRangeA& port = ref.uri().portText;
  std::string_view digits = textOf(port);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > 65535) return "invalid port at offset " + std::to_string(origin[ref.offsetOf(port)]);
  }
  return std::nullopt;
}

// Where the scheme's ":" stands; npos when the text begins with no scheme.
std::size_t schemeEnd(std::string_view text) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !isAlpha(text[0])) return npos;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return npos;
  }
  return npos;
}

// The authority of a reference ("user:password@host:port"), after
// "scheme://" or a leading "//", up to the path, query or fragment; empty
// and at 0 when it has none.
std::pair<std::size_t, std::size_t> authorityOf(std::string_view text) {
  std::size_t start = npos;
  if (text.starts_with("//")) {
    start = 2;
  } else if (auto colon = schemeEnd(text); colon != npos && text.substr(colon + 1).starts_with("//")) {
    start = colon + 3;
  }
  if (start == npos) return {0, 0};
  auto end = text.find_first_of("/?#", start);
  return {start, end == npos ? text.size() : end};
}

// Characters that may not stand in an address but plainly belong to it.
bool needsEscape(unsigned char c) {
  static constexpr std::string_view excluded = " \"<>\\^`{|}[]";
  return c >= 0x80 || excluded.find(static_cast<char>(c)) != npos;
}

// The reference with bytes beyond ASCII in its host percent-escaped, so
// that the parser takes a name beyond ASCII, and with `outside` such
// characters escaped outside the authority too; and for each byte of the
// result, the offset of the byte it came from. The host is what follows the
// last "@" of the authority (a port after it cannot hold such bytes either).
std::pair<std::string, std::vector<std::size_t>> escapedReference(std::string_view text, bool outside) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto [authorityStart, authorityEnd] = authorityOf(text);
  auto at = text.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  std::size_t hostStart = at == npos ? authorityStart : authorityStart + at + 1;
  std::string out;
  std::vector<std::size_t> origin;
  bool inFragment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool inAuthority = i >= authorityStart && i < authorityEnd;
    bool escape = inAuthority ? i >= hostStart && c >= 0x80
                              : outside && (needsEscape(c) || (c == '#' && inFragment));
    if (c == '#' && !inAuthority) inFragment = true;
    if (escape) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
      origin.insert(origin.end(), 3, i);
    } else {
      out += static_cast<char>(c);
      origin.push_back(i);
    }
  }
  return {std::move(out), std::move(origin)};
}

Url partsOf(const UriUriA& uri) {
  Url url;
  url.scheme = lower(textOf(uri.scheme));
  url.hasUserInfo = uri.userInfo.first != nullptr;
  url.userInfo = std::string(textOf(uri.userInfo));
  url.host = std::string(textOf(uri.hostText));
  url.bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  url.port = std::string(textOf(uri.portText));
  return url;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t length = decodeUtf8(s).length;
    if (length == 0) return false;
    s.remove_prefix(length);
  }
  return true;
}

// What may stand in a name that libcurl is given: letters, digits, "-",
// "_" and the dots between labels. The IDNA mapping turns some characters
// beyond ASCII into other ASCII ones (a full-width "／" into "/").
bool isNameText(std::string_view name) {
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

struct HostReading {
  std::string host;     // as dialled; empty when the reference has none
  std::string failure;  // non-empty: the host cannot be read one way only
};

// The host of a parsed reference as it is dialled. A percent escape of an
// ASCII character is refused: the program would judge the name as written
// while a reader that decodes it dials another ("gitlab%2ecom",
// "127.0.0.%31"). Escapes of bytes beyond ASCII are decoded, and a name
// beyond ASCII is taken in its IDNA form; one that has none, or whose form
// is no plain name, is refused. `origin` maps the parsed text back to the
// text as given, for the offsets in a refusal.
HostReading readHost(const Reference& ref, const std::vector<std::size_t>& origin) {
  const UriUriA& uri = ref.uri();
  std::string_view text = textOf(uri.hostText);
  bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  if (text.empty() || bracketed) return {std::string(text), {}};
  const std::size_t start = ref.offsetOf(uri.hostText);
  std::string name;
  bool beyondAscii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    // The parser lets a "%" stand in a host only before two hex digits.
    int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0 || high < 8) return {{}, "invalid character at offset " + std::to_string(origin[start + i])};
    name += static_cast<char>(high * 16 + low);
    beyondAscii = true;
    i += 2;
  }
  if (!beyondAscii) return {std::move(name), {}};
  std::optional<std::string> ascii = isUtf8(name) ? idnaAscii(name) : std::nullopt;
  if (!ascii || ascii->empty() || !isNameText(*ascii))
    return {{}, "invalid host name at offset " + std::to_string(origin[start])};
  return {lower(*ascii), {}};
}

}  // namespace

ParsedUrl parseUrl(std::string_view text) {
  auto [escaped, origin] = escapedReference(text, false);
  Reference ref{std::move(escaped)};
  if (!ref.parsed()) return {{}, parseFailure(ref, text, origin)};
  if (auto port = portFailure(ref, origin)) return {{}, *port};
  HostReading host = readHost(ref, origin);
  if (!host.failure.empty()) return {{}, host.failure};
  Url url = partsOf(ref.uri());
  url.host = std::move(host.host);
  // The path runs from the end of the authority (or of the scheme) to the
  // query or the fragment; the parser keeps it only as segments.
  std::string_view parsed = ref.text();
  std::size_t pathStart = authorityOf(parsed).second;
  if (pathStart == 0) pathStart = schemeEnd(parsed) == npos ? 0 : schemeEnd(parsed) + 1;
  std::size_t pathEnd = parsed.find_first_of("?#", pathStart);
  url.path = std::string(parsed.substr(pathStart, pathEnd == npos ? npos : pathEnd - pathStart));
  url.hasQuery = ref.uri().query.first != nullptr;
  url.query = std::string(textOf(ref.uri().query));
  return {std::move(url), {}};
}

std::string hostOf(std::string_view url) {
  std::string host = lower(parseUrl(url).url.host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string schemeOf(std::string_view url) { return parseUrl(url).url.scheme; }

int portOf(std::string_view url, std::string_view scheme) {
  std::string port = parseUrl(url).url.port;
  if (!port.empty()) return std::stoi(port);
  return scheme == "http" ? 80 : 443;
}

namespace {

// The parser keeps a "." segment in front of a resolved path that begins
// with "//" ("/.//x"), so that the path cannot be read as an authority. With
// an authority in front it is not needed, and the address only resolves to
// itself without it.
std::string withoutDotGuard(std::string url) {
  auto authority = url.find("://");
  if (authority == npos) return url;
  auto path = url.find('/', authority + 3);
  if (path != npos && url.compare(path, 4, "/.//") == 0) url.erase(path, 2);
  return url;
}

}  // namespace

Resolved resolveLocation(std::string_view base, std::string_view location) {
  auto refused = [&](const std::string& reason) {
    return Resolved{{}, "failed to parse Location header " + quoteText(withoutPassword(location)) + ": " + reason};
  };
  auto [escaped, origin] = escapedReference(location, true);
  Reference ref{std::move(escaped)};
  if (!ref.parsed()) return refused(parseFailure(ref, location, origin));
  if (auto port = portFailure(ref, origin)) return refused(*port);
  HostReading host = readHost(ref, origin);
  if (!host.failure.empty()) return refused(host.failure);
  Reference from{std::string(base)};
  if (!from.parsed()) return refused("the address it answered does not parse");
  ResolvedUri next;
  int code = uriAddBaseUriExA(&next.uri, &ref.uri(), &from.uri(), URI_RESOLVE_STRICTLY);
  if (code != URI_SUCCESS) return refused("cannot be resolved (parser error " + std::to_string(code) + ")");
  next.held = true;
  Url parts = partsOf(next.uri);
  if ((parts.scheme == "http" || parts.scheme == "https") && parts.host.empty()) return refused("missing host");
  // A host of the Location's own is written as it is dialled; otherwise the
  // host is the base's, which needs no reading.
  bool ownHost = ref.uri().hostText.first != nullptr && host.host != textOf(ref.uri().hostText);
  return {withoutDotGuard(written(next.uri, true, ownHost ? host.host : std::string_view())), {}};
}

std::string refererFor(std::string_view from, std::string_view to) {
  if (schemeOf(from) == "https" && schemeOf(to) == "http") return {};
  Reference ref{std::string(from)};
  if (!ref.parsed()) return {};
  return written(ref.uri(), false);
}

std::string withoutPassword(std::string_view url) {
  auto [start, end] = authorityOf(url);
  if (end == 0) {
    // Text that is no reference may still hold an address.
    auto scheme = url.find("://");
    if (scheme == npos) return std::string(url);
    start = scheme + 3;
    end = url.find_first_of("/?#", start);
    if (end == npos) end = url.size();
  }
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == npos) return std::string(url);
  auto colon = authority.find(':');
  if (colon == npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string transportFailure(std::string_view url, std::string_view cause) {
  return "Get " + quoteText(withoutPassword(url)) + ": " + std::string(cause);
}

void CurlUrlCleanup::operator()(CURLU* address) const { curl_url_cleanup(address); }

CurlRequest curlRequest(std::string_view text, bool absoluteForm) {
  ParsedUrl parsed = parseUrl(text);
  if (!parsed.failure.empty()) return {};
  const Url& url = parsed.url;
  std::string host = url.bracketed ? "[" + url.host + "]" : url.host;
  CurlRequest request;
  request.target = (url.path.empty() ? "/" : url.path) + (url.hasQuery ? "?" + url.query : "");
  if (absoluteForm) {
    bool defaultPort = !url.port.empty() && std::stoi(url.port) == (url.scheme == "http" ? 80 : 443);
    std::string port = url.port.empty() || defaultPort ? "" : ":" + url.port;
    request.target = url.scheme + "://" + host + port + request.target;
  }
  CurlAddress address(curl_url());
  if (!address) return {};
  // Without flags libcurl takes each part as it is: nothing is decoded or
  // escaped (only the letters of escapes are put in lower case), and only
  // what libcurl itself cannot use is refused.
  auto set = [&](CURLUPart part, const std::string& value) {
    return curl_url_set(address.get(), part, value.c_str(), 0) == CURLUE_OK;
  };
  bool taken = set(CURLUPART_SCHEME, url.scheme) && set(CURLUPART_HOST, host);
  if (taken && url.hasUserInfo) {
    auto colon = url.userInfo.find(':');
    taken = set(CURLUPART_USER, url.userInfo.substr(0, colon)) &&
            (colon == std::string::npos || set(CURLUPART_PASSWORD, url.userInfo.substr(colon + 1)));
  }
  if (taken && !url.port.empty()) taken = set(CURLUPART_PORT, url.port);
  if (taken && !url.path.empty()) taken = set(CURLUPART_PATH, url.path);
  if (taken && url.hasQuery) taken = set(CURLUPART_QUERY, url.query);
  if (taken) request.address = std::move(address);
  return request;
}

}  // namespace downloader
