// Small helpers for the adb fakes' tests: run a program and collect its output, Unix and TCP
// sockets with bounded waits, and polling.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Helps tests drive other processes and talk to them over sockets. Run starts a program, reads
// both its outputs and returns them with the exit status; Background holds one that keeps running
// until Stop or the destructor ends it. The socket functions return an Fd, which owns its
// descriptor and is empty on failure, and SendAll and RecvUpTo move bytes over it. BecomeSubreaper
// has to be called before orphans appear if ReapAllChildren is to collect them.
extern char** environ;

namespace adbtest {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDeadline) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, for a condition that came true during the final sleep; with a limit of 0 it is
  // the only check.
  return pred();
}

inline std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("ZELNOR_RUNTIME_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy. Removing
  // the directory is up to the caller; "" means that it could not be made.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside and renamed, so a reader never sees half a file.
inline void WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  {
    // The inner scope closes the stream, so the text has been flushed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

struct RunResult {
  int rc = -1;
  std::string out;
  std::string err;
};

// Runs argv with extra environment entries and returns its exit code and output. Output is
// read to EOF, so a daemon that kept the pipes would show up as a hang here.
inline RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  RunResult r;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return r;
  std::vector<std::string> envStrings;
  // Inherited entries that env also names are left out, so the child gets the value from env and
  // no second one.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only when envStrings is complete, since a growing vector would move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies on 1 and 2 lose the close-on-exec flag, while the original pipe ends close in the
  // child and cannot hold the pipes open.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With a write end still open in this process, the reads below would never see EOF.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Both pipes are watched together, so the child cannot block on a full one while this reads
    // the other. The 60 s start anew with each poll.
    while (open > 0 && poll(fds, 2, 60000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, size_t(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal number, so SIGTERM (15) gives 143.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  for (int fd : {outPipe[0], errPipe[0]}) close(fd);
  return r;
}

// A child started in the background whose stdout's first line is awaited ("READY").
struct Background {
  pid_t pid = -1;
  ~Background() { Stop(); }
  void Stop() {
    // The test does more than allow a second Stop: kill with -1 would signal every process it may
    // reach. The waitpid has no limit, so the child must end on SIGTERM.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  bool Start(const std::vector<std::string>& argv, std::string* firstLine) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
      pid = -1;
      close(p[0]);
      return false;
    }
    firstLine->clear();
    pollfd pfd{p[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 20000) == 1 && read(p[0], &c, 1) == 1 && c != '\n') *firstLine += c;
    close(p[0]);
    // True means started, not ready. The caller has to look at firstLine, which is empty or
    // partial if the child closed its stdout or stayed silent for 20 s.
    return true;
  }
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // release runs first, so moving an Fd onto itself keeps its descriptor.
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

inline Fd UnixListen(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating null, which the zeroed a supplies.
  if (path.size() >= sizeof a.sun_path) return Fd();
  std::memcpy(a.sun_path, path.c_str(), path.size());
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket file left from an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline Fd TcpListen(uint16_t port) {
  const sockaddr_in a = Loopback(port);
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

inline Fd TcpConnect(uint16_t port) {
  const sockaddr_in a = Loopback(port);
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline Fd Accept(const Fd& listener, int timeoutMs = 20000) {
  pollfd pfd{listener.get(), POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) != 1) return Fd();
  return Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

inline bool SendAll(const Fd& fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE.
    ssize_t n = send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads until `want` bytes arrived, EOF, an error or the deadline. *eof tells which.
inline std::string RecvUpTo(const Fd& fd, size_t want, bool* eof = nullptr, int timeoutMs = 20000) {
  std::string got;
  if (eof) *eof = false;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want) {
    // The time left is worked out anew in each round, so a slow trickle of bytes cannot stretch
    // the deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd pfd{fd.get(), POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, left) != 1) break;
    char buf[65536];
    // Never reads past want; later bytes stay in the socket for the next call. With want 100000, a
    // full first read of 65536 leaves 34464.
    ssize_t n = recv(fd.get(), buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  return got;
}

// True when the peer has closed: EOF (or reset) within the deadline.
inline bool SeesEof(const Fd& fd, int timeoutMs = 20000) {
  bool eof = false;
  std::string extra = RecvUpTo(fd, 1 << 20, &eof, timeoutMs);
  return eof && extra.empty();
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same seed gives the same bytes, and a shorter string is a prefix of a longer one. With
  // seed 0, x starts at 1 and becomes 1103527590, whose bits 16 to 23 make the first byte 0xc6.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// Orphans (a daemon whose client has exited) are re-parented to this process, so a test can
// see them exit and reap them.
inline void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Gone: reaped by us, or no longer in the process table.
inline bool ProcessGone(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  // Reached when the child still runs or pid is not our child. Signal 0 only probes: EPERM means
  // that the process exists, and a zombie its parent has not reaped counts as present.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits for every child of this process (adopted orphans included) to exit and reaps it.
inline bool ReapAllChildren(std::chrono::milliseconds limit = kDeadline) {
  auto end = Clock::now() + limit;
  for (;;) {
    // Takes any child, also one that a Background still holds, whose own waitpid then finds
    // nothing.
    pid_t r = waitpid(-1, nullptr, WNOHANG);
    // ECHILD means that no children are left, which is the success case.
    if (r < 0) return errno == ECHILD;
    if (r > 0) continue;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace adbtest
