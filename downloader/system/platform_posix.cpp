// POSIX side of the platform layer. Only POSIX-specific code lives here.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system/platform.h"

namespace downloader {

namespace {

// Set at start for a standard stream that was not open: its lines are dropped.
bool missingStream[3] = {false, false, false};

}  // namespace

void prepareProcess() {
  // A reader that goes away must not kill the run; the write just fails.
  // Children get the default action back when they are started.
  signal(SIGPIPE, SIG_IGN);
  // Fill closed standard descriptors with /dev/null so that no socket or file
  // opened later lands on them and receives our lines by mistake.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      missingStream[fd] = true;
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

void writeConsole(Console stream, std::string_view bytes) {
  int fd = stream == Console::output ? 1 : 2;
  if (missingStream[fd]) return;
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write is not retried or reported
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string connectFailure(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "connect: " + text;
}

void tuneKeepAlive(std::intptr_t socket) {
  int probes = 9;
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string lookupFailure(const std::string& host) {
  addrinfo* found = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, nullptr, &found);
  if (found) freeaddrinfo(found);
  if (code == 0 || code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  std::string text = gai_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace downloader
