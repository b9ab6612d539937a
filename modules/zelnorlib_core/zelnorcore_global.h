// ZELNOR_GLOBAL: the core library's one global state object. All parts of the core reach it
// directly as `Global`. Members are added by the part that owns them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/display.h"
#include "velmar/velmar_protocol.h"
#include "zelnorcore_client.h"
#include "zelnorcore_event.h"
#include "zelnorcore_lock.h"
#include "zelnorcore_thread.h"
#include "zelnorlib/zelnorlib.h"

struct _DISP_INFO;
class QVXmppLib;
struct ZELNOR_GOOGLE_READER;

using IoWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

class ZELNOR_GLOBAL {
 public:
  ZELNOR_GLOBAL();
  virtual ~ZELNOR_GLOBAL();
  ZELNOR_GLOBAL(const ZELNOR_GLOBAL&) = delete;
  ZELNOR_GLOBAL& operator=(const ZELNOR_GLOBAL&) = delete;

  // 0 stopped, 1 started. Written only by start-up, shutdown, sleep and wake.
  std::atomic<int32_t> ZelnorCoreState{0};

  // Asynchronous I/O: the port service (Wi-Fi and tunnel sockets, the port connections of
  // USB tablets) and the USB service (USB control connections); one thread each, both in
  // IoThreadGroup. A work object keeps a service running while the core is started.
  boost::asio::io_context IoVelmarPortService;
  boost::asio::io_context IoUSBCService;
  std::optional<IoWork> IoVelmarPortServiceWork;
  std::optional<IoWork> IoUSBCServiceWork;
  std::atomic<int32_t> IoVelmarPortThreadCount{0};
  ZelnorThreadGroup IoThreadGroup;

  // Listening port of each VELMAR_PORT_TYPE_* (0: none).
  int32_t PortTable[VELMAR_PORT_TYPE_COUNT] = {};

  // Wi-Fi acceptors by port type. Opened and closed from several threads (GUI, I/O, START),
  // so every change happens under AcceptorMutex.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> ClientAcceptorArray[VELMAR_PORT_TYPE_COUNT];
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

  // Discovery socket and the sender of the last datagram.
  std::shared_ptr<boost::asio::ip::udp::socket> BroadcastSocket;
  boost::asio::ip::udp::endpoint BroadcastSender{boost::asio::ip::udp::v4(), 0};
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
  std::mutex SvcScreenMutex;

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

  // usbmuxd: the listening connection, the ring its bytes are reassembled in (touched only by
  // its read completion and by start-up), the connect thread and its run flag.
  SharedSlot<_CLIENT_TCP_CONNECTION> iTunesMuxdConnection;
  boost::circular_buffer<uint8_t> MuxdReadBuffer;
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
  std::mutex GoogleSessionMutex;
  // The client context of the tablet reached through the tunnel; copied under its mutex.
  ClientPtr GoogleClient;
  RankedMutex GoogleClientMutex{LockRank::Innermost, "google client"};
  // The tunnel's reader and clean-up threads, kept until joined.
  std::vector<std::shared_ptr<ZELNOR_GOOGLE_READER>> GoogleReaders;
  std::list<ZelnorThread> GoogleCleanupThreads;
  RankedMutex GoogleThreadsMutex{LockRank::Innermost, "google threads"};
};

extern ZELNOR_GLOBAL Global;
