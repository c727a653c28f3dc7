// The fake copy tool's Windows part. Only Windows-specific code lives here.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>

#include "fake_crane.h"

namespace fake_crane {

namespace {

// UTF-16 to UTF-8, a lone surrogate in its three-byte form, so that the
// test sees exactly the units that arrived.
std::string utf8(const wchar_t* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t point = static_cast<std::uint16_t>(text[i]);
    bool high = point >= 0xD800 && point <= 0xDBFF;
    if (high && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<std::uint16_t>(text[++i]) - 0xDC00);
    }
    auto put = [&](std::uint32_t value) { out += static_cast<char>(value); };
    if (point < 0x80) {
      put(point);
    } else if (point < 0x800) {
      put(0xC0 | (point >> 6));
      put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      put(0xE0 | (point >> 12));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    } else {
      put(0xF0 | (point >> 18));
      put(0x80 | ((point >> 12) & 0x3F));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    }
  }
  return out;
}

std::string utf8(const wchar_t* text) { return utf8(text, wcslen(text)); }

// "probe wrote" when the handle named by FAKE_CRANE_PROBE_HANDLE was
// inherited and takes a write; the test then finds "leak" in its pipe.
std::string probeLine() {
  char value[32];
  DWORD length = GetEnvironmentVariableA("FAKE_CRANE_PROBE_HANDLE", value, sizeof value);
  if (length == 0 || length >= sizeof value) return "probe none";
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
  DWORD written = 0;
  return WriteFile(handle, "leak", 4, &written, nullptr) ? "probe wrote" : "probe failed";
}

// What a standard handle that the tool was handed leads to: "none" without
// a handle, "invalid" when the value names no stream, else the kind of
// stream. The start-up information keeps the values as handed over; Wine
// drops the ones that lead to no stream from the standard handles.
std::string handleKind(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  SetLastError(NO_ERROR);
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return GetLastError() == NO_ERROR ? "other" : "invalid";
  }
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 0; args && i < count; ++i) result.push_back(utf8(args[i]));
  LocalFree(args);
  return result;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
    entries.push_back(utf8(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string readAllInput() {
  std::string input;
  char buffer[4096];
  DWORD got = 0;
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) input.append(buffer, got);
  return input;
}

std::vector<std::string> systemLines() {
  STARTUPINFOW info{};
  GetStartupInfoW(&info);
  if (!(info.dwFlags & STARTF_USESTDHANDLES)) {
    info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  return {"cmdline " + escape(utf8(GetCommandLineW())), probeLine(),
          "handles " + handleKind(info.hStdInput) + " " + handleKind(info.hStdOutput) + " " +
              handleKind(info.hStdError)};
}

void writeStream(int stream, const std::string& text) {
  HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void endAs(const std::string& ending) {
  if (ending == "crash") {
    volatile int* volatile nowhere = nullptr;  // kept from being proven null
    *nowhere = 0;
  }
  if (ending.rfind("sleep:", 0) == 0) {
    Sleep(static_cast<DWORD>(std::strtoul(ending.c_str() + 6, nullptr, 10)) * 1000);
    ExitProcess(0);
  }
  ExitProcess(static_cast<UINT>(std::strtoul(ending.c_str(), nullptr, 0)));
}

}  // namespace fake_crane
