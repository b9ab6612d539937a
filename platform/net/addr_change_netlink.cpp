// The real backend's source of address changes: the kernel's IPv4 address notifications on a
// netlink socket.
#include <dbgout/dbgout.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/net_internal.h"

namespace zelnor::platform::net {

int OpenAddrChangeSocket(UniqueFd* out) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) {
    const int error = errno;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink socket: %hs", strerror(error));
    return -error;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink bind (RTMGRP_IPV4_IFADDR): %hs", strerror(error));
    return -error;
  }
  *out = std::move(fd);
  return 0;
}

int DrainAddrChangeSocket(int fd, bool* changed) {
  char buf[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == ENOBUFS) {
        // The queue overflowed: reports were lost, so something changed.
        *changed = true;
        continue;
      }
      const int error = errno;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink recv: %hs", strerror(error));
      return -error;
    }
    // Only the kernel reports address changes; anything else on the socket is ignored.
    if (from.nl_pid != 0) continue;
    const size_t size = static_cast<size_t>(n);
    size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, buf + offset, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - offset) break;  // a broken datagram
      if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) *changed = true;
      offset += NLMSG_ALIGN(h.nlmsg_len);
      if (offset > size) break;
    }
  }
}

}  // namespace zelnor::platform::net
