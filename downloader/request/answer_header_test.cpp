#include "request/answer_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/failure_text.h"

namespace downloader {
namespace {

TEST(AnswerHeader, ChunkedIsRecognisedInAnyLetterCase) {
  struct Case {
    std::string value;
    bool chunked;
  } cases[] = {
      {"", false},
      {"chunked", true},
      {"Chunked", true},
      {" CHUNKED ", true},
      {"identity, chunked", true},
      {"GZip,Chunked", true},
      {"chunked, gzip", false},
      {"x-compress ; q=1, chunked", true},
      {",,chunked,", true},
      {"chunkedx", false},
      // libcurl ends a name at its last printable ASCII byte.
      {"chunked\x0b", true},
      {"chunked\x01", true},
      {"chunked\xa0", true},
      {"chunked\x7f", false},
      {"chu nked", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chunkedLast(c.value), c.chunked) << c.value;
}

TEST(AnswerHeader, FieldsComeAsLibcurlHoldsThem) {
  std::vector<HeaderField> fields = {
      {"Location", "/interim", true},  // of a 103 answer: not the final answer's
      {"location", "/first", false},
      {"Content-Encoding", "gzip", false},
      {"LOCATION", "/second", false},
      {"Transfer-Encoding", "gzip", false},
      {"transfer-encoding", "Chunked", false},
  };
  AnswerHeader answer = readAnswerHeader(fields, -1, true);
  EXPECT_EQ(answer.failure, "");
  EXPECT_EQ(answer.location, "/first");
  EXPECT_EQ(answer.contentEncoding, "gzip");
  EXPECT_TRUE(answer.chunked);
  EXPECT_EQ(listValue(fields, "transfer-encoding"), "gzip, Chunked");
  EXPECT_FALSE(readAnswerHeader({{"Location", "/x", true}}, 0, true).location);
  // Repeated codings are one list: "gzip, gzip" is no gzip body of ours.
  EXPECT_EQ(readAnswerHeader({{"Content-Encoding", "gzip"}, {"content-encoding", "gzip"}}, 0, true).contentEncoding,
            "gzip, gzip");
}

TEST(AnswerHeader, FieldLimitCountsNameAndValueTogether) {
  const std::string name(30'000, 'n');
  struct Case {
    std::size_t valueBytes;
    bool interim;
    bool refused;
  } cases[] = {
      {maxHeaderFieldBytes - 30'000, false, false},
      {maxHeaderFieldBytes - 30'000 + 1, false, true},
      {maxHeaderFieldBytes - 30'000 + 1, true, true},  // an interim answer's field too
  };
  for (const auto& c : cases) {
    AnswerHeader answer = readAnswerHeader({{name, std::string(c.valueBytes, 'v'), c.interim}}, 5, true);
    EXPECT_EQ(answer.failure, c.refused ? headerFieldLimitText() : "") << c.valueBytes << " " << c.interim;
  }
}

TEST(AnswerHeader, LengthsMustFrameTheBodyAsLibcurlDid) {
  const std::string tooLarge = "Invalid Content-Length: value \"9223372036854775808\" is too large";
  struct Case {
    std::vector<HeaderField> fields;
    long long framed;
    bool http1;
    std::string failure;
  } cases[] = {
      // libcurl takes no length from a value past 2^63 - 1 ...
      {{{"Content-Length", "9223372036854775808"}}, -1, true, tooLarge},
      {{{"content-length", " 99999999999999999999999 "}}, -1, true,
       "Invalid Content-Length: value \"99999999999999999999999\" is too large"},
      // ... and frames the body by another beside it.
      {{{"Content-Length", "35"}, {"Content-Length", "9223372036854775808"}}, 35, true, tooLarge},
      {{{"Content-Length", "35, 9223372036854775808"}}, 35, true, tooLarge},
      {{{"Content-Length", "9223372036854775807"}}, 9223372036854775807LL, true, ""},
      // One length, however written, is one length.
      {{{"Content-Length", "53"}, {"Content-Length", "053"}}, 53, true, ""},
      {{{"Content-Length", "53, 53"}}, 53, true, ""},
      {{{"Content-Length", "53"}, {"Content-Length", "34"}}, 34, true,
       "Invalid Content-Length: differing values \"53\" and \"34\""},
      {{{"Content-Length", "+53"}}, -1, true, "Invalid Content-Length: value \"+53\""},
      // A length that libcurl did not read the body by.
      {{{"Content-Length", "000000000000000000000000053"}}, -1, true, "Invalid Content-Length: value \"53\""},
      // No body: libcurl frames none whatever the length says.
      {{{"Content-Length", "100"}}, 0, true, ""},
      {{}, -1, true, ""},
      // A chunked body has its own framing, and HTTP/2 frames every body itself.
      {{{"Content-Length", "9223372036854775808"}, {"Transfer-Encoding", "chunked"}}, -1, true, ""},
      {{{"Content-Length", "9223372036854775808"}}, -1, false, ""},
      // A 1xx answer frames no body.
      {{{"Content-Length", "9223372036854775808", true}}, -1, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readAnswerHeader(c.fields, c.framed, c.http1).failure, c.failure)
        << (c.fields.empty() ? "" : c.fields.front().value);
}

}  // namespace
}  // namespace downloader
