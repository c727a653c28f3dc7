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

}  // namespace downloader
