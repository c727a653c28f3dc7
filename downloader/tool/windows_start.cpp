#include "tool/windows_start.h"

#include <algorithm>
#include <map>
#include <optional>

namespace downloader {

// ---------------------------------------------------------------------------
// Resolving the tool path

namespace {

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The text from the last "." that stands after the last separator.
std::string_view extensionOf(std::string_view path) {
  std::size_t separator = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (separator != std::string_view::npos && dot < separator) return {};
  return path.substr(dot);
}

ToolPathChoice notStartable(std::string_view path, std::string_view cause) {
  std::string reason = "exec: \"";
  reason += path;
  reason += "\": ";
  reason += cause;
  return {false, {}, reason};
}

// Used when the path's own extension is not in the list: the file system
// decides, first for the path itself, then with each extension added.
ToolPathChoice searchFileSystem(std::string_view path, const std::vector<std::string>& extensions,
                                const FileTest& fileTest) {
  std::string plain(path);
  FileProbe probe = fileTest(plain);
  if (probe.kind == FileKind::file) return {true, plain, {}};
  if (extensions.empty()) {
    if (probe.kind == FileKind::directory) return notStartable(path, "permission denied");
    return notStartable(path, "CreateFile " + plain + ": " + probe.error);
  }
  for (const std::string& extension : extensions) {
    std::string candidate = plain + extension;
    if (fileTest(candidate).kind == FileKind::file) return {true, candidate, {}};
  }
  return notStartable(path, "file does not exist");
}

}  // namespace

std::vector<std::string> pathExtensions(std::string_view pathext) {
  if (pathext.empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> extensions;
  std::string lower = lowerAscii(pathext);
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = std::min(lower.find(';', start), lower.size());
    std::string piece = lower.substr(start, end - start);
    if (!piece.empty()) extensions.push_back(piece.starts_with('.') ? piece : "." + piece);
    start = end + 1;
  }
  return extensions;
}

ToolPathChoice resolveToolPath(std::string_view path, std::string_view pathext,
                               const FileTest& fileTest, const FullPath& fullPath) {
  std::vector<std::string> extensions = pathExtensions(pathext);
  std::string extension = lowerAscii(extensionOf(path));
  bool listed = !extension.empty() &&
                std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
  ToolPathChoice choice =
      listed ? ToolPathChoice{true, std::string(path), {}} : searchFileSystem(path, extensions, fileTest);
  // The system runs a batch file through the command interpreter, which reads
  // the command line by rules of its own: a list line could inject commands
  // there. No quoting makes that safe for every argument, so batch files are
  // never started. The system goes by the name it opens, not by the name as
  // written: "./crane.exe.bat/." is the batch file.
  if (choice.ok && isBatchFile(fullPath(choice.path))) {
    return notStartable(choice.path, "batch files are not started, since the command "
                                     "interpreter would read their arguments by its own rules");
  }
  return choice;
}

namespace {

bool endsAsBatchFile(std::string_view name) {
  // The system ignores trailing dots and blanks of a file name, so
  // "crane.exe.bat. " names the batch file too.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() < 4) return false;
  std::string extension = lowerAscii(name.substr(name.size() - 4));
  return extension == ".bat" || extension == ".cmd";
}

}  // namespace

bool isBatchFile(std::string_view fullPath) {
  // The last name of the path; separators, dots and blanks at its very end
  // do not make another one.
  std::string_view name = fullPath;
  while (!name.empty() && std::string_view("\\/. ").find(name.back()) != std::string_view::npos) {
    name.remove_suffix(1);
  }
  if (std::size_t separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  // A stream name after a colon ("crane.exe.bat::$DATA") still opens the
  // batch file's own contents.
  return endsAsBatchFile(name) || endsAsBatchFile(name.substr(0, name.find(':')));
}

bool inInheritedHandleList(std::uint64_t value, HandleKind kind, SystemVersion version) {
  bool beforeWindows8 = version.major < 6 || (version.major == 6 && version.minor < 2);
  bool consoleHandle = kind == HandleKind::character && (value & 3) == 3;
  return !(beforeWindows8 && consoleHandle);
}

// ---------------------------------------------------------------------------
// The command line

namespace {

// Writes one argument so that the standard command-line parsing gives it back.
void appendQuoted(std::string& line, std::string_view arg) {
  if (arg.empty()) {
    line += "\"\"";
    return;
  }
  bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (!blank && arg.find_first_of("\"\\") == std::string_view::npos) {
    line += arg;
    return;
  }
  if (blank) line += '"';
  std::size_t backslashes = 0;  // held back until we know what follows them
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a double quote.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    line += c;
    backslashes = 0;
  }
  // Before the closing quote the run would escape it, so it is doubled too.
  line.append(blank ? 2 * backslashes : backslashes, '\\');
  if (blank) line += '"';
}

}  // namespace

std::string buildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    appendQuoted(line, args[i]);
  }
  return line;
}



// ---------------------------------------------------------------------------
// The tool's environment

namespace {

// The text before the first "=", where a "=" in the first position does not
// count (the per-drive directories "=C:=C:\work"). Entries without one have
// no name.
std::optional<std::u16string_view> variableName(std::u16string_view entry) {
  std::size_t equals = entry.find(u'=', 1);
  if (equals == std::u16string_view::npos) return std::nullopt;
  return entry.substr(0, equals);
}

bool hasSystemRoot(const std::vector<std::u16string>& entries, LowerCase lower) {
  constexpr std::u16string_view prefix = u"systemroot=";
  return std::any_of(entries.begin(), entries.end(), [&](const std::u16string& entry) {
    return lower(std::u16string_view(entry).substr(0, prefix.size())) == prefix;
  });
}

}  // namespace

std::u16string asciiLowerCase(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lower;
}

std::vector<std::u16string> childEnvironment(const std::vector<std::u16string>& entries,
                                             std::u16string_view systemRoot, LowerCase lower) {
  std::map<std::u16string, std::size_t> lastOfName;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto name = variableName(entries[i])) lastOfName[lower(*name)] = i;
  }
  std::vector<std::u16string> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) continue;
    auto name = variableName(entries[i]);
    if (name && lastOfName[lower(*name)] != i) continue;
    kept.push_back(entries[i]);
  }
  // The system's own libraries need it: a tool started without it fails in
  // odd ways, so it always gets one, empty if need be.
  if (!hasSystemRoot(kept, lower)) kept.push_back(u"SYSTEMROOT=" + std::u16string(systemRoot));
  return kept;
}

std::u16string environmentBlock(const std::vector<std::u16string>& entries) {
  // The system reads a block up to two zero units in a row, also when empty.
  if (entries.empty()) return std::u16string(2, u'\0');
  std::u16string block;
  for (const std::u16string& entry : entries) {
    block += entry;
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace downloader
