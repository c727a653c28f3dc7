// The fields of an answer that the program acts on, as libcurl read them.
// libcurl reads the header lines (unfolding a value continued on the next
// line, joining nothing); the program takes its fields through libcurl's
// header API once the final header is in, never from the lines again, so
// that the two never read one answer two ways.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// One field of the final answer (or of an interim one), as libcurl holds it.
struct HeaderField {
  std::string name;
  std::string value;
  bool interim = false;  // of a 1xx answer before the final one
};

// What the program takes from the final answer's header.
struct AnswerHeader {
  std::optional<std::string> location;  // the first Location field
  std::string contentEncoding;          // every Content-Encoding field as one list
  bool chunked = false;                 // the body's end is marked in the body (chunkedLast)
  std::string failure;                  // non-empty: the answer cannot be taken
};

// Whether a Transfer-Encoding value ends in "chunked", so that the body's
// end is marked in the body itself. Names are compared without regard to
// case. (libcurl refuses an answer with any other transfer coding.)
bool chunkedLast(std::string_view transferEncoding);

// Reads the answer's fields. `framedLength` is the length libcurl frames the
// body by (-1: none); `http1` says the answer came over HTTP/1.x, where the
// framing comes from the fields. A field beyond maxHeaderFieldBytes fails
// the answer, and so over HTTP/1.x do Content-Length fields that do not all
// give the length libcurl framed the body by (one too large for any length,
// which libcurl drops, among them).
AnswerHeader readAnswerHeader(const std::vector<HeaderField>& fields, long long framedLength, bool http1);

// The values of every field of this name (compared without regard to case)
// joined with ", " in their order: the one list that a field split over
// several lines stands for. Empty when there is none.
std::string listValue(const std::vector<HeaderField>& fields, std::string_view name);

// The fields of the final answer and of its interim answers, in their order,
// from libcurl's header API (trailers are no part of them).
std::vector<HeaderField> answerFields(CURL* easy);

// Whether ASCII letters aside, two texts are the same.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace downloader
