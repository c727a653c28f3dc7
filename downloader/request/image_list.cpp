#include "request/image_list.h"

#include <curl/curl.h>

#include "request/body_streams.h"
#include "request/failure_text.h"
#include "request/proxy.h"
#include "request/request.h"
#include "request/url.h"

namespace downloader {

namespace {

constexpr int maxRequests = 10;
constexpr curl_off_t redirectDrainBytes = 2048;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops a small redirect body, so that its connection can be reused.
void drain(Request& r) {
  curl_off_t length = -1;
  curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > redirectDrainBytes) return;
  curl_off_t taken = 0;
  while (!r.done && taken < redirectDrainBytes) {
    taken += static_cast<curl_off_t>(r.body.size() - r.bodyStart);
    r.bodyStart = r.body.size();
    advance(r);
  }
}

}  // namespace

ListAnswer fetchList(std::string_view url) {
  // The HTTP/2 trace tells onDebug of the frames received: how a stream ended.
  static const bool ready =
      curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK && curl_global_trace("http/2") == CURLE_OK;
  if (!ready) return {transportFailure(url, "the HTTPS client could not start"), 0, nullptr};
  auto session = std::make_unique<Session>();
  std::string current(url);
  std::string referer;
  for (int sent = 1;; ++sent) {
    std::string scheme = schemeOf(current);
    ProxyChoice proxy = chooseProxy(processProxySettings(), scheme, hostOf(current), portOf(current, scheme));
    if (!proxy.failure.empty()) return {transportFailure(current, proxy.failure), 0, nullptr};
    auto r = startRequest(*session, current, referer, proxy.proxy);
    while (!r->headerDone && !r->done) advance(*r);
    if (!r->headerDone) return {transportFailure(current, requestFailure(*r)), 0, nullptr};
    if (!takeAnswerHeader(*r)) return {transportFailure(current, r->answer.failure), 0, nullptr};
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);

    // 1. Only 301, 302, 303, 307 and 308 redirect; 2. a redirect without a
    // "Location", or with an empty one, is the answer too. Either way no
    // request follows, and the connections to other servers have no more use.
    auto location = r->answer.location;
    if (!isRedirect(status) || !location || location->empty()) {
      session->keepOnly(r->pool);
      return {{}, status, bodyStream(std::move(session), std::move(r))};
    }
    // 2. The next address is the Location resolved against this request's.
    Resolved next = resolveLocation(current, *location);
    if (!next.failure.empty()) return {transportFailure(current, next.failure), 0, nullptr};
    // 3. A small body is read and dropped, so that the connection can be reused.
    drain(*r);
    r.reset();
    // 4. The tenth redirect in a row ends the request.
    if (sent == maxRequests) return {transportFailure(*location, "stopped after 10 redirects"), 0, nullptr};
    // 5. The next request: a plain GET with a Referer, to an http or https address only.
    std::string nextScheme = schemeOf(next.url);
    if (nextScheme != "http" && nextScheme != "https")
      return {transportFailure(next.url, "unsupported protocol scheme " + quoteText(nextScheme)), 0, nullptr};
    referer = refererFor(current, next.url);
    current = next.url;
  }
}

ListAnswer fetchImageList() { return fetchList(listLocation); }

}  // namespace downloader
