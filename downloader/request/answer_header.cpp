#include "request/answer_header.h"

#include <algorithm>
#include <string>
#include <vector>

#include "request/failure_text.h"

namespace downloader {

namespace {

// The codings of a Transfer-Encoding value, in order and in lower case.
std::vector<std::string> transferCodings(std::string_view value) {
  std::vector<std::string> codings;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    // A coding may carry parameters ("gzip;q=1"): only its name counts.
    item = item.substr(0, item.find(';'));
    // Where libcurl takes a name to begin and end, so that the two agree on
    // whether the body is chunked: after blanks, up to its last byte that is
    // printable ASCII (a control byte or one beyond ASCII at the end counts
    // as a blank to libcurl).
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (static_cast<unsigned char>(item.back()) <= 0x20 ||
                             static_cast<unsigned char>(item.back()) >= 0x80))
      item.remove_suffix(1);
    if (item.empty()) continue;
    std::string name(item);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    codings.push_back(std::move(name));
  }
  return codings;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmedBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A number written in decimal digits, without its leading zeros.
std::string_view withoutLeadingZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Whether a number written in decimal digits is beyond the largest length,
// 2^63 - 1.
bool beyondLargestLength(std::string_view digits) {
  constexpr std::string_view largest = "9223372036854775807";
  digits = withoutLeadingZeros(digits);
  return digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest);
}

// Whether the Content-Length fields of the final answer frame the body as
// libcurl did. libcurl refuses most bad values itself (a non-number,
// differing numbers), but drops a value too large for any length, taking
// the other one or none: the body would then be read by another length
// than the answer gives, or end with the connection, and a list cut short
// would pass as whole.
std::string lengthFailure(const std::vector<HeaderField>& fields, long long framedLength) {
  std::vector<std::string_view> lengths;
  for (const auto& field : fields) {
    if (field.interim || !equalsIgnoringCase(field.name, "Content-Length")) continue;
    std::string_view values = field.value;
    do {
      auto comma = values.find(',');
      std::string_view value = trimmedBlanks(values.substr(0, comma));
      values.remove_prefix(comma == std::string_view::npos ? values.size() : comma + 1);
      if (isDigits(value) && beyondLargestLength(value))
        return "Invalid Content-Length: value " + quoteText(value) + " is too large";
      if (!isDigits(value)) return "Invalid Content-Length: value " + quoteText(field.value);
      lengths.push_back(withoutLeadingZeros(value));
    } while (!values.empty());
  }
  if (lengths.empty()) return {};
  for (std::string_view length : lengths)
    if (length != lengths.front())
      return "Invalid Content-Length: differing values " + quoteText(lengths.front()) + " and " + quoteText(length);
  // One length, which libcurl did not frame the body by.
  if (framedLength < 0) return "Invalid Content-Length: value " + quoteText(lengths.front());
  return {};
}

}  // namespace

bool chunkedLast(std::string_view transferEncoding) {
  auto codings = transferCodings(transferEncoding);
  return !codings.empty() && codings.back() == "chunked";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string listValue(const std::vector<HeaderField>& fields, std::string_view name) {
  std::string joined;
  for (const auto& field : fields) {
    if (field.interim || !equalsIgnoringCase(field.name, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += field.value;
  }
  return joined;
}

AnswerHeader readAnswerHeader(const std::vector<HeaderField>& fields, long long framedLength, bool http1) {
  AnswerHeader answer;
  for (const auto& field : fields) {
    if (field.name.size() + field.value.size() > maxHeaderFieldBytes) {
      answer.failure = headerFieldLimitText();
      return answer;
    }
  }
  for (const auto& field : fields) {
    if (!field.interim && equalsIgnoringCase(field.name, "Location")) {
      answer.location = field.value;
      break;
    }
  }
  answer.contentEncoding = listValue(fields, "Content-Encoding");
  answer.chunked = chunkedLast(listValue(fields, "Transfer-Encoding"));
  // Over HTTP/1.x the fields frame the body (HTTP/2 frames it itself), and
  // a chunked body's end is marked in the body whatever its length says.
  if (http1 && !answer.chunked) answer.failure = lengthFailure(fields, framedLength);
  return answer;
}

std::vector<HeaderField> answerFields(CURL* easy) {
  std::vector<HeaderField> fields;
  curl_header* previous = nullptr;
  // request -1: the last request made with the handle, the only one here.
  while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER | CURLH_1XX, -1, previous)) {
    fields.push_back({h->name, h->value, (h->origin & CURLH_1XX) != 0});
    previous = h;
  }
  return fields;
}

}  // namespace downloader
