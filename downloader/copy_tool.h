// Copying one image with the copy tool.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace downloader
