// downloader: mirrors the images named in the published image list into the
// private registry, one copy-tool run per image.
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include "tool/copy_tool.h"
#include "request/image_list.h"
#include "list/list_lines.h"
#include "system/platform.h"

namespace downloader {
namespace {

// The first line of the report, with every continuation line indented.
std::string reportLine(std::string_view message) {
  std::string line = "panic: ";
  for (char c : message) {
    line += c;
    if (c == '\n') line += '\t';
  }
  return line + "\n";
}

std::string traceFrame(std::string_view routine, const std::source_location& at) {
  return std::string(routine) + "\n\t" + at.file_name() + ":" + std::to_string(at.line()) + "\n";
}

// Ends the run when the list cannot be obtained: closes the list stream if
// it is held, writes the report and ends the process with status 2.
[[noreturn]] void abortRun(std::string_view message, ListStream* resp,
                           std::source_location caller = std::source_location::current()) {
  if (resp) resp->close();
  writeConsole(Console::error, reportLine(message));
  writeConsole(Console::error, "\n");
  writeConsole(Console::error, "main thread [running]:\n");
  auto here = std::source_location::current();
  writeConsole(Console::error, traceFrame(here.function_name(), here));
  writeConsole(Console::error, traceFrame(caller.function_name(), caller));
  std::_Exit(2);
}

int run() {
  ListAnswer resp = fetchImageList();
  if (!resp.failure.empty()) abortRun(resp.failure, nullptr);
  ListStream& stream = *resp.stream;
  if (resp.status != 200) abortRun("failed to get list", &stream);
  ListReader reader(stream);
  for (;;) {
    ImageLine line = nextImageLine(reader);
    if (line.kind == ImageLine::Kind::end) break;
    if (line.kind == ImageLine::Kind::failed) abortRun("failed to read list: " + line.failure, &stream);
    const std::string& image = line.image;
    std::string output = destinationFor(image);
    writeConsole(Console::output, "Copying: " + image + " to " + output + "\n");
    runCopy(image, output);
  }
  stream.close();
  return 0;
}

}  // namespace
}  // namespace downloader

int main() {
  downloader::prepareProcess();
  return downloader::run();
}
