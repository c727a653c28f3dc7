// The list stream over the answer's body: pulled from the network piece by
// piece as the list reader asks, and gzip-decoded when the server used gzip.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "list/list_stream.h"
#include "request/request.h"

namespace downloader {

// The body of the request's final answer, owning the request and its session.
std::unique_ptr<ListStream> bodyStream(std::unique_ptr<Session> session, std::unique_ptr<Request> request);

// Whether a Transfer-Encoding value ends in "chunked", so that the body's
// end is marked in the body itself. Names are compared without regard to
// case. (libcurl refuses an answer with any other transfer coding.)
bool chunkedLast(std::string_view transferEncoding);

// The stream's bytes, gzip-decompressed as they are read.
std::unique_ptr<ListStream> gzipDecoded(std::unique_ptr<ListStream> inner);

}  // namespace downloader
