// Windows side of starting the copy tool. Only Windows-specific code lives here.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "system/platform.h"
#include "system/text_encoding.h"
#include "tool/copy_tool.h"
#include "tool/process.h"
#include "tool/windows_start.h"

namespace downloader {

namespace {

ToolEnding notRun(std::string reason) { return {std::nullopt, std::move(reason)}; }

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// An inheritable duplicate of one of the tool's standard handles. Only the
// duplicates are inheritable, so that the program's own handles stay as they
// are; each is closed again as soon as the tool has been started.
class InheritableDuplicate {
 public:
  explicit InheritableDuplicate(HANDLE source) {
    // -1 is no handle here: as a handle it would stand for our own process.
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, source, self, &duplicate_, 0, /* bInheritHandle */ TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      error_ = GetLastError();
      duplicate_ = nullptr;
    }
  }
  InheritableDuplicate(const InheritableDuplicate&) = delete;
  InheritableDuplicate& operator=(const InheritableDuplicate&) = delete;
  ~InheritableDuplicate() {
    if (duplicate_) {
      DuplicateHandle(GetCurrentProcess(), duplicate_, nullptr, nullptr, 0, FALSE,
                      DUPLICATE_CLOSE_SOURCE);
    }
  }
  HANDLE get() const { return duplicate_; }
  DWORD error() const { return error_; }

 private:
  HANDLE duplicate_ = nullptr;
  DWORD error_ = 0;
};

// The attribute list of the tool's start, with room for two attributes.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    // The first call only tells the size, and fails for that reason.
    InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_ = std::make_unique<char[]>(size ? size : 1);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 2, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

  // The tool inherits these handles and no other. They must stay alive until
  // the tool has been started.
  DWORD limitInheritanceTo(std::vector<HANDLE>& handles) {
    if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return 0;
    }
    return GetLastError();
  }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// The current value of an environment variable; empty when it is not set.
std::u16string variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) return std::u16string(value.begin(), value.begin() + length);
    value.resize(length);  // too small: length is the size needed
  }
}

// Every entry of the current environment block, in block order.
std::vector<std::u16string> currentEnvironment() {
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                      &FreeEnvironmentStringsW);
  std::vector<std::u16string> entries;
  for (const wchar_t* entry = block.get(); entry && *entry; entry += wcslen(entry) + 1) {
    entries.emplace_back(entry, entry + wcslen(entry));
  }
  return entries;
}

// Lower case as the system's own invariant table has it, so that names
// outside ASCII compare as the system compares them.
std::u16string lowerCase(std::u16string_view text) {
  std::wstring in = wide(text);
  int size = static_cast<int>(in.size());
  int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), size, nullptr, 0,
                             nullptr, nullptr, 0);
  if (length <= 0) return asciiLowerCase(text);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in.data(), size, out.data(), length,
                nullptr, nullptr, 0);
  return std::u16string(out.begin(), out.end());
}

// The file test of the tool path resolution.
FileProbe probeFile(const std::string& path) {
  std::wstring name = wide(toUtf16(path).value_or(u""));
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return {FileKind::missing, systemMessage(error)};
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {FileKind::directory, {}};
  return {FileKind::file, {}};
}

// The path as the system will open it: the full form from the current
// directory. When the system cannot form it, it cannot start the path
// either, and the path is judged as written.
std::string fullPathName(const std::string& path) {
  std::optional<std::u16string> units = toUtf16(path);
  if (!units) return path;
  std::wstring name = wide(*units);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) return toUtf8(std::u16string(full.begin(), full.begin() + length));
    full.resize(length);  // too small: length is the size needed
  }
}

HandleKind handleKind(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return HandleKind::disk;
    case FILE_TYPE_CHAR: return HandleKind::character;
    case FILE_TYPE_PIPE: return HandleKind::pipe;
    default: return HandleKind::unknown;
  }
}

// The version the system really has, whatever the program's manifest
// claims: RtlGetVersion is the one call that applies no compatibility shim.
SystemVersion systemVersion() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!found || reinterpret_cast<GetVersion>(reinterpret_cast<void*>(found))(&info) != 0) {
    return {10, 0};  // unknown: a system that takes every handle in the list
  }
  return {info.dwMajorVersion, info.dwMinorVersion};
}

struct Started {
  Handle process;
  std::string reason;  // when not started
};

