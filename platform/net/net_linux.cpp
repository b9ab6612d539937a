// The real backend: the system's interfaces through getifaddrs.
#include <dbgout/dbgout.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "net/net_internal.h"

namespace zelnor::platform::net {

bool ReadInterfaceAddresses(std::vector<InterfaceAddress>* out) {
  // Cleared first, so a failed read leaves the list empty and not stale.
  out->clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"getifaddrs: %hs", strerror(errno));
    return false;
  }
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.flags = i->ifa_flags;
    // getifaddrs may give an entry without an address; it is kept with family 0, which the table
    // and the connected rule both skip.
    a.family = i->ifa_addr ? i->ifa_addr->sa_family : 0;
    if (a.family == AF_INET) {
      a.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      if (i->ifa_netmask) a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    }
    // An address label ("eth0:1") names its interface before the colon.
    const std::string device = a.name.substr(0, a.name.find(':'));
    // Without a colon, find gives npos and substr keeps the whole name. The index is 0 when no
    // such interface exists, for instance if it went away meanwhile.
    a.index = ::if_nametoindex(device.c_str());
    out->push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace zelnor::platform::net
