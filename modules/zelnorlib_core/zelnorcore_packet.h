// Packets: framing of received bytes into packets for the processor, and new packets with
// their header written.
#pragma once

#include <boost/circular_buffer_fwd.hpp>
#include <cstddef>
#include <cstdint>

#include "zelnorcore_fwd.h"

struct VELMAR_HEADER;

// Framing of received bytes.
int ZelnorCore_Socket_VelmarPacketParser(size_t received, const uint8_t* bytes, const ClientPtr& client,
                                         const ConnectionPtr& connection);
int ZelnorCore_Socket_PushBuffer(size_t received, const uint8_t* bytes, const ConnectionPtr& usbcConnection);
// How many bytes the next read may ask for: the ring's free room (at most the receive buffer's
// size). Sized this way, a read never overflows the ring while a packet is still arriving.
size_t ZelnorCore_Socket_ReadRoom(const _CLIENT_TCP_CONNECTION& connection);
// Pieces of the parser: 0 when the front of the ring holds a header start (after dropping bytes
// that cannot start one), -1 otherwise; copies of the first bytes, across the wrap-around.
int ZelnorCore_ValidateVelmarHeader(boost::circular_buffer<uint8_t>& readBuffer);
int ZelnorCore_CopyFirstXByteFromCircularBuffer(const boost::circular_buffer<uint8_t>& readBuffer, uint8_t* out,
                                                size_t count);
int ZelnorCore_Socket_VelmarHeaderFromBuffer(const boost::circular_buffer<uint8_t>& readBuffer, VELMAR_HEADER* out);

// A new packet of 10 + length zeroed bytes with its header written; null when memory runs out.
uint8_t* ZelnorCore_Socket_GetVelmarHeader(uint16_t major, uint16_t minor, uint32_t length);
int ZelnorCore_Socket_MakeVelmarPacket(uint16_t minor, uint8_t result, int32_t error, uint8_t* packet /* 15 bytes */);
