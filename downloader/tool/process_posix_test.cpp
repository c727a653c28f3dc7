// runCopy with the fake copy tool: what only POSIX systems show.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool/copy_tool.h"
#include "tool/process_test_fixture.h"

// Read directly so the program's own environment can be compared entry by entry with what the tool
// recorded.
extern char** environ;

namespace downloader {
namespace {

using testing::FakeToolTest;
using testing::readFile;
using testing::writeFile;

constexpr std::string_view destination = "192.168.10.10:32362/korel/app:1.2";

// Sends a descriptor to a file until finish() puts the old one back.
class CapturedDescriptor {
 public:
  // A dup of the original descriptor is kept in saved_, then fd is pointed at a freshly truncated
  // file; the file's own descriptor is closed, so only fd refers to it.
  CapturedDescriptor(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
    saved_ = dup(fd);
    int into = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(into, fd);
    close(into);
  }
  ~CapturedDescriptor() { finish(); }
  // Restores the original descriptor at most once, so a second call or the destructor only reads
  // the file again; returns everything written while captured.
  std::string finish() {
    if (saved_ != -1) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    return readFile(file_);
  }

 private:
  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// The tool writes straight to descriptors 1 and 2, so runCopy's failure line lands in the same
// file after the tool's own error output for that image.
TEST_F(FakeToolTest, FailureLineFollowsTheToolsOwnOutput) {
  // Only the run for team/bad:1 ends with code 1; team/good:1 still succeeds, as the expectations
  // below require.
  chooseEnding("1 team/bad:1");
  CapturedDescriptor output(1, folder / "stdout.txt");
  CapturedDescriptor error(2, folder / "stderr.txt");
  EXPECT_TRUE(runCopy("team/good:1", destination).ok);
  EXPECT_FALSE(runCopy("team/bad:1", destination).ok);
  EXPECT_EQ(output.finish(), "crane out: team/good:1\ncrane out: team/bad:1\n");
  EXPECT_EQ(error.finish(),
            "crane err: team/good:1\n"
            "crane err: team/bad:1\n"
            "Failed to export team/bad:1: exit status 1\n");
}

TEST_F(FakeToolTest, RefusalAndStartFailureWriteTheFailureLineToo) {
  CapturedDescriptor error(2, folder / "stderr.txt");
  runCopy("-x", destination);
  // With the file gone, posix_spawn reports ENOENT, which systemText turns into the lower-case
  // text expected below.
  std::filesystem::remove(folder / "crane.exe");
  runCopy("team/app:1.2", destination);
  EXPECT_EQ(error.finish(),
            "Failed to export -x: refused: a reference beginning with \"-\" would be read as an "
            "option\n"
            "Failed to export team/app:1.2: fork/exec ./crane.exe: no such file or directory\n");
}

TEST_F(FakeToolTest, OnlyTheWorkingDirectoryIsLookedIn) {
  // A tool along PATH must not be taken for the missing one.
  std::filesystem::create_directory(folder / "bin");
  std::filesystem::rename(folder / "crane.exe", folder / "bin" / "crane.exe");
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  // The folder holding the tool is put first on PATH; posix_spawn does not search PATH, so the
  // start still fails and no record file is written.
  setenv("PATH", ((folder / "bin").string() + ":" + saved).c_str(), 1);
  CopyOutcome outcome = runCopy("team/app:1.2", destination);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(outcome.reason, "fork/exec ./crane.exe: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(folder / "fake-crane-record.txt"));
}

TEST_F(FakeToolTest, WhatIsNotAProgramFailsToStart) {
  // A script without "#!" would be run by a shell if one were used.
  std::filesystem::remove(folder / "crane.exe");
  writeFile(folder / "crane.exe", "touch shell-ran\n");
  // A relative name works because SetUp made the test folder the working directory.
  chmod("crane.exe", 0755);
  // The file has no "#!" line and is not a program, so exec refuses it; the test also requires
  // that no shell ran it, which would have created shell-ran.
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason, "fork/exec ./crane.exe: exec format error");
  EXPECT_FALSE(std::filesystem::exists(folder / "shell-ran"));
  chmod("crane.exe", 0644);
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason, "fork/exec ./crane.exe: permission denied");
  std::filesystem::remove(folder / "crane.exe");
  // A directory under the tool's name fails with the same permission text as a file without
  // execute permission.
  std::filesystem::create_directory(folder / "crane.exe");
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason, "fork/exec ./crane.exe: permission denied");
}

// Each ending makes the fake tool die by a signal; waitForTool passes WTERMSIG through strsignal
// and lower-cases the first letter after "signal: ".
TEST_F(FakeToolTest, ToolEndedByASignalNamesIt) {
  for (auto [ending, reason] : {std::pair{"signal:9", "signal: killed"},
                                std::pair{"crash", "signal: segmentation fault"},
                                std::pair{"signal:15", "signal: terminated"}}) {
    chooseEnding(ending);
    EXPECT_EQ(runCopy("team/app:1.2", destination).reason, reason);
  }
}

TEST_F(FakeToolTest, ToolGetsNoDescriptorButTheStandardThree) {
  // Neither this descriptor nor the pipe ends carry close-on-exec, so they would cross into the
  // tool unless runTool closes them for it.
  int plain = open("/dev/null", O_RDONLY);  // no close-on-exec, as a library might leave one
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  close(plain);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The fake tool records its open descriptors under "fds"; anything beyond 0, 1 and 2 fails here.
  EXPECT_EQ(runs[0].facts["fds"], "0 1 2");
}

TEST_F(FakeToolTest, ToolStartsWithDefaultSignalActionsAndNoneBlocked) {
  // As the program itself does at start; a blocked signal for good measure.
  struct sigaction ignore {}, oldPipe{}, oldHangup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGHUP, &ignore, &oldHangup);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &oldMask);
  bool ok = runCopy("team/app:1.2", destination).ok;
  // The old mask and actions are restored before asserting, so a failed ASSERT cannot leave them
  // changed for later tests.
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGHUP, &oldHangup, nullptr);
  ASSERT_TRUE(ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  // Bit N-1 stands for signal N. The C library's spawn leaves its own two
  // internal signals (32 and 33) ignored; no one sends them to the tool.
  std::uint64_t ignored = std::stoull(runs[0].facts["sigign"], nullptr, 16);
  // For example, an ignored SIGHUP (signal 1) would set bit 0 and fail this check.
  EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << runs[0].facts["sigign"];
  // Sixteen zero hexadecimal digits mean no signal is blocked, SIGUSR1 included.
  EXPECT_EQ(runs[0].facts["sigblk"], "0000000000000000");
}

// Standard input is replaced by a pipe that holds a line; runTool still hands the tool the null
// device as its descriptor 0.
TEST_F(FakeToolTest, ToolReadsTheNullDeviceNotOurInput) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "our input\n", 10), 10);
  // Closing the write end lets the pipe reach end of input after the line, so a tool that read it
  // would not block.
  close(pipeEnds[1]);
  int savedInput = dup(0);
  dup2(pipeEnds[0], 0);
  close(pipeEnds[0]);
  bool ok = runCopy("team/app:1.2", destination).ok;
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_TRUE(ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "");
}

TEST_F(FakeToolTest, ToolGetsTheWholeEnvironmentInOrder) {
  // The value holds a space, '=' and a tab, which must reach the tool unchanged.
  setenv("DOWNLOADER_TEST_VALUE", "a b=c\td", 1);
  ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  std::vector<std::string> ours;
  // Collected after setenv and before unsetenv, so it matches what environ held when the tool
  // started.
  for (char** entry = environ; *entry; ++entry) ours.emplace_back(*entry);
  unsetenv("DOWNLOADER_TEST_VALUE");
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].environment, ours);
}

}  // namespace
}  // namespace downloader
