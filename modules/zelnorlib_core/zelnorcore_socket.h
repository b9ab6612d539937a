// The connection list: connection records of tablets (zelnorcore_connection.h) from their
// creation to their removal, their attachment to client contexts, their read loops and their
// teardown.
#pragma once

#include <cstdint>
#include <string>

#include "zelnorcore_fwd.h"

// Connection records and the connection list.
int ZelnorCore_Socket_ConnectionNew(ConnectionPtr* out);
void ZelnorCore_Socket_ConnectionAdd(const ConnectionPtr& connection);
void ZelnorCore_Socket_ConnectionRemove(const ConnectionPtr& connection);
bool ZelnorCore_Socket_ConnectionDelete(_CLIENT_TCP_CONNECTION* connection, bool release);
std::string ZelnorCore_Socket_PeerAddressText(const _CLIENT_TCP_CONNECTION& connection);

// Grouping, read loop, teardown.
int ZelnorCore_Socket_AddConnection_GlobalToClientContext(const ClientPtr& client, const std::string& peerAddress);
// Starts the read loop of an attached connection (its ring's capacity set).
void ZelnorCore_Socket_StartRead(const ClientPtr& client, const ConnectionPtr& connection);
void ZelnorCore_Socket_CloseClientConnections(const ClientPtr& client);
void ZelnorCore_Socket_DisconnectAll();
void ZelnorCore_Socket_CloseAllConnections();
void ZelnorCore_Socket_RemoveAllClientConnectionList();
bool ZelnorCore_Socket_IsExistedClientSocketType(int32_t socketType, const ClientPtr& client);
