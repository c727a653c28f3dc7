#include "request/proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>

namespace downloader {
namespace {

TEST(Proxy, SettingsComeFromTheUpperCaseNameFirst) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"},     {"HTTP_PROXY", "plain:2"},
      {"http_proxy", "lower:2"},  {"no_proxy", "internal"},       {"REQUEST_METHOD", ""},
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
      // Any other scheme makes an http proxy, with an http proxy's port.
      {"ftp://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"socks4://gw", "http://gw:80"},
      // Not an address as it stands nor behind "http://": no proxy.
      {"", ""},
      {"http://bad host:1", ""},
      {"://", ""},
      {"%zz", ""},
      {"proxy.corp:65536", ""},
      // The host is read as a Location's is: an escaped ASCII character is
      // no address; a name beyond ASCII is taken in its IDNA form.
      {"127.0.0.%31:3128", ""},
      {"pr\xC3\x96xy.corp:3128", "http://xn--prxy-6qa.corp:3128"},
      {"http://pr%C3%B6xy.corp:3128", "http://xn--prxy-6qa.corp:3128"},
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
      {"2001:db8::/48", "2001:db8:0:ffff::5", 443, true},  // a range longer than /32
      {"2001:db8::/48", "2001:db8:1::5", 443, false},
      {"192.0.2.1", "192.0.2.1", 443, true},
      {"192.0.2.1:443", "192.0.2.1", 443, true},
      {"192.0.2.1:80", "192.0.2.1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"2001:db8::1", "2001:db8:0::1", 443, true},
      {"192.0.2.1", "192.0.2.2", 443, false},
      // A number with a leading zero is no part of an address or a range:
      // such an entry is a name, matched as written, never as 10.1.2.3 nor
      // as the octal 8.1.2.3.
      {"010.1.2.3", "10.1.2.3", 443, false},
      {"010.1.2.3", "8.1.2.3", 443, false},
      {"010.1.2.3", "010.1.2.3", 443, true},
      {"10.0.0.0/08", "10.1.2.3", 443, false},
      {"10.0.0.0/08", "10.0.0.0", 443, false},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example", 443, true},
      {"m\xC3\xBC" "nchen-\xC3\xBC.de", "www.xn--mnchen--n2ag.de", 443, true},
      // Capitals beyond ASCII are mapped as the dialled name was.
      {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example", 443, true},
      {".B\xC3\x9C" "CHER.example", "www.xn--bcher-kva.example", 443, true},
      {"*.\xD0\xA0\xD0\xA4", "xn--e1afmkfd.xn--p1ai", 443, true},  // *.РФ
      {"B\xC3\x9C" "CHER.example:8443", "xn--bcher-kva.example", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exemptFromProxy(c.noProxy, c.host, c.port), c.exempt) << "'" << c.noProxy << "' " << c.host;
}

// fetchList's steps for a redirect: the Location resolved, the proxy chosen
// for hostOf, the parts handed to libcurl. The host judged is the host
// dialled, or the Location is refused and nothing is dialled.
TEST(Proxy, DecisionIsMadeOnTheHostThatIsDialled) {
  ProxySettings s;
  s.httpsProxy = "proxy.corp:3128";
  s.noProxy = "gitlab.com, B\xC3\x9C" "CHER.example";
  struct Case {
    std::string location, dialled;  // dialled empty: refused
    bool proxied;
  } cases[] = {
      {"https://b%C3%BCcher.example/list", "xn--bcher-kva.example", false},
      {"https://www.b\xC3\xBC" "cher.example/list", "www.xn--bcher-kva.example", false},
      {"https://b\xC3\xBC" "cher.test/list", "xn--bcher-kva.test", true},
      // Full-width letters and digits map to the exempt name, and to loopback.
      {"https://%EF%BC%A7%EF%BC%A9%EF%BC%B4%EF%BC%AC%EF%BC%A1%EF%BC%A2.com/x", "gitlab.com", false},
      {"https://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/x", "127.0.0.1", false},
      // Names that a decoding reader would dial as gitlab.com, 127.0.0.1 and
      // localhost, while the name as written is neither exempt nor loopback.
      {"https://gitlab%2ecom/x", "", false},
      {"https://127.0.0.%31/x", "", false},
      {"https://%6cocalhost/x", "", false},
  };
  for (const auto& c : cases) {
    Resolved next = resolveLocation("https://gitlab.com/list.txt", c.location);
    if (c.dialled.empty()) {
      EXPECT_NE(next.failure, "") << c.location;
      EXPECT_FALSE(curlRequest(next.url, false).address) << c.location;
      continue;
    }
    ASSERT_EQ(next.failure, "") << c.location;
    CurlAddress address = curlRequest(next.url, false).address;
    ASSERT_TRUE(address) << c.location;
    char* host = nullptr;
    ASSERT_EQ(curl_url_get(address.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
    EXPECT_EQ(std::string(host), c.dialled) << c.location;
    curl_free(host);
    EXPECT_EQ(hostOf(next.url), c.dialled) << c.location;
    ProxyChoice choice = chooseProxy(s, "https", hostOf(next.url), portOf(next.url, "https"));
    EXPECT_EQ(choice.proxy, c.proxied ? "http://proxy.corp:3128" : "") << c.location;
  }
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
