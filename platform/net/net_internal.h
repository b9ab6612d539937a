// Inside the network service: the backend choice and the real backend's reader.
#pragma once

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

// The real backend's source of address changes: a netlink socket (non-blocking) bound to
// RTMGRP_IPV4_IFADDR. 0, or a negative errno (logged).
int OpenAddrChangeSocket(UniqueFd* out);
// Reads every message queued on that socket; *changed when one of them is the kernel's report
// of a new or deleted IPv4 address, or when the queue overflowed (messages were lost). 0, or a
// negative errno.
int DrainAddrChangeSocket(int fd, bool* changed);

}  // namespace zelnor::platform::net
