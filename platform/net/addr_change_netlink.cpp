// The real backend's source of address changes: the kernel's IPv4 address and link
// notifications on a netlink socket.
#include <dbgout/dbgout.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/net_internal.h"

namespace zelnor::platform::net {
namespace {

// What of a link decides whether its addresses are usable: up, running, carrier.
constexpr unsigned kLinkState = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// True when the report changes what the wait knows of the link. The kernel reports a link for
// many reasons (its MTU, a wireless event); only a change of its state counts. A link not
// heard of since the wait was armed counts once, its state before being unknown.
bool LinkChanged(uint16_t type, const ifinfomsg& link, LinkStates* links) {
  if (type == RTM_DELLINK) {
    links->erase(link.ifi_index);
    return true;
  }
  const unsigned state = link.ifi_flags & kLinkState;
  const auto [known, added] = links->try_emplace(link.ifi_index, state);
  if (added) return true;
  if (known->second == state) return false;
  known->second = state;
  return true;
}

}  // namespace

int OpenAddrChangeSocket(UniqueFd* out) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) {
    const int error = errno;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink socket: %hs", strerror(error));
    return -error;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink bind (RTMGRP_IPV4_IFADDR | RTMGRP_LINK): %hs", strerror(error));
    return -error;
  }
  *out = std::move(fd);
  return 0;
}

int DrainAddrChangeSocket(int fd, LinkStates* links, bool* changed) {
  char buf[16384];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == ENOBUFS) {
        // The queue overflowed: reports were lost, so something changed, and what the wait
        // knew of the links may be out of date.
        *changed = true;
        links->clear();
        continue;
      }
      const int error = errno;
      DBGOUT(DBG_GENERAL, DBG_ERR, L"netlink recv: %hs", strerror(error));
      return -error;
    }
    // Only the kernel reports changes; anything else on the socket is ignored.
    if (from.nl_pid != 0) continue;
    const size_t size = static_cast<size_t>(n);
    size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, buf + offset, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - offset) break;  // a broken datagram
      if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
        *changed = true;
      } else if ((h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) &&
                 h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        ifinfomsg link;
        std::memcpy(&link, buf + offset + NLMSG_HDRLEN, sizeof link);
        if (LinkChanged(h.nlmsg_type, link, links)) *changed = true;
      }
      offset += NLMSG_ALIGN(h.nlmsg_len);
      if (offset > size) break;
    }
  }
}

}  // namespace zelnor::platform::net
