// Small socket helpers shared by the simulator's sources (not part of its API).
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <string>

namespace tablet_sim {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A dotted IPv4 address or a host name with an IPv4 address; false when there is none.
bool ResolveIpv4(const std::string& text, in_addr* out);
sockaddr_in MakeAddress(in_addr address, uint16_t port);
std::string AddressText(const sockaddr_in& address);  // "a.b.c.d:port"
std::string ErrnoText(int error);

}  // namespace tablet_sim
