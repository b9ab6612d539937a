// Framing of received bytes into Velmar packets, and building packets to send.
#include <algorithm>
#include <cstring>
#include <exception>

#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_error.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"

namespace {

constexpr uint8_t kHeaderByte0 = 0x01;  // VELMAR_PROTOCOL_VERSION, low byte first
constexpr uint8_t kHeaderByte1 = 0x02;

// Copies count bytes starting offset bytes into the ring; the caller made sure they are there.
void CopyFromRing(const boost::circular_buffer<uint8_t>& ring, size_t offset, uint8_t* out, size_t count) {
  const auto one = ring.array_one();
  if (offset < one.second) {
    const size_t n = std::min(count, one.second - offset);
    std::memcpy(out, one.first + offset, n);
    out += n;
    count -= n;
    offset = 0;
  } else {
    offset -= one.second;
  }
  if (count > 0) std::memcpy(out, ring.array_two().first + offset, count);
}

}  // namespace

int ZelnorCore_CopyFirstXByteFromCircularBuffer(const boost::circular_buffer<uint8_t>& readBuffer, uint8_t* out,
                                                size_t count) {
  if (out == nullptr || readBuffer.size() < count) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"readBuffer has not enough buffer");
    return ZELNOR_ERROR_GENERAL;
  }
  CopyFromRing(readBuffer, 0, out, count);
  return 0;
}

int ZelnorCore_ValidateVelmarHeader(boost::circular_buffer<uint8_t>& readBuffer) {
  uint8_t first[3];
  if (ZelnorCore_CopyFirstXByteFromCircularBuffer(readBuffer, first, sizeof first) != 0) {
    DBGOUT(DBG_SOCKET, DBG_WARN, L"ZelnorCore_CopyFirstXByteFromCircularBuffer failed. skip header check.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (first[0] == kHeaderByte0 && first[1] == kHeaderByte1 && first[2] <= VELMAR_MAJOR_MAX) return 0;

  // Resynchronise on the next 01 02. Its major byte is not judged again: a header start
  // that was cut off at the end of a read must still be found. The bytes before it go in one
  // step with one line: a peer's megabyte of garbage is one line, not a million.
  size_t drop = 1;
  while (drop + 3 <= readBuffer.size() && !(readBuffer[drop] == kHeaderByte0 && readBuffer[drop + 1] == kHeaderByte1))
    ++drop;  // none found: all but the last two go
  readBuffer.erase_begin(drop);
  if (drop == 1)
    DBGOUT(DBG_SOCKET, DBG_WARN, L"delete a byte from readBuffer. remain : %d", static_cast<int>(readBuffer.size()));
  else
    DBGOUT(DBG_SOCKET, DBG_WARN, L"delete %d bytes from readBuffer. remain : %d", static_cast<int>(drop),
           static_cast<int>(readBuffer.size()));
  if (ZelnorCore_CopyFirstXByteFromCircularBuffer(readBuffer, first, sizeof first) != 0) {
    // One or two bytes left: they are looked at again, as a front, when more data comes.
    DBGOUT(DBG_SOCKET, DBG_WARN, L"ZelnorCore_CopyFirstXByteFromCircularBuffer failed. skip header check.");
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

int ZelnorCore_Socket_VelmarHeaderFromBuffer(const boost::circular_buffer<uint8_t>& readBuffer, VELMAR_HEADER* out) {
  if (out == nullptr || readBuffer.size() < VELMAR_HEADER_SIZE) return ZELNOR_ERROR_GENERAL;
  uint8_t bytes[VELMAR_HEADER_SIZE];
  CopyFromRing(readBuffer, 0, bytes, sizeof bytes);
  return VelmarReadHeader(bytes, sizeof bytes, out) ? 0 : ZELNOR_ERROR_GENERAL;
}

size_t ZelnorCore_Socket_ReadRoom(const _CLIENT_TCP_CONNECTION& connection) {
  return std::min(connection.ConnectionDataQueue.reserve(), ZELNOR_READ_BUFFER_SIZE);
}

int ZelnorCore_Socket_VelmarPacketParser(size_t received, const uint8_t* bytes, const ClientPtr& client,
                                         const ConnectionPtr& connection) {
  if (!connection) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"TcpConnection is null");
    return ZELNOR_ERROR_GENERAL;
  }
  if (received == 0) return 0;
  if (bytes == nullptr) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Received buffer is null. ReceivedSize : %d", static_cast<int>(received));
    return ZELNOR_ERROR_GENERAL;
  }
  auto& ring = connection->ConnectionDataQueue;
  if (ring.reserve() < received) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ReadBuffer is full. BufferSize : %d, BufferCapacity : %d, ReceivedSize : %d",
           static_cast<int>(ring.size()), static_cast<int>(ring.capacity()), static_cast<int>(received));
    ring.clear();
    return ZELNOR_ERROR_READ_BUFFER_OVERFLOW;
  }
  ring.insert(ring.end(), bytes, bytes + received);

  try {
    while (ring.size() >= VELMAR_HEADER_SIZE) {
      if (ZelnorCore_ValidateVelmarHeader(ring) != 0) {
        DBGOUT(DBG_SOCKET, DBG_WARN, L"invalid velmar header");
        break;
      }
      VELMAR_HEADER header;
      if (ZelnorCore_Socket_VelmarHeaderFromBuffer(ring, &header) != 0) break;  // cut short by the resync

      const uint32_t length = header.message_length;
      const uint64_t packetSize = VELMAR_HEADER_SIZE + static_cast<uint64_t>(length);
      if (packetSize > ring.capacity()) {
        // It could never complete; waiting for it would only stall the connection until
        // the ring overflows. Drop what we have and resynchronise on what comes next.
        DBGOUT(DBG_SOCKET, DBG_ERR, L"velmar packet larger than ReadBuffer. message_length : %u, BufferCapacity : %d",
               length, static_cast<int>(ring.capacity()));
        ring.clear();
        return ZELNOR_ERROR_READ_BUFFER_OVERFLOW;
      }
      if (ring.size() < packetSize) break;

      if (Global.ZelnorCoreState == 0) {
        DBGOUT(DBG_SOCKET, DBG_WARN, L"ZELNORCORE_STATE_NOT_READY");
        ring.erase_begin(static_cast<size_t>(packetSize));
        continue;
      }
      PoolBuffer payload(BufferPool::malloc(length));
      if (!payload) {
        DBGOUT(DBG_SOCKET, DBG_ERR, L"payload allocation fail, packet dropped. major : %d, minor : %d, message_length : %u",
               header.major_type, header.minor_type, length);
        ring.erase_begin(static_cast<size_t>(packetSize));
        continue;
      }
      CopyFromRing(ring, VELMAR_HEADER_SIZE, payload.get(), length);
      // Consumed before processing, so that a processor that throws cannot make us see the
      // same packet again.
      ring.erase_begin(static_cast<size_t>(packetSize));

      const int result = ZelnorCore_Socket_VelmarPacketProccessor(header.major_type, header.minor_type, client,
                                                                  connection, payload.get(), length);
      if (result < 0) DBGOUT(DBG_SOCKET, DBG_WARN, L"ZelnorCore_Socket_VelmarPacketProccessor fail.(%d)", result);
    }
  } catch (const std::exception& e) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"exception while parsing. message : %hs", e.what());
    return ZELNOR_ERROR_GENERAL;
  } catch (...) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"unknown exception while parsing");
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

