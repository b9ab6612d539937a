// Inside the network service: the real backend's reader.
#pragma once

#include <vector>

#include "net/net.h"

namespace zelnor::platform::net {

// Every address of every interface from getifaddrs; false (logged) when it fails.
bool ReadInterfaceAddresses(std::vector<InterfaceAddress>* out);

}  // namespace zelnor::platform::net
