// The tablet's view of the wire: cutting packets out of a TCP stream and judging what the PC
// sends (discovery reply, response results, PC_SET_INFO). Pure functions, no sockets, so that
// every rule can be checked on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/velmar_protocol.h"

namespace tablet_sim {

struct Packet {
  VELMAR_PORT_TYPE connection = VELMAR_PORT_TYPE_CONTROL;
  VELMAR_HEADER header{};
  std::vector<uint8_t> payload;
};

// Cuts packets out of one connection's byte stream. Bytes that cannot start a packet are
// skipped up to the next plausible header and reported: the PC must never send them.
class Framer {
 public:
  // Far above any screen frame; a longer length is garbage, not a packet to wait for.
  static constexpr uint32_t kMaxPayload = 64u << 20;

  // Appends bytes; complete packets go to packets (connection left at its default), skipped
  // bytes are described in problems.
  void Feed(std::span<const uint8_t> bytes, std::vector<Packet>* packets, std::vector<std::string>* problems);
  // Bytes held for an incomplete packet.
  size_t Pending() const { return buffer_.size() - start_; }

 private:
  enum class Head { kValid, kInvalid, kNeedMore };
  Head Judge(size_t at) const;

  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

// Discovery reply as the tablet reads it.
struct DiscoveryReply {
  std::string sender;  // "a.b.c.d:port"
  std::vector<uint8_t> bytes;
  std::u16string computerName;
  uint8_t osType = 0;
  uint8_t osMajor = 0;
  uint8_t osMinor = 0;
  uint8_t osExtra = 0;
  std::vector<std::string> problems;  // empty for a correct reply
};

// Checks one BROADCAST_DATA datagram and fills the fields of out that it could read.
// Returns the problems found (also stored in out->problems).
std::vector<std::string> CheckBroadcastReply(std::span<const uint8_t> bytes, DiscoveryReply* out);

// Problems of a VELMAR_RESPONSE_RESULT: a result other than 0 or 1, an error code the PC never
// sends, an error with a success.
std::vector<std::string> CheckResponseResult(const VELMAR_RESPONSE_RESULT& result);

struct ServerDisplay {
  size_t entry = 0;  // index in the record's entry arrays
  uint32_t monitorIndex = 0;
  std::u16string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ServerInfo {
  uint8_t autoTilt = 0;
  uint8_t screenMode = 0;
  uint16_t monitorCount = 0;
  uint16_t totalWidth = 0;
  uint16_t totalHeight = 0;
  uint8_t osType = 0;
  uint8_t osMajor = 0;
  uint8_t osMinor = 0;
  uint8_t osExtra = 0;
  std::vector<ServerDisplay> displays;  // the filled entries, in entry order
};

// Parses PC_SET_INFO and checks it: the size, the count, both forms of every entry agree,
// names fit their fields, and every byte the record does not name is zero.
std::vector<std::string> CheckPcSetInfo(std::span<const uint8_t> bytes, ServerInfo* out);

// "01 02 00 ..." of at most maxBytes bytes, "..." appended when cut.
std::string HexBytes(std::span<const uint8_t> bytes, size_t maxBytes = 16);

// "VELMAR_MINOR_CERTIFICATION" and so on, or the number for a value outside the family.
std::string PacketTypeName(uint16_t major, uint16_t minor);
const char* PortTypeName(unsigned type);

}  // namespace tablet_sim
