// The tool's command line: whatever the list line holds, the standard
// Windows parsing of the command line must give back every argument after
// argument 0 unchanged, and an argument that needs no quoting must be
// written as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/copy_tool.h"
#include "tool/windows_start.h"
#include "scripted_stream.h"

namespace {

using fuzzing::check;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Argument 0 as the system reads it: up to the next blank, or between
// double quotes with no escapes at all.
std::string_view firstArgument(std::string_view& line) {
  std::size_t end = 0;
  std::string_view arg;
  if (!line.empty() && line[0] == '"') {
    end = line.find('"', 1);
    arg = line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    end = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (end < line.size() && !isBlank(line[end])) ++end;
    arg = line.substr(0, end);
  }
  line.remove_prefix(end);
  return arg;
}

// The arguments after argument 0, by the documented rules: blanks and tabs
// separate arguments outside double quotes; 2n backslashes before a double
// quote give n backslashes and the quote starts or ends a quoted part;
// 2n+1 give n backslashes and a literal double quote; backslashes elsewhere
// are literal; inside a quoted part two double quotes give one.
std::vector<std::string> laterArguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (backslashes == 0) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

bool needsNoQuoting(std::string_view arg) {
  return !arg.empty() && arg.find_first_of(" \t\"\\") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> args{std::string(downloader::toolPath)};
  while (input.remaining_bytes() > 0 && args.size() < 8) args.push_back(input.ConsumeRandomLengthString(256));

  std::string line = downloader::buildCommandLine(args);
  std::string_view rest = line;
  check(firstArgument(rest) == args[0], "argument 0 does not come back");
  std::vector<std::string> parsed = laterArguments(rest);
  check(parsed == std::vector<std::string>(args.begin() + 1, args.end()),
        "the parsed command line differs from the arguments");

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!needsNoQuoting(args[i])) continue;
    std::string alone = downloader::buildCommandLine({args[0], args[i]});
    check(alone == args[0] + " " + args[i], "an argument that needs no quoting was changed");
  }
  return 0;
}
