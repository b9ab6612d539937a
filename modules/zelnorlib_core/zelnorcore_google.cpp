// The Google tunnel's glue around QVXmppLib: sign-in and sign-out, the Google client and its
// two stream records, the readers that feed the packet parser, the stream write of the
// senders, the disconnect and its clean-up thread.
#include "zelnorcore_google.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_air.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_client.h"
#include "zelnorcore_google_helpers.h"
#include "zelnorcore_noti.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_vdisplay.h"
#include "zelnorcore_xmpp.h"
#include "zelnorcore_error.h"

namespace {

// How long a clean-up thread waits for the readers it stopped before it leaves them to the
// shutdown's wait.
constexpr auto kReaderJoinLimit = std::chrono::seconds(10);
// How long shutdown and sleep wait for the tunnel's readers and clean-up threads.
constexpr int kTunnelThreadsWaitMs = 10000;

// The longest prefix of text of at most limit bytes that ends on a whole UTF-8 character.
size_t Utf8Prefix(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t end = limit;
  // Back over continuation bytes to the lead byte of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

ZELNOR_XMPP_USER_INFO BuildUserInfo() {
  ZELNOR_XMPP_USER_INFO info{};
  info.ProductNumber = 1;
  info.ProductBytes[0] = 2;
  info.ProductBytes[1] = 1;
  info.ProductBytes[2] = Global.SystemInfo.OS_type;
  info.ProductBytes[3] = Global.SystemInfo.OS_major;
  info.ProductBytes[4] = Global.SystemInfo.OS_minor;
  info.ProductBytes[5] = Global.SystemInfo.OS_extra;
  char name[129] = {};
  if (ZelnorCore_GetComputerName(name) == 0) {
    const size_t length = Utf8Prefix(name, strnlen(name, 128), 128);
    std::memcpy(info.ComputerName, name, length);
  }
  return info;
}

int Login(const char* function, const char* account, const char* secret, bool token) {
  std::lock_guard<RankedMutex> session(Global.GoogleSessionMutex);
  if (Global.m_pXmppLib != nullptr) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"<== m_pXmppLib != NULL");
    return 0;
  }
  if (Global.ZelnorCoreState != 1) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"error: Global.ZelnorCoreState: %d", Global.ZelnorCoreState.load());
    return ZELNOR_ERROR_GENERAL;
  }
  if (account == nullptr || secret == nullptr) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"<== account or secret is NULL");
    return ZELNOR_ERROR_GENERAL;
  }
  QVXmppLib* lib = new (std::nothrow) QVXmppLib();
  if (lib == nullptr) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"<== QVXmppLib allocation fail");
    return ZELNOR_ERROR_GENERAL;
  }
  {
    std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
    Global.m_pXmppLib = lib;
  }
  // A failed start leaves the object in place: the caller signs out, which releases it.
  int ret = lib->initialize(BuildUserInfo());
  if (ret < 0) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"<== initialize error, ret: %d", ret);
    return ZELNOR_ERROR_GENERAL;
  }
  ret = token ? lib->oauth2_login(account, secret) : lib->login(account, secret);
  if (ret < 0) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"<== login error, ret: %d", ret);
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

