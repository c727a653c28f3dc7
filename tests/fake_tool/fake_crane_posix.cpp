// The fake copy tool's POSIX part. Only POSIX-specific code lives here.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "fake_crane.h"

extern char** environ;

namespace fake_crane {

namespace {

// "fds 0 1 2": every descriptor open at start, but the one used for listing.
std::string openDescriptors() {
  std::string line = "fds";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return line + " unknown";
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) != dirfd(dir)) line += " " + std::string(entry->d_name);
  }
  closedir(dir);
  return line;
}

// "KEY TARGET": what descriptor 2 of a process leads to, as the system names
// it ("/dev/null", "pipe:[1234]", "anon_inode:[eventfd]"), or "closed".
std::string standardErrorOf(const std::string& key, const std::string& process) {
  char target[4096];
  ssize_t length = readlink(("/proc/" + process + "/fd/2").c_str(), target, sizeof target);
  if (length < 0) return key + " closed";
  return key + " " + escape(std::string(target, static_cast<std::size_t>(length)));
}

// "sigign HEX" and "sigblk HEX": ignored and blocked signals, as the system
// shows them.
std::vector<std::string> signalMasks() {
  std::vector<std::string> lines;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) lines.push_back("sigign " + line.substr(line.find_last_of(" \t") + 1));
    if (line.rfind("SigBlk:", 0) == 0) lines.push_back("sigblk " + line.substr(line.find_last_of(" \t") + 1));
  }
  return lines;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string readAllInput() {
  std::string input;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? input + "(read failed)" : input;
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

std::vector<std::string> systemLines() {
  // The parent's is where the program that started this one writes its own
  // lines to standard error while it waits.
  std::vector<std::string> lines{openDescriptors(), standardErrorOf("stderr", "self"),
                                 standardErrorOf("parent-stderr", std::to_string(getppid()))};
  for (std::string& line : signalMasks()) lines.push_back(line);
  return lines;
}

void writeStream(int stream, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(stream, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

void endAs(const std::string& ending) {
  if (ending.rfind("signal:", 0) == 0 || ending == "crash") {
    int number = ending == "crash" ? SIGSEGV : std::atoi(ending.c_str() + 7);
    rlimit noCore{0, 0};  // no core file left behind in the test's folder
    setrlimit(RLIMIT_CORE, &noCore);
    signal(number, SIG_DFL);
    raise(number);
  }
  if (ending.rfind("sleep:", 0) == 0) {
    timespec left{std::atoi(ending.c_str() + 6), 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    std::exit(0);
  }
  std::exit(static_cast<int>(std::strtoul(ending.c_str(), nullptr, 0)));
}

}  // namespace fake_crane
