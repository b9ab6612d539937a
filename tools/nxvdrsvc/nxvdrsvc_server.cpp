#include "nxvdrsvc_server.h"

#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/fs_util.h"
#include "service/service.h"
#include "service/service_wire.h"
#include "shm/shm.h"
#include "zelnor/unique_fd.h"
#include "zelnor/unix_address.h"

namespace nxvdrsvc {
namespace {

namespace wire = zelnor::platform::svcwire;
using zelnor::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A long-running daemon keeps only the latest controls.
constexpr size_t kMaxHistory = 10000;

uint64_t MonotonicNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string Ok(uint32_t value) { return std::string(wire::kOk) + " " + std::to_string(value) + "\n"; }
std::string Err(uint32_t error) {
  return std::string(wire::kErr) + " " + std::to_string(error) + " " +
         std::to_string(zelnor::platform::kServiceRunning) + "\n";
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Start-up failures go to the person who started us and to the log; `err` is an errno or 0.
int StartFailed(const std::string& message, int err = 0) {
  std::string line = err ? message + ": " + strerror(err) : message;
  std::fprintf(stderr, "nxvdrsvc: %s\n", line.c_str());
  DBGOUT_FN(DBG_GENERAL, DBG_ERR, "Server::Run", L"%S", line.c_str());
  return 1;
}

// A whole unsigned decimal number.
bool ParseU32(std::string_view t, uint32_t* out) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

bool ParseI32(std::string_view t, int32_t* out) {
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// Splits off the first space-separated word of *rest.
std::string_view Word(std::string_view* rest) {
  size_t sp = rest->find(' ');
  std::string_view w = rest->substr(0, sp);
  *rest = sp == std::string_view::npos ? std::string_view() : rest->substr(sp + 1);
  return w;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

const Server::Verb Server::kVerbs[] = {
    {wire::kControl, &Server::OnControl},
    {wire::kHistory, &Server::OnHistory},
    {"SECURE-PICTURE", &Server::OnSecurePicture},
    {"SECURE-SCREEN", &Server::OnSecureScreen},
    {"SECURE-ANSWER", &Server::OnSecureAnswer},
    {"SECURE-DELAY", &Server::OnSecureDelay},
    {"SECURE-STATUS", &Server::OnSecureStatus},
    {"SECURE-CURSOR", &Server::OnSecureCursor},
    {"SECURE-CURSOR-HANG", &Server::OnSecureCursorHang},
    {"SECURE-CURSOR-OFF", &Server::OnSecureCursorOff},
    {"SECURE-CURSOR-STATUS", &Server::OnSecureCursorStatus},
};

const Server::Control Server::kControls[] = {
    {wire::kStartProcedure, "start procedure", [](Server& s) { s.procedureRunning_ = true; }},
    {wire::kStopProcedure, "stop procedure", [](Server& s) { s.procedureRunning_ = false; }},
    {wire::kDisableAppleDevices, "disable Apple devices", [](Server& s) { s.appleDevicesEnabled_ = false; }},
    {wire::kEnableAppleDevices, "enable Apple devices", [](Server& s) { s.appleDevicesEnabled_ = true; }},
};

std::string Server::Dispatch(std::string_view request) {
  size_t sp = request.find(' ');
  std::string_view verb = request.substr(0, sp);
  std::string_view args = sp == std::string_view::npos ? std::string_view() : request.substr(sp + 1);
  for (const Verb& v : kVerbs) {
    if (verb == v.name) return (this->*v.handler)(args);
  }
  DBGOUT(DBG_GENERAL, DBG_WARN, L"unknown request \"%S\"", std::string(verb).c_str());
  return Err(wire::kErrorInvalidFunction);
}

std::string Server::OnControl(std::string_view args) {
  uint32_t code = 0;
  auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), code);
  if (args.empty() || ec != std::errc() || end != args.data() + args.size()) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"bad control code \"%S\"", std::string(args).c_str());
    return Err(wire::kErrorInvalidParameter);
  }
  for (const Control& c : kControls) {
    if (c.code != code) continue;
    c.apply(*this);
    if (history_.size() == kMaxHistory) history_.pop_front();
    history_.push_back(Recorded{code, MonotonicNs()});
    std::printf("control %u: %s (procedure %s, Apple devices %s)\n", code, c.what,
                procedureRunning_ ? "running" : "stopped", appleDevicesEnabled_ ? "enabled" : "disabled");
    std::fflush(stdout);
    return Ok(zelnor::platform::kServiceRunning);
  }
  std::printf("control %u: unknown, refused\n", code);
  std::fflush(stdout);
  DBGOUT(DBG_GENERAL, DBG_WARN, L"unknown control code %u", code);
  return Err(zelnor::platform::kErrorInvalidServiceControl);
}

std::string Server::OnHistory(std::string_view) {
  std::string reply = Ok(static_cast<uint32_t>(history_.size()));
  for (const Recorded& r : history_) reply += std::to_string(r.code) + " " + std::to_string(r.ns) + "\n";
  return reply;
}

std::string Server::OnSecurePicture(std::string_view args) {
  auto picture = std::make_shared<SecurePicture>();
  std::string_view rest = args;
  std::string_view xs = Word(&rest), ys = Word(&rest);
  if (!ParseI32(xs, &picture->x) || !ParseI32(ys, &picture->y) || rest.empty()) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"bad secure picture \"%S\"", std::string(args).c_str());
    return Err(wire::kErrorInvalidParameter);
  }
  const int rc = LoadPpm(std::string(rest), picture.get());
  if (rc != 0) return Err(rc == -EINVAL ? zelnor::platform::kErrorInvalidData : zelnor::platform::kErrorFileNotFound);
  screen_.SetPicture(std::move(picture));
  return Ok(0);
}

