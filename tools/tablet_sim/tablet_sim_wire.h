// The tablet's view of the wire: cutting packets out of a TCP stream and judging what the PC
// sends (discovery reply, response results, the server information). Pure functions, no
// sockets, so that every rule can be checked on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/velmar_protocol.h"
#include "velmar/velmar_srv_records.h"

namespace tablet_sim {

// Which PC program the tablet talks to. Both speak the same header and records for the most part;
// the standalone server has wire forms of its own: the 1311-byte server information, its flags
// byte, its admission errors, keep-alives as notifications, the key-lock state before the START
// answer, and an answered CANCEL after which it closes the connections.
enum class Profile { kCore, kServer };

// The server's refusals: every refused request, and CONFIRMATION refused by the user.
inline constexpr int32_t kSrvErrorRefused = 3;
inline constexpr int32_t kSrvErrorUserRefused = 1;

// "core" or "srv", as --profile takes them.
const char* ProfileName(Profile profile);

// The discovery probe the tablet sends: "VELMAR" to the core, "VELMAR" and its NUL (7 bytes) to
// the server, which reads the probe as a terminated string of at most 7 bytes.
std::string DiscoveryProbe(Profile profile);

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
  uint8_t osExtra = 0;  // byte 37: the core's OS_extra, the server's flags (kSrvFlag*)
  std::vector<std::string> problems;  // empty for a correct reply
};

// Checks one BROADCAST_DATA datagram and fills the fields of out that it could read. The
// server's flags byte has bits 0 to 3 only.
// Returns the problems found (also stored in out->problems).
std::vector<std::string> CheckBroadcastReply(std::span<const uint8_t> bytes, DiscoveryReply* out,
                                             Profile profile = Profile::kCore);

// Problems of a VELMAR_RESPONSE_RESULT to a request of this minor: a result other than 0 or 1,
// an error code the PC never sends (for that request), an error with a success. The server
// refuses with error 3 only, and CONFIRMATION also with 1 (the user said no); SET_DEVICE, STOP
// and CANCEL it always grants.
std::vector<std::string> CheckResponseResult(const VELMAR_RESPONSE_RESULT& result, uint16_t minor, Profile profile);

// "server information, usb" and so on: the set bits of the server's flags byte by name, or "none".
std::string SrvFlagsText(uint8_t flags);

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
  uint8_t osExtra = 0;  // the core's OS_extra; the server's flags (kSrvFlag*)
  std::vector<ServerDisplay> displays;  // the filled entries, in entry order
  // The standalone server's own bytes (its 1311-byte form); zero in the core's.
  bool fromServer = false;
  uint8_t touch = 0;
  uint8_t displayMode = 0;
  uint8_t streamingMode = 0;
  uint8_t imgQuality = 0;
};

// Parses PC_SET_INFO and checks it: the size, the count, both forms of every entry agree,
// names fit their fields, and every byte the record does not name is zero.
std::vector<std::string> CheckPcSetInfo(std::span<const uint8_t> bytes, ServerInfo* out);

// Parses the server's __SRV_SETTING_INFO and checks it: the size, the count, names fit their
// fields, records beyond the count are zero, the option bytes in their ranges, the OS type and
// the flags byte (bit 3 always set, nothing above it).
std::vector<std::string> CheckSrvSettingInfo(std::span<const uint8_t> bytes, ServerInfo* out);

// "01 02 00 ..." of at most maxBytes bytes, "..." appended when cut.
std::string HexBytes(std::span<const uint8_t> bytes, size_t maxBytes = 16);

// "VELMAR_MINOR_CERTIFICATION" and so on, or the number for a value outside the family.
std::string PacketTypeName(uint16_t major, uint16_t minor);
const char* PortTypeName(unsigned type);

}  // namespace tablet_sim
