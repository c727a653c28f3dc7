// Addresses: taking them apart, resolving a redirect's "Location" against
// the address that got it, and the forms of an address that the program
// sends (Referer) or shows (failure texts).
#pragma once

#include <string>
#include <string_view>

namespace downloader {

// The parts of an address; empty when it has none. The host without
// brackets and without a trailing dot.
std::string hostOf(std::string_view url);
std::string schemeOf(std::string_view url);
// The port given, or the scheme's default: 80 for http, else 443.
int portOf(std::string_view url, std::string_view scheme);

// The address a redirect leads to, or why its "Location" cannot be used.
struct Resolved {
  std::string url;
  std::string failure;
};

// Resolves a "Location" value against the address of the request that got it.
Resolved resolveLocation(std::string_view base, std::string_view location);

// The "Referer" for a request that follows a redirect: the previous address
// without user information; none when going from https to http.
std::string refererFor(std::string_view from, std::string_view to);

// "Get" and the address in double quotes, its password hidden, then the cause.
std::string transportFailure(std::string_view url, std::string_view cause);

}  // namespace downloader
