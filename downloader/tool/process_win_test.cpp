// runCopy with the fake copy tool: what only Windows shows. These tests run
// under Wine in the cross build; where Wine differs from Windows, the test
// says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "system/platform.h"
#include "system/text_encoding.h"
#include "tool/copy_tool.h"
#include "tool/process.h"
#include "tool/windows_start.h"
#include "tool/process_test_fixture.h"

namespace downloader {
namespace {

using testing::FakeToolTest;
using testing::readFile;
using testing::writeFile;

constexpr std::string_view destination = "192.168.10.10:32362/korel/app:1.2";

// Sets an environment variable (or removes it) until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[4096];
    DWORD length = GetEnvironmentVariableW(name, old, 4096);
    if (length > 0 && length < 4096) old_ = std::wstring(old, length);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Points one of the program's standard handles elsewhere until the end of
// the scope.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE handle) : which_(which), old_(GetStdHandle(which)) {
    SetStdHandle(which, handle);
  }
  ~ScopedStdHandle() { SetStdHandle(which_, old_); }

 private:
  DWORD which_;
  HANDLE old_;
};

std::vector<std::string> argumentsWith(const std::string& source) {
  return {std::string(toolPath), "copy", source, std::string(destination), "--insecure"};
}

// Each entry is passed as the source argument of a real start. The fake tool records both the
// argument list that CommandLineToArgvW gave it and the raw command line, so the test checks the
// quoting and the UTF-8 to UTF-16 conversion at once.
TEST_F(FakeToolTest, CommandLineRoundTripsThroughTheSystem) {
  struct Case {
    std::string entry;
    std::string arrives;  // as the tool's CommandLineToArgvW gives it, in UTF-8
  };
  // Almost every entry must arrive byte for byte. Only the entries that are not valid UTF-8 change
  // on the way, as the second column shows.
  const Case cases[] = {
      {"", ""},
      {" ", " "},
      {"\t", "\t"},
      {"a b", "a b"},
      {"a\tb", "a\tb"},
      {" lead", " lead"},
      {"trail\t", "trail\t"},
      {"\"", "\""},
      {"\"\"", "\"\""},
      {"\" \"", "\" \""},
      {"\\", "\\"},
      {"\\\\", "\\\\"},
      {"a\\", "a\\"},
      {"a\\\\", "a\\\\"},
      {"a b\\", "a b\\"},
      {"a b\\\\", "a b\\\\"},
      {"\\\"", "\\\""},
      {"\\\\\"", "\\\\\""},
      {"a\\\"b", "a\\\"b"},
      {"a\\\\\"b c", "a\\\\\"b c"},
      {R"(x\"y)", R"(x\"y)"},
      {R"(C:\my dir\)", R"(C:\my dir\)"},
      {R"(C:\N O\)", R"(C:\N O\)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(say "hi" now)", R"(say "hi" now)"},
      {"a\"b\"c", "a\"b\"c"},
      {"--insecure", "--insecure"},
      {"-", "-"},
      {"a\nb", "a\nb"},
      {"team/app:1.2", "team/app:1.2"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC4\xA2", "\xC4\xA2"},  // U+0122: its low byte is a double quote
      {"\xE2\x80\x80 \xE3\x80\x80", "\xE2\x80\x80 \xE3\x80\x80"},  // other blanks do not split
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // each invalid byte becomes U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a lone surrogate arrives as that unit
      {"x\xED\xBF\xBF y", "x\xED\xBF\xBF y"},
  };
  // All tools are started first and compared afterwards. An ASSERT stops at the first start that
  // fails and names its entry.
  for (const Case& c : cases) {
    std::vector<std::string> args = argumentsWith(c.entry);
    ToolEnding ending = runTool(args);
    ASSERT_EQ(ending.exitCode, 0u) << c.entry << ": " << ending.reason;
  }
  // The records are compared by index, so the check relies on runs() keeping the order of the
  // starts.
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> expected = argumentsWith(cases[i].arrives);
    EXPECT_EQ(runs[i].args, expected) << cases[i].entry;
    // The raw line the tool saw must equal buildCommandLine's output exactly. Both are compared as
    // UTF-16 because that is the form the start hands to the system.
    EXPECT_EQ(toUtf16(runs[i].facts["cmdline"]), toUtf16(buildCommandLine(argumentsWith(cases[i].entry))))
        << cases[i].entry;
  }
}

