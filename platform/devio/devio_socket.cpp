// Real backend of devio: the host listens on a SOCK_SEQPACKET Unix socket, so each request and
// each reply is one message, and a host that goes away is seen as the end of the stream (as is
// a caller whose process dies, by the host).
#include <dbgout/dbgout.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/fs_util.h"
#include "common/platform_env.h"
#include "devio/devio_internal.h"
#include "zelnor/unix_address.h"

namespace zelnor::platform::devio {
namespace {

using Clock = std::chrono::steady_clock;

// False when there is no path (no runtime folder) or it does not fit, logged.
bool FillAddress(const std::string& canonical, const std::string& path, sockaddr_un* addr) {
  std::string error;
  if (MakeUnixAddress(path, addr, &error)) return true;
  if (path.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: no usable socket path (no runtime folder)", canonical.c_str());
  } else {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: %S", canonical.c_str(), error.c_str());
  }
  return false;
}

// Sends one message with an optional descriptor. 0 or -errno.
int SendMessage(int fd, const void* head, size_t headLen, const void* body, size_t bodyLen, int passFd) {
  iovec iov[2] = {{const_cast<void*>(head), headLen}, {const_cast<void*>(body), bodyLen}};
  msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = bodyLen > 0 ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == headLen + bodyLen ? 0 : -EMSGSIZE;
    if (errno != EINTR) return -errno;
  }
}

// Receives one message into buf; any descriptors that came along go to *passed (the first;
// the rest are closed). Bytes received, 0 at the end of the stream, or -errno. A message
// larger than buf is -EMSGSIZE.
ssize_t ReceiveMessage(int fd, uint8_t* buf, size_t len, UniqueFd* passed) {
  iovec iov {buf, len};
  msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (passed && !passed->valid()) {
        passed->reset(got);
      } else {
        close(got);
      }
    }
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -EMSGSIZE;
  return n;
}

// Sends a head with no input (open, close). True when sent.
bool SendHead(int fd, uint32_t magic) {
  WireRequest head {magic, 0, 0, 0};
  return SendMessage(fd, &head, sizeof head, nullptr, 0, -1) == 0;
}

enum class Await { kReply, kEnded, kTimeout, kBroken };

// Waits until deadline for the host's answer to `code` and reads it.
Await AwaitReply(const std::string& name, int fd, uint32_t code, Clock::time_point deadline, Reply* reply) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: no reply to 0x%08x", name.c_str(), code);
      return Await::kTimeout;
    }
    pollfd p {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return Await::kBroken;
  }
  std::vector<uint8_t> buf(sizeof(WireReply) + kMaxTransfer);
  UniqueFd passed;
  ssize_t n = ReceiveMessage(fd, buf.data(), buf.size(), &passed);
  if (n == 0 || n == -ECONNRESET) return Await::kEnded;
  if (n < 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: reply to 0x%08x not received (%d)", name.c_str(), code, static_cast<int>(n));
    return Await::kBroken;
  }
  WireReply r;
  if (static_cast<size_t>(n) < sizeof r) return Await::kBroken;
  std::memcpy(&r, buf.data(), sizeof r);
  const bool wantsFd = (r.flags & kReplyHasMemory) != 0;
  if (r.magic != kReplyMagic || r.outLen != static_cast<size_t>(n) - sizeof r || wantsFd != passed.valid()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: malformed reply to 0x%08x", name.c_str(), code);
    return Await::kBroken;
  }
  reply->status = r.status;
  reply->out.assign(buf.begin() + sizeof r, buf.begin() + n);
  reply->memFd = std::move(passed);
  reply->memSize = r.memSize;
  return Await::kReply;
}

class SocketConnection final : public Connection {
 public:
  SocketConnection(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}

  // Tells the host the handle is closed and waits until it has run its closed event, so that
  // what the close does on the host's side is done when Close returns. A broken exchange
  // skips that: the host sees the end of the stream instead.
  ~SocketConnection() override {
    if (broken_ || !SendHead(fd_.get(), kCloseMagic)) return;
    Reply ack;
    AwaitReply(name_, fd_.get(), kCloseMagic, Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs), &ack);
  }

  uint32_t Call(Request* request, Reply* reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return kErrorGenFailure;
    uint32_t error = Exchange(*request, reply);
    // A late or partial reply would be taken for the next one: this handle is done.
    if (error != kErrorSuccess) broken_ = true;
    return error;
  }

 private:
  uint32_t Exchange(const Request& request, Reply* reply) {
    WireRequest head {kRequestMagic, request.code, static_cast<uint32_t>(request.in.size()), request.outLen};
    int rc = SendMessage(fd_.get(), &head, sizeof head, request.in.data(), request.in.size(), -1);
    if (rc != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: request 0x%08x not sent, errno %d", name_.c_str(), request.code, -rc);
      return kErrorGenFailure;
    }
    switch (AwaitReply(name_, fd_.get(), request.code,
                       Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs), reply)) {
      case Await::kReply:
        return kErrorSuccess;
      case Await::kTimeout:
        return kErrorSemTimeout;
      case Await::kEnded:
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: host went away during 0x%08x", name_.c_str(), request.code);
        return kErrorGenFailure;
      case Await::kBroken:
        break;
    }
    return kErrorGenFailure;
  }

  const std::string name_;
  std::mutex mu_;  // leaf; one exchange at a time on this socket; guards broken_
  UniqueFd fd_;
  bool broken_ = false;
};