// Calls CreateProcessW with everything prepared; the tool runs in our console,
// in our process group and with our error mode.
Started createProcess(const std::u16string& application, std::u16string commandLine,
                      const std::u16string& block, STARTUPINFOEXW& info) {
  std::wstring name = wide(application);
  std::wstring environment = wide(block);
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());  // the system may write to it
  line.push_back(L'\0');
  PROCESS_INFORMATION created{};
  BOOL ok = CreateProcessW(name.c_str(), line.data(), /* lpProcessAttributes */ nullptr,
                           /* lpThreadAttributes */ nullptr, /* bInheritHandles */ TRUE,
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                           environment.data(), /* lpCurrentDirectory */ nullptr,
                           &info.StartupInfo, &created);
  if (!ok) {
    DWORD error = GetLastError();
    return {Handle(), systemMessage(error)};
  }
  CloseHandle(created.hThread);
  return {Handle(created.hProcess), {}};
}

// Duplicates the three handles, limits inheritance to them and starts the
// tool. The duplicates and the attribute list go when this returns.
Started startTool(const std::string& path, const std::vector<std::string>& args, HANDLE nul,
                  const std::vector<std::u16string>& environment) {
  std::optional<std::u16string> application = toUtf16(path);
  std::optional<std::u16string> commandLine = toUtf16(buildCommandLine(args));
  if (!application || !commandLine) return {Handle(), "invalid argument"};
  InheritableDuplicate input(nul);
  InheritableDuplicate output(GetStdHandle(STD_OUTPUT_HANDLE));
  InheritableDuplicate error(GetStdHandle(STD_ERROR_HANDLE));
  std::vector<HANDLE> inherited;
  SystemVersion version = systemVersion();
  for (const InheritableDuplicate* duplicate : {&input, &output, &error}) {
    if (duplicate->error()) return {Handle(), systemMessage(duplicate->error())};
    HANDLE handle = duplicate->get();
    if (handle && inInheritedHandleList(reinterpret_cast<std::uintptr_t>(handle), handleKind(handle),
                                        version)) {
      inherited.push_back(handle);
    }
  }
  AttributeList attributes;
  if (attributes.error()) return {Handle(), systemMessage(attributes.error())};
  if (DWORD failed = attributes.limitInheritanceTo(inherited)) return {Handle(), systemMessage(failed)};
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = input.get();
  info.StartupInfo.hStdOutput = output.get();
  info.StartupInfo.hStdError = error.get();
  info.lpAttributeList = attributes.get();
  return createProcess(*application, *commandLine, environmentBlock(environment), info);
}

ToolEnding waitForTool(const Handle& process) {
  DWORD waited = WaitForSingleObject(process.get(), INFINITE);
  if (waited == WAIT_FAILED) {
    DWORD error = GetLastError();
    return notRun("WaitForSingleObject: " + systemMessage(error));
  }
  if (waited != WAIT_OBJECT_0) return notRun("os: unexpected result from WaitForSingleObject");
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    DWORD error = GetLastError();
    return notRun("GetExitCodeProcess: " + systemMessage(error));
  }
  FILETIME creation, exit, kernel, user;  // not used; a failure still fails the copy
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) {
    DWORD error = GetLastError();
    return notRun("GetProcessTimes: " + systemMessage(error));
  }
  return {static_cast<std::uint32_t>(code), {}};
}

}  // namespace

std::vector<std::u16string> toolEnvironment() {
  return childEnvironment(currentEnvironment(), variable(L"SYSTEMROOT"), lowerCase);
}

ToolEnding runTool(const std::vector<std::string>& args) {
  ToolPathChoice choice =
      resolveToolPath(args.front(), toUtf8(variable(L"PATHEXT")), probeFile, fullPathName);
  if (!choice.ok) return notRun(choice.reason);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         /* lpSecurityAttributes */ nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         /* hTemplateFile */ nullptr));
  if (!nul.valid()) {
    DWORD error = GetLastError();
    return notRun("open NUL: " + systemMessage(error));
  }
  Started started = startTool(choice.path, args, nul.get(), toolEnvironment());
  nul.reset();  // the tool has its own duplicate, if it was started
  if (!started.process.valid()) return notRun("fork/exec " + choice.path + ": " + started.reason);
  return waitForTool(started.process);
}

}  // namespace downloader
