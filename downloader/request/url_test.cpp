#include "request/url.h"

#include <gtest/gtest.h>

#include <string>

namespace downloader {
namespace {

TEST(Location, IsResolvedAgainstTheRequestAddress) {
  const std::string base = "https://gitlab.com/a/b/list.txt?x=1";
  struct Case {
    std::string location, url;
  } cases[] = {
      {"/other/path", "https://gitlab.com/other/path"},
      {"next.txt", "https://gitlab.com/a/b/next.txt"},
      {"../up?q=2", "https://gitlab.com/a/up?q=2"},
      {"//mirror.example/x", "https://mirror.example/x"},
      {"http://plain.example:8080/y", "http://plain.example:8080/y"},
      {"ftp://files.example/z", "ftp://files.example/z"},
  };
  for (const auto& c : cases) {
    Resolved r = resolveLocation(base, c.location);
    EXPECT_EQ(r.url, c.url) << c.location;
    EXPECT_EQ(r.failure, "") << c.location;
  }
  Resolved bad = resolveLocation(base, "http://[::1/");
  EXPECT_EQ(bad.url, "");
  EXPECT_TRUE(bad.failure.starts_with("failed to parse Location header \"http://[::1/\": ")) << bad.failure;
}

TEST(Location, RefererDropsUserInformationAndIsNotSentToPlainHttp) {
  EXPECT_EQ(refererFor("https://gitlab.com/a?b=1", "https://gitlab.com/c"), "https://gitlab.com/a?b=1");
  EXPECT_EQ(refererFor("https://user:secret@gitlab.com/a", "https://gitlab.com/c"), "https://gitlab.com/a");
  EXPECT_EQ(refererFor("https://gitlab.com/a", "http://gitlab.com/c"), "");
  EXPECT_EQ(refererFor("http://gitlab.com/a", "https://gitlab.com/c"), "http://gitlab.com/a");
}

}  // namespace
}  // namespace downloader
