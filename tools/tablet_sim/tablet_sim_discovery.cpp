// Wi-Fi discovery from the tablet's side: one probe, then every reply until the timeout.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "tablet_sim.h"
#include "tablet_sim_socket.h"

namespace tablet_sim {

// The replies pointer must not be null. Faulty replies are kept in the list along with their
// problems, so TSIM_ERROR_VIOLATION still comes with everything received.
int TabletSim::Discover(const DiscoveryOptions& options, std::vector<DiscoveryReply>* replies) {
  constexpr const char* kFn = "TabletSim::Discover";
  replies->clear();
  in_addr target{};
  if (!ResolveIpv4(options.target, &target)) return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad target " + options.target);
  in_addr source{};
  // With no source given, the socket stays on the wildcard address and the system picks the
  // interface.
  source.s_addr = htonl(INADDR_ANY);
  if (!options.source.empty() && !ResolveIpv4(options.source, &source)) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad source address " + options.source);
  }

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(kFn, TSIM_ERROR, "socket: " + ErrnoText(errno));
  const int one = 1;
  // Without this option the system refuses to send to a broadcast address.
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return Fail(kFn, TSIM_ERROR, "SO_BROADCAST: " + ErrnoText(errno));
  }
  // Port 0 lets the system choose a free port, which the probe then carries as its sender port.
  const sockaddr_in local = MakeAddress(source, 0);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Fail(kFn, TSIM_ERROR, "bind to " + AddressText(local) + ": " + ErrnoText(errno));
  }
  const sockaddr_in remote = MakeAddress(target, options.port);
  if (::sendto(fd.Get(), options.probe.data(), options.probe.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
               sizeof remote) < 0) {
    return Fail(kFn, TSIM_ERROR, "probe to " + AddressText(remote) + ": " + ErrnoText(errno));
  }

  bool broken = false;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no reply is cut short.
  std::vector<uint8_t> buffer(65536);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    // Worked out anew on each round, so a stream of replies or interrupted calls cannot stretch
    // the total wait. The cast rounds down: with 0.6 ms left the loop ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd.Get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(kFn, TSIM_ERROR, "poll: " + ErrnoText(errno));
    if (ready == 0) break;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        ::recvfrom(fd.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kFn, TSIM_ERROR, "recvfrom: " + ErrnoText(errno));
    }
    DiscoveryReply reply;
    reply.sender = AddressText(from);
    CheckBroadcastReply(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), &reply, CurrentProfile());
    for (const std::string& problem : reply.problems) Violation("discovery reply from " + reply.sender + ": " + problem);
    // One faulty reply decides the result, even when good ones follow it.
    broken = broken || !reply.problems.empty();
    replies->push_back(std::move(reply));
  }
  if (replies->empty()) {
    return Fail(kFn, TSIM_ERROR_TIMEOUT,
                "no reply to the probe sent to " + AddressText(remote) + " within " +
                    std::to_string(options.timeoutMs) + " ms");
  }
  return broken ? TSIM_ERROR_VIOLATION : TSIM_OK;
}

}  // namespace tablet_sim
