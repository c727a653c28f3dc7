// The Windows side of the platform layer, against real handles: files, pipes
// and a console screen buffer stand in for the standard streams.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "request/proxy.h"
#include "system/platform.h"

extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace downloader {
namespace {

// Swaps the process's standard output and error for the test's own handles
// and puts the originals back afterwards.
class StandardHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    savedError = GetStdHandle(STD_ERROR_HANDLE);
  }
  void TearDown() override {
    SetStdHandle(STD_OUTPUT_HANDLE, savedOutput);
    SetStdHandle(STD_ERROR_HANDLE, savedError);
    for (HANDLE handle : opened) CloseHandle(handle);
  }

  // A fresh temporary file, by default open for writing and reading back.
  HANDLE temporaryFile(DWORD access = GENERIC_READ | GENERIC_WRITE) {
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"dl", 0, path) == 0) {
      ADD_FAILURE() << "no temporary file name: " << GetLastError();
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(path, access, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    opened.push_back(file);
    return file;
  }

  static std::string contents(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    std::string all;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
    return all;
  }

  std::vector<HANDLE> opened;

 private:
  HANDLE savedOutput = nullptr;
  HANDLE savedError = nullptr;
};

// Invalid UTF-8, a zero byte and a lone line feed all reach a file unchanged:
// no conversion, no carriage return.
constexpr char awkwardBytes[] = "Copying: \xC3\xA9\xFF\xED\xA0\x80 to x\0y\n";
const std::string awkwardLine(awkwardBytes, sizeof awkwardBytes - 1);

TEST_F(StandardHandles, FileGetsTheBytesUnchanged) {
  HANDLE file = temporaryFile();
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  writeConsole(Console::output, awkwardLine);
  writeConsole(Console::output, "second\n");
  EXPECT_EQ(contents(file), awkwardLine + "second\n");
}

TEST_F(StandardHandles, LongLineIsWrittenWhole) {
  HANDLE file = temporaryFile();
  SetStdHandle(STD_ERROR_HANDLE, file);
  std::string line(3 * 1024 * 1024, 'x');
  line.back() = '\n';
  writeConsole(Console::error, line);
  EXPECT_EQ(contents(file), line);
}

TEST_F(StandardHandles, PipeGetsTheBytesUnchanged) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  opened.push_back(readEnd);
  opened.push_back(writeEnd);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  writeConsole(Console::error, awkwardLine);
  std::string got(awkwardLine.size(), '\0');
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(readEnd, got.data(), static_cast<DWORD>(got.size()), &count, nullptr));
  got.resize(count);
  EXPECT_EQ(got, awkwardLine);
}

// Output and error each go to their own handle; a missing or invalid handle
// drops the line without disturbing the other stream.
TEST_F(StandardHandles, MissingHandleDropsTheLine) {
  for (HANDLE missing : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    HANDLE file = temporaryFile();
    SetStdHandle(STD_OUTPUT_HANDLE, missing);
    SetStdHandle(STD_ERROR_HANDLE, file);
    writeConsole(Console::output, "dropped\n");
    writeConsole(Console::error, "kept\n");
    EXPECT_EQ(contents(file), "kept\n");
  }
}

// At start, a standard handle that leads to no stream counts as absent from
// then on; one that does stays as it is, whatever becomes of writing to it.
TEST_F(StandardHandles, OnlyStreamsStayStandardHandlesAtStart) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  opened.push_back(event);
  HANDLE folder = CreateFileW(L".", FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  opened.push_back(folder);
  // A section is no stream either, though Wine's GetFileType calls one a
  // disk file and its WriteFile writes into it.
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(section, nullptr);
  opened.push_back(section);
  // Opened last, so that no handle above takes its value once it is closed.
  HANDLE closed = CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  CloseHandle(closed);  // its value now names nothing
  for (HANDLE unusable :
       {closed, event, folder, section, GetCurrentThread(), INVALID_HANDLE_VALUE, HANDLE(nullptr)}) {
    SetStdHandle(STD_OUTPUT_HANDLE, unusable);
    prepareProcess();
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), nullptr) << unusable;
  }
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  CloseHandle(readEnd);  // no reader: writes fail, but it is still a pipe
  opened.push_back(writeEnd);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  opened.push_back(nul);
  // A file opened to append only, as a parent's ">>" opens one, is no folder either.
  for (HANDLE usable : {temporaryFile(), temporaryFile(FILE_APPEND_DATA | SYNCHRONIZE), writeEnd, nul}) {
    SetStdHandle(STD_ERROR_HANDLE, usable);
    prepareProcess();
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), usable);
  }
}

