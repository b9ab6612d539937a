// The local network as the tray program asks Windows about it: the IPv4 address table
// (GetIpAddrTable, sorted) and whether the Internet is reachable (InternetGetConnectedStateExW).
// Qt-free. The backend is picked at first use by ZELNOR_NET=real|sim; the sim setters below
// switch a running process to the sim backend, so code under test reads injected values
// through these same functions. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelnor::platform::net {

// One row of the address table. addr and mask are in network byte order, as Windows gives them.
struct IpAddrRow {
  uint32_t addr = 0;
  uint32_t index = 0;  // interface index
  uint32_t mask = 0;
};

// Every IPv4 address of every interface (up or down), loopback included, sorted ascending by
// address (127.0.0.1 after 10.x, before 192.168.x). An empty table when the system can't be read.
std::vector<IpAddrRow> GetIpAddrTable();

// True when an interface other than loopback is up and running (IFF_UP|IFF_RUNNING) and has
// an IPv4 address.
bool InternetGetConnectedState();

// What the real backend reads of one address of getifaddrs (kept apart so the rules above can
// be checked without a machine to match).
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;  // IFF_*
  int family = 0;      // AF_INET, AF_INET6, AF_PACKET, ...; 0 when the entry has no address
  uint32_t addr = 0;   // network byte order (AF_INET only)
  uint32_t mask = 0;
  uint32_t index = 0;
};
std::vector<IpAddrRow> IpAddrTableFrom(const std::vector<InterfaceAddress>& addresses);
bool ConnectedFrom(const std::vector<InterfaceAddress>& addresses);

// Sim backend (tests). The table is served sorted, as the real one is; the sim starts with an
// empty table, not connected.
void SetSimIpAddrTable(std::vector<IpAddrRow> table);
void SetSimConnected(bool connected);

// The cancellable wait for address changes (NotifyAddrChange) and its worker: net/addr_change.h.

}  // namespace zelnor::platform::net
