// A fake peer run as a program of its own for a test: spawned with its stdin kept open by us
// (when the test process dies, however it dies, the fake sees the end of its input and exits),
// its first stdout line read as its "ready" report, and driven through a Unix control socket
// that answers one line per command. Used by the fixtures of tests/fakes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelnor_test {

using FakeClock = std::chrono::steady_clock;

inline int MillisLeft(FakeClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FakeClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One line from fd, without its end, read up to the deadline; empty when none came whole.
inline std::string ReadLine(int fd, FakeClock::time_point deadline) {
  std::string seen;
  while (seen.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int left = MillisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.substr(0, seen.find('\n'));
}

inline bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A new private folder <base>/<prefix>.XXXXXX, base the first of the given environment
// variables that is set, else /tmp; empty (errno set) when it cannot be made. Short, since
// socket paths in it are limited to 107 bytes.
inline std::string MakeTempFolder(const std::string& prefix, const std::vector<const char*>& baseVariables) {
  const char* base = nullptr;
  for (const char* name : baseVariables) {
    base = std::getenv(name);
    if (base && *base) break;
  }
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// One command line to the control socket at path; its one-line answer, empty when none came.
inline std::string ControlCommand(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && WriteAll(fd, line + "\n")) {
    answer = ReadLine(fd, FakeClock::now() + std::chrono::seconds(20));
  }
  ::close(fd);
  return answer;
}

class FakeProgram {
 public:
  FakeProgram() = default;
  ~FakeProgram() { Stop(); }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // Spawns args[0] with args (the test's own descriptors stay out of it) and reads its first
  // stdout line into *ready, waiting up to 20 s. 0 or a negative errno (-ETIMEDOUT when no
  // line came; the program is then stopped).
  int Start(std::vector<std::string> args, std::string* ready) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -errno;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(out[0]);
      ::close(out[1]);
      return -err;
    }
    stdinWrite_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(out[0]);
      Stop();
      return -rc;
    }
    pid_ = pid;
    *ready = ReadLine(out[0], FakeClock::now() + std::chrono::seconds(20));
    ::close(out[0]);
    if (ready->empty()) {
      Stop();
      return -ETIMEDOUT;
    }
    return 0;
  }

  // SIGTERM, up to 5 s for it to end, then SIGKILL. Idempotent.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = FakeClock::now() + std::chrono::seconds(5);
      int status = 0;
      pid_t r = 0;
      while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && MillisLeft(deadline) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (stdinWrite_ >= 0) {
      ::close(stdinWrite_);
      stdinWrite_ = -1;
    }
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdinWrite_ = -1;
};

}  // namespace zelnor_test
