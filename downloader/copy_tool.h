// Copying one image with the copy tool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// The copy tool, started from the current working directory.
inline constexpr std::string_view toolPath = "./crane.exe";

struct CopyOutcome {
  bool ok = true;
  std::string reason;  // for a failure: one line, no line break at its end
};

// Starts the tool for one image, waits for it to end, and on failure writes
// the failure line to standard error.
CopyOutcome runCopy(std::string_view image, std::string_view output);

// The rules behind runCopy, plain functions of plain values.

// The tool's argument list for one copy, argument 0 included.
std::vector<std::string> copyArguments(std::string_view image, std::string_view output);

// Why the tool must not be started for this source reference at all, or
// nothing when it may be.
std::optional<std::string> refusalReason(std::string_view image);

// "Failed to export IMAGE: REASON" and a line feed.
std::string failureLine(std::string_view image, std::string_view reason);

// The reason text for a non-zero exit code.
std::string exitReason(std::uint32_t code);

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

// UTF-8 to UTF-16 as the system receives it; nothing when a byte is zero.
std::optional<std::u16string> toUtf16(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate keeps its three-byte form, so that
// toUtf16 gives back the same units.
std::string toUtf8(std::u16string_view utf16);

// Cuts line feeds and carriage returns off the end of a system message.
std::string_view cutLineEnds(std::string_view text);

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
