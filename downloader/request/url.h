// Addresses: taking them apart, resolving a redirect's "Location" against
// the address that got it, and the forms of an address that the program
// sends (Referer) or shows (failure texts). Every address the program
// requests or hands to libcurl as a proxy comes out of this parser.
//
// One address, one reading: the host that the program judges (proxy,
// exemption, loopback, the pool of connections, the certificate's name) is
// the host that libcurl dials, because libcurl is handed the parts read here
// (curlRequest) rather than a text that it would read again. A host is read
// only one way: a percent escape of an ASCII character in it is refused, and
// a name beyond ASCII is taken in its IDNA form (system/idna.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

// libcurl's parsed address, as curl/urlapi.h declares it: this header needs
// no libcurl header (which would bring winsock2.h in before windows.h).
typedef struct Curl_URL CURLU;

namespace downloader {

// An absolute address taken apart. The scheme is in lower case.
struct Url {
  std::string scheme;
  std::string userInfo;  // as written, percent escapes kept; empty when none
  bool hasUserInfo = false;
  // As it is dialled, without the brackets of an IPv6 address: as written,
  // letter case included, or, for a name beyond ASCII (raw UTF-8 or
  // escaped), its IDNA form. It holds no percent escape.
  std::string host;
  bool bracketed = false;
  std::string port;      // the digits as written; empty when none is given
  std::string path;      // as written, from the "/" after the authority on; may be empty
  std::string query;     // as written, without its "?"
  bool hasQuery = false;
};

struct ParsedUrl {
  Url url;
  std::string failure;  // non-empty: the text is no address; why, and where
};

// Parses an address as it stands: nothing is fixed up but the host, which
// is read as above. An address without a scheme parses too (its scheme is
// then empty).
ParsedUrl parseUrl(std::string_view text);

// The parts of an address the program made itself; empty when it has none.
// The host in lower case, without brackets and without a trailing dot.
std::string hostOf(std::string_view url);
std::string schemeOf(std::string_view url);
// The port given, or the scheme's default: 80 for http, else 443.
int portOf(std::string_view url, std::string_view scheme);

// The address a redirect leads to, or why its "Location" cannot be used.
struct Resolved {
  std::string url;
  std::string failure;
};

// Resolves a "Location" value against the address of the request that got
// it. Characters that cannot stand in an address but plainly belong to it
// (a blank, bytes beyond ASCII, "<>\^`{|}[]\"" and a second "#") are
// percent-escaped first, except in the authority; control characters are
// not, so a value holding one does not parse. The host is read as above,
// so a resolved address holds a host that needs no more decoding. The
// fragment is dropped: it is never sent.
Resolved resolveLocation(std::string_view base, std::string_view location);

// The "Referer" for a request that follows a redirect: the previous address
// without user information; none when going from https to http.
std::string refererFor(std::string_view from, std::string_view to);

// The address with any password in its user information shown as "***",
// whether the text parses or not.
std::string withoutPassword(std::string_view url);

// "Get" and the address in double quotes, its password hidden, then the cause.
std::string transportFailure(std::string_view url, std::string_view cause);

struct CurlUrlCleanup {
  void operator()(CURLU* address) const;
};
using CurlAddress = std::unique_ptr<CURLU, CurlUrlCleanup>;

// What libcurl is handed for an address, from parseUrl's reading.
struct CurlRequest {
  // Set part by part: scheme, user and password as written, host, port,
  // path and query. libcurl never reads the text itself, so it dials the
  // host that hostOf gives. Null when the address does not parse or libcurl
  // refuses one of its parts.
  CurlAddress address;
  // The request target as written: libcurl writes the escapes of the parts
  // it is handed in lower case, and a server may tell them apart. The path
  // (or "/") and the query; for a plain-http request through a proxy that
  // does not tunnel (`absoluteForm`), the whole address without user
  // information, a port equal to the scheme's default left out.
  std::string target;
};

CurlRequest curlRequest(std::string_view url, bool absoluteForm);

}  // namespace downloader
