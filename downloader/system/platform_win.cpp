// Windows side of the platform layer. Only Windows-specific code lives here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "system/console_text.h"
#include "system/text_encoding.h"
#include "system/platform.h"

// MinGW's werapi.h does not compile on its own, so the two Windows Error
// Reporting calls are declared here as kernel32 exports them.
extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace downloader {

namespace {

// The Windows Error Reporting flag that suppresses its user interface; older
// headers do not name it.
constexpr DWORD werFaultReportingNoUi = 0x20;

// Older consoles refuse a single very large WriteConsoleW, so long lines go in
// pieces of this many units.
constexpr std::size_t consolePieceUnits = 8192;

// The socket option for the keep-alive probe count (Windows 10 1703 and
// later); MinGW's headers do not name it.
constexpr int tcpKeepAliveCount = 16;

bool isHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

void suppressErrorReportingUi() {
  DWORD flags = 0;
  if (FAILED(WerGetFlags(GetCurrentProcess(), &flags))) flags = 0;
  WerSetFlags(flags | werFaultReportingNoUi);
}

// A piece never ends between the two units of a surrogate pair, so the
// console always receives whole characters.
void writeWide(HANDLE handle, const std::wstring& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t count = std::min(consolePieceUnits, text.size() - at);
    if (count > 1 && at + count < text.size() && isHighSurrogate(text[at + count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      return;  // a failed write is not retried or reported
    }
    at += written;
  }
}

void writeBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    auto count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), count, &written, nullptr) || written == 0) {
      return;  // a failed write is not retried or reported
    }
    bytes.remove_prefix(written);
  }
}

// Whether a standard handle names an object that a stream can be: a file, a
// pipe, a console or a device. A parent may hand over any value at all (one
// it did not make inheritable names nothing here, or a handle that the
// system opened for this process, such as its current folder), and such a
// value must not later come to name a handle the program opens itself.
// Whether the system names the object behind a handle something other than
// a file ("Section", "Event", ...); false when it cannot tell. Wine's
// GetFileType takes a section (shared memory) for a disk file.
bool namedOtherThanFile(HANDLE handle) {
  // NtQueryObject with ObjectTypeInformation: the answer begins with the
  // type's name as a counted UTF-16 string pointing into the same buffer.
  struct TypeName {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
  };
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  if (!found) return false;
  alignas(8) unsigned char answer[1024] = {};
  ULONG needed = 0;
  constexpr int objectTypeInformation = 2;
  if (reinterpret_cast<Query>(reinterpret_cast<void*>(found))(handle, objectTypeInformation, answer,
                                                               sizeof answer, &needed) < 0)
    return false;
  const auto* name = reinterpret_cast<const TypeName*>(answer);
  if (name->buffer == nullptr) return false;
  return std::wstring_view(name->buffer, name->length / sizeof(wchar_t)) != L"File";
}

bool usableStandardHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // GetFileType also knows the console handles of older systems, which are
  // no kernel handles; it fails for a value that names nothing and for
  // objects that are not files, such as events.
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return false;
  if (type != FILE_TYPE_DISK) return true;
  if (namedOtherThanFile(handle)) return false;
  // A folder is no stream. This query needs no particular access right, so
  // it answers for a handle opened for writing only.
  FILE_STANDARD_INFO standard{};
  return !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
         !standard.Directory;
}

}  // namespace

void prepareProcess() {
  // No system dialog may hold the run up, nor one of the copy tool's, which
  // inherits this mode.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  suppressErrorReportingUi();
  // A standard handle that is not usable now counts as absent for the whole
  // run: its lines are dropped, the tool gets no handle for it, and a handle
  // opened later under the same value is never taken for it.
  for (DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!usableStandardHandle(GetStdHandle(stream))) SetStdHandle(stream, nullptr);
  }
}

void writeConsole(Console stream, std::string_view bytes) {
  HANDLE handle = GetStdHandle(stream == Console::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) {
    writeBytes(handle, bytes);  // a file or a pipe gets the UTF-8 bytes as they are
    return;
  }
  // The console shows UTF-16 whatever its code page.
  std::u16string units = consoleText(bytes);
  writeWide(handle, std::wstring(units.begin(), units.end()));
}

std::string connectFailure(int code) {
  return "connectex: " + systemMessage(static_cast<std::uint32_t>(code));
}

// Older systems refuse the option; they keep their own count.
void tuneKeepAlive(std::intptr_t socket) {
  DWORD probes = 9;
  setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, tcpKeepAliveCount,
             reinterpret_cast<const char*>(&probes), sizeof probes);
}

// The lookup is asked again to learn why it failed: the transfer library
// keeps only its own error code.
std::string lookupFailure(const std::string& host) {
  WSADATA winsock;
  if (int started = WSAStartup(MAKEWORD(2, 2), &winsock); started != 0) {
    return "getaddrinfow: " + systemMessage(static_cast<std::uint32_t>(started));
  }
  std::u16string units = toUtf16(host).value_or(std::u16string());
  std::wstring name(units.begin(), units.end());
  ADDRINFOW* found = nullptr;
  int code = GetAddrInfoW(name.c_str(), nullptr, nullptr, &found);
  if (found) FreeAddrInfoW(found);
  WSACleanup();
  if (code == 0 || code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
  return "getaddrinfow: " + systemMessage(static_cast<std::uint32_t>(code));
}

std::string environmentVariable(const char* name) {
  std::u16string units = toUtf16(name).value_or(std::u16string());
  std::wstring wideName(units.begin(), units.end());
  // The size asked for includes the terminating zero; a variable may change
  // between the two calls, so the read is repeated until it fits.
  std::wstring value(64, L'\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};  // not set, or set to nothing
    if (length < value.size()) {
      value.resize(length);
      return toUtf8(std::u16string(value.begin(), value.end()));
    }
    value.resize(length);
  }
}

std::string systemMessage(std::uint32_t code) {
  for (DWORD language : {0x409u, 0u}) {
    wchar_t text[300];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, language, text, 300, nullptr);
    if (length > 0) {
      return std::string(cutLineEnds(toUtf8(std::u16string(text, text + length))));
    }
  }
  return "winapi error #" + std::to_string(code);
}

}  // namespace downloader
