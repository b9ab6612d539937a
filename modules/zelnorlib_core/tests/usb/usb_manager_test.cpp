// The USB device manager with a test's own tablet end of the control connection: port
// requests framed every way the tablet may send them, on both transports; clients of
// attached devices and their monitors; the USB device feed; start and stop cycles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "usb/usb.h"
#include "usb_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_msgwnd.h"
#include "zelnorcore_usb.h"

using namespace usb_test;

namespace {

// The kernel keeps one entry per thread in this directory. Only two readings are ever compared, so
// a constant extra entry would not matter, here or for the descriptors.
size_t Threads() { return static_cast<size_t>(core_test::CountEntries("/proc/self/task")); }
size_t Descriptors() { return static_cast<size_t>(core_test::CountEntries("/proc/self/fd")); }

// The USB I/O service with its thread, as the USB side runs it; stopped as shutdown does.
class UsbIo : public ::testing::Test {
 protected:
  void SetUp() override {
    Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
    {
      std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
      // With a limit of one, the single client that FillTheLimit adds is enough to have every port
      // request refused.
      Global.MaxClient = 1;
    }
    // The work guard keeps the service's run loop from returning while no read is pending, so it
    // has to exist before the thread starts. restart clears the stopped state that the previous
    // test's TearDown left.
    Global.Io->IoUSBCServiceWork.emplace(boost::asio::make_work_guard(Global.Io->IoUSBCService));
    Global.Io->IoUSBCService.restart();
    Global.IoThreadGroup.Create("TestUsbIo", ZelnorCore_USB_DispatcherThread);
  }
  // Monitors end first so that none reconnects, then the connections are closed while the I/O
  // thread can still run their handlers. The lists are emptied after the services have stopped,
  // and the tablet ends are closed last so that the core's side ends each connection.
  void TearDown() override {
    ZelnorCore_Client_USBC_MonitoringThreadStopAll();
    ZelnorCore_Socket_DisconnectAll();
    ZelnorCore_StopIoServices();
    ZelnorCore_Socket_RemoveAllClientConnectionList();
    ZelnorCore_Client_RemoveAll();
    for (int fd : peers_) close(fd);
  }

  // A client whose control connection is open, its tablet end returned in *peer.
  ClientPtr ControlClient(bool adb, const std::string& id, int* peer) {
    ConnectionPtr record;
    EXPECT_EQ(ZelnorCore_Socket_ConnectionNew(&record), 0);
    if (adb) {
      // A loopback TCP connection, as an adb forward gives.
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      // The port stays 0, so the kernel picks a free one; getsockname below reads it back for the
      // connect.
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(listen(listener, 1), 0);
      socklen_t len = sizeof a;
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
      auto s = std::make_shared<TcpSocket>(Global.Io->IoUSBCService);
      // A blocking connect works on this single thread because the listen backlog completes it
      // before accept4 is called.
      s->connect(TcpEndpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port)));
      *peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Closing the listener leaves the accepted connection open.
      close(listener);
      record->ConnectionType = CONNECTION_TYPE_TCP;
      record->Socket = s;
      record->LocalPort = ntohs(a.sin_port);
    } else {
      int pair[2];
      // pair[0] passes to the StreamSocket, which closes it; pair[1] stays with the test and is
      // closed through peers_.
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      record->ConnectionType = CONNECTION_TYPE_MUXD;
      record->stream.pClientSocket = std::make_shared<StreamSocket>(
          Global.Io->IoUSBCService, boost::asio::generic::stream_protocol(AF_UNIX, 0), pair[0]);
      *peer = pair[1];
    }
    peers_.push_back(*peer);
    ClientPtr client;
    EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
    client->USBDeviceID = id;
    client->ClientNetworkType = adb ? CLIENT_NETWORK_ADB_USB : CLIENT_NETWORK_ITUNES_USB;
    client->ClientState = CLIENT_STATE_USBC_CONNECTED;
    client->USBCConnection.store(record);
    // Added only when its fields are filled in, since from here on other threads can find the
    // client in the list.
    ZelnorCore_Client_Add(client);
    // Comes last because the read works on the connection stored in USBCConnection. Its handlers
    // then run on the I/O thread, so tests wait for their effects.
    EXPECT_EQ(adb ? ZelnorCore_Adb_ReadAsyncUSBCPort(client) : ZelnorCore_iTunes_ReadAsyncUSBCPort(client), 0);
    return client;
  }

  // Another tablet that holds the only place: every port request is answered 00 09 without
  // a port connection, which makes each handled request visible on the wire.
  void FillTheLimit() {
    ClientPtr other;
    ASSERT_EQ(ZelnorCore_Client_New(&other), 0);
    other->USBDeviceID = "other";
    // READY is a state that counts against the limit; no connection is needed for that.
    other->ClientState = CLIENT_STATE_READY;
    ZelnorCore_Client_Add(other);
  }

  // The tablet ends handed out by ControlClient, closed in TearDown; a test must not close one
  // itself or it would be closed twice.
  std::vector<int> peers_;
};

