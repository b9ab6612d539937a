// Real backend of the service manager: each service is a daemon on a Unix socket.
#include <dbgout/dbgout.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/platform_env.h"
#include "service/service.h"
#include "service/service_internal.h"
#include "service/service_wire.h"
#include "zelnor/unix_address.h"

namespace zelnor::platform {
namespace svcwire {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, never a negative number, which poll() would take as "wait forever".
// Fractions are cut off: 0.6 ms left also gives 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll() for one event until the deadline: 1 ready, 0 timed out, -errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    // The time left is worked out again on each round, so a stream of signals can't stretch the
    // wait past the deadline.
    int n = ::poll(&p, 1, MsLeft(deadline));
    // poll() also returns a positive count for an error or hangup, so 1 means "try the call
    // again", not that it will succeed.
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

// *out is written only on success. A failed attempt closes its own socket when fd goes out of
// scope, and a retry starts with a fresh one.
int ConnectUnix(const std::string& path, int timeoutMs, UniqueFd* out) {
  struct sockaddr_un addr {};
  std::string error;
  if (!MakeUnixAddress(path, &addr, &error)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S", error.c_str());
    return -ENAMETOOLONG;
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Non-blocking mode lets connect, send and recv return at once, so that WaitFor can bound the
    // waiting. Exchange relies on it for the descriptor it gets from here.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -errno;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      *out = std::move(fd);
      return 0;
    }
    int err = errno;
    if (err == EINPROGRESS) {
      int w = WaitFor(fd.get(), POLLOUT, deadline);
      if (w <= 0) return w == 0 ? -ETIMEDOUT : w;
      socklen_t len = sizeof(err);
      // Writable only means that the attempt has ended. SO_ERROR tells how, and overwrites the
      // EINPROGRESS in err: 0 is connected, anything else is the reason for failure.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -errno;
      if (err == 0) {
        *out = std::move(fd);
        return 0;
      }
      return -err;
    }
    // A full backlog: the daemon is busy with other clients.
    if (err == EAGAIN && MsLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // EAGAIN gets here only once the deadline has passed, so it is reported as a timeout.
    return err == EAGAIN ? -ETIMEDOUT : -err;
  }
}

// The reply is complete only when the result is Ok; after a timeout or an error it may hold the
// part received so far.
ExchangeResult Exchange(const std::string& path, std::string_view request, std::string* reply, int timeoutMs) {
  reply->clear();
  // Taken before connecting, so the phases share one budget: if connecting uses 1500 of 2000 ms,
  // about 500 ms remain for sending and receiving.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  UniqueFd fd;
  int rc = ConnectUnix(path, timeoutMs, &fd);
  if (rc == -ETIMEDOUT) return ExchangeResult::Timeout;
  if (rc != 0) {
    // The first three are ordinary signs that no daemon is there, and ConnectUnix has already
    // logged the last. They skip the log line but give the same result as the others.
    if (rc != -ENOENT && rc != -ECONNREFUSED && rc != -ENOTSOCK && rc != -ENAMETOOLONG) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"connect %S: %S", path.c_str(), strerror(-rc));
    }
    return ExchangeResult::NotListening;
  }

  while (!request.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the daemon has closed would raise SIGPIPE,
    // which by default ends the process; with it, send fails with EPIPE.
    ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take only part of the request; the next round continues with the rest.
      request.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"send to %S: %S", path.c_str(), strerror(errno));
      return ExchangeResult::IoError;
    }
    if (WaitFor(fd.get(), POLLOUT, deadline) <= 0) return ExchangeResult::Timeout;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n > 0) {
      // Checked before appending, so reply never grows beyond kMaxReplyBytes; exactly that size is
      // still accepted.
      if (reply->size() + static_cast<size_t>(n) > kMaxReplyBytes) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"reply from %S is too long", path.c_str());
        return ExchangeResult::IoError;
      }
      reply->append(buf, static_cast<size_t>(n));
      continue;
    }
    // The daemon's close is the only end mark looked at here. Whether the text is whole is for the
    // parser to decide.
    if (n == 0) return ExchangeResult::Ok;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"recv from %S: %S", path.c_str(), strerror(errno));
      return ExchangeResult::IoError;
    }
    if (WaitFor(fd.get(), POLLIN, deadline) <= 0) return ExchangeResult::Timeout;
  }
}

}  // namespace svcwire

