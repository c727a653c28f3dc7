// How the copy tool is started on Windows, as plain functions of plain
// values: which file to start (PATHEXT), the command line whose standard
// parsing gives back every argument, and the tool's environment block.
// process_win.cpp makes the system calls; the rules are here so that they
// can be tested anywhere.
#pragma once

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

// The path to start, or the reason nothing can be started.
struct ToolPathChoice {
  bool ok = true;
  std::string path;
  std::string reason;
};

// The extension list from the value of PATHEXT (empty when unset).
std::vector<std::string> pathExtensions(std::string_view pathext);

// Picks the file to start for `path`, consulting `fileTest` only when the
// path's own extension is not in the extension list. Batch files are refused.
ToolPathChoice resolveToolPath(std::string_view path, std::string_view pathext,
                               const FileTest& fileTest);

// Whether the system would run this path through the command interpreter.
bool isBatchFile(std::string_view path);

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