// The flag picks the kind of socket, the client's network type and which of the two read functions
// ControlClient starts.
struct Transport {
  const char* name;
  bool adb;
};
constexpr Transport kTransports[] = {{"adb", true}, {"usbmuxd", false}};

TEST_F(UsbIo, EveryCompleteRequestIsHandledInOrderWhateverItsFraming) {
  FillTheLimit();
  const Bytes request = PortRequest(5112, 2);
  // Pins the layout the cases build on: 10 bytes of header ending in message_length 8, then port
  // 5112 (0x13F8, sent as F8 13 00 00) and type 2, each in four little-endian bytes, 18 in all.
  ASSERT_EQ(request, (Bytes{0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x13, 0x00, 0x00, 0x02,
                            0x00, 0x00, 0x00}));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Each entry of writes is one write to the socket; answers is how many replies must follow. A
  // dropped or failed request adds none, so a bad request with its retry counts 1.
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
    int answers;
  };
  // The split case cuts 18 bytes into 5 and 13, inside the header. PortRequest's third argument
  // overrides message_length: 0 and 4 are too short for port and type, while 12 carries 4 bytes
  // beyond them that must be skipped for the next request to be found. 65536 is one above the
  // highest port.
  const Case cases[] = {
      {"one request", {request}, 1},
      {"two requests in one write", {cat({request, PortRequest(5113, 3)})}, 2},
      {"5 bytes, then 13", {Bytes(request.begin(), request.begin() + 5), Bytes(request.begin() + 5, request.end())}, 1},
      {"message_length 0 is dropped", {cat({PortRequest(0, 0, 0), request})}, 1},
      {"message_length 4 is dropped whole", {cat({PortRequest(5112, 0, 4), request})}, 1},
      {"message_length 12 uses its first 8 bytes", {cat({PortRequest(5112, 2, 12), request})}, 2},
      {"port 0 fails, its retry is answered", {PortRequest(0, 2), request}, 1},
      {"port 65536 fails, its retry is answered", {cat({PortRequest(65536, 2), request})}, 1},
      {"type 7 fails, its retry is answered", {PortRequest(5112, 7), request}, 1},
  };
  // Runs on across both transports, giving dev0 to dev17, because earlier clients stay in the list
  // until TearDown and need distinct ids.
  int n = 0;
  for (const Transport& t : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      int peer = -1;
      ClientPtr client = ControlClient(t.adb, "dev" + std::to_string(n++), &peer);
      for (const Bytes& w : c.writes) ASSERT_TRUE(WriteAll(peer, w));
      for (int i = 0; i < c.answers; ++i) EXPECT_EQ(ReadExactly(peer, 15), kAnswerLimit) << "answer " << i;
      // In step: one more request gets exactly one more answer, and the connection lives on.
      ASSERT_TRUE(WriteAll(peer, PortRequest(5116, 6)));
      // If an earlier case had left bytes over or taken too many, this request would be cut at the
      // wrong place and its answer would not come.
      EXPECT_EQ(ReadExactly(peer, 15), kAnswerLimit);
      EXPECT_EQ(client->ClientState, CLIENT_STATE_USBC_CONNECTED);
      EXPECT_TRUE(client->USBCConnection.load() != nullptr);
    }
  }
}

