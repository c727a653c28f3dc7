// Which proxy, if any, a list request goes through. The choice follows the
// usual proxy variables of the environment; libcurl is handed the result.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "request/url.h"  // withoutPassword

namespace downloader {

struct ProxySettings {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: running as a CGI script
};

using EnvironmentLookup = std::function<std::string(const char* name)>;

ProxySettings proxySettingsFrom(const EnvironmentLookup& lookup);

// The settings of this process, read from the environment the first time.
const ProxySettings& processProxySettings();

// A proxy setting as a full address with scheme and port ("http://h:80"),
// or empty when it does not parse even with "http://" in front. Either
// SOCKS scheme gives "socks5h": the proxy resolves the host name.
std::string parseProxySetting(std::string_view value);

// Whether the exemption list (NO_PROXY) or the loopback rule keeps the host
// away from any proxy. The host is the one dialled (hostOf): a name or an IP
// address, without brackets. Names of the list and the host compare in lower
// case and in their IDNA form, with full Unicode case mapping.
bool exemptFromProxy(std::string_view noProxy, std::string_view host, int port);

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string failure;  // non-empty: the request must not be made
};

ProxyChoice chooseProxy(const ProxySettings& settings, std::string_view scheme, std::string_view host, int port);

}  // namespace downloader