// Up to 65535 the code is shown in decimal; from 65536 (0x10000) it is shown in hex. For example,
// 4294967295 shows as 0xffffffff.
TEST_F(FakeToolTest, ExitCodesAsTheSystemGivesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "exit status 1"},
      {"65535", "exit status 65535"},
      {"65536", "exit status 0x10000"},
      {"0xc0000005", "exit status 0xc0000005"},
      {"4294967295", "exit status 0xffffffff"},
  };
  // chooseEnding tells the fake tool how its next run ends.
  for (auto [ending, reason] : cases) {
    chooseEnding(ending);
    EXPECT_EQ(runCopy("team/app:1.2", destination).reason, reason) << ending;
  }
}

TEST_F(FakeToolTest, ToolThatCrashesEndsWithItsExceptionCode) {
  // As the program does at start: no error dialog may hold the tool up.
  UINT old = SetErrorMode(0);
  // SetErrorMode(0) is only used to read the current mode. The flags are then added to it and the
  // old mode is restored before anything is checked.
  SetErrorMode(old | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  chooseEnding("crash");
  CopyOutcome outcome = runCopy("team/app:1.2", destination);
  SetErrorMode(old);
  EXPECT_EQ(outcome.reason, "exit status 0xc0000005");
}

// Any spelling of the name matches, since the first 11 units are lowercased. An entry shorter than
// that just fails the compare.
bool isSystemRoot(std::u16string_view entry) {
  return asciiLowerCase(entry.substr(0, 11)) == u"systemroot=";
}

// The block holds entries that each end in a zero unit, with an empty entry after the last one;
// that empty entry ends the loop. The block must be freed with FreeEnvironmentStringsW.
std::vector<std::u16string> ourEnvironment() {
  std::vector<std::u16string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    entries.emplace_back(entry, entry + wcslen(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// Wine's own process start-up sets SystemRoot in every new process, so what
// the tool receives cannot show this rule there; the environment that the
// start hands over is checked instead.
TEST(ToolEnvironment, AddsSystemRootEmptyWhenMissing) {
  {
    // With SystemRoot gone, the tool still gets exactly one entry for it, appended at the end with
    // an empty value.
    ScopedVariable removed(L"SystemRoot", nullptr);
    std::vector<std::u16string> entries = toolEnvironment();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), u"SYSTEMROOT=");
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), isSystemRoot), 1);
  }
  {
    // An existing name in another case counts as SystemRoot, so no second entry is added.
    ScopedVariable spelt(L"SYSTEMroot", L"C:\\elsewhere");
    std::vector<std::u16string> entries = toolEnvironment();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), isSystemRoot), 1);
    EXPECT_NE(entries.back(), u"SYSTEMROOT=");
  }
}

TEST(ToolEnvironment, IsOurEnvironmentInBlockOrder) {
  // The marker makes sure at least one entry of our own is in the block.
  ScopedVariable marker(L"DOWNLOADER_TEST_VALUE", L"x");
  std::vector<std::u16string> ours = ourEnvironment();
  // This mirrors the rule of the start: our entries in block order, plus SYSTEMROOT= only when no
  // spelling of it is present.
  if (std::none_of(ours.begin(), ours.end(), isSystemRoot)) ours.push_back(u"SYSTEMROOT=");
  EXPECT_EQ(toolEnvironment(), ours);
}

// Wine's process start-up sets SystemRoot and SystemDrive and moves its own
// WINE... entries to the end, whatever the parent handed over.
bool setByWine(const std::string& entry) {
  // The name is the text before the first "=" from position 1 on. Text that toUtf16 rejects gives
  // an empty name, which never matches.
  std::u16string name = asciiLowerCase(toUtf16(entry.substr(0, entry.find('=', 1))).value_or(u""));
  return name == u"systemroot" || name == u"systemdrive" || name.starts_with(u"wine");
}

TEST_F(FakeToolTest, ToolGetsOurEnvironmentInOrder) {
  // The value holds a blank, a second "=" and a non-ASCII letter. It must arrive whole, split only
  // at its first "=".
  ScopedVariable marker(L"DOWNLOADER_TEST_VALUE", L"a b=c \u00E9");
  ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  std::vector<std::string> expected;
  for (const std::u16string& entry : ourEnvironment()) {
    // Both lists leave out what Wine sets or moves, so only the entries the start passed are
    // compared.
    if (!setByWine(toUtf8(entry))) expected.push_back(toUtf8(entry));
  }
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> received;
  for (const std::string& entry : runs[0].environment) {
    if (!setByWine(entry)) received.push_back(entry);
  }
  EXPECT_EQ(received, expected);
  EXPECT_NE(std::find(received.begin(), received.end(), "DOWNLOADER_TEST_VALUE=a b=c \xC3\xA9"),
            received.end());
}