// Takes out of the registry the readers that pred picks and the clean-up threads that ended;
// whoever takes a thread out is its only joiner.
template <class Pred>
void TakeThreads(Pred pred, std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>>* readers,
                 std::list<ZelnorThread>* cleanups, bool allCleanups) {
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  auto& list = Global.GoogleReaders;
  for (auto it = list.begin(); it != list.end();) {
    if (pred(**it)) {
      readers->push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  if (cleanups == nullptr) return;
  auto& threads = Global.GoogleCleanupThreads;
  for (auto it = threads.begin(); it != threads.end();) {
    auto next = std::next(it);
    if ((allCleanups || !it->Running()) && !it->IsCurrent()) cleanups->splice(cleanups->end(), threads, it);
    it = next;
  }
}

// Joins the threads taken out until deadline; what is still running goes back.
int JoinTaken(std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>>& readers, std::list<ZelnorThread>& cleanups,
              std::chrono::steady_clock::time_point deadline) {
  auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  int stillRunning = 0;
  std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> back;
  for (auto& reader : readers) {
    if (reader->Thread.Joinable() && !reader->Thread.TimedJoin(left())) {
      back.push_back(reader);
      ++stillRunning;
    }
  }
  for (auto it = cleanups.begin(); it != cleanups.end();) {
    auto next = std::next(it);
    if (it->Joinable() && !it->TimedJoin(left())) ++stillRunning;
    else cleanups.erase(it);
    it = next;
  }
  if (!back.empty() || !cleanups.empty()) {
    std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
    for (auto& reader : back) Global.GoogleReaders.push_back(std::move(reader));
    Global.GoogleCleanupThreads.splice(Global.GoogleCleanupThreads.end(), cleanups);
  }
  return stillRunning;
}

// Joins the threads that ended already (they return at once); keeps the registry short.
void ReapEndedThreads() {
  std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> readers;
  std::list<ZelnorThread> cleanups;
  TakeThreads([](ZELNOR_GOOGLE_READER& r) { return !r.Thread.Running() && !r.Thread.IsCurrent(); }, &readers,
              &cleanups, false);
  JoinTaken(readers, cleanups, std::chrono::steady_clock::now());
}

}  // namespace

int ZelnorCore_GoogleOAuth2Login(const char* account, const char* token) {
  return Login(__func__, account, token, true);
}

int ZelnorCore_GoogleLogin(const char* account, const char* password) {
  return Login(__func__, account, password, false);
}

ClientPtr ZelnorCore_Google_Client() {
  std::lock_guard<RankedMutex> lock(Global.GoogleClientMutex);
  return Global.GoogleClient;
}

int ZelnorCore_Google_ClientContext_Create() {
  if (ClientPtr existing = ZelnorCore_Google_Client()) {
    GOOGLE_LOG(DBG_WARN, L"Google client exists. ClientID : %d", existing->ClientID);
    return 0;
  }
  ClientPtr client;
  const int err = ZelnorCore_Client_New(&client);
  if (err < 0 || !client) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Client_New failed. ErrorCode : %d", err);
    return ZELNOR_ERROR_NO_MEMORY;
  }
  client->ClientNetworkType = CLIENT_NETWORK_GOOGLE;
  {
    std::lock_guard<RankedMutex> lock(Global.GoogleClientMutex);
    Global.GoogleClient = client;
  }
  ZelnorCore_Client_Add(client);
  return 0;
}

void ZelnorCore_Google_ClientContext_Remove(const ClientPtr& client) {
  if (!client) return;
  ZelnorCore_Client_Remove(client);
  ClientPtr forgotten;
  {
    std::lock_guard<RankedMutex> lock(Global.GoogleClientMutex);
    if (Global.GoogleClient == client) forgotten.swap(Global.GoogleClient);
  }
}

void ZelnorCore_Google_ClientContext_Connect(const ClientPtr& client) {
  if (!client) return;
  ReapEndedThreads();
  ConnectionPtr records[ZELNOR_GOOGLE_STREAMS];
  for (ConnectionPtr& record : records) {
    if (ZelnorCore_Socket_ConnectionNew(&record) < 0 || !record) {
      GOOGLE_LOG(DBG_ERR, L"ZelnorCore_Socket_ConnectionNew failed.");
      return;
    }
    record->ConnectionDataQueue.set_capacity(ZELNOR_READ_BUFFER_SIZE);
    record->ConnectionType = CONNECTION_TYPE_GOOGLE;
  }
  {
    // The state test, the records and the readers as one step against a disconnect, which
    // stops the readers it finds under the same mutex.
    std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
    if (client->ClientState != CLIENT_STATE_INITIALIZING) {
      GOOGLE_LOG(DBG_WARN, L"ClientState : %d, connected already", client->ClientState.load());
      return;
    }
    for (int index = 0; index < ZELNOR_GOOGLE_STREAMS; ++index) client->TunnelStream[index].store(records[index]);
    client->ClientState = CLIENT_STATE_READY;
    GOOGLE_LOG(DBG_INFO, L"CLIENT_STATE_READY");
  }
  ZelnorCore_Client_NotifyReady();
  ZelnorCore_Google_StreamReaderStart(client);
}

