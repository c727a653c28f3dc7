/*
 * Checks the plain rules behind runCopy without starting any tool: the argument list, the refusal
 * of references that look like options, the failure line and the exit reason text.
 */
#include "tool/copy_tool.h"

#include <gtest/gtest.h>

#include <map>

namespace downloader {
namespace {

TEST(CopyArguments, AreTheFiveEntriesInOrder) {
  EXPECT_EQ(copyArguments("team/app:1.2", "192.168.10.10:32362/korel/app:1.2"),
            (std::vector<std::string>{"./crane.exe", "copy", "team/app:1.2",
                                      "192.168.10.10:32362/korel/app:1.2", "--insecure"}));
}

TEST(RefusalReason, RefusesOnlyReferencesThatLookLikeOptions) {
  for (std::string_view image : {"-", "-v", "--help", "--insecure=false"}) {
    auto reason = refusalReason(image);
    ASSERT_TRUE(reason) << image;
    EXPECT_EQ(*reason, "refused: a reference beginning with \"-\" would be read as an option");
  }
  // Only the first byte decides: a '-' later in the reference, or any other first byte, lets the
  // tool be started.
  for (std::string_view image : {"team/app:1.2", "team/-app", "app-", "x--help", "\xE2\x80\x90x"}) {
    EXPECT_FALSE(refusalReason(image)) << image;
  }
}

TEST(FailureLine, HoldsTheReferenceAndReasonUnchanged) {
  EXPECT_EQ(failureLine("team/app:1.2", "exit status 1"),
            "Failed to export team/app:1.2: exit status 1\n");
  // Both parts are appended as they are, so a byte such as 0xFF and a '%' come out unchanged.
  EXPECT_EQ(failureLine("b\xFFz %s", "50% done"), "Failed to export b\xFFz %s: 50% done\n");
}

// 65535 is the last code printed in decimal; 65536 takes the "%lx" branch and becomes 0x10000.
TEST(ExitReason, IsDecimalBelow65536AndHexadecimalFromThere) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {3221225477u, "exit status 0xc0000005"},
      {4294967295u, "exit status 0xffffffff"},
  };
  for (auto [code, reason] : cases) EXPECT_EQ(exitReason(code), reason) << code;
}

}  // namespace
}  // namespace downloader
