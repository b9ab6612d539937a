#include "fake_pc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fake_pc {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::string AddressOnly(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

void Wake(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) ADD_FAILURE() << "cannot wake a fake PC thread";
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(VELMAR_DISCOVERY_PORT);
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind UDP " << VELMAR_DISCOVERY_PORT << ": " << std::strerror(errno);
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  Wake(wake_);
  thread_.join();
  close(socket_);
  close(wake_);
}

void DiscoveryResponder::Run() {
  pthread_setname_np(pthread_self(), "fakepc-udp");
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) continue;
    {
      std::lock_guard lock(mutex_);
      probes_.push_back({AddressOnly(from), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    sendto(socket_, reply_.data(), reply_.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
  }
}

std::vector<DiscoveryResponder::Probe> DiscoveryResponder::Probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

Listeners::Listeners() {
  for (int& fd : listeners_) fd = -1;
  for (unsigned type = VELMAR_PORT_TYPE_CONTROL; type <= VELMAR_PORT_TYPE_CURSOR; ++type) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = Loopback(VelmarPortOfType(type));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      ADD_FAILURE() << "listen on " << VelmarPortOfType(type) << ": " << std::strerror(errno);
    }
    listeners_[type] = fd;
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

Listeners::~Listeners() {
  Wake(wake_);
  thread_.join();
  for (int fd : listeners_) {
    if (fd >= 0) close(fd);
  }
  for (const Accepted& accepted : accepted_) close(accepted.fd);
  close(wake_);
}

void Listeners::Run() {
  pthread_setname_np(pthread_self(), "fakepc-accept");
  for (;;) {
    pollfd fds[VELMAR_PORT_TYPE_COUNT + 1];
    nfds_t count = 0;
    unsigned types[VELMAR_PORT_TYPE_COUNT + 1];
    for (unsigned type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type) {
      if (listeners_[type] < 0) continue;
      types[count] = type;
      fds[count++] = {listeners_[type], POLLIN, 0};
    }
    fds[count++] = {wake_, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[count - 1].revents != 0) return;
    for (nfds_t i = 0; i + 1 < count; ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back({static_cast<VELMAR_PORT_TYPE>(types[i]), AddressOnly(peer), fd});
      }
      changed_.notify_all();
    }
  }
}

Listeners::Accepted Listeners::WaitAccepted(VELMAR_PORT_TYPE type, int timeoutMs) {
  std::unique_lock lock(mutex_);
  Accepted found{type, "", -1};
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Accepted& accepted : accepted_) {
      if (accepted.type == type) {
        found = accepted;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Listeners::Accepted> Listeners::AcceptedSoFar() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

Script::Script(std::function<void()> body)
    : thread_([body = std::move(body)] {
        pthread_setname_np(pthread_self(), "fakepc-script");
        body();
      }) {}

Script::~Script() { thread_.join(); }

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExact(int fd, uint8_t* bytes, size_t size, int timeoutMs) {
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, timeoutMs)) return false;
    const ssize_t n = recv(fd, bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool ReadPacket(int fd, VELMAR_HEADER* header, std::vector<uint8_t>* payload, int timeoutMs) {
  uint8_t bytes[VELMAR_HEADER_SIZE];
  if (!ReadExact(fd, bytes, sizeof bytes, timeoutMs)) return false;
  VelmarReadHeader(bytes, sizeof bytes, header);
  if (!VelmarIsValidHeader(*header) || header->message_length > (1u << 20)) return false;
  payload->resize(header->message_length);
  return ReadExact(fd, payload->data(), payload->size(), timeoutMs);
}

int NextReadOutcome(int fd, int timeoutMs) {
  if (!WaitReadable(fd, timeoutMs)) return -ETIMEDOUT;
  uint8_t byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace fake_pc
