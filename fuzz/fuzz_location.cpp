// The "Location" of a redirect, resolved against the address of the request
// that got it. Nothing may crash; a resolved http or https address must
// parse again to itself, also when resolved once more against the first
// base; a resolved address holds no fragment and no character that needed
// escaping; its Referer holds no user information; a refused one gives the
// failure text with the value quoted.
#include <cstdint>
#include <string>
#include <string_view>

#include "request/image_list.h"
#include "request/url.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

// The first byte picks the address the redirect answered.
constexpr std::string_view bases[] = {
    downloader::listLocation,
    "https://gitlab.com/a/b/",
    "http://user:secret@mirror.example:8080/x/y?q=1#part",
    "https://[::1]:8443/list",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view base = bases[data[0] % std::size(bases)];
  std::string location(reinterpret_cast<const char*>(data) + 1, size - 1);

  downloader::Resolved resolved = downloader::resolveLocation(base, location);
  if (!resolved.failure.empty()) {
    check(resolved.url.empty(), "a refused Location still gave an address");
    check(resolved.failure.starts_with("failed to parse Location header \""), "the failure text has another form");
    return 0;
  }
  check(location.find('\0') == std::string::npos, "a Location holding a zero byte was taken");
  check(!resolved.url.empty(), "a Location was taken but gave no address");
  // An address the program would request (http or https, with a host) is
  // stable; one with another scheme is refused on its scheme before use.
  std::string scheme = downloader::schemeOf(resolved.url);
  if (scheme == "http" || scheme == "https") {
    downloader::Resolved again = downloader::resolveLocation(resolved.url, resolved.url);
    check(again.failure.empty() && again.url == resolved.url, "the resolved address does not parse again to itself");
    downloader::Resolved fromBase = downloader::resolveLocation(base, resolved.url);
    check(fromBase.failure.empty() && fromBase.url == resolved.url,
          "the resolved address, resolved once more, is another address");
  }
  for (char c : resolved.url)
    check(c != '#' && c != ' ' && static_cast<unsigned char>(c) < 0x80,
          "the resolved address holds a fragment or a character that needed escaping");
  std::string referer = downloader::refererFor(resolved.url, base);
  check(referer.empty() || !downloader::parseUrl(referer).url.hasUserInfo, "the Referer holds user information");
  return 0;
}
