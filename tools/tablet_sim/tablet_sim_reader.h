// One connection's reading loop, shared by the TCP readers and the USB control connection
// (not part of the simulator's API).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tablet_sim_socket.h"
#include "tablet_sim_wire.h"

namespace tablet_sim {

struct ReadEnd {
  enum class Why { kWoken, kPollFailed, kEnded };
  Why why = Why::kEnded;
  std::string reason;  // "closed by the PC", or the failed call's error
  size_t pending = 0;  // bytes of an unfinished packet when it ended
};

// What one read brought: the skipped bytes' descriptions, then the complete packets; arrival
// is when the read that completed them returned.
using ReadHandler = std::function<void(std::vector<Packet>& packets, const std::vector<std::string>& problems,
                                       std::chrono::steady_clock::time_point arrival)>;

// Reads fd until the PC closes it, a read or poll fails, or wake (-1: none) becomes readable.
inline ReadEnd ReadFramed(int fd, int wake, const ReadHandler& onRead) {
  constexpr size_t kReadSize = 64 * 1024;
  Framer framer;
  std::vector<uint8_t> buffer(kReadSize);
  std::vector<Packet> packets;
  std::vector<std::string> problems;
  ReadEnd end;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end.why = ReadEnd::Why::kPollFailed;
      end.reason = "poll: " + ErrnoText(errno);
      break;
    }
    if (fds[1].revents != 0) {
      end.why = ReadEnd::Why::kWoken;
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Every packet this read completes had its last byte read now.
    const auto arrival = std::chrono::steady_clock::now();
    if (n == 0) {
      end.reason = "closed by the PC";
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      end.reason = ErrnoText(errno);
      break;
    }
    packets.clear();
    problems.clear();
    framer.Feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), &packets, &problems);
    onRead(packets, problems, arrival);
  }
  end.pending = framer.Pending();
  return end;
}

}  // namespace tablet_sim
