/*
 * Stands in for the packet processor and the tunnel's stream write by recording their arguments in
 * process-wide lists. One mutex guards the lists and the chosen result, since the code under test
 * may call in from other threads. Tests call Reset first, run the code, then read the records as
 * copies.
 */
#include "packet_fakes.h"

#include <mutex>

#include "velmar/velmar_protocol.h"

namespace {

std::mutex mutex;
std::vector<packet_fakes::Packet> processed;
std::vector<packet_fakes::StreamWrite> streamWrites;
int streamWriteResult = 0;

}  // namespace

namespace packet_fakes {

void Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  processed.clear();
  streamWrites.clear();
  streamWriteResult = 0;
}

std::vector<Packet> Processed() {
  std::lock_guard<std::mutex> lock(mutex);
  return processed;
}

void SetStreamWriteResult(int result) {
  std::lock_guard<std::mutex> lock(mutex);
  streamWriteResult = result;
}

std::vector<StreamWrite> StreamWrites() {
  std::lock_guard<std::mutex> lock(mutex);
  return streamWrites;
}

std::vector<uint8_t> Wire(uint16_t major, uint16_t minor, const std::vector<uint8_t>& payload) {
  // Uses the protocol's own builder, so tests do not repeat the header layout.
  return VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload));
}

std::vector<uint8_t> Wire(const Packet& packet) { return Wire(packet.major, packet.minor, packet.payload); }

}  // namespace packet_fakes

int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t major, uint16_t minor, const ClientPtr&, const ConnectionPtr&,
                                             uint8_t* payload, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex);
  // Copies the payload, so the record does not depend on the caller's buffer afterwards.
  processed.push_back({major, minor, std::vector<uint8_t>(payload, payload + length)});
  return 0;
}

int ZelnorCore_Google_StreamWrite(const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* data,
                                  size_t length) {
  std::lock_guard<std::mutex> lock(mutex);
  // Recorded before the result is chosen, so failed writes are listed too.
  streamWrites.push_back({client, connection, std::vector<uint8_t>(data, data + length)});
  return streamWriteResult < 0 ? streamWriteResult : static_cast<int>(length);
}
