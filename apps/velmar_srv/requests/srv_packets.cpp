/*
 * Builds outgoing packets as byte vectors that the caller owns and sends. Responses with a body
 * all end in the span overload of SrvResponsePacket, which reuses the request's header, while the
 * header-only packets come from VelmarBuildPacket with an empty span.
 */
#include "srv_packets.h"

#include <cstring>

std::vector<uint8_t> SrvResponsePacket(const VELMAR_HEADER& request, std::span<const uint8_t> body) {
  VELMAR_HEADER header = request;
  header.major_type = VELMAR_MAJOR_RESPONSE;
  header.message_length = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> packet(VELMAR_HEADER_SIZE + body.size());
  VelmarStore(packet.data(), header);
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!body.empty()) std::memcpy(packet.data() + VELMAR_HEADER_SIZE, body.data(), body.size());
  return packet;
}

namespace {

// Copies the object's memory as it lies, so Body must be a plain type whose layout is already the
// packet's. An int32_t gives a 4-byte body.
template <class Body>
std::vector<uint8_t> ResponseOf(const VELMAR_HEADER& request, const Body& body) {
  return SrvResponsePacket(request, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&body), sizeof body));
}

}  // namespace

std::vector<uint8_t> SrvResponsePacket(const VELMAR_HEADER& request, const VELMAR_RESPONSE_RESULT& result) {
  return ResponseOf(request, result);
}

std::vector<uint8_t> SrvCertificationResponse(const VELMAR_HEADER& request, int32_t certType) {
  return ResponseOf(request, certType);
}

std::vector<uint8_t> SrvServerInfoResponse(const VELMAR_HEADER& request, const __SRV_SETTING_INFO& info) {
  return ResponseOf(request, info);
}

std::vector<uint8_t> SrvKeepAlivePacket() {
  return VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION, std::span<const uint8_t>());
}

std::vector<uint8_t> SrvDisplayChangedPacket() {
  return VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, std::span<const uint8_t>());
}

std::vector<uint8_t> SrvCheckConnectionAnswer() {
  return VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, std::span<const uint8_t>());
}
