// ZELNOR_GLOBAL: the core library's one global state object. All parts of the core reach it
// directly as `Global`. Members are added by the part that owns them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display/display.h"
#include "velmar/velmar_protocol.h"
#include "zelnorcore_client.h"
#include "zelnorcore_event.h"
#include "zelnorcore_lock.h"
#include "zelnorcore_thread.h"
#include "zelnorlib/zelnorlib.h"

class QVXmppLib;
struct ZELNOR_GLOBAL_IO;
struct ZELNOR_GOOGLE_READER;

class ZELNOR_GLOBAL {
 public:
  ZELNOR_GLOBAL();
  virtual ~ZELNOR_GLOBAL();
  ZELNOR_GLOBAL(const ZELNOR_GLOBAL&) = delete;
  ZELNOR_GLOBAL& operator=(const ZELNOR_GLOBAL&) = delete;

  // 0 stopped, 1 started. Written only by start-up, shutdown, sleep and wake.
  std::atomic<int32_t> ZelnorCoreState{0};

  // Asynchronous I/O (zelnorcore_io.h): the I/O services, the acceptors, the discovery socket
  // and the usbmuxd ring, from construction to destruction of Global. Declared first among
  // what holds sockets, so that it outlives them. One thread per service, both in IoThreadGroup.
  std::unique_ptr<ZELNOR_GLOBAL_IO> Io;
  std::atomic<int32_t> IoVelmarPortThreadCount{0};
  ZelnorThreadGroup IoThreadGroup;

  // Listening port of each VELMAR_PORT_TYPE_* (0: none).
  int32_t PortTable[VELMAR_PORT_TYPE_COUNT] = {};

  // Guards the Wi-Fi acceptors (Io->ClientAcceptorArray).
  RankedMutex AcceptorMutex{LockRank::Acceptors, "acceptor slots"};

  // Notifications: the callback (set and cleared under NotiQueueMutex), the queue, first in
  // first out, and its delivery thread woken by NotiEvent.
  std::atomic<ZELNOR_NOTI_CALLBACK> NotiCallback{nullptr};
  RankedMutex NotiQueueMutex{LockRank::Innermost, "notification queue"};
  std::deque<std::unique_ptr<ZELNOR_NOTIFICATION>> NotiQueue;
  ZELNOR_EVENT NotiEvent;
  ZelnorThread NotiThread;
  std::atomic<uint8_t> NotiThreadRun{0};

  // Tablets, in order of addition.
  std::vector<ClientPtr> ClientContextList;
  RankedMutex ClientContextListMutex{LockRank::ClientList, "client list"};

  // Guards the discovery socket and the sender of the last datagram (Io->BroadcastSocket,
  // Io->BroadcastSender).
  RankedMutex BroadcastSocketMutex{LockRank::Innermost, "discovery socket"};

  // Connections accepted or opened and not yet removed; AcceptCounter orders Wi-Fi accepts.
  std::vector<ConnectionPtr> ClientConnectionList;
  RankedMutex ClientConnectionListMutex{LockRank::ConnectionList, "connection list"};
  std::atomic<uint64_t> AcceptCounter{0};

  // What the PC tells tablets about itself; the display list joins it with the display part.
  struct {
    std::atomic<uint8_t> OS_type{0};
    std::atomic<uint8_t> OS_major{0};
    std::atomic<uint8_t> OS_minor{0};
    std::atomic<uint8_t> OS_extra{0};
  } SystemInfo;

  // Every received packet is processed under this lock, one at a time.
  RankedMutex ProcessingLock{LockRank::Processing, "processing lock"};
  // The minor type of the last DATA packet (the cursor thread reads it).
  std::atomic<int32_t> LastInputKind{-1};
  // The last tablet's native size from SET_DEVICE.
  std::atomic<uint16_t> TabletNativeWidth{0};
  std::atomic<uint16_t> TabletNativeHeight{0};

  // Serialises setting up and tearing down the displays' encoders (they read the bound tablets).
  RankedMutex EncoderMutex{LockRank::Encoder, "encoder set-up"};

  // Display lock: display-change handling, the display-related UI requests, and the packet
  // processor while it binds clients, describes displays and injects input.
  RankedMutex DisplayLock{LockRank::Display, "display lock"};

  // Next client id, 1 after every start-up.
  int32_t NextClientID = 1;
  RankedMutex NextClientIDMutex{LockRank::Innermost, "next client id"};

  // Woken by device arrivals and removals (adb scan) and by display changes (the virtual
  // display's resolution change). Recreated at start-up, after their waiters were joined.
  std::unique_ptr<ZELNOR_EVENT> DisplayChangeEvent;
  std::unique_ptr<ZELNOR_EVENT> DeviceChangeEvent;

  // Hidden message window and its thread.
  void* ModuleInstance = nullptr;
  std::atomic<uintptr_t> MsgWnd{0};
  ZelnorThread MsgLoopThread;

  // Virtual HID bus handle (0: not open).
  std::atomic<intptr_t> BusDeviceHandle{0};
  // The virtual display is switched on (extend mode).
  std::atomic<uint8_t> bVExtDisplayEnabled{0};
  // Virtual display control device (0 or -1: not open).
  std::atomic<intptr_t> DeviceHandle{0};