TEST_F(UsbIo, AnOversizedMessageClosesTheControlConnectionAsAReadErrorDoes) {
  FillTheLimit();
  for (const Transport& t : kTransports) {
    for (uint32_t length : {1048567u, 2000000u}) {
      SCOPED_TRACE(std::string(t.name) + " message_length " + std::to_string(length));
      int peer = -1;
      ClientPtr client = ControlClient(t.adb, std::string(t.name) + std::to_string(length), &peer);
      // A normal request first: its answer shows that the connection works, so the close that
      // follows is due to the length alone.
      ASSERT_TRUE(WriteAll(peer, PortRequest(5112, 2)));
      EXPECT_EQ(ReadExactly(peer, 15), kAnswerLimit);
      ASSERT_TRUE(WriteAll(peer, PortRequest(5112, 2, length)));
      EXPECT_TRUE(ClosedWithin(peer));
      // The tablet end can see the close before the handler has cleared the client's connection,
      // hence the wait.
      EXPECT_TRUE(Eventually([&] { return client->USBCConnection.load() == nullptr; }));
      EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
    }
  }
}

TEST_F(UsbIo, TheTabletClosingItsControlPortLeavesTheClientInitializing) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    int peer = -1;
    ClientPtr client = ControlClient(t.adb, t.name, &peer);
    // shutdown ends the stream in both directions but keeps the descriptor, which TearDown closes.
    shutdown(peer, SHUT_RDWR);
    EXPECT_TRUE(Eventually([&] { return client->USBCConnection.load() == nullptr; }));
    EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
  }
}

TEST_F(UsbIo, ClientsOfAttachedDevices) {
  // Reported twice: one client; a type no transport has: the client stays, without monitor.
  const USBInfo info{"42", "4776", "00008030-ABC", "338755584"};
  // The four values of info are, in order, the device id, product id, serial number and location
  // id, as the checks below read them back.
  ASSERT_EQ(ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ITUNES_USB, info), 0);
  ASSERT_EQ(ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ITUNES_USB, info), 0);
  ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID("42");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SerialNumber, "00008030-ABC");
  EXPECT_EQ(client->ProductID, "4776");
  EXPECT_EQ(client->LocationID, "338755584");
  EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    // Checked before the odd device is added, so one entry proves that the second report made no
    // new client.
    EXPECT_EQ(Global.ClientContextList.size(), 1u);
  }
  EXPECT_TRUE(client->USBCMonitoringThread.Running());

  // The error does not undo the client: it is found by its id right after, but its monitor thread
  // was never started.
  EXPECT_EQ(ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_WIFI, USBInfo{"odd", "", "", ""}), -133);
  ClientPtr odd = ZelnorCore_Client_FindByUSBDeviceID("odd");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->USBCMonitoringThread.Joinable());

  // Detached: the client goes and its monitor ends (it pauses on the stop, not for 3 s).
  EXPECT_EQ(ZelnorCore_iTunes_CleanupDevice("nobody"), -50);
  EXPECT_EQ(ZelnorCore_Adb_CleanupDevice("nobody"), -50);
  EXPECT_EQ(ZelnorCore_iTunes_CleanupDevice("42"), 0);
  EXPECT_FALSE(ZelnorCore_Client_FindByUSBDeviceID("42"));
  // The test's own pointer keeps the client alive after it has left the list. Not joinable means
  // the cleanup had already joined the thread when it returned.
  EXPECT_FALSE(client->USBCMonitoringThread.Running());
  EXPECT_FALSE(client->USBCMonitoringThread.Joinable());
}

