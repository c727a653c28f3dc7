// POSIX side of starting the copy tool. Only POSIX-specific code lives here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tool/process.h"

// A spawn action that closes every descriptor from a number up came with
// glibc 2.34. Elsewhere the descriptors are marked close-on-exec instead.
#if defined(__GLIBC__) && !defined(DOWNLOADER_NO_SPAWN_CLOSEFROM) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define DOWNLOADER_SPAWN_CLOSEFROM 1
#else
#define DOWNLOADER_SPAWN_CLOSEFROM 0
#include <sys/syscall.h>
#endif

extern char** environ;

namespace downloader {

namespace {

// The system's text, starting in lower case like every other reason text.
std::string systemText(const char* text) {
  std::string lower(text ? text : "unknown error");
  if (!lower.empty() && lower[0] >= 'A' && lower[0] <= 'Z') {
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  }
  return lower;
}

ToolEnding notRun(std::string reason) { return {std::nullopt, std::move(reason)}; }

ToolEnding startFailure(const std::string& path, int error) {
  return notRun("fork/exec " + path + ": " + systemText(std::strerror(error)));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnActions {
  SpawnActions() { error = posix_spawn_file_actions_init(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (error == 0) posix_spawn_file_actions_destroy(&value);
  }
  posix_spawn_file_actions_t value;
  int error;
};

struct SpawnAttributes {
  SpawnAttributes() { error = posix_spawnattr_init(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (error == 0) posix_spawnattr_destroy(&value);
  }
  posix_spawnattr_t value;
  int error;
};

#if !DOWNLOADER_SPAWN_CLOSEFROM
// Without the spawn action, every descriptor from 3 up is marked close-on-exec
// in the program itself. Descriptors opened by libraries without that flag
// would otherwise reach the tool. The program starts nothing else, so the
// mark costs it nothing.
void markDescriptorsCloseOnExec() {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned closeRangeCloexec = 1U << 2;
  if (syscall(SYS_close_range, 3U, ~0U, closeRangeCloexec) == 0) return;
#endif
  long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}
#endif

// The tool's descriptors: standard input from the null device, standard
// output and error shared as they are, and nothing else.
int describeDescriptors(posix_spawn_file_actions_t& actions, int nullDevice) {
  if (int error = posix_spawn_file_actions_adddup2(&actions, nullDevice, 0)) return error;
#if DOWNLOADER_SPAWN_CLOSEFROM
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  markDescriptorsCloseOnExec();
  return 0;
#endif
}

// The program ignores SIGPIPE and may block signals; the tool must start with
// every signal at its default action and none blocked, as if started afresh.
int describeSignals(posix_spawnattr_t& attributes) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int error = posix_spawnattr_setsigdefault(&attributes, &all)) return error;
  if (int error = posix_spawnattr_setsigmask(&attributes, &none)) return error;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawnTool(const std::vector<std::string>& args, int nullDevice) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (actions.error) return {-1, actions.error};
  if (attributes.error) return {-1, attributes.error};
  if (int error = describeDescriptors(actions.value, nullDevice)) return {-1, error};
  if (int error = describeSignals(attributes.value)) return {-1, error};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // posix_spawn, not posix_spawnp: the path is taken as it is, never looked
  // for along PATH, and never handed to a shell.
  Spawned spawned;
  spawned.error = posix_spawn(&spawned.pid, args.front().c_str(), &actions.value,
                              &attributes.value, argv.data(), environ);
  return spawned;
}

ToolEnding waitForTool(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    int error = errno;
    if (error != EINTR) return notRun("wait: " + systemText(std::strerror(error)));
  }
  if (WIFEXITED(status)) return {static_cast<std::uint32_t>(WEXITSTATUS(status)), {}};
  if (WIFSIGNALED(status)) return notRun("signal: " + systemText(strsignal(WTERMSIG(status))));
  return notRun("wait: unexpected status " + std::to_string(status));
}

}  // namespace

ToolEnding runTool(const std::vector<std::string>& args) {
  const std::string& path = args.front();
  // The system takes a zero byte as the end of an argument: the tool would get
  // a different argument than the list gave.
  bool holdsZero = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find('\0') != std::string::npos;
  });
  if (holdsZero) return startFailure(path, EINVAL);
  Descriptor nullDevice(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullDevice.get() == -1) {
    int error = errno;
    return notRun("open /dev/null: " + systemText(std::strerror(error)));
  }
  Spawned spawned = spawnTool(args, nullDevice.get());
  nullDevice.reset();
  if (spawned.error) return startFailure(path, spawned.error);
  return waitForTool(spawned.pid);
}

}  // namespace downloader