  // Written by the GUI thread, read by the packet path: copy it under its mutex.
  ZELNOR_USER_SETTING UserSetting{};
  RankedMutex UserSettingMutex{LockRank::Innermost, "user setting"};

  // Maximum number of connected tablets, 1 after every start-up.
  int32_t MaxClient = 1;
  RankedMutex MaxClientMutex{LockRank::Innermost, "maximum clients"};

  // Tuning of the display and sound threads.
  std::atomic<int32_t> FixedDelayTime{0};
  std::atomic<int32_t> ScreenChangeDetect{1};
  std::atomic<int32_t> FrameLimit{30};
  std::atomic<int32_t> AudioFetchCnt{0};
  std::atomic<int32_t> screen_capture_mode{0};
  ZELNOR_FRAME_STATISTICS FrameStatistics{};
  RankedMutex FrameStatisticsMutex{LockRank::Innermost, "frame statistics"};

  // At most one display thread re-creates its capture and encoder resources at a time.
  uint8_t DisplayResetSlot = 0;
  RankedMutex DisplayResetSlotMutex{LockRank::Innermost, "display reset slot"};
  // 1 while the secure desktop is shown (the cursor thread sets it); its screen comes from the
  // helper service, one request at a time across all display threads.
  std::atomic<uint8_t> SecureDesktopActive{0};
  RankedMutex SvcScreenMutex{LockRank::Innermost, "service screen exchange"};

  // Check-connection thread: asks every admitted tablet off the screen page once a second.
  ZelnorThread SendCheckConnectionThread;
  uint8_t SendCheckConnectionThreadRun = 0;  // guarded by SendCheckConnectionMutex
  RankedMutex SendCheckConnectionMutex{LockRank::Innermost, "check-connection run flag"};
  std::condition_variable_any SendCheckConnectionWake;

  // 1 between a sleep request and the next wake request or start-up.
  std::atomic<uint8_t> fSleep{0};

  // adb: the serials in state "device" of the latest listing, and those a client was created
  // for (in order of creation). Both under Mutex.
  struct {
    RankedMutex Mutex{LockRank::AdbDeviceList, "adb device list"};
    std::vector<std::string> Current;
    std::vector<std::string> ArrPrevSerialNum;
  } AdbDeviceList;
  std::atomic<uint8_t> AdbScanRun{0};
  ZelnorThreadGroup AdbThreadGroup;

  // usbmuxd: the listening connection (its ring is Io->MuxdReadBuffer), the connect thread and
  // its run flag.
  SharedSlot<_CLIENT_TCP_CONNECTION> iTunesMuxdConnection;
  ZelnorThread MuxdConnectThread;
  std::atomic<uint8_t> MuxdConnectThreadRun{0};

  // Display list: the displays of the desktop, primary first, then the total screen. Walks,
  // appends and removals under DisplayListMutex.
  std::vector<std::shared_ptr<_DISP_INFO>> DisplayList;
  RankedMutex DisplayListMutex{LockRank::DisplayList, "display list"};
  std::atomic<uint16_t> TotalWidth{0};
  std::atomic<uint16_t> TotalHeight{0};
  // The last known resolution of the virtual display.
  std::atomic<uint16_t> PrevZelnorDeviceWidth{0};
  std::atomic<uint16_t> PrevZelnorDeviceHeight{0};
  // Where the display facts come from; created on first use under DisplayProviderMutex.
  std::unique_ptr<zelnor::platform::DisplayProvider> DisplayProvider;
  RankedMutex DisplayProviderMutex{LockRank::Innermost, "display provider"};

  // Google tunnel. The XMPP client object, null while signed out: set and cleared (before it is
  // deleted) under GoogleStreamMutex, so a stream operation that finds it there under that
  // mutex may use it until it lets go. The stream mutex is recursive: the glue holds it around
  // the object's stream operations, which take it themselves.
  std::atomic<QVXmppLib*> m_pXmppLib{nullptr};
  RankedMutex GoogleStreamMutex{LockRank::GoogleStream, "google stream", RankedMutex::Recursive};
  // One packet at a time on each of the Google client's two streams, held while it is written
  // and, when only part of it went out, until the streams are closed: nothing may follow the
  // fragment. Never taken on the signalling thread, which a blocked write waits for.
  RankedMutex GoogleWriteMutex[2] = {{LockRank::GoogleWrite, "google write 0"}, {LockRank::GoogleWrite, "google write 1"}};
  // Sign-in and sign-out one at a time (never taken on the signalling thread).
  RankedMutex GoogleSessionMutex{LockRank::GoogleSession, "google session"};
  // The client context of the tablet reached through the tunnel; copied under its mutex.
  ClientPtr GoogleClient;
  RankedMutex GoogleClientMutex{LockRank::Innermost, "google client"};
  // The tunnel's reader and clean-up threads, kept until joined.
  std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> GoogleReaders;
  std::list<ZelnorThread> GoogleCleanupThreads;
  RankedMutex GoogleThreadsMutex{LockRank::Innermost, "google threads"};
};

extern ZELNOR_GLOBAL Global;
