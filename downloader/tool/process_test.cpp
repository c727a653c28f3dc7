// runCopy with the fake copy tool, on every system.
#include <gtest/gtest.h>

#include "tool/copy_tool.h"
#include "tool/process_test_fixture.h"

namespace downloader {
namespace {

using testing::FakeToolTest;

constexpr std::string_view destination = "192.168.10.10:32362/korel/app:1.2";

// With no ending chosen, the fake tool exits with 0 here; its record also shows exactly
// copyArguments' list, argument 0 included.
TEST_F(FakeToolTest, ExitCodeZeroIsSuccess) {
  CopyOutcome outcome = runCopy("team/app:1.2", destination);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.reason, "");
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, copyArguments("team/app:1.2", destination));
}

// Each ending is a bare exit code; exitReason prints codes below 65536 in decimal.
TEST_F(FakeToolTest, AnyOtherExitCodeIsAFailure) {
  for (auto [ending, reason] : {std::pair{"1", "exit status 1"}, std::pair{"255", "exit status 255"},
                                std::pair{"2", "exit status 2"}}) {
    chooseEnding(ending);
    CopyOutcome outcome = runCopy("team/app:1.2", destination);
    EXPECT_FALSE(outcome.ok) << ending;
    EXPECT_EQ(outcome.reason, reason);
  }
  // Each call makes exactly one run: a non-zero exit is reported, never tried again.
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(FakeToolTest, EachImageGetsItsOwnRun) {
  // A default of 0 and a code of 7 for team/bad:1 only, so the images before and after it still
  // succeed.
  chooseEnding("0\n7 team/bad:1\n");
  EXPECT_TRUE(runCopy("team/good:1", destination).ok);
  EXPECT_EQ(runCopy("team/bad:1", destination).reason, "exit status 7");
  EXPECT_TRUE(runCopy("team/good:2", destination).ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 3u);
  // Argument 2 is the source reference, after the tool path and "copy".
  EXPECT_EQ(runs[1].args[2], "team/bad:1");
}

// Both calls fail the same way, so one failed start does not change the result of the next.
TEST_F(FakeToolTest, MissingToolFailsToStart) {
  std::filesystem::remove(folder / "crane.exe");
  for (int image = 0; image < 2; ++image) {
    CopyOutcome outcome = runCopy("team/app:1.2", destination);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.reason.starts_with("fork/exec ./crane.exe: ")) << outcome.reason;
  }
}

// Spaces, tabs, quotes, trailing backslashes and non-ASCII bytes must each reach the tool as one
// unchanged argument; on Windows the list first passes through buildCommandLine.
TEST_F(FakeToolTest, ReferencesArriveAsOneArgumentEach) {
  const std::string images[] = {
      "team/my app:1.2",
      " lead and trail ",
      "tab\there",
      R"(x\"y)",
      R"(C:\my dir\)",
      R"(say "hi")",
      R"(\\server\share\)",
      R"(a\\"b c)",
      R"(")",
      R"(end\\)",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  for (const std::string& image : images) {
    ASSERT_TRUE(runCopy(image, destination).ok) << image;
  }
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), std::size(images));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].args, copyArguments(images[i], destination)) << images[i];
  }
}

// The tool's standard input is the null device, so its first read already finds end of input.
TEST_F(FakeToolTest, StandardInputIsAtItsEndAtOnce) {
  ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "");
}

// refusalReason stops these before runTool, so no record file appears; a '-' after the first
// character is still accepted.
TEST_F(FakeToolTest, ReferenceLikeAnOptionIsRefusedWithoutStarting) {
  for (std::string_view image : {"--help", "-v", "-"}) {
    CopyOutcome outcome = runCopy(image, destination);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reason, "refused: a reference beginning with \"-\" would be read as an option");
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "fake-crane-record.txt"));
  EXPECT_TRUE(runCopy("team/-v", destination).ok);
}

TEST_F(FakeToolTest, ZeroByteInAReferenceFailsWithoutStarting) {
  // The explicit length of 8 keeps the zero byte inside the view; on POSIX, runTool rejects it
  // with EINVAL before anything is opened or spawned.
  CopyOutcome outcome = runCopy(std::string_view("team/a\0b", 8), destination);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.reason, "fork/exec ./crane.exe: invalid argument");
  EXPECT_FALSE(std::filesystem::exists(folder / "fake-crane-record.txt"));
}

}  // namespace
}  // namespace downloader
