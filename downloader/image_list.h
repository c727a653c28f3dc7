// Fetching the image list from the list server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "list_stream.h"
#include "url.h"

namespace downloader {

// The one place the list comes from.
inline constexpr std::string_view listLocation =
    "https://gitlab.com/pdorne7730/image-list/-/raw/master/list.txt?ref_type=heads";

// The answer to the list request, or why there is none.
struct ListAnswer {
  std::string failure;                // non-empty: the request failed; no stream
  long status = 0;                    // the final answer's status code
  std::unique_ptr<ListStream> stream; // the answer's body; the caller closes it
};

// One GET of the list location, redirects followed. Returns as soon as the
// final answer's header has arrived; the body is read through the stream.
ListAnswer fetchImageList();

// The same for any address; fetchImageList uses the list location.
ListAnswer fetchList(std::string_view url);

// The address between double quotes, with backslash escapes for quotes,
// backslashes and characters that are not printable.
std::string quoteText(std::string_view text);

// The stream's bytes, gzip-decompressed as they are read.
std::unique_ptr<ListStream> gzipDecoded(std::unique_ptr<ListStream> inner);

}  // namespace downloader
