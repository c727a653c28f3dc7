#include "request/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace downloader {
namespace {

TEST(Proxy, SettingsComeFromTheUpperCaseNameFirst) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"}, {"http_proxy", "plain:2"},
      {"no_proxy", "internal"},   {"REQUEST_METHOD", ""},
  };
  auto lookup = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
  ProxySettings s = proxySettingsFrom(lookup);
  EXPECT_EQ(s.httpsProxy, "upper:1");
  EXPECT_EQ(s.httpProxy, "plain:2");
  EXPECT_EQ(s.noProxy, "internal");
  EXPECT_FALSE(s.cgi);
  env["HTTPS_PROXY"] = "";  // empty counts as unset
  env["REQUEST_METHOD"] = "GET";
  s = proxySettingsFrom(lookup);
  EXPECT_EQ(s.httpsProxy, "lower:1");
  EXPECT_TRUE(s.cgi);
}

TEST(Proxy, SettingsParseWithHttpAsTheFallbackScheme) {
  struct Case {
    std::string value, parsed;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"10.0.0.1", "http://10.0.0.1:80"},
      {"http://proxy.corp", "http://proxy.corp:80"},
      {"HTTPS://Proxy.Corp", "https://proxy.corp:443"},
      {"http://proxy.corp:3128/path?q#f", "http://proxy.corp:3128"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80"},
      // The SOCKS proxy resolves the host name in both forms.
      {"socks5://127.0.0.1", "socks5h://127.0.0.1:1080"},
      {"socks5h://gw:9050", "socks5h://gw:9050"},
      {"http://user:pa%20ss@proxy.corp:8080", "http://user:pa%20ss@proxy.corp:8080"},
      // Not an address as it stands nor behind "http://": no proxy.
      {"", ""},
      {"http://bad host:1", ""},
      {"://", ""},
      {"%zz", ""},
      {"proxy.corp:65536", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProxySetting(c.value), c.parsed) << c.value;
}

TEST(Proxy, ExemptionRules) {
  struct Case {
    std::string noProxy, host;
    int port;
    bool exempt;
  } cases[] = {
      {"", "localhost", 443, true},
      {"", "127.0.0.7", 443, true},
      {"", "::1", 443, true},
      {"", "gitlab.com", 443, false},
      {"*", "gitlab.com", 443, true},
      {"other, *", "gitlab.com", 443, true},
      {"gitlab.com", "gitlab.com", 443, true},
      {" GitLab.COM ", "gitlab.com", 443, true},
      {"gitlab.com", "www.gitlab.com", 443, true},
      {"gitlab.com", "xgitlab.com", 443, false},
      {".gitlab.com", "gitlab.com", 443, false},
      {".gitlab.com", "www.gitlab.com", 443, true},
      {"*.gitlab.com", "gitlab.com", 443, false},
      {"*.gitlab.com", "a.b.gitlab.com", 443, true},
      {"gitlab.com:443", "gitlab.com", 443, true},
      {"gitlab.com:8443", "gitlab.com", 443, false},
      {",,  ,gitlab.com", "gitlab.com", 443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.0.0.0/8", "gitlab.com", 443, false},
      {"10.0.0.0/12", "10.15.0.1", 443, true},   // a prefix not on a byte boundary
      {"10.0.0.0/12", "10.16.0.1", 443, false},
      {"2001:db8::/32", "2001:db8:1::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"192.0.2.1", "192.0.2.1", 443, true},
      {"192.0.2.1:443", "192.0.2.1", 443, true},
      {"192.0.2.1:80", "192.0.2.1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"2001:db8::1", "2001:db8:0::1", 443, true},
      {"192.0.2.1", "192.0.2.2", 443, false},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example", 443, true},
      {"m\xC3\xBC" "nchen-\xC3\xBC.de", "www.xn--mnchen--n2ag.de", 443, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exemptFromProxy(c.noProxy, c.host, c.port), c.exempt) << "'" << c.noProxy << "' " << c.host;
}

TEST(Proxy, ChoiceBySchemeWithTheCgiRefusal) {
  ProxySettings s;
  s.httpsProxy = "secure:3128";
  s.httpProxy = "plain:3128";
  EXPECT_EQ(chooseProxy(s, "https", "gitlab.com", 443).proxy, "http://secure:3128");
  EXPECT_EQ(chooseProxy(s, "http", "gitlab.com", 80).proxy, "http://plain:3128");
  EXPECT_EQ(chooseProxy(s, "ftp", "gitlab.com", 21).proxy, "");
  s.noProxy = "gitlab.com";
  EXPECT_EQ(chooseProxy(s, "https", "gitlab.com", 443).proxy, "");

  s.cgi = true;
  ProxyChoice refused = chooseProxy(s, "http", "gitlab.com", 80);
  EXPECT_EQ(refused.proxy, "");
  EXPECT_EQ(refused.failure, "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/");
  EXPECT_EQ(chooseProxy(s, "https", "other.example", 443).failure, "");
  s.httpProxy = "http://bad host";  // ignored, so nothing to refuse
  EXPECT_EQ(chooseProxy(s, "http", "gitlab.com", 80).failure, "");
}

}  // namespace
}  // namespace downloader
