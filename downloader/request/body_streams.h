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

// The stream's bytes, gzip-decompressed as they are read.
std::unique_ptr<ListStream> gzipDecoded(std::unique_ptr<ListStream> inner);

}  // namespace downloader
