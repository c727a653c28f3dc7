#include "tool/copy_tool.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "system/platform.h"
#include "system/text_encoding.h"
#include "tool/process.h"

namespace downloader {

namespace {

CopyOutcome failure(std::string reason) { return {false, std::move(reason)}; }

// Gives success for exit code 0, else the reason why the copy failed.
CopyOutcome copyImage(std::string_view image, std::string_view output) {
  if (auto refused = refusalReason(image)) return failure(*refused);
  ToolEnding ending = runTool(copyArguments(image, output));
  if (!ending.exitCode) return failure(ending.reason);
  if (*ending.exitCode != 0) return failure(exitReason(*ending.exitCode));
  return {};
}

}  // namespace

CopyOutcome runCopy(std::string_view image, std::string_view output) {
  CopyOutcome outcome = copyImage(image, output);
  if (!outcome.ok) writeConsole(Console::error, failureLine(image, outcome.reason));
  return outcome;
}

std::vector<std::string> copyArguments(std::string_view image, std::string_view output) {
  return {std::string(toolPath), "copy", std::string(image), std::string(output),
          "--insecure"};
}

std::optional<std::string> refusalReason(std::string_view image) {
  // The tool would take such a line for one of its options, so a list line
  // could change what the command does.
  if (image.starts_with('-')) {
    return "refused: a reference beginning with \"-\" would be read as an option";
  }
  return std::nullopt;
}

std::string failureLine(std::string_view image, std::string_view reason) {
  std::string line = "Failed to export ";
  line += image;
  line += ": ";
  line += reason;
  line += '\n';
  return line;
}

std::string exitReason(std::uint32_t code) {
  // Small codes are what tools choose themselves; large ones are system
  // status codes, which are read in hexadecimal.
  char text[32];
  std::snprintf(text, sizeof text, code < 65536 ? "exit status %lu" : "exit status 0x%lx",
                static_cast<unsigned long>(code));
  return text;
}

}  // namespace downloader
