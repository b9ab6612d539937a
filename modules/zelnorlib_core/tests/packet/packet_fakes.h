// Fakes of the parts the packet path hands over to: the packet processor records every packet
// it is given, and the Google tunnel's stream write records every write and returns a chosen
// result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelnorcore_socket.h"

namespace packet_fakes {

struct Packet {
  uint16_t major = 0;
  uint16_t minor = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Packet&) const = default;
};

struct StreamWrite {
  ClientPtr client;
  ConnectionPtr connection;
  std::vector<uint8_t> bytes;
};

void Reset();
std::vector<Packet> Processed();
// Negative: every stream write fails with it; otherwise writes succeed with their length.
void SetStreamWriteResult(int result);
std::vector<StreamWrite> StreamWrites();

// A whole packet as it travels.
std::vector<uint8_t> Wire(const Packet& packet);
std::vector<uint8_t> Wire(uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload);

}  // namespace packet_fakes
