#include "request/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "request/failure_text.h"  // quoteText

namespace downloader {
namespace {

const std::string base = "https://gitlab.com/a/b/list.txt?x=1";

TEST(Location, IsResolvedAgainstTheRequestAddress) {
  struct Case {
    std::string location, url;
  } cases[] = {
      {"/other/path", "https://gitlab.com/other/path"},
      {"next.txt", "https://gitlab.com/a/b/next.txt"},
      {"../up?q=2", "https://gitlab.com/a/up?q=2"},
      {"../../../../x", "https://gitlab.com/x"},
      {".//.", "https://gitlab.com/a/b//"},
      {"/.//x", "https://gitlab.com//x"},
      {"?y=2", "https://gitlab.com/a/b/list.txt?y=2"},
      {"//mirror.example/x", "https://mirror.example/x"},
      {"http://plain.example:8080/y", "http://plain.example:8080/y"},
      {"https://mirror.example:65535/x", "https://mirror.example:65535/x"},  // the highest port
      {"HTTPS://Mirror.Example/Path", "https://Mirror.Example/Path"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
      {"ftp://files.example/z", "ftp://files.example/z"},
      // Addresses without a host: they parse, and the redirect then fails
      // on their scheme.
      {"mailto:ops@example.com", "mailto:ops@example.com"},
      {"data:,x", "data:,x"},
      {"urn:isbn:1", "urn:isbn:1"},
      // The fragment names a place in the answer: the request is for the
      // address itself, and the fragment is never sent.
      {"#frag", "https://gitlab.com/a/b/list.txt?x=1"},
      {"/a#b#c", "https://gitlab.com/a"},
      // Characters that plainly belong to the address are escaped, in a
      // relative and in an absolute Location alike.
      {"/a b?c d", "https://gitlab.com/a%20b?c%20d"},
      {"https://mirror.example/a b", "https://mirror.example/a%20b"},
      {"/b\xC3\xBC" "cher", "https://gitlab.com/b%C3%BCcher"},
      {"/\x80", "https://gitlab.com/%80"},  // the first byte beyond ASCII
      {"/x\"<>\\^`{|}[]", "https://gitlab.com/x%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      // A name beyond ASCII, raw or escaped, in any letter case, is taken
      // in its IDNA form: the address then needs no more decoding.
      {"https://b\xC3\xBC" "cher.example/list", "https://xn--bcher-kva.example/list"},
      {"https://b%C3%BCcher.example/list", "https://xn--bcher-kva.example/list"},
      {"https://B%C3%9CCHER.Example/list", "https://xn--bcher-kva.example/list"},
      {"//user:pw@b\xC3\xBC" "cher.example:8443/a b?q", "https://user:pw@xn--bcher-kva.example:8443/a%20b?q"},
      {"https://%EF%BC%A7%EF%BC%A9%EF%BC%B4%EF%BC%AC%EF%BC%A1%EF%BC%A2.com/x", "https://gitlab.com/x"},  // full width
  };
  for (const auto& c : cases) {
    Resolved r = resolveLocation(base, c.location);
    EXPECT_EQ(r.url, c.url) << c.location;
    EXPECT_EQ(r.failure, "") << c.location;
  }
}

// The reason after "failed to parse Location header %q: " names what is
// wrong and the offset in the value as the server sent it.
TEST(Location, ThatDoesNotParseIsRefusedWithTheReason) {
  struct Case {
    std::string location, reason;
  } cases[] = {
      {"http://[::1", "unexpected end at offset 11"},
      {"http://[::1/", "invalid character at offset 11"},
      {"https://bad host/x", "invalid character at offset 11"},
      // An escaped ASCII character in a host would be read one way here and
      // another by whoever decodes it: the offset is the "%".
      {"https://gitlab%2ecom/x", "invalid character at offset 14"},
      {"https://127.0.0.%31/x", "invalid character at offset 16"},
      {"https://%6cocalhost/x", "invalid character at offset 8"},
      {"//GitLab%2Ecom/x", "invalid character at offset 8"},
      {"https://user@b%C3%BC%2ecom/", "invalid character at offset 20"},
      // Every escape below 0x80 is of an ASCII character: the last row of
      // them too, in either letter case, up to DEL.
      {"https://%70roxy.example/x", "invalid character at offset 8"},
      {"https://gitla%7A.com/x", "invalid character at offset 13"},
      {"https://a%7e.example/x", "invalid character at offset 9"},
      {"https://a%7F.example/x", "invalid character at offset 9"},
      // A name beyond ASCII without an IDNA form that is a plain name: the
      // offset is the host's.
      {"https://b%C3cher.example/", "invalid host name at offset 8"},
      {"https://\xEE\x80\x80.example/", "invalid host name at offset 8"},  // for private use
      {"https://%EF%BC%8F.example/", "invalid host name at offset 8"},  // a full-width "/"
      {"https://a%E3%80%80b.example/", "invalid host name at offset 8"},  // an ideographic blank
      {"https://us\xC3\xA9r@gitlab.com/", "invalid character at offset 10"},  // only a host is mapped
      {"/%zz", "invalid character at offset 2"},
      {"/a\x01" "b", "control character at offset 2"},
      {"/a\x7f", "control character at offset 2"},
      {std::string("/a\0b", 4), "control character at offset 2"},
      {"/\xC3\xBC b\r", "control character at offset 5"},  // the offset counts the bytes sent
      {"https://gitlab.com:65536/", "invalid port at offset 19"},
      {"https:///x", "missing host"},
      {"http:relative", "missing host"},
  };
  for (const auto& c : cases) {
    Resolved r = resolveLocation(base, c.location);
    EXPECT_EQ(r.url, "") << c.location;
    EXPECT_EQ(r.failure, "failed to parse Location header " + quoteText(c.location) + ": " + c.reason);
  }
  EXPECT_EQ(resolveLocation(base, "https://user:secret@[::1").failure,
            "failed to parse Location header \"https://user:***@[::1\": unexpected end at offset 24");
}

// A name is dialled in the form the system's IDNA mapping gives it, where
// the versions of the rules part too (system/idna_test.cpp): a joiner that
// libidn2 refuses makes the Location refused.
TEST(Location, HostIsDialledInTheSystemsIdnaForm) {
  const std::string sharpS = "https://stra%C3%9Fe.example/list", joined = "https://a%E2%80%8Db.example/list";
#ifdef _WIN32
  EXPECT_EQ(resolveLocation(base, sharpS).url, "https://strasse.example/list");
  EXPECT_EQ(resolveLocation(base, joined).url, "https://ab.example/list");
#else
  EXPECT_EQ(resolveLocation(base, sharpS).url, "https://xn--strae-oqa.example/list");
  EXPECT_EQ(hostOf(resolveLocation(base, sharpS).url), "xn--strae-oqa.example");
  EXPECT_EQ(resolveLocation(base, joined).failure,
            "failed to parse Location header " + quoteText(joined) + ": invalid host name at offset 8");
#endif
}

TEST(Location, PartsCompareWithoutRegardToCase) {
  struct Case {
    std::string url, scheme, host;
    int port;
  } cases[] = {
      {"HTTPS://GitLab.COM./x", "https", "gitlab.com", 443},
      {"http://Mirror.Example/x", "http", "mirror.example", 80},
      {"https://[2001:DB8::1]:8443/x", "https", "2001:db8::1", 8443},
      {"http://user:pw@10.0.0.1:8080", "http", "10.0.0.1", 8080},
      {"https://B\xC3\x9C" "CHER.example.:8443/x", "https", "xn--bcher-kva.example", 8443},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schemeOf(c.url), c.scheme) << c.url;
    EXPECT_EQ(hostOf(c.url), c.host) << c.url;
    EXPECT_EQ(portOf(c.url, c.scheme), c.port) << c.url;
  }
}

// What libcurl is handed: the parts as read here, so that it dials exactly
// the host that the program judged (hostOf).
TEST(Location, LibcurlIsHandedThePartsAsRead) {
  struct Case {
    std::string url, host, port, user, password, path, query;
  } cases[] = {
      {"https://gitlab.com/a/b?x=1", "gitlab.com", "", "", "", "/a/b", "x=1"},
      {"https://Mirror.Example./x", "Mirror.Example.", "", "", "", "/x", ""},
      {"https://user:pa%20ss@[2001:db8::1]:8443/a%20b?q", "[2001:db8::1]", "8443", "user", "pa%20ss", "/a%20b", "q"},
      {"http://user@10.0.0.1:8080", "10.0.0.1", "8080", "user", "", "/", ""},
      {"https://xn--bcher-kva.example/a/../b", "xn--bcher-kva.example", "", "", "", "/a/../b", ""},
  };
  auto part = [](CURLU* address, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(address, which, &text, 0) != CURLUE_OK) return std::string();
    std::string value(text);
    curl_free(text);
    return value;
  };
  for (const auto& c : cases) {
    CurlRequest request = curlRequest(c.url, false);
    CURLU* address = request.address.get();
    ASSERT_TRUE(address) << c.url;
    std::string host = part(address, CURLUPART_HOST);
    EXPECT_EQ(host, c.host) << c.url;
    // The host libcurl dials is the one judged, letter case and the root's dot aside.
    std::string dialled;
    for (char ch : host) dialled += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (dialled.starts_with("[")) dialled = dialled.substr(1, dialled.size() - 2);
    if (dialled.ends_with(".")) dialled.pop_back();
    EXPECT_EQ(dialled, hostOf(c.url)) << c.url;
    EXPECT_EQ(part(address, CURLUPART_PORT), c.port) << c.url;
    EXPECT_EQ(part(address, CURLUPART_USER), c.user) << c.url;
    EXPECT_EQ(part(address, CURLUPART_PASSWORD), c.password) << c.url;
    EXPECT_EQ(part(address, CURLUPART_PATH), c.path) << c.url;
    EXPECT_EQ(part(address, CURLUPART_QUERY), c.query) << c.url;
  }
  // What does not parse, or what libcurl cannot take, gives no address.
  EXPECT_FALSE(curlRequest("https://gitlab%2ecom/x", false).address);
}

// libcurl writes the escapes of the parts it is handed in lower case; the
// request target goes out as written.
TEST(Location, RequestTargetIsWrittenAsGiven) {
  struct Case {
    std::string url;
    bool absoluteForm;
    std::string target;
  } cases[] = {
      {"https://gitlab.com/b%C3%BCcher?q=%2F", false, "/b%C3%BCcher?q=%2F"},
      {"https://gitlab.com", false, "/"},
      {"https://gitlab.com?", false, "/?"},
      {"https://gitlab.com/x?", false, "/x?"},
      {"http://user:pw@Mirror.Example:8080/b%C3%BC?q", true, "http://Mirror.Example:8080/b%C3%BC?q"},
      {"http://[::1]:80/x", true, "http://[::1]/x"},
      {"http://h.example", true, "http://h.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(curlRequest(c.url, c.absoluteForm).target, c.target) << c.url;
}

TEST(Location, RefererDropsUserInformationAndIsNotSentToPlainHttp) {
  EXPECT_EQ(refererFor("https://gitlab.com/a?b=1", "https://gitlab.com/c"), "https://gitlab.com/a?b=1");
  EXPECT_EQ(refererFor("https://user:secret@gitlab.com/a", "https://gitlab.com/c"), "https://gitlab.com/a");
  EXPECT_EQ(refererFor("https://user:secret@[::1]:8443/a", "https://gitlab.com/c"), "https://[::1]:8443/a");
  EXPECT_EQ(refererFor("https://gitlab.com/a", "http://gitlab.com/c"), "");
  EXPECT_EQ(refererFor("http://gitlab.com/a", "https://gitlab.com/c"), "http://gitlab.com/a");
  EXPECT_EQ(refererFor("http://gitlab.com:8080/a?b=1", "http://mirror.example/c"), "http://gitlab.com:8080/a?b=1");
}

TEST(Location, PasswordsAreNeverShown) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"https://user:secret@host:8443/x", "https://user:***@host:8443/x"},
      {"//user:secret@gitlab.com/hop/10", "//user:***@gitlab.com/hop/10"},
      {"https://user:secret@[::1", "https://user:***@[::1"},
      {"\x01https://user:secret@host", "\x01https://user:***@host"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://user@host:8443/x", "https://user@host:8443/x"},  // the port is no password
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://u:p@ss@host?q", "https://u:***@host?q"},
      {"/relative/path", "/relative/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutPassword(c.in), c.out);
  EXPECT_EQ(transportFailure("https://user:secret@host:8443/x", "cause"),
            "Get \"https://user:***@host:8443/x\": cause");
}

}  // namespace
}  // namespace downloader
