// Inside the network service: the backend choice and the real backend's reader.
#pragma once

#include <unordered_map>
#include <vector>

#include "net/net.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform::net {

// True when the sim backend serves this process: ZELNOR_NET=sim, or a sim setter was called.
bool UseSim();
// From now on the sim backend serves this process.
void SwitchToSim();

// Every address of every interface from getifaddrs; false (logged) when it fails.
bool ReadInterfaceAddresses(std::vector<InterfaceAddress>* out);

// The links an address-change wait has heard of: interface index -> its IFF_UP, IFF_RUNNING
// and IFF_LOWER_UP.
using LinkStates = std::unordered_map<int, unsigned>;

// The real backend's source of address changes: a netlink socket (non-blocking) bound to
// RTMGRP_IPV4_IFADDR and RTMGRP_LINK. 0, or a negative errno (logged).
int OpenAddrChangeSocket(UniqueFd* out);
// Reads every message queued on that socket; *changed when one of them is the kernel's report
// of a new or deleted IPv4 address, of a link whose state (up, running, carrier) is not the
// one in *links (which it then updates), of a deleted link, or when the queue overflowed
// (messages were lost). 0, or a negative errno.
int DrainAddrChangeSocket(int fd, LinkStates* links, bool* changed);

}  // namespace zelnor::platform::net
