// Probes of the PC's Wi-Fi side from a test: does a port accept, does discovery answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tablet_sim.h"

namespace core_test {

// Whether a TCP connection to the port on this host is accepted.
inline bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether the PC answers a discovery probe on loopback within half a second.
inline bool DiscoveryAnswers() {
  tablet_sim::TabletSim probe([](const std::string&) {});
  tablet_sim::DiscoveryOptions options;
  options.target = "127.0.0.1";
  options.timeoutMs = 500;
  std::vector<tablet_sim::DiscoveryReply> replies;
  return probe.Discover(options, &replies) == 0 && !replies.empty();
}

}  // namespace core_test