class SocketHost final : public DeviceHost {
 public:
  SocketHost(std::string name, std::string path, UniqueFd listenFd, UniqueFd stopFd, Handler handler,
             ConnectionEvents events)
      : name_(std::move(name)), path_(std::move(path)), listen_(std::move(listenFd)),
        stop_(std::move(stopFd)), handler_(std::move(handler)), events_(std::move(events)) {}
  ~SocketHost() override { Stop(); }

  void Start() { thread_ = std::thread([this] { Run(); }); }
  const std::string& Name() const override { return name_; }

  void Stop() override {
    std::lock_guard<std::mutex> lock(lifeMu_);
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (write(stop_.get(), &one, sizeof one) < 0) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: cannot wake the host thread, errno %d", name_.c_str(), errno);
      }
      // From the handler itself: the loop ends once the handler returns, and the owner's
      // later Stop (or the destructor) joins it.
      if (thread_.get_id() == std::this_thread::get_id()) return;
      thread_.join();
    }
    if (listen_.valid()) {
      unlink(path_.c_str());
      listen_.reset();
    }
  }

 private:
  struct Client {
    UniqueFd fd;
    uint64_t id = 0;
    bool open = false;  // the opened event accepted it: a closed event is owed
  };

  void Run() {
    pthread_setname_np(pthread_self(), "DevHost");
    std::vector<Client> clients;
    Loop(&clients);
    // Stopping closes every connection still open, on this thread, before Stop returns; the
    // clients then see the end of the stream.
    for (Client& c : clients) Drop(&c);
  }

  void Loop(std::vector<Client>* clients) {
    std::vector<uint8_t> buf(sizeof(WireRequest) + kMaxTransfer);
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({stop_.get(), POLLIN, 0});
      fds.push_back({listen_.get(), POLLIN, 0});
      for (const Client& c : *clients) fds.push_back({c.fd.get(), POLLIN, 0});
      int n = poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: poll failed, errno %d", name_.c_str(), errno);
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int c = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          Client client;
          client.fd.reset(c);
          client.id = nextConnection_++;
          clients->push_back(std::move(client));
        }
      }
      std::vector<size_t> gone;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& c = (*clients)[i - 2];
        if (!Serve(&c, &buf)) {
          Drop(&c);
          gone.push_back(i - 2);
        }
      }
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) clients->erase(clients->begin() + *it);
    }
  }

  void Drop(Client* c) {
    if (!c->open) return;
    c->open = false;
    RunClosed(c->id);
  }

  uint32_t RunOpened(uint64_t id) {
    if (!events_.opened) return kErrorSuccess;
    try {
      return events_.opened(id);
    } catch (const std::exception& e) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: opened event threw: %S", name_.c_str(), e.what());
    } catch (...) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: opened event threw", name_.c_str());
    }
    return kErrorGenFailure;
  }

  void RunClosed(uint64_t id) {
    if (!events_.closed) return;
    try {
      events_.closed(id);
    } catch (const std::exception& e) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: closed event threw: %S", name_.c_str(), e.what());
    } catch (...) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: closed event threw", name_.c_str());
    }
  }

  static bool SendStatus(int fd, uint32_t status) {
    WireReply r {kReplyMagic, status, 0, 0, 0};
    return SendMessage(fd, &r, sizeof r, nullptr, 0, -1) == 0;
  }

  // One message of one client; false when that client is to be dropped.
  bool Serve(Client* c, std::vector<uint8_t>* buf) {
    const int fd = c->fd.get();
    UniqueFd stray;
    ssize_t n = ReceiveMessage(fd, buf->data(), buf->size(), &stray);
    if (n <= 0) return false;
    WireRequest head;
    if (static_cast<size_t>(n) < sizeof head) return false;
    std::memcpy(&head, buf->data(), sizeof head);
    const bool bare = static_cast<size_t>(n) == sizeof head && head.inLen == 0;
    if (!c->open) {
      if (head.magic != kOpenMagic || !bare) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: a connection that did not open first; dropping it", name_.c_str());
        return false;
      }
      uint32_t answer = RunOpened(c->id);
      if (answer == kErrorSuccess) c->open = true;
      // A refused open gets its answer and the end of the stream; an accepted one whose
      // caller has gone is closed by the drop.
      return SendStatus(fd, answer) && answer == kErrorSuccess;
    }
    if (head.magic == kCloseMagic && bare) {
      Drop(c);
      SendStatus(fd, kErrorSuccess);
      return false;
    }
    if (head.magic != kRequestMagic || head.inLen != static_cast<size_t>(n) - sizeof head ||
        head.outLen > kMaxTransfer) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: malformed request; dropping the client", name_.c_str());
      return false;
    }
    Request request;
    request.connection = c->id;
    request.code = head.code;
    request.in.assign(buf->begin() + sizeof head, buf->begin() + n);
    request.outLen = head.outLen;
    Reply reply;
    try {
      handler_(request, &reply);
    } catch (const std::exception& e) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: handler of 0x%08x threw: %S", name_.c_str(), head.code, e.what());
      reply = Reply();
      reply.status = kErrorGenFailure;
    } catch (...) {
      reply = Reply();
      reply.status = kErrorGenFailure;
    }
    if (reply.status != kErrorSuccess) {
      reply.out.clear();
      reply.memFd.reset();
    }
    if (reply.out.size() > head.outLen) reply.out.resize(head.outLen);
    WireReply r {kReplyMagic, reply.status, static_cast<uint32_t>(reply.out.size()),
                 reply.memFd.valid() ? kReplyHasMemory : 0u, reply.memFd.valid() ? reply.memSize : 0u};
    int rc = SendMessage(fd, &r, sizeof r, reply.out.data(), reply.out.size(), reply.memFd.get());
    if (rc != 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"%S: reply to 0x%08x not sent, errno %d", name_.c_str(), head.code, -rc);
      return false;
    }
    return true;
  }

  const std::string name_;
  const std::string path_;
  UniqueFd listen_;
  UniqueFd stop_;
  Handler handler_;
  ConnectionEvents events_;
  uint64_t nextConnection_ = 1;  // host thread only
  std::mutex lifeMu_;  // leaf; guards the thread's start and stop
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Connection> OpenSocketConnection(const std::string& canonical, uint32_t* error) {
  std::string path = SocketPath(canonical);
  sockaddr_un addr;
  if (!FillAddress(canonical, path, &addr)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = kErrorGenFailure;
    return nullptr;
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // No socket, or a socket nobody listens on (a host that died): the device is not there.
    *error = (errno == ENOENT || errno == ECONNREFUSED) ? kErrorFileNotFound : kErrorGenFailure;
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"%S: connect failed, errno %d", canonical.c_str(), errno);
    return nullptr;
  }
  // The open is a round trip: the host may refuse it, and a host that stops before answering
  // no longer serves the name.
  if (!SendHead(fd.get(), kOpenMagic)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  Reply answer;
  switch (AwaitReply(canonical, fd.get(), kOpenMagic, Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs),
                     &answer)) {
    case Await::kReply:
      if (answer.status == kErrorSuccess) return std::make_unique<SocketConnection>(canonical, std::move(fd));
      DBGOUT(DBG_GENERAL, DBG_TRACE, L"%S: open refused, error %u", canonical.c_str(), answer.status);
      *error = answer.status;
      return nullptr;
    case Await::kEnded:
      *error = kErrorFileNotFound;
      return nullptr;
    case Await::kTimeout:
      *error = kErrorSemTimeout;
      return nullptr;
    case Await::kBroken:
      break;
  }
  *error = kErrorGenFailure;
  return nullptr;
}

std::unique_ptr<DeviceHost> CreateSocketHost(const std::string& canonical, Handler handler, ConnectionEvents events,
                                             uint32_t* error) {
  std::string path = SocketPath(canonical);
  sockaddr_un addr;
  *error = kErrorGenFailure;
  if (!FillAddress(canonical, path, &addr)) return nullptr;
  if (!MakeDirs(path.substr(0, path.rfind('/')), 0700)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create the folder of %S, errno %d", path.c_str(), errno);
    return nullptr;
  }
  {
    // A socket left by a host that died is taken over; one with a live host is not.
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe.valid() && connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S is already served", canonical.c_str());
      *error = kErrorAlreadyExists;
      return nullptr;
    }
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 16) != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: cannot listen on %S, errno %d", canonical.c_str(), path.c_str(), errno);
    return nullptr;
  }
  UniqueFd stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.valid()) {
    unlink(path.c_str());
    return nullptr;
  }
  auto host = std::make_unique<SocketHost>(canonical, path, std::move(fd), std::move(stopFd), std::move(handler),
                                           std::move(events));
  host->Start();
  *error = kErrorSuccess;
  return host;
}

}  // namespace zelnor::platform::devio
