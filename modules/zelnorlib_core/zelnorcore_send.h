// Sending packets to tablets on their connections: blocking, or queued on the connection's I/O
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelnorcore_fwd.h"

// The blocking sends leave the packet to the caller; the asynchronous send takes it (released
// by the write completion, or at once when the send cannot start).
int ZelnorCore_Socket_SendPacket_Sync(const uint8_t* packet, const ConnectionPtr& connection, const ClientPtr& client);
int ZelnorCore_Socket_SendPacket_Sync2(const uint8_t* buffer, size_t length, const ConnectionPtr& connection,
                                       const ClientPtr& client);
// A header and a body written as one packet: nothing else gets between them on the connection.
// -24 and no body bytes when the header's write fails.
int ZelnorCore_Socket_SendPacket_Sync2Parts(const uint8_t* head, size_t headLength, const uint8_t* body,
                                            size_t bodyLength, const ConnectionPtr& connection,
                                            const ClientPtr& client);
int ZelnorCore_Socket_SendPacket_Async(uint8_t* packet, const ClientPtr& client, const ConnectionPtr& connection);
int ZelnorCore_Socket_SendPacket_Sync_ToSelectedClient(const uint8_t* packet);
