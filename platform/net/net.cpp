// The backend choice and the rules of the address table and the connected state.
#include "net/net.h"

#include <dbgout/dbgout.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "common/platform_env.h"
#include "net/net_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::net {
namespace {

// No code here sets active back to false, so a switch to the sim lasts as long as the process.
struct SimState {
  std::mutex mu;  // guards the fields below; a leaf lock
  bool active = false;
  std::vector<IpAddrRow> table;
  bool connected = false;
};

// Never destroyed: read until the process ends.
SimState& Sim() {
  static NoDestructor<SimState> state;
  return state.Get();
}


void SortTable(std::vector<IpAddrRow>* table) {
  std::stable_sort(table->begin(), table->end(),
                   [](const IpAddrRow& a, const IpAddrRow& b) { return ntohl(a.addr) < ntohl(b.addr); });
}

}  // namespace

bool UseSim() {
  // The environment is consulted and the choice logged once, on the first call; a later change of
  // the variable has no effect.
  static const bool fromEnv = [] {
    const bool sim = ChooseBackend("NET") == Backend::Sim;
    DBGOUT(DBG_GENERAL, DBG_INFO, L"network backend: %hs", sim ? "sim" : "real");
    return sim;
  }();
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (fromEnv) s.active = true;
  return s.active;
}

void SwitchToSim() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
}

std::vector<IpAddrRow> IpAddrTableFrom(const std::vector<InterfaceAddress>& addresses) {
  std::vector<IpAddrRow> table;
  for (const InterfaceAddress& a : addresses) {
    // addr and mask are filled in for AF_INET entries only.
    if (a.family != AF_INET) continue;
    table.push_back(IpAddrRow{a.addr, a.index, a.mask});
  }
  SortTable(&table);
  return table;
}

bool ConnectedFrom(const std::vector<InterfaceAddress>& addresses) {
  // One entry must meet all the conditions by itself; an empty list gives false.
  return std::any_of(addresses.begin(), addresses.end(), [](const InterfaceAddress& a) {
    return a.family == AF_INET && (a.flags & IFF_LOOPBACK) == 0 && (a.flags & IFF_UP) != 0 &&
           (a.flags & IFF_RUNNING) != 0;
  });
}

std::vector<IpAddrRow> GetIpAddrTable() {
  if (UseSim()) {
    // UseSim has released this mutex by the time it returns; it is not recursive, so holding it
    // across that call would deadlock.
    SimState& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<IpAddrRow> table = s.table;
    SortTable(&table);
    return table;
  }
  std::vector<InterfaceAddress> addresses;
  if (!ReadInterfaceAddresses(&addresses)) return {};
  return IpAddrTableFrom(addresses);
}

bool InternetGetConnectedState() {
  if (UseSim()) {
    SimState& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.connected;
  }
  std::vector<InterfaceAddress> addresses;
  // A failed read counts as not connected.
  return ReadInterfaceAddresses(&addresses) && ConnectedFrom(addresses);
}

void SetSimIpAddrTable(std::vector<IpAddrRow> table) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  // Set here and not through SwitchToSim, which would lock the same mutex again. Under one lock, a
  // reader that sees the switch also sees the new table.
  s.active = true;
  s.table = std::move(table);
}

void SetSimConnected(bool connected) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
  s.connected = connected;
}

}  // namespace zelnor::platform::net
