// Starting the copy tool and waiting for it to end: the one place where the
// program starts another program. process_posix.cpp and process_win.cpp
// implement it; the rules they follow are the plain functions of copy_tool.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace downloader {

// How one run of the tool ended: with an exit code, or with a reason text when
// it could not be started, could not be waited for, or was ended by a signal.
struct ToolEnding {
  std::optional<std::uint32_t> exitCode;
  std::string reason;
};

// Starts args[0] from the current working directory, never searched for along
// PATH, with `args` as its argument list (argument 0 included). Its standard
// input is the null device; its standard output and error are the program's
// own; it gets the program's environment and no other handle or descriptor.
// Waits without a time limit.
ToolEnding runTool(const std::vector<std::string>& args);

// Windows only (process_win.cpp).

// The tool's environment as the next start would hand it over, built from the
// current environment.
std::vector<std::u16string> toolEnvironment();

}  // namespace downloader