TEST(UsbFeed, RegisteringSwitchesTheHiddenWindowsUsbFeedOn) {
  Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
  // Set before the loop thread starts, so the loop sees the core as running from its first step.
  Global.ZelnorCoreState = 1;
  Global.MsgLoopThread.Start("TestMsgLoop", [] { ZelnorCore_MsgLoop(nullptr, &Global.MsgWnd); });
  // The window is created on the loop's thread, so nothing may be injected or registered until its
  // handle is there.
  ASSERT_TRUE(Eventually([] { return Global.MsgWnd != 0; }));
  namespace usb = zelnor::platform::usb;
  const usb::UsbEvent add = UsbArrival("/sys/devices/test/usb1/1-2");

  // Off until the USB side registers: an arrival wakes nobody.
  ASSERT_EQ(usb::InjectSim(add), 0);
  // -1 is the time-out: 300 ms pass without a signal. The later waits expect 0, a signal, and
  // allow up to 10 seconds for it.
  EXPECT_EQ(ZelnorCore_Event_WaitSignalFor(Global.DeviceChangeEvent.get(), 300), -1);

  ASSERT_EQ(ZelnorCore_Adb_RegisterNotification(), 0);
  ASSERT_EQ(ZelnorCore_Adb_RegisterNotification(), 0);  // again (every wake-up): still one feed
  usb::UsbEvent remove = add;
  remove.action = usb::Action::Remove;
  remove.actionName = "remove";
  // Each event is waited for before the next is injected, so the removal has to give a signal of
  // its own. The wait also uses the signal up, which the single-arrival check below depends on.
  for (const usb::UsbEvent& ev : {add, remove}) {
    ASSERT_EQ(usb::InjectSim(ev), 0);
    EXPECT_EQ(ZelnorCore_Event_WaitSignalFor(Global.DeviceChangeEvent.get(), 10000), 0) << ev.actionName;
  }
  // One feed: a single arrival signals once.
  ASSERT_EQ(usb::InjectSim(add), 0);
  EXPECT_EQ(ZelnorCore_Event_WaitSignalFor(Global.DeviceChangeEvent.get(), 10000), 0);
  // A second feed would signal again for the same arrival, and this wait would then return 0.
  EXPECT_EQ(ZelnorCore_Event_WaitSignalFor(Global.DeviceChangeEvent.get(), 300), -1);

  // The window is destroyed and its cleanup awaited before the state goes back to 0, so no loop
  // thread is left for the next test.
  ZelnorCore_DestroyMsgWnd();
  ZelnorCore_WaitMsgWndCleanup();
  Global.ZelnorCoreState = 0;
}

TEST(UsbCycles, StartAndStopLeaveNoThreadNorDescriptor) {
  Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
  auto cycle = [] {
    ASSERT_EQ(ZelnorCore_USB_Init(), 0);  // neither usbmuxd nor adb here
    // One device on each transport, so that both kinds of monitor are running when the stop comes.
    ASSERT_EQ(ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ITUNES_USB, USBInfo{"7", "1", "S", "2"}), 0);
    ASSERT_EQ(ZelnorCore_USB_DeviceCreate(CLIENT_NETWORK_ADB_USB, USBInfo{"SER", "", "", ""}), 0);
    StopUsbSide();
  };
  cycle();  // first use sets up what lives for the process (pools, resolver)
  // The baseline is taken after one complete cycle; measured before it, what the process keeps for
  // good would look like a leak.
  const size_t threads = Threads(), descriptors = Descriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cycle();
  }
  // An ended thread can stay listed for a moment, so the count is polled. Over 20 cycles even one
  // thread lost per cycle would show as 20 too many.
  EXPECT_TRUE(Eventually([&] { return Threads() == threads; })) << Threads() << " threads, was " << threads;
  EXPECT_EQ(Descriptors(), descriptors);
  // The group must have let go of its threads too, not just seen them end.
  EXPECT_EQ(Global.IoThreadGroup.Size(), 0u);
}

}  // namespace
