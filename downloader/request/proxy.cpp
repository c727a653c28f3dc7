#include "request/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "request/url.h"
#include "system/idna.h"
#include "system/platform.h"

namespace downloader {

namespace {

// An IP address as 16 bytes; IPv4 addresses in their IPv6-mapped form.
using Address = std::array<std::uint8_t, 16>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool parseIPv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    auto dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    auto part = decimal(s.substr(0, dot), 255);
    if (!part) return false;
    out[i] = static_cast<std::uint8_t>(*part);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

std::optional<unsigned> hexGroup(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Parses one side of "::" into bytes; an IPv4 tail is allowed at the very end.
std::optional<std::vector<std::uint8_t>> ipv6Groups(std::string_view s, bool last) {
  std::vector<std::uint8_t> bytes;
  while (!s.empty()) {
    auto colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (last && colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parseIPv4(group, v4)) return std::nullopt;
      bytes.insert(bytes.end(), v4, v4 + 4);
      return bytes;
    }
    auto value = hexGroup(group);
    if (!value) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(*value & 0xFF));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.empty()) return std::nullopt;  // a trailing single colon
  }
  return bytes;
}

std::optional<Address> parseIP(std::string_view s) {
  Address a{};
  if (s.find(':') == std::string_view::npos) {
    if (!parseIPv4(s, a.data() + 12)) return std::nullopt;
    a[10] = a[11] = 0xFF;
    return a;
  }
  auto gap = s.find("::");
  auto head = ipv6Groups(s.substr(0, gap), gap == std::string_view::npos);
  if (!head) return std::nullopt;
  std::vector<std::uint8_t> tail;
  if (gap != std::string_view::npos) {
    auto rest = ipv6Groups(s.substr(gap + 2), true);
    if (!rest || s.substr(gap + 2).find("::") != std::string_view::npos) return std::nullopt;
    tail = *rest;
    if (head->size() + tail.size() > 14) return std::nullopt;
  } else if (head->size() != 16) {
    return std::nullopt;
  }
  std::copy(head->begin(), head->end(), a.begin());
  std::copy(tail.begin(), tail.end(), a.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return a;
}

bool isV4(const Address& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(prefix, prefix + 12, a.begin());
}

bool isLoopback(const Address& a) {
  if (isV4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

bool inNetwork(const Address& a, const Address& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// "a.b.c.d/n" or "v6/n"; false when the entry is not in that form.
bool cidrContains(std::string_view entry, const std::optional<Address>& host, bool& isCidr) {
  isCidr = false;
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  auto network = parseIP(entry.substr(0, slash));
  bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  auto bits = decimal(entry.substr(slash + 1), v4 ? 32 : 128);
  if (!network || !bits) return false;
  isCidr = true;
  if (!host || isV4(*host) != v4) return false;
  return inNetwork(*host, *network, static_cast<int>(*bits) + (v4 ? 96 : 0));
}

// "host:port" or "[v6]:port" split as an address with a port; nothing when
// the text has no port part.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  if (s.starts_with("[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

// A name in lower case and in its ASCII (IDNA) form, so that names compare
// as they are dialled (see url.h); a name without such a form stays as it
// is, and then matches no name that can be dialled.
std::string asciiName(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return lower(name);
  std::optional<std::string> mapped = idnaAscii(name);
  return lower(mapped ? *mapped : name);
}

bool entryExempts(std::string_view entry, std::string_view host, const std::optional<Address>& ip,
                  const std::string& port) {
  bool isCidr = false;
  bool contained = cidrContains(entry, ip, isCidr);
  if (isCidr) return contained;
  std::string_view name = entry;
  std::string_view entryPort;
  if (auto split = splitHostPort(entry)) std::tie(name, entryPort) = *split;
  bool portMatches = entryPort.empty() || entryPort == port;
  if (auto entryIp = parseIP(name)) return ip && *ip == *entryIp && portMatches;
  if (name.empty()) return false;
  if (name.starts_with("*.")) name.remove_prefix(1);
  bool matchesItself = !name.starts_with(".");
  std::string suffix = "." + asciiName(matchesItself ? name : name.substr(1));
  bool below = host.size() > suffix.size() && host.ends_with(suffix);
  bool itself = matchesItself && host == std::string_view(suffix).substr(1);
  return (below || itself) && portMatches;
}

std::string firstSet(const EnvironmentLookup& lookup, const char* upper, const char* lowerName) {
  std::string value = lookup(upper);
  return value.empty() ? lookup(lowerName) : value;
}

}  // namespace

ProxySettings proxySettingsFrom(const EnvironmentLookup& lookup) {
  ProxySettings s;
  s.httpsProxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  s.httpProxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  s.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  s.cgi = !lookup("REQUEST_METHOD").empty();
  return s;
}

const ProxySettings& processProxySettings() {
  static const ProxySettings settings = proxySettingsFrom(environmentVariable);
  return settings;
}

std::string parseProxySetting(std::string_view value) {
  for (const std::string& candidate : {std::string(value), "http://" + std::string(value)}) {
    ParsedUrl parsed = parseUrl(candidate);
    const Url& url = parsed.url;
    if (!parsed.failure.empty() || url.scheme.empty() || url.host.empty()) continue;
    // The kind of proxy the scheme makes it: with either SOCKS scheme the
    // proxy looks the name up (the list host may be known only on its side);
    // any scheme but https and those is an http proxy, and libcurl is handed
    // it as one, so that it speaks to the proxy as the program decided.
    std::string kind = url.scheme == "https"                              ? "https"
                       : url.scheme == "socks5" || url.scheme == "socks5h" ? "socks5h"
                                                                          : "http";
    std::string port = !url.port.empty()                ? url.port
                       : kind == "https"                ? "443"
                       : kind == "socks5h"              ? "1080"
                                                        : "80";
    std::string host = url.bracketed ? "[" + lower(url.host) + "]" : lower(url.host);
    return kind + "://" + (url.hasUserInfo ? url.userInfo + "@" : "") + host + ":" + port;
  }
  return {};
}

bool exemptFromProxy(std::string_view noProxy, std::string_view host, int port) {
  std::string name = lower(host);
  auto ip = parseIP(name);
  if (name == "localhost" || (ip && isLoopback(*ip))) return true;
  if (!ip) name = asciiName(name);
  std::string portText = std::to_string(port);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(trimmed(noProxy.substr(0, comma)));
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryExempts(entry, name, ip, portText)) return true;
  }
  return false;
}

ProxyChoice chooseProxy(const ProxySettings& settings, std::string_view scheme, std::string_view host, int port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = parseProxySetting(settings.httpsProxy);
  } else if (scheme == "http") {
    proxy = parseProxySetting(settings.httpProxy);
    // A CGI request can set "Proxy:", which arrives as HTTP_PROXY.
    if (!proxy.empty() && settings.cgi)
      return {{}, "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/"};
  }
  if (proxy.empty() || exemptFromProxy(settings.noProxy, host, port)) return {};
  return {proxy, {}};
}

}  // namespace downloader