std::string Server::OnSecureScreen(std::string_view) {
  screen_.SetPicture(nullptr);
  return Ok(0);
}

std::string Server::OnSecureAnswer(std::string_view args) {
  if (args != "0" && args != "1") return Err(wire::kErrorInvalidParameter);
  screen_.SetAnswering(args == "1");
  return Ok(0);
}

std::string Server::OnSecureDelay(std::string_view args) {
  uint32_t ms = 0;
  if (!ParseU32(args, &ms) || ms > 600000) return Err(wire::kErrorInvalidParameter);
  screen_.SetDelayMs(ms);
  return Ok(0);
}

std::string Server::OnSecureStatus(std::string_view) {
  const SecureScreen::Counts c = screen_.GetCounts();
  return Ok(static_cast<uint32_t>(c.answered)) + "requests " + std::to_string(c.requests) + " answered " +
         std::to_string(c.answered) + " refused " + std::to_string(c.refused) + "\n";
}

std::string Server::OnSecureCursor(std::string_view args) {
  CursorAnswer answer;
  std::string_view rest = args;
  std::string_view xs = Word(&rest), ys = Word(&rest), hs = Word(&rest), fs = Word(&rest);
  bool ok = ParseI32(xs, &answer.x) && ParseI32(ys, &answer.y) && rest.empty();
  if (ok && hs.size() > 2 && (hs.substr(0, 2) == "0x" || hs.substr(0, 2) == "0X")) {
    hs.remove_prefix(2);
    auto [end, ec] = std::from_chars(hs.data(), hs.data() + hs.size(), answer.handle, 16);
    ok = ec == std::errc() && end == hs.data() + hs.size();
  } else {
    ok = ok && ParseU32(hs, &answer.handle);
  }
  if (ok && !fs.empty()) ok = ParseU32(fs, &answer.flags);
  if (!ok) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"bad secure cursor \"%S\"", std::string(args).c_str());
    return Err(wire::kErrorInvalidParameter);
  }
  cursor_.SetScripted(answer);
  return Ok(0);
}

std::string Server::OnSecureCursorHang(std::string_view args) {
  if (!args.empty()) return Err(wire::kErrorInvalidParameter);
  cursor_.Hang();
  return Ok(0);
}

std::string Server::OnSecureCursorOff(std::string_view args) {
  if (!args.empty()) return Err(wire::kErrorInvalidParameter);
  cursor_.FromPointer();
  return Ok(0);
}

