// Small stand-ins for the PC, for the simulator's own tests: a discovery responder, plain
// listeners on the five tablet ports, and helpers for a test that scripts the PC's bytes.
// They use the protocol's fixed ports: tests that use them run in a network namespace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "velmar/velmar_protocol.h"

namespace fake_pc {

// A simulator's log lines, kept for a failure message instead of filling the test's output.
struct LogSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

// Answers every datagram on 127.0.0.1:5111 with the given bytes.
class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(std::vector<uint8_t> reply);
  ~DiscoveryResponder();

  struct Probe {
    std::string senderAddress;  // without the port
    std::vector<uint8_t> bytes;
  };
  std::vector<Probe> Probes() const;

 private:
  void Run();

  std::vector<uint8_t> reply_;
  int socket_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;  // guards probes_
  std::vector<Probe> probes_;
  std::thread thread_;
};

// Listens on 127.0.0.1:5112..5116 and keeps every accepted connection open until destroyed.
class Listeners {
 public:
  Listeners();
  ~Listeners();

  struct Accepted {
    VELMAR_PORT_TYPE type;
    std::string peerAddress;  // without the port
    int fd;
  };
  // The first connection accepted on that port, or fd -1 when none came in time.
  Accepted WaitAccepted(VELMAR_PORT_TYPE type, int timeoutMs = 5000);
  std::vector<Accepted> AcceptedSoFar() const;

 private:
  void Run();

  int listeners_[VELMAR_PORT_TYPE_COUNT];
  int wake_ = -1;
  mutable std::mutex mutex_;  // guards accepted_
  std::condition_variable changed_;
  std::vector<Accepted> accepted_;
  std::thread thread_;
};

// Runs a part of the PC's script on a thread of its own; joined on destruction.
class Script {
 public:
  explicit Script(std::function<void()> body);
  ~Script();

 private:
  std::thread thread_;
};

bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool ReadExact(int fd, uint8_t* bytes, size_t size, int timeoutMs = 5000);
// One whole packet as the tablet sent it.
bool ReadPacket(int fd, VELMAR_HEADER* header, std::vector<uint8_t>* payload, int timeoutMs = 5000);

// What the next read on the connection sees: bytes (> 0), an orderly end (0), or -errno
// (-ECONNRESET for a reset, -ETIMEDOUT when nothing happened in time).
int NextReadOutcome(int fd, int timeoutMs = 5000);

}  // namespace fake_pc