// Our standard input points at a pipe that holds data and whose write end is closed. The tool must
// still read nothing at all.
TEST_F(FakeToolTest, ToolReadsTheNullDeviceNotOurInput) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  DWORD written = 0;
  WriteFile(writeEnd, "our input\n", 10, &written, nullptr);
  CloseHandle(writeEnd);
  bool ok;
  {
    // The old input handle is restored before readEnd is closed, so the program never keeps a
    // closed handle as its input.
    ScopedStdHandle input(STD_INPUT_HANDLE, readEnd);
    ok = runCopy("team/app:1.2", destination).ok;
  }
  CloseHandle(readEnd);
  ASSERT_TRUE(ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].input, "");
}

// An inheritable pipe whose write end the fake tool tries (FAKE_CRANE_PROBE_HANDLE).
struct ProbePipe {
  ProbePipe() {
    // TRUE in the attributes makes both ends of the pipe inheritable. Only a start that limits
    // inheritance keeps them from the tool.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
  }
  ~ProbePipe() {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
  }
  // The handle's value as decimal text. An inherited handle keeps the same value in the child, so
  // the tool can try it directly.
  std::wstring writeValue() const { return std::to_wstring(reinterpret_cast<std::uintptr_t>(writeEnd)); }
  // Bytes still waiting in the pipe. More than zero means some child wrote through an inherited
  // write end.
  DWORD waiting() const {
    DWORD available = 0;
    PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
    return available;
  }
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
};

TEST_F(FakeToolTest, ToolInheritsNoHandleButTheStandardThree) {
  ProbePipe probe;
  ScopedVariable named(L"FAKE_CRANE_PROBE_HANDLE", probe.writeValue().c_str());
  ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  auto runs = this->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The tool could not use the handle, and nothing reached the pipe.
  EXPECT_EQ(runs[0].facts["probe"], "failed");
  EXPECT_EQ(probe.waiting(), 0u);
}

TEST_F(FakeToolTest, ProbeSeesAHandleThatIsInherited) {
  // The check above is only worth something if the probe can see a leak:
  // started with plain inheritance, the tool does get the pipe.
  ProbePipe probe;
  ScopedVariable named(L"FAKE_CRANE_PROBE_HANDLE", probe.writeValue().c_str());
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION created{};
  // CreateProcessW may change its command line in place, so the line is a writable array, not a
  // literal.
  wchar_t line[] = L"./crane.exe copy leak dest --insecure";
  ASSERT_TRUE(CreateProcessW(L"./crane.exe", line, nullptr, nullptr, /* bInheritHandles */ TRUE, 0,
                             nullptr, nullptr, &info, &created));
  WaitForSingleObject(created.hProcess, INFINITE);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  EXPECT_EQ(runs().at(0).facts["probe"], "wrote");
  // Four bytes arrived, so the probe's write through the inherited handle went through.
  EXPECT_EQ(probe.waiting(), 4u);
}

TEST_F(FakeToolTest, FailureLineFollowsTheToolsOwnOutput) {
  chooseEnding("1 team/bad:1");
  // The file handle is not inheritable, yet the tool writes into it. The start therefore hands
  // over the standard handles itself.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, FALSE};
  HANDLE file = CreateFileW(L"stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    ScopedStdHandle error(STD_ERROR_HANDLE, file);
    EXPECT_TRUE(runCopy("team/good:1", destination).ok);
    EXPECT_FALSE(runCopy("team/bad:1", destination).ok);
  }
  CloseHandle(file);
  // The tool's own error output comes before the program's failure line, and both land in the same
  // file.
  EXPECT_EQ(readFile(folder / "stderr.txt"),
            "crane err: team/good:1\n"
            "crane err: team/bad:1\n"
            "Failed to export team/bad:1: exit status 1\n");
}

