// Child processes with posix_spawn: an argument vector, descriptors 0-2 only, and a wait
// bounded by poll on a pidfd. Children that outlive their wait are remembered and reaped later.
#include "process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "dbgout/dbgout.h"

extern char** environ;

namespace zelnor::platform::process {
namespace {

constexpr const char* kDeletedSuffix = " (deleted)";

// Children whose wait timed out: pid and pidfd (-1 when the kernel gave none).
std::mutex& LeftoverMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::pair<pid_t, int>>& Leftovers() {
  static std::vector<std::pair<pid_t, int>> list;
  return list;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// waitpid without blocking: true once the child is gone (reaped now, or not ours any more).
bool TryReap(pid_t pid, int* exitCode) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (exitCode) *exitCode = ExitCodeOf(status);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;  // ECHILD: reaped elsewhere
  }
}

std::string ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The executable's path without the kernel's mark for a replaced or removed file.
std::string StripDeleted(std::string path) {
  const size_t n = std::strlen(kDeletedSuffix);
  if (path.size() > n && path.compare(path.size() - n, n, kDeletedSuffix) == 0) path.resize(path.size() - n);
  return path;
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns the spawn attributes and file actions until posix_spawn has used them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  Child old;  // what this held goes the way of a destroyed Child
  old.pid_ = pid_;
  old.pidfd_ = pidfd_;
  old.reaped_ = reaped_;
  pid_ = other.pid_;
  pidfd_ = other.pidfd_;
  reaped_ = other.reaped_;
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.reaped_ = true;
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    // Still running: hand it to the leftovers so it never stays a zombie.
    std::lock_guard<std::mutex> lock(LeftoverMutex());
    try {
      Leftovers().emplace_back(pid_, pidfd_);
    } catch (...) {
      if (pidfd_ >= 0) close(pidfd_);
    }
  } else if (pidfd_ >= 0) {
    close(pidfd_);
  }
  pid_ = -1;
  pidfd_ = -1;
  reaped_ = true;
}

bool Child::Wait(std::chrono::milliseconds timeout, int* exitCode) {
  if (pid_ <= 0 || reaped_) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int code = -1;
    if (TryReap(pid_, &code)) {
      reaped_ = true;
      if (pidfd_ >= 0) close(pidfd_);
      pidfd_ = -1;
      if (exitCode) *exitCode = code;
      return true;
    }
    // Rounded up: the wait never ends before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (r < 0 && errno != EINTR) return false;
    } else {
      // No pidfd (old kernel): look again every 10 ms.
      usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
    }
  }
}

int Spawn(const SpawnOptions& options, Child* child) {
  if (!child) return -EINVAL;
  ReapLeftovers();
  if (options.program.empty()) return -ENOENT;

  SpawnSetup setup;
  int err = posix_spawn_file_actions_init(&setup.actions);
  if (err != 0) return -err;
  setup.haveActions = true;
  err = posix_spawnattr_init(&setup.attr);
  if (err != 0) return -err;
  setup.haveAttr = true;

  // The working folder first, so that a relative output file lands in it.
  if (!options.workingDir.empty()) err = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) {
    const char* out = options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.c_str();
    err = posix_spawn_file_actions_addopen(&setup.actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Our listening sockets and files must not live on in the child (an adb server outlives us).
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The child starts with no blocked signals and the default actions our threads may have changed.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (err == 0) err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"spawn set-up failed, program: %hs, errno: %d", options.program.c_str(), err);
    return -err;
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  err = posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"posix_spawn failed, program: %hs, errno: %d", options.program.c_str(), err);
    return -err;
  }
  Child started;
  started.pid_ = pid;
  started.pidfd_ = PidfdOpen(pid);
  started.reaped_ = false;
  *child = std::move(started);
  return 0;
}

void ReapLeftovers() {
  std::lock_guard<std::mutex> lock(LeftoverMutex());
  auto& list = Leftovers();
  for (auto it = list.begin(); it != list.end();) {
    if (TryReap(it->first, nullptr)) {
      if (it->second >= 0) close(it->second);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<pid_t> FindProcesses(const std::string& exeName, const std::string& exePath) {
  std::vector<pid_t> found;
  if (exeName.empty() && exePath.empty()) return found;
  // /proc/PID/exe is the resolved path; compare with the resolved form of the wanted one.
  std::string wantedPath;
  if (!exePath.empty()) {
    char resolved[PATH_MAX];
    wantedPath = realpath(exePath.c_str(), resolved) ? std::string(resolved) : exePath;
  }
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  const uid_t me = geteuid();
  const pid_t self = getpid();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    const std::string exe = ExePath(static_cast<pid_t>(pid));
    if (exe.empty()) continue;  // a kernel thread, a zombie, or gone meanwhile
    const bool match = !wantedPath.empty() ? (exe == wantedPath || exe == exePath) : Basename(exe) == exeName;
    if (match) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return found;
}

std::string ExePath(pid_t pid) {
  return StripDeleted(ReadLink("/proc/" + std::to_string(pid) + "/exe"));
}

int Kill(pid_t pid) {
  if (pid <= 0) return -EINVAL;
  return kill(pid, SIGKILL) == 0 ? 0 : -errno;
}

std::string SelfExePath() { return StripDeleted(ReadLink("/proc/self/exe")); }

bool IsExecutable(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (IsExecutable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace zelnor::platform::process
