#include "request/url.h"

#include <curl/curl.h>

#include <cstdlib>

#include "request/failure_text.h"
#include "request/proxy.h"

namespace downloader {

namespace {

struct UrlHandle {
  UrlHandle() : url(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(url); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* url;

  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
  }
};

}  // namespace

std::string hostOf(std::string_view url) {
  UrlHandle h;
  curl_url_set(h.url, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string host = h.get(CURLUPART_HOST);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string schemeOf(std::string_view url) {
  UrlHandle h;
  curl_url_set(h.url, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  return h.get(CURLUPART_SCHEME);
}

int portOf(std::string_view url, std::string_view scheme) {
  UrlHandle h;
  curl_url_set(h.url, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string port = h.get(CURLUPART_PORT);
  if (!port.empty()) return std::atoi(port.c_str());
  return scheme == "http" ? 80 : 443;
}

std::string transportFailure(std::string_view url, std::string_view cause) {
  return "Get " + quoteText(withoutPassword(url)) + ": " + std::string(cause);
}

Resolved resolveLocation(std::string_view base, std::string_view location) {
  UrlHandle h;
  curl_url_set(h.url, CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME);
  CURLUcode rc = curl_url_set(h.url, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK || location.find('\0') != std::string_view::npos)
    return {{}, "failed to parse Location header " + quoteText(withoutPassword(location)) + ": " + curl_url_strerror(rc)};
  return {h.get(CURLUPART_URL), {}};
}

std::string refererFor(std::string_view from, std::string_view to) {
  if (schemeOf(from) == "https" && schemeOf(to) == "http") return {};
  UrlHandle h;
  curl_url_set(h.url, CURLUPART_URL, std::string(from).c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(h.url, CURLUPART_USER, nullptr, 0);
  curl_url_set(h.url, CURLUPART_PASSWORD, nullptr, 0);
  return h.get(CURLUPART_URL);
}

}  // namespace downloader
