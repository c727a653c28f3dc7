// How the copy tool is started on Windows, as plain functions of plain
// values: which file to start (PATHEXT), the command line whose standard
// parsing gives back every argument, and the tool's environment block.
// process_win.cpp makes the system calls; the rules are here so that they
// can be tested anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// What the file system holds at a path, as the tool path resolution asks.
enum class FileKind { missing, file, directory };
struct FileProbe {
  FileKind kind = FileKind::missing;
  std::string error;  // for missing: the system's text for why it was not found
};
using FileTest = std::function<FileProbe(const std::string& path)>;

// The full form of a path, as the system will open it (on Windows
// GetFullPathNameW, from the current directory).
using FullPath = std::function<std::string(const std::string& path)>;

// The path to start, or the reason nothing can be started.
struct ToolPathChoice {
  bool ok = true;
  std::string path;
  std::string reason;
};

// The extension list from the value of PATHEXT (empty when unset).
std::vector<std::string> pathExtensions(std::string_view pathext);

// Picks the file to start for `path`, consulting `fileTest` only when the
// path's own extension is not in the extension list. Batch files are
// refused, judged by the full path that `fullPath` gives for the choice.
ToolPathChoice resolveToolPath(std::string_view path, std::string_view pathext,
                               const FileTest& fileTest, const FullPath& fullPath);

// Whether the system would run the file at this full path through the
// command interpreter.
bool isBatchFile(std::string_view fullPath);

// What the system says a handle leads to (on Windows GetFileType).
enum class HandleKind { disk, character, pipe, unknown };

// The system's version number, such as 6.1 for Windows 7.
struct SystemVersion {
  unsigned major = 0;
  unsigned minor = 0;
};

// Whether one of the tool's standard handles goes into the list of handles
// it inherits. Before Windows 8 a console handle is no kernel handle but a
// value with its two low bits set, which that list refuses; the tool gets
// such a handle through the console it shares with the program.
bool inInheritedHandleList(std::uint64_t value, HandleKind kind, SystemVersion version);

// The command-line text whose standard parsing gives back every argument.
std::string buildCommandLine(const std::vector<std::string>& args);

// Turns a name to lower case for comparing environment names.
using LowerCase = std::u16string (*)(std::u16string_view);
std::u16string asciiLowerCase(std::u16string_view text);

// The tool's environment: the program's entries in their order, of each name
// only the last, and "SYSTEMROOT=" added at the end when missing.
std::vector<std::u16string> childEnvironment(const std::vector<std::u16string>& entries,
                                             std::u16string_view systemRoot,
                                             LowerCase lower = asciiLowerCase);

// Each entry followed by a zero unit, then one more zero unit.
std::u16string environmentBlock(const std::vector<std::u16string>& entries);

}  // namespace downloader
