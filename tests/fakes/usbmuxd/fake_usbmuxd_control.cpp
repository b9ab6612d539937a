#include "fake_usbmuxd_control.h"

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
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zelnor::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads until "READY\n" arrives, the pipe closes or the deadline passes.
bool WaitReady(int fd, Clock::time_point deadline) {
  std::string seen;
  while (seen.find("READY\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int left = MillisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeUsbmuxd::FakeUsbmuxd(std::string program)
    : program_(program.empty() ? std::string(FAKE_USBMUXD_PROGRAM) : std::move(program)) {}

int FakeUsbmuxd::Start() {
  if (pid_ > 0) return 0;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fmuxd.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return -errno;
  dir_ = buf.data();
  socketPath_ = dir_ + "/usbmuxd";
  controlPath_ = dir_ + "/control";
  logPath_ = dir_ + "/fake_usbmuxd.log";

  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -errno;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return -err;
  }
  // We keep the write end of its stdin: when this process dies, however it dies, the fake sees
  // the end of its input and exits instead of lingering.
  stdinWrite_ = in[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The test's own sockets stay out of the fake.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = {program_, "--socket", socketPath_, "--control", controlPath_,
                                   "--log", logPath_, "--watch-stdin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    Stop();
    return -rc;
  }
  pid_ = pid;
  const bool ready = WaitReady(out[0], Clock::now() + std::chrono::seconds(20));
  ::close(out[0]);
  if (!ready) {
    Stop();
    return -ETIMEDOUT;
  }
  return 0;
}

void FakeUsbmuxd::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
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
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

void FakeUsbmuxd::ExportAddress() const { ::setenv("USBMUXD_SOCKET_ADDRESS", Address().c_str(), 1); }

std::string FakeUsbmuxd::Command(const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, controlPath_.c_str(), sizeof(addr.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      WriteAll(fd, line + "\n")) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (answer.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int left = MillisLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[1024];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t eol = answer.find('\n');
  return eol == std::string::npos ? std::string() : answer.substr(0, eol);
}

int FakeUsbmuxd::Attach(const std::string& serial, const std::string& folder, unsigned productId,
                        unsigned locationId) {
  std::string line = "attach " + serial + " " + folder + " " + std::to_string(productId);
  if (locationId != 0) line += " " + std::to_string(locationId);
  const std::string answer = Command(line);
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::atoi(answer.c_str() + 3);
}

int FakeUsbmuxd::Detach(int id) { return Command("detach " + std::to_string(id)) == "ok" ? 0 : -1; }

int FakeUsbmuxd::Fault(const std::string& text) { return Command("fault " + text) == "ok" ? 0 : -1; }

std::map<std::string, long long> FakeUsbmuxd::Stats() {
  std::map<std::string, long long> out;
  std::istringstream in(Command("stats"));
  std::string word;
  in >> word;
  if (word != "ok") return out;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
  }
  return out;
}

}  // namespace zelnor::testing

namespace zelnor::testing {

long long FakeUsbmuxd::RequestCount() {
  const std::string answer = Command("requests");
  return answer.rfind("ok ", 0) == 0 ? std::atoll(answer.c_str() + 3) : -1;
}

std::optional<FakeUsbmuxd::Request> FakeUsbmuxd::RequestAt(long long index) {
  std::istringstream in(Command("request " + std::to_string(index)));
  std::string word, hex;
  Request r;
  if (!(in >> word >> r.msAfterAccept >> hex) || word != "ok" || hex.size() % 2 != 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    r.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return r;
}

}  // namespace zelnor::testing