std::string Server::OnSecureCursorStatus(std::string_view) {
  const SecureCursor::Counts c = cursor_.GetCounts();
  return Ok(static_cast<uint32_t>(c.answered)) + "requests " + std::to_string(c.requests) + " answered " +
         std::to_string(c.answered) + " refused " + std::to_string(c.refused) + "\n";
}

// One client at a time; each gets a bounded time so that none can hold the others up.
void Server::ServeClient(int fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wire::kExchangeTimeoutMs);
  std::string request;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      request.append(buf, static_cast<size_t>(n));
      size_t nl = request.find('\n');
      if (nl != std::string::npos) {
        request.resize(nl);
        break;
      }
      if (request.size() > wire::kMaxRequestBytes) {
        DBGOUT(DBG_GENERAL, DBG_WARN, L"request too long; dropped");
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitFor(fd, POLLIN, deadline)) continue;
    DBGOUT(DBG_GENERAL, DBG_WARN, L"client gave no request line: %S", n == 0 ? "closed" : strerror(errno));
    return;
  }
  if (!request.empty() && request.back() == '\r') request.pop_back();

  std::string reply = Dispatch(request);
  std::string_view rest = reply;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && WaitFor(fd, POLLOUT, deadline)) continue;
    DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot send the reply: %S", strerror(errno));
    return;
  }
}

int Server::Run(const std::string& socketPath) {
  if (socketPath.empty()) {
    return StartFailed("no socket path (is the runtime folder usable?)");
  }
  struct sockaddr_un addr {};
  if (std::string error; !zelnor::MakeUnixAddress(socketPath, &addr, &error)) {
    return StartFailed(error);
  }
  size_t slash = socketPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !zelnor::platform::MakeDirs(socketPath.substr(0, slash), 0700)) {
    const int err = errno;
    return StartFailed("cannot create " + socketPath.substr(0, slash), err);
  }

  // Taken as signals from here on, so a stop during start-up still removes the socket.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  UniqueFd sigFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigFd.valid()) {
    return StartFailed("signalfd", errno);
  }

  // The lock, held for our whole life, settles two daemons started at the same moment; the
  // probe catches anything else answering there.
  std::string lockPath = socketPath + ".lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    const int err = errno;
    return StartFailed("cannot open " + lockPath, err);
  }
  UniqueFd probe;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || wire::ConnectUnix(socketPath, 500, &probe) == 0) {
    return StartFailed("another instance is running at " + socketPath);
  }
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return StartFailed(socketPath + " exists and is not a socket");
    }
    ::unlink(socketPath.c_str());  // left by an instance that died
  }

  // The control codes stay usable without the screen objects.
  if (screen_.Start() != 0) {
    std::fprintf(stderr, "nxvdrsvc: no secure-desktop screen objects\n");
  }
  if (cursor_.Start() != 0) {
    std::fprintf(stderr, "nxvdrsvc: no secure-desktop cursor objects\n");
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    const int err = errno;
    return StartFailed("cannot listen on " + socketPath, err);
  }

  std::printf("nxvdrsvc: listening on %s\n", socketPath.c_str());
  std::fflush(stdout);

  int exitCode = 0;
  for (;;) {
    struct pollfd fds[2] = {{listener.get(), POLLIN, 0}, {sigFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"poll: %S", strerror(errno));
      exitCode = 1;
      break;
    }
    if (fds[1].revents) {
      struct signalfd_siginfo si {};
      if (::read(sigFd.get(), &si, sizeof(si)) == sizeof(si)) {
        std::printf("nxvdrsvc: signal %u, stopping\n", si.ssi_signo);
        std::fflush(stdout);
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.valid()) {
        ServeClient(client.get());
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"accept: %S", strerror(errno));
      }
    }
  }

  // We hold the lock, so the socket there is still ours.
  ::unlink(socketPath.c_str());
  cursor_.Stop();
  screen_.Stop();
  return exitCode;
}

}  // namespace nxvdrsvc