TEST_F(FakeToolTest, NullStandardHandlesAreLeftOut) {
  // Without standard output and error the tool still starts, with its input.
  {
    // A null handle and INVALID_HANDLE_VALUE are both left out of the start instead of making it
    // fail.
    ScopedStdHandle output(STD_OUTPUT_HANDLE, nullptr);
    ScopedStdHandle error(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(runCopy("team/app:1.2", destination).ok);
  }
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(FakeToolTest, MissingToolGivesTheSystemsMessage) {
  std::filesystem::create_directory(folder / "bin");
  // The tool now lives only on PATH. A path such as "./crane.exe" must not be searched for there,
  // so the start fails with the system's text and the record file never appears.
  std::filesystem::rename(folder / "crane.exe", folder / "bin" / "crane.exe");
  std::wstring path = (folder / "bin").wstring() + L";" + _wgetenv(L"PATH");
  ScopedVariable along(L"PATH", path.c_str());
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason,
            "fork/exec ./crane.exe: " + systemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(folder / "fake-crane-record.txt"));
}

// Traced through resolveToolPath. With .EXE listed, the path is taken as written. With only .COM,
// the plain path is tested and found. After the rename the plain path is gone, ".bat" is tried and
// missed, then "./crane.exe.com" is found. After its removal nothing matches. That gives three
// runs in all.
TEST_F(FakeToolTest, PathextDecidesOnlyWithoutExe) {
  {
    // The usual value: nothing is looked at, the start itself finds the tool.
    ScopedVariable pathext(L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS");
    EXPECT_TRUE(runCopy("team/app:1.2", destination).ok);
  }
  {
    // Without ".exe" the file system decides; the file itself is there.
    ScopedVariable pathext(L"PATHEXT", L".COM");
    EXPECT_TRUE(runCopy("team/app:1.2", destination).ok);
  }
  std::filesystem::rename(folder / "crane.exe", folder / "crane.exe.com");
  {
    // A program is started by its contents, whatever its extension.
    ScopedVariable pathext(L"PATHEXT", L".BAT;.COM");
    EXPECT_TRUE(runCopy("team/app:1.2", destination).ok);
  }
  std::filesystem::remove(folder / "crane.exe.com");
  {
    ScopedVariable pathext(L"PATHEXT", L".COM;.BAT");
    EXPECT_EQ(runCopy("team/app:1.2", destination).reason,
              "exec: \"./crane.exe\": file does not exist");
  }
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(FakeToolTest, EmptyExtensionListNamesWhatIsAtThePath) {
  // ";" splits into two empty pieces that are both dropped. The list is therefore empty rather
  // than the default, and the path's own test decides.
  ScopedVariable pathext(L"PATHEXT", L";");
  std::filesystem::remove(folder / "crane.exe");
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason,
            "exec: \"./crane.exe\": CreateFile ./crane.exe: " + systemMessage(ERROR_FILE_NOT_FOUND));
  std::filesystem::create_directory(folder / "crane.exe");
  // A directory at the path is refused before any start is tried.
  EXPECT_EQ(runCopy("team/app:1.2", destination).reason, "exec: \"./crane.exe\": permission denied");
}

TEST_F(FakeToolTest, BatchFileIsNeverStarted) {
  std::filesystem::remove(folder / "crane.exe");
  writeFile(folder / "crane.exe.bat", "@echo ran> batch-ran.txt\r\n");
  writeFile(folder / "crane.exe.cmd", "@echo ran> batch-ran.txt\r\n");
  // The system opens "crane.exe.bat/." as the batch file itself.
  for (const wchar_t* value : {L".BAT", L".cmd", L".COM;.CMD", L".BAT/.", L".cmd\\.", L".bat/x/.."}) {
    ScopedVariable pathext(L"PATHEXT", value);
    // The "&" would start a second command if the command interpreter ever read this line.
    CopyOutcome outcome = runCopy("team/app:1.2&echo injected", destination);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.reason.starts_with("exec: \"./crane.exe.")) << outcome.reason;
    EXPECT_NE(outcome.reason.find("batch files are not started"), std::string::npos) << outcome.reason;
  }
  // Neither script wrote its file, so no batch file ran for any of the values.
  EXPECT_FALSE(std::filesystem::exists(folder / "batch-ran.txt"));
}

TEST_F(FakeToolTest, WhatIsNotAProgramFailsToStart) {
  std::filesystem::remove(folder / "crane.exe");
  writeFile(folder / "crane.exe", "not a program");
  CopyOutcome notProgram = runCopy("team/app:1.2", destination);
  // Resolution passed, so this failure comes from the start itself and carries the "fork/exec"
  // prefix, not "exec".
  EXPECT_TRUE(notProgram.reason.starts_with("fork/exec ./crane.exe: ")) << notProgram.reason;
  std::filesystem::remove(folder / "crane.exe");
  std::filesystem::create_directory(folder / "crane.exe");
  CopyOutcome directory = runCopy("team/app:1.2", destination);
  EXPECT_TRUE(directory.reason.starts_with("fork/exec ./crane.exe: ")) << directory.reason;
  EXPECT_FALSE(std::filesystem::exists(folder / "fake-crane-record.txt"));
}

TEST(SystemMessage, IsTheSystemsTextWithoutTheLineBreak) {
  std::string text = systemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // A code with no system text is given by its decimal value: 0x2FFFFFFF is 805306367.
  EXPECT_EQ(systemMessage(0x2FFFFFFF), "winapi error #805306367");
}

}  // namespace
}  // namespace downloader