// The value of a handle that names nothing at start may later be given to a
// file the program opens itself; that file must not receive the lines.
TEST_F(StandardHandles, HandleOpenedLaterUnderAnAbsentStreamsValueGetsNothing) {
  HANDLE stale = temporaryFile();
  opened.pop_back();
  CloseHandle(stale);
  SetStdHandle(STD_OUTPUT_HANDLE, stale);
  prepareProcess();
  // The system hands out a freed value again; open files until it does.
  HANDLE later = nullptr;
  for (int tries = 0; tries < 256 && later != stale; ++tries) later = temporaryFile();
  ASSERT_EQ(later, stale) << "no file got the freed handle value back";
  writeConsole(Console::output, "Copying: team/app:1.2 to somewhere\n");
  EXPECT_EQ(contents(later), "");
}

// A write to a handle that refuses it is ignored, not retried for ever.
TEST_F(StandardHandles, FailedWriteIsIgnored) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  CloseHandle(readEnd);
  opened.push_back(writeEnd);
  SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
  writeConsole(Console::output, "nobody reads this\n");
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(writeEnd, "x", 1, &written, nullptr));
}

HANDLE newScreenBuffer() {
  return CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
}

// The console is given characters, not bytes: what lands in its cells is the
// text decoded from UTF-8, invalid bytes shown as U+FFFD. Under Wine a console
// needs a terminal; the build runs this test once more in a pseudo-terminal
// with DOWNLOADER_TEST_CONSOLE set, where a missing console is a failure.
TEST_F(StandardHandles, ConsoleShowsTheDecodedCharacters) {
  HANDLE screen = newScreenBuffer();
  if (screen == INVALID_HANDLE_VALUE) {
    if (std::getenv("DOWNLOADER_TEST_CONSOLE")) FAIL() << "no console: " << GetLastError();
    GTEST_SKIP() << "no console here";
  }
  opened.push_back(screen);
  SetStdHandle(STD_OUTPUT_HANDLE, screen);
  writeConsole(Console::output, "\xC3\xA9\xE2\x82\xAC\xFF" "a\xED\xA0\x80" "b");
  wchar_t cells[9] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, cells, 9, COORD{0, 0}, &read));
  EXPECT_EQ(std::wstring(cells, read), L"\u00E9\u20AC\uFFFDa\uFFFD\uFFFD\uFFFDb ");
}

TEST(PrepareProcess, AddsTheQuietErrorModesToThoseAlreadySet) {
  UINT before = GetErrorMode();
  SetErrorMode(SEM_NOOPENFILEERRORBOX);
  prepareProcess();
  UINT after = GetErrorMode();
  SetErrorMode(before);
  EXPECT_EQ(after, UINT{SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX});
}

TEST(PrepareProcess, TurnsOffTheErrorReportingDialogAndKeepsOtherFlags) {
  constexpr DWORD noHeap = 0x1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  DWORD flags = 0;
  if (FAILED(WerSetFlags(noHeap)) || FAILED(WerGetFlags(GetCurrentProcess(), &flags))) {
    GTEST_SKIP() << "this system keeps no error reporting flags";
  }
  prepareProcess();
  ASSERT_TRUE(SUCCEEDED(WerGetFlags(GetCurrentProcess(), &flags)));
  EXPECT_EQ(flags, noHeap | 0x20);
}

// The proxy variables arrive as UTF-16, whatever the ANSI code page, so that
// an exemption for a name beyond ASCII holds as on Linux.
TEST(Environment, VariablesAreReadAsUtf8) {
  struct Case {
    std::wstring value;
    std::string utf8;
  } cases[] = {
      {L"b\u00fccher.example", "b\xC3\xBC" "cher.example"},
      {L"\U0001F642 \u20AC", "\xF0\x9F\x99\x82 \xE2\x82\xAC"},
      {std::wstring(5000, L'x'), std::string(5000, 'x')},  // longer than the first read takes
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"DOWNLOADER_TEST_VALUE", c.value.c_str()));
    EXPECT_EQ(environmentVariable("DOWNLOADER_TEST_VALUE"), c.utf8);
  }
  SetEnvironmentVariableW(L"DOWNLOADER_TEST_VALUE", nullptr);
  EXPECT_EQ(environmentVariable("DOWNLOADER_TEST_VALUE"), "");

  ASSERT_TRUE(SetEnvironmentVariableW(L"NO_PROXY", L"b\u00fccher.example"));
  ProxySettings settings = proxySettingsFrom(environmentVariable);
  SetEnvironmentVariableW(L"NO_PROXY", nullptr);
  EXPECT_TRUE(exemptFromProxy(settings.noProxy, "xn--bcher-kva.example", 443));
}

}  // namespace
}  // namespace downloader