void ZelnorCore_Google_StreamReaderStart(const ClientPtr& client) {
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  // A disconnect that came first has nothing to stop: no reader may start after it.
  if (client->ClientState < CLIENT_STATE_READY) return;
  for (int index = 0; index < ZELNOR_GOOGLE_STREAMS; ++index) {
    auto reader = std::make_shared<ZELNOR_GOOGLE_READER>();
    reader->Client = client;
    reader->Connection = client->TunnelStream[index].load();
    reader->StreamIndex = index;
    // Bytes that arrived before READY raised no wake-up that a reader saw: read once now.
    ZelnorCore_Event_WakeupSignalQuiet(&reader->Event);
    Global.GoogleReaders.push_back(reader);
    reader->Thread.Start(index == 0 ? "ZelnorGReader0" : "ZelnorGReader1",
                         [reader] { ZelnorCore_Google_StreamReaderThread(reader); });
  }
}

void ZelnorCore_Google_StreamReaderStop(const ClientPtr& client) {
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  for (const auto& reader : Global.GoogleReaders) {
    if (reader->Client != client || reader->Run == 0) continue;
    reader->Run = 0;
    ZelnorCore_Event_WakeupSignal(&reader->Event);
  }
}

void ZelnorCore_Google_WakeReader(const ClientPtr& client, int streamIndex) {
  if (!client) return;
  const int32_t state = client->ClientState;
  if (state != CLIENT_STATE_READY && state != CLIENT_STATE_CONNECTED) return;
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  for (const auto& reader : Global.GoogleReaders)
    if (reader->Client == client && reader->StreamIndex == streamIndex && reader->Run)
      ZelnorCore_Event_WakeupSignalQuiet(&reader->Event);
}

