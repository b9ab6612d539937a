// The running instance's window socket: the listener of the first instance and the requests
// of a second one.
#include <dbgout/dbgout.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "instance/instance.h"

namespace zelnor::platform::instance {
namespace {

using Clock = std::chrono::steady_clock;

// Both sides give up on a peer after this long: a hung instance must not hang a new start.
constexpr std::chrono::milliseconds kPeerTimeout{1000};
// A request is one short line; anything longer is not one of ours.
constexpr size_t kMaxLine = 1024;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket to path, or -1. The send time-out bounds a connect to a listener whose
// queue is full.
int ConnectTo(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = kPeerTimeout.count() / 1000;
  tv.tv_usec = (kPeerTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line (without its end) from fd by the deadline; nullopt on time-out, end of input, an
// over-long line, or when wakeFd (if not -1) becomes readable.
std::optional<std::string> ReadLine(int fd, int wakeFd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int left = MillisLeft(deadline);
    if (left == 0) return std::nullopt;
    const int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (wakeFd >= 0 && p[1].revents != 0)) return std::nullopt;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > kMaxLine) return std::nullopt;
  }
}

// The answer line to one request line, or empty when the connection fails.
std::string Ask(const std::string& name, const std::string& line) {
  const std::string path = InstancePath(name, ".sock");
  if (path.empty()) return "";
  const int fd = ConnectTo(path);
  if (fd < 0) return "";  // no socket file, or one left by a crashed program
  const auto deadline = Clock::now() + kPeerTimeout;
  std::string answer;
  if (SendAll(fd, line + "\n")) answer = ReadLine(fd, -1, deadline).value_or("");
  ::close(fd);
  return answer;
}

bool ValidTitle(const std::string& title) { return title.find('\n') == std::string::npos; }

template <typename T>
bool TakeNumber(std::string_view* rest, T* value) {
  const size_t space = rest->find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const char* first = rest->data();
  const auto [ptr, ec] = std::from_chars(first, first + space, *value);
  if (ec != std::errc() || ptr != first + space) return false;
  rest->remove_prefix(space + 1);
  return true;
}

}  // namespace

bool FindWindowByTitle(const std::string& name, const std::string& title) {
  return ValidTitle(title) && Ask(name, "FIND " + title) == "YES";
}

bool ShowInstanceWindow(const std::string& name, const std::string& title) {
  return ValidTitle(title) && Ask(name, "SHOW " + title) == "OK";
}

bool PostInstanceMessage(const std::string& name, const std::string& title, uint32_t msg, uint64_t wParam,
                         int64_t lParam) {
  if (!ValidTitle(title)) return false;
  return Ask(name, "POST " + std::to_string(msg) + " " + std::to_string(wParam) + " " + std::to_string(lParam) +
                       " " + title) == "OK";
}

class InstanceListener::Impl {
 public:
  ~Impl() { Stop(); }

  int Start(const std::string& name, const std::string& title, WindowRequestCallback callback) {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable()) {
      DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Start", L"already started");
      return kInstanceErrStarted;
    }
    const std::string path = InstancePath(name, ".sock");
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) {
      DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Start", L"no socket path for '%hs'", name.c_str());
      return kInstanceErrNoPath;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      const int probe = ConnectTo(path);
      if (probe >= 0) {
        ::close(probe);
        DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Start", L"%hs is served already", path.c_str());
        return kInstanceErrInUse;
      }
      // Left by a program that ended without Stop: nobody accepts on it.
      ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail("socket", path, errno, -1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fail("bind", path, errno, fd);
    if (::listen(fd, 8) != 0 || ::lstat(path.c_str(), &st) != 0) return Fail("listen", path, errno, fd);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return Fail("eventfd", path, err, fd);
    }
    listenFd_ = fd;
    wakeFd_ = wake;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    title_ = title;
    callback_ = std::move(callback);
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  void Stop() {
    if (std::this_thread::get_id() == worker_.load()) {
      DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Stop", L"called from the listener's callback; not stopping");
      return;
    }
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) != sizeof one) {
      DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Stop", L"cannot wake the listener: %hs", strerror(errno));
    }
    thread_.join();
    worker_ = std::thread::id();
    // Only our own file: a later program may have replaced it already.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    callback_ = nullptr;
  }

  bool Running() const {
    std::lock_guard<std::mutex> control(control_);
    return thread_.joinable();
  }

 private:
  int Fail(const char* what, const std::string& path, int err, int fd) {
    DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Start", L"%hs %hs: %hs", what, path.c_str(), strerror(err));
    if (fd >= 0) ::close(fd);
    return -err;
  }

  void Run() {
    worker_ = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "zelnor-instance");
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Run", L"poll: %hs", strerror(errno));
        break;
      }
      if (p[1].revents != 0) break;
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;  // EAGAIN, or a peer gone before we took it
      try {
        Serve(client);
      } catch (const std::exception& e) {
        DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Run", L"request failed: %hs", e.what());
      } catch (...) {
        DBGOUT_FN(DBG_GENERAL, DBG_ERR, "InstanceListener::Run", L"request failed");
      }
      ::close(client);
    }
  }

  void Serve(int client) {
    const std::optional<std::string> line = ReadLine(client, wakeFd_, Clock::now() + kPeerTimeout);
    if (!line) return;
    std::string answer = "NO";
    if (line->rfind("FIND ", 0) == 0) {
      if (line->substr(5) == title_) answer = "YES";
    } else if (const std::optional<WindowRequest> request = Parse(*line)) {
      callback_(*request);
      answer = "OK";
    }
    SendAll(client, answer + "\n");
  }

  // A SHOW or POST request for our title; nullopt for anything else.
  std::optional<WindowRequest> Parse(const std::string& line) const {
    std::string_view rest(line);
    WindowRequest request;
    if (rest.rfind("SHOW ", 0) == 0) {
      rest.remove_prefix(5);
      request.kind = WindowRequest::Kind::Show;
    } else if (rest.rfind("POST ", 0) == 0) {
      rest.remove_prefix(5);
      request.kind = WindowRequest::Kind::Post;
      if (!TakeNumber(&rest, &request.msg) || !TakeNumber(&rest, &request.wParam) ||
          !TakeNumber(&rest, &request.lParam)) {
        DBGOUT_FN(DBG_GENERAL, DBG_WARN, "InstanceListener::Parse", L"malformed request '%hs'", line.c_str());
        return std::nullopt;
      }
    } else {
      DBGOUT_FN(DBG_GENERAL, DBG_WARN, "InstanceListener::Parse", L"unknown request '%hs'", line.c_str());
      return std::nullopt;
    }
    if (rest != title_) return std::nullopt;
    return request;
  }

  mutable std::mutex control_;  // Start/Stop/Running against each other; taken by the owner only
  std::thread thread_;
  std::atomic<std::thread::id> worker_{};  // the listener's thread, for Stop's self-join check
  // Set by Start before the thread starts and cleared by Stop after it ended: the thread
  // reads them without a lock.
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string title_;
  WindowRequestCallback callback_;
};

InstanceListener::InstanceListener() : impl_(std::make_unique<Impl>()) {}
InstanceListener::~InstanceListener() = default;

int InstanceListener::Start(const std::string& name, const std::string& windowTitle, WindowRequestCallback callback) {
  return impl_->Start(name, windowTitle, std::move(callback));
}

void InstanceListener::Stop() { impl_->Stop(); }

bool InstanceListener::Running() const { return impl_->Running(); }

}  // namespace zelnor::platform::instance