int ZelnorCore_Socket_PushBuffer(size_t received, const uint8_t* bytes, const ConnectionPtr& usbcConnection) {
  if (!usbcConnection) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"USBCConnection is NULL");
    return ZELNOR_ERROR_GENERAL;
  }
  if (received > 0 && bytes == nullptr) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Received buffer is null. ReceivedSize : %d", static_cast<int>(received));
    return ZELNOR_ERROR_GENERAL;
  }
  auto& ring = usbcConnection->ConnectionDataQueue;
  if (ring.reserve() < received) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"ConnectionDataQueue is full. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d",
           static_cast<int>(ring.size()), static_cast<int>(ring.capacity()), static_cast<int>(received));
    return ZELNOR_ERROR_GENERAL;
  }
  if (received > 0) ring.insert(ring.end(), bytes, bytes + received);
  DBGOUT(DBG_SOCKET, DBG_INFO, L"Complete data push. QueueSize : %d, QueueCapacity : %d, ReceivedSize : %d",
         static_cast<int>(ring.size()), static_cast<int>(ring.capacity()), static_cast<int>(received));
  return 0;
}

uint8_t* ZelnorCore_Socket_GetVelmarHeader(uint16_t major, uint16_t minor, uint32_t length) {
  const size_t size = VELMAR_HEADER_SIZE + static_cast<size_t>(length);
  uint8_t* packet = BufferPool::malloc(size);
  if (packet == nullptr) return nullptr;
  std::memset(packet, 0, size);
  VelmarWriteHeader(packet, major, minor, length);
  return packet;
}

int ZelnorCore_Socket_MakeVelmarPacket(uint16_t minor, uint8_t result, int32_t error, uint8_t* packet) {
  if (packet == nullptr) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"Packet is null");
    return ZELNOR_ERROR_GENERAL;
  }
  VelmarWriteResponsePacket(packet, minor, VELMAR_RESPONSE_RESULT{result, error});
  return 0;
}