namespace {

// The whole text must be one decimal number that fits 32 bits: "4" passes, while "", "-1", "4x"
// and "4294967296" fail. *out may change even on failure, as "4x" stores 4 first.
bool ParseUint(std::string_view s, uint32_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// "OK <state>\n" or "ERR <error> <state>\n".
bool ParseControlReply(std::string_view reply, ServiceControlResult* out) {
  // The final newline shows that the line wasn't cut short. "ERR 1052 4\n" then splits into error
  // 1052 and state 4. An extra field fails, because ParseUint doesn't accept the space before it.
  if (reply.empty() || reply.back() != '\n') return false;
  reply.remove_suffix(1);
  size_t sp = reply.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view word = reply.substr(0, sp), rest = reply.substr(sp + 1);
  if (word == svcwire::kOk) {
    out->ok = true;
    out->lastError = 0;
    return ParseUint(rest, &out->currentState);
  }
  if (word == svcwire::kErr) {
    size_t sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return false;
    out->ok = false;
    return ParseUint(rest.substr(0, sp2), &out->lastError) && ParseUint(rest.substr(sp2 + 1), &out->currentState);
  }
  return false;
}

class SocketServiceManager final : public ServiceManager {
 public:
  uint32_t Connect() override {
    std::string dir = RuntimeDir();
    // Search permission is needed to reach anything inside the folder, hence X_OK beside read and
    // write.
    if (dir.empty() || ::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"runtime folder \"%S\" is not usable", dir.c_str());
      return kErrorAccessDenied;
    }
    return 0;
  }

  uint32_t OpenService(std::string_view name) override {
    std::string path = ServiceSocketPath(name);
    // An empty path skips this check and is caught by the test below, with the same error code.
    const std::string unusable = path.empty() ? std::string() : UnixPathError(path);
    if (!unusable.empty()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"service \"%S\": %S", std::string(name).c_str(), unusable.c_str());
      return kErrorServiceDoesNotExist;
    }
    struct stat st {};
    // lstat doesn't follow links, so a symlink to a socket doesn't count as installed. Nothing is
    // connected here: a socket file left by a dead daemon passes, and Control then finds nobody
    // answering.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"service \"%S\" is not installed (no %S)", std::string(name).c_str(),
             path.c_str());
      return kErrorServiceDoesNotExist;
    }
    return 0;
  }

  // Each call opens its own connection and keeps nothing between calls, so it doesn't depend on an
  // earlier Connect or OpenService.
  ServiceControlResult Control(std::string_view name, uint32_t code) override {
    ServiceControlResult result;
    std::string path = ServiceSocketPath(name);
    if (path.empty()) {
      result.lastError = kErrorServiceDoesNotExist;
      return result;
    }
    std::string reply;
    // Code 128 becomes "CONTROL 128\n".
    std::string request = std::string(svcwire::kControl) + " " + std::to_string(code) + "\n";
    switch (svcwire::Exchange(path, request, &reply, svcwire::kExchangeTimeoutMs)) {
      case svcwire::ExchangeResult::Ok:
        if (ParseControlReply(reply, &result)) {
          if (!result.ok) {
            DBGOUT(DBG_GENERAL, DBG_WARN, L"%S refused control %u: error %u", std::string(name).c_str(), code,
                   result.lastError);
          }
          return result;
        }
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S answered control %u with garbage", std::string(name).c_str(), code);
        // Built afresh, because a failed parse may already have set fields of result: "OK x\n"
        // leaves ok true.
        return ServiceControlResult{false, kServiceRunning, kErrorInvalidData};
      case svcwire::ExchangeResult::Timeout:
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S did not answer control %u in time", std::string(name).c_str(), code);
        return ServiceControlResult{false, kServiceRunning, kErrorServiceRequestTimeout};
      case svcwire::ExchangeResult::NotListening:
      case svcwire::ExchangeResult::IoError:
        break;
    }
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S is not running (control %u)", std::string(name).c_str(), code);
    return ServiceControlResult{false, kServiceStopped, kErrorServiceNotActive};
  }
};

}  // namespace

std::unique_ptr<ServiceManager> CreateSocketServiceManager() { return std::make_unique<SocketServiceManager>(); }

}  // namespace zelnor::platform
