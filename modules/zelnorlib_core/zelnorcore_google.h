// The Google tunnel's glue: the exported sign-in and sign-out, the one client context of the
// tablet reached through the tunnel, its two stream records and their readers, its disconnect
// and clean-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zelnorcore_client.h"
#include "zelnorcore_event.h"
#include "zelnorcore_fwd.h"
#include "zelnorcore_thread.h"

// The user information handed to QVXmppLib::initialize, published in the PC's presence.
#pragma pack(push, 1)
struct ZELNOR_XMPP_USER_INFO {
  int32_t ProductNumber;     // 1
  uint8_t ProductBytes[6];   // 2, 1, then the four OS-version bytes of SystemInfo
  char ComputerName[130];    // UTF-8, at most 128 bytes of whole characters, zero-filled
};
#pragma pack(pop)
static_assert(sizeof(ZELNOR_XMPP_USER_INFO) == 140, "user information record");

// The tunnel streams of the Google client: 0 control, 1 screen frames.
constexpr int ZELNOR_GOOGLE_STREAMS = 2;
// What one reader asks the tunnel for at most.
constexpr size_t ZELNOR_GOOGLE_READ_SIZE = 65536;

// One reader of one stream of one connection of the tablet. It owns its run flag and its
// event, so a reader stopped by a disconnect is never revived by the next connect; the record
// stays in Global.GoogleReaders until its thread is joined.
struct ZELNOR_GOOGLE_READER {
  ClientPtr Client;
  ConnectionPtr Connection;  // the record in the client's tunnel slot of StreamIndex
  int StreamIndex = 0;
  std::atomic<uint8_t> Run{1};
  ZELNOR_EVENT Event;
  ZelnorThread Thread;
};

int ZelnorCore_GoogleOAuth2Login(const char* account, const char* token);
int ZelnorCore_GoogleLogin(const char* account, const char* password);

// Creates and lists the Google client (none may exist yet): 0, or -10.
int ZelnorCore_Google_ClientContext_Create();
// Both streams open: the two records, READY, the readers. Only on an INITIALIZING client.
void ZelnorCore_Google_ClientContext_Connect(const ClientPtr& client);
// Back to INITIALIZING once, however many callers race: streams closed, readers stopped,
// INITIALIZE/STOP, admission forgotten, the clean-up thread started. The client stays listed.
void ZelnorCore_Google_ClientContext_Disconnect(const ClientPtr& client);
void ZelnorCore_Google_ClientContext_Disconnect_Cleanup(const ClientPtr& client);
void ZelnorCore_Google_StreamReaderThread(const std::shared_ptr<ZELNOR_GOOGLE_READER>& reader);
void ZelnorCore_Google_StreamReaderStart(const ClientPtr& client);
void ZelnorCore_Google_StreamReaderStop(const ClientPtr& client);
// Unlists the client and, when it is the Google client, forgets it.
void ZelnorCore_Google_ClientContext_Remove(const ClientPtr& client);

// The Google client, or null; copied under its mutex.
ClientPtr ZelnorCore_Google_Client();
// Wakes the reader of that stream (a READ event of the tunnel) while the client is READY or
// CONNECTED.
void ZelnorCore_Google_WakeReader(const ClientPtr& client, int streamIndex);
// Joins (bounded) the tunnel's reader and clean-up threads: shutdown and sleep, after the
// logout. The number of threads found; those still running after the time stay listed.
int ZelnorCore_Google_WaitThreads(int timeoutMs);
// Shutdown and sleep, after the sign-out: no tunnel thread runs on.
void ZelnorCore_WaitTunnelThreads();

// The tunnel's stream write: bytes written, -1 when the client has no such stream.
int ZelnorCore_Google_StreamWrite(const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* data,
                                  size_t length);