void ZelnorCore_Google_StreamReaderThread(const std::shared_ptr<ZELNOR_GOOGLE_READER>& reader) {
  PoolBuffer buffer(BufferPool::malloc(ZELNOR_GOOGLE_READ_SIZE));
  if (!buffer) {
    GOOGLE_LOG(DBG_ERR, L"read buffer allocation fail. index : %d", reader->StreamIndex);
    return;
  }
  const ConnectionPtr& connection = reader->Connection;
  while (reader->Run) {
    ZelnorCore_Event_WaitSignalQuiet(&reader->Event);
    if (!reader->Run) break;
    // Never more than the reassembly ring can take: what stays in the tunnel is read later.
    const size_t room =
        std::max<size_t>(1, std::min(ZELNOR_GOOGLE_READ_SIZE, ZelnorCore_Socket_ReadRoom(*connection)));
    int count = -1;
    {
      std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
      if (QVXmppLib* lib = Global.m_pXmppLib) count = lib->stream_read(reader->StreamIndex, buffer.get(), room);
    }
    if (count > 0) {
      const int err = ZelnorCore_Socket_VelmarPacketParser(static_cast<size_t>(count), buffer.get(), reader->Client,
                                                          connection);
      if (err < 0) GOOGLE_LOG(DBG_WARN, L"ZelnorCore_Socket_VelmarPacketParser fail. index : %d, err : %d",
                              reader->StreamIndex, err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ZelnorCore_Google_ClientContext_Disconnect(const ClientPtr& client) {
  if (!client) return;
  int32_t state = client->ClientState;
  do {
    if (state == CLIENT_STATE_INITIALIZING) {
      GOOGLE_LOG(DBG_WARN, L"already disconnected");
      return;
    }
  } while (!client->ClientState.compare_exchange_weak(state, CLIENT_STATE_INITIALIZING));
  GOOGLE_LOG(DBG_INFO, L"CLIENT_STATE_INITIALIZING");
  // A tablet that opens its streams again is asked and admitted afresh.
  client->ConfirmationFlag = 0;
  client->Admitted = 0;
  CloseAllStreams();
  ZelnorCore_Google_StreamReaderStop(client);
  for (int index = 0; index < ZELNOR_GOOGLE_STREAMS; ++index) client->TunnelStream[index].reset();
  const int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE,
                                                   ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
  if (err < 0) GOOGLE_LOG(DBG_WARN, L"ZelnorCore_Notification_SendNoti failed.");
  ReapEndedThreads();
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  Global.GoogleCleanupThreads.emplace_back().Start(
      "ZelnorGCleanup", [client] { ZelnorCore_Google_ClientContext_Disconnect_Cleanup(client); });
}

void ZelnorCore_Google_ClientContext_Disconnect_Cleanup(const ClientPtr& client) {
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    client->DispInfo.reset();
  }
  if (!ZelnorCore_Client_IsAnyClientConnected() && ZelnorCore_Display_IsEnabledVirtualDisplay()) {
    const int err = ZelnorCore_Display_DisableVirtualDisplay();
    if (err < 0) GOOGLE_LOG(DBG_ERR, L"ZelnorCore_Display_DisableVirtualDisplay fail. Error Code : %d", err);
  }
  // A stopped or sleeping core keeps its acceptors closed. Shutdown and sleep mark the core
  // stopped before they close the acceptors: seen stopped after the opening, the core may have
  // closed them before it, so they are closed again here.
  if (Global.ZelnorCoreState == 1 && ZelnorCore_Client_GetCountConnectedDevice() < ZelnorCore_GetMaxClient()) {
    const int err = ZelnorCore_Air_OpenAcceptor();
    if (err < 0) DBGOUT(DBG_SOCKET, DBG_ERR, L"ZelnorCore_Air_OpenAcceptor fail. Error Code : %d", err);
    if (Global.ZelnorCoreState != 1) ZelnorCore_Air_CloseAcceptor();
  }
  // The readers this disconnect stopped: they end on their own; joined here, so that repeated
  // connections leave no threads behind.
  std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> readers;
  TakeThreads([&client](ZELNOR_GOOGLE_READER& r) { return r.Client == client && r.Run == 0; }, &readers, nullptr,
              false);
  std::list<ZelnorThread> noCleanups;
  if (JoinTaken(readers, noCleanups, std::chrono::steady_clock::now() + kReaderJoinLimit) > 0)
    GOOGLE_LOG(DBG_WARN, L"a stopped reader is still running");
}

int ZelnorCore_Google_WaitThreads(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int found = 0;
  // A clean-up thread may take readers out while it joins them: look until nothing is left
  // or the time is up.
  for (;;) {
    std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> readers;
    std::list<ZelnorThread> cleanups;
    TakeThreads([](ZELNOR_GOOGLE_READER& r) { return !r.Thread.IsCurrent(); }, &readers, &cleanups, true);
    for (auto& reader : readers) {
      // Signed out, nothing wakes them any more.
      reader->Run = 0;
      ZelnorCore_Event_WakeupSignal(&reader->Event);
    }
    found += static_cast<int>(readers.size() + cleanups.size());
    const int left = JoinTaken(readers, cleanups, deadline);
    if (left > 0) {
      GOOGLE_LOG(DBG_ERR, L"tunnel threads still running : %d", left);
      return found;
    }
    bool empty;
    {
      std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
      empty = Global.GoogleReaders.empty() && Global.GoogleCleanupThreads.empty();
    }
    if (empty || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ZelnorCore_WaitTunnelThreads() { ZelnorCore_Google_WaitThreads(kTunnelThreadsWaitMs); }

extern "C" {

ZELNORLIB_API int ZelnorLibGoogleOAuth2Login(const char* account, const char* token) {
  EXPORT_GUARD("ZelnorLibGoogleOAuth2Login", ZELNOR_ERROR_GENERAL, return ZelnorCore_GoogleOAuth2Login(account, token);)
}

ZELNORLIB_API int ZelnorLibGoogleLogin(const char* account, const char* password) {
  EXPORT_GUARD("ZelnorLibGoogleLogin", ZELNOR_ERROR_GENERAL, return ZelnorCore_GoogleLogin(account, password);)
}

ZELNORLIB_API int ZelnorLibGoogleLogout(void) {
  EXPORT_GUARD("ZelnorLibGoogleLogout", 0, {
    std::lock_guard<RankedMutex> session(Global.GoogleSessionMutex);
    QVXmppLib* lib;
    {
      // From here no stream operation finds it; one under way ends before this returns.
      std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
      lib = Global.m_pXmppLib.exchange(nullptr);
    }
    if (lib == nullptr) {
      DbgOut(DBG_GOOGLE, DBG_ERR, "ZelnorLibGoogleLogout", __LINE__, 0, L"m_pXmppLib == NULL");
      return 0;
    }
    std::unique_ptr<QVXmppLib> owned(lib);
    owned->logout();
    owned.reset();
    // Signed out, no reader or clean-up thread of the tunnel runs on.
    ZelnorCore_Google_WaitThreads(kTunnelThreadsWaitMs);
    return 0;
  })
}

}  // extern "C"
