// The fake copy tool. What it does on every run:
// - appends a record to "fake-crane-record.txt" in the working directory:
//     run
//     arg VALUE            one line per argument, argument 0 first
//     env VALUE            one line per environment entry
//     stdin VALUE          all it read from standard input
//     ...                  lines of systemLines()
//     ending VALUE         how it ends
//     end
//   where VALUE has "%", control bytes and DEL written as "%XX";
// - writes "crane out: SOURCE" to standard output and "crane err: SOURCE" to
//   standard error, SOURCE being argument 2;
// - ends as "fake-crane-exit" in the working directory says: each line is
//   "ENDING" or "ENDING SOURCE"; a line naming argument 2 wins over a line
//   without a source. ENDING is an exit code ("1", "0xc0000005"),
//   "signal:N", "crash", or "sleep:N" (N seconds, then exit code 0).
//   Without a matching line it exits with 0.
#include <cstdio>
#include <fstream>

#include "fake_crane.h"

namespace fake_crane {

std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

std::string chosenEnding(const std::string& source) {
  std::ifstream rules("fake-crane-exit");
  std::string line, general = "0";
  while (std::getline(rules, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      if (!line.empty()) general = line;
    } else if (line.substr(blank + 1) == source) {
      return line.substr(0, blank);
    }
  }
  return general;
}

std::string observe(const std::vector<std::string>& args) {
  std::string text = "run\n";
  for (const std::string& arg : args) text += "arg " + escape(arg) + "\n";
  for (const std::string& entry : environmentEntries()) text += "env " + escape(entry) + "\n";
  text += "stdin " + escape(readAllInput()) + "\n";
  for (const std::string& line : systemLines()) text += line + "\n";
  return text;
}

}  // namespace
}  // namespace fake_crane

int main(int argc, char** argv) {
  using namespace fake_crane;
  // Everything is observed before this program opens any file of its own.
  std::vector<std::string> args = arguments(argc, argv);
  std::string source = args.size() > 2 ? args[2] : "";
  std::string text = observe(args);
  std::string ending = chosenEnding(source);
  text += "ending " + escape(ending) + "\nend\n";
  std::ofstream("fake-crane-record.txt", std::ios::app | std::ios::binary) << text;
  writeStream(1, "crane out: " + source + "\n");
  writeStream(2, "crane err: " + source + "\n");
  endAs(ending);
}
