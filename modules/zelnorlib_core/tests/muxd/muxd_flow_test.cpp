// The usbmuxd transport against the fake usbmuxd (property lists written by libplist, devices
// as folders of port sockets): reports in every shape the fake can cut them become clients,
// the last Detached brings a new Listen, and a tablet's ports are reached through the tunnel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_usbmuxd_control.h"
#include "muxd_peer.h"
#include "zelnorcore_adb.h"

namespace {

using namespace muxd_test;
using zelnor::testing::FakeUsbmuxd;

// A listening Unix socket standing for one port of a tablet.
class TabletPort {
 public:
  // Binding creates the socket file, so path must not exist yet. A constructor cannot stop the
  // test with ASSERT, so the outcome is kept for Ok(). addr starts zeroed and the copy stops one
  // byte short, which keeps the path terminated.
  explicit TabletPort(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~TabletPort() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  bool Ok() const { return ok_; }
  // Waits (bounded) for the PC's connection through the fake.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // A partial send counts as failure, and MSG_NOSIGNAL turns a closed connection into false
  // instead of a SIGPIPE that would end the test program.
  bool Send(const Bytes& bytes) { return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // Collects pieces until size bytes are there. On a timeout, an error or the end of the stream it
  // returns what came so far, so callers compare the whole vector. The 20 seconds apply to each
  // wait, not to the sum.
  Bytes Receive(size_t size) {
    Bytes out(size);
    size_t got = 0;
    while (got < size) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::recv(conn_, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1, conn_ = -1;
  bool ok_ = false;
};

class MuxdFlow : public MuxdFixture {
 protected:
  void SetUp() override {
    MuxdFixture::SetUp();
    ASSERT_EQ(fake_.Start(), 0);
    fake_.ExportAddress();
    tablet_ = dir_ + "/tablet";
    std::filesystem::create_directories(tablet_);
  }
  void TearDown() override {
    MuxdFixture::TearDown();
    fake_.Stop();
  }
  long long Stat(const std::string& name) { return fake_.Stats()[name]; }
  static bool ClientAppears(int id) {
    return core_test::Eventually([id] { return ZelnorCore_Client_FindByUSBDeviceID(std::to_string(id)) != nullptr; },
                                 std::chrono::seconds(20));
  }

  FakeUsbmuxd fake_;
  std::string tablet_;
};

// All cases share one listening connection. Garbage and bad lengths have to be skipped on it,
// since a reconnection would raise the listen count checked at the end to 2.
TEST_F(MuxdFlow, ReportsInEveryShapeBecomeClients) {
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  // Attaching starts only after the fake counts the core as a listener, so that the first report
  // has a receiver.
  ASSERT_TRUE(core_test::Eventually([&] { return Stat("listeners") == 1; }));
  const struct {
    const char* fault;  // nullptr: none
    int devices;
  } cases[] = {
      {nullptr, 1},
      {"split-next-report", 1},
      {"split-next-report 3", 1},
      {"batch-reports 3", 3},
      {"garbage-before-next", 1},
      {"garbage-before-next 1", 1},
      {"bad-length 0", 1},
      {"bad-length 8", 1},
      {"bad-length 2000000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "plain");
    if (c.fault) {
      ASSERT_EQ(fake_.Fault(c.fault), 0);
    }
    std::vector<int> ids;
    // All devices of a case are attached before the first is awaited. With batch-reports 3,
    // waiting after each one could block on a report the fake is still holding back.
    for (int i = 0; i < c.devices; ++i) {
      const int id = fake_.Attach("SER-" + std::to_string(i), tablet_, 0x12ab, 0x1410000);
      ASSERT_GT(id, 0);
      ids.push_back(id);
    }
    for (int id : ids) {
      ASSERT_TRUE(ClientAppears(id)) << id;
      const ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(std::to_string(id));
      // The core keeps numbers as decimal strings: 0x12ab is 4779 and 0x1410000 is 21037056.
      EXPECT_EQ(client->ProductID, "4779");
      EXPECT_EQ(client->LocationID, "21037056");
      EXPECT_EQ(client->SerialNumber.rfind("SER-", 0), 0u);
    }
  }
  // Nothing made the core listen again.
  EXPECT_EQ(Stat("listens"), 1);
}

TEST_F(MuxdFlow, LastDetachedBringsANewListenAndTabletsComeBackAsNewClients) {
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  const int first = fake_.Attach("A", tablet_);
  ASSERT_TRUE(ClientAppears(first));
  const int32_t firstClient = ZelnorCore_Client_FindByUSBDeviceID(std::to_string(first))->ClientID;
  const int other = fake_.Attach("B", tablet_);
  ASSERT_TRUE(ClientAppears(other));

  ASSERT_EQ(fake_.Detach(first), 0);
  ASSERT_TRUE(core_test::Eventually([&] { return Stat("listens") == 2; }));
  EXPECT_TRUE(core_test::Eventually([&] { return ZelnorCore_Client_FindByUSBDeviceID(std::to_string(first)) == nullptr; }));
  // The new Listen reported B again: a client of its own again.
  ASSERT_TRUE(ClientAppears(other));
  // firstClient is the number of A's client, so this shows that B does not take over the number of
  // the removed one.
  EXPECT_NE(ZelnorCore_Client_FindByUSBDeviceID(std::to_string(other))->ClientID, firstClient);
  const int third = fake_.Attach("C", tablet_);
  EXPECT_GT(third, other);
  EXPECT_TRUE(ClientAppears(third));
}

TEST_F(MuxdFlow, ControlConnectionAndAPortThroughTheTunnel) {
  // The fake maps a port number to the file port-N in the tablet's folder. Both sockets listen
  // before the tablet is attached, because the core opens the control connection to 5110 by itself
  // once the tablet is reported.
  TabletPort control(tablet_ + "/port-5110");
  TabletPort port(tablet_ + "/port-5112");
  ASSERT_TRUE(control.Ok() && port.Ok());
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  const int id = fake_.Attach("TAB", tablet_);
  ASSERT_TRUE(ClientAppears(id));
  ASSERT_TRUE(control.Accept());
  const ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(std::to_string(id));
  ASSERT_TRUE(core_test::Eventually([&] { return client->ClientState == CLIENT_STATE_USBC_CONNECTED; }));
  EXPECT_EQ(client->ClientNetworkType, CLIENT_NETWORK_ITUNES_USB);
  EXPECT_TRUE(ZelnorCore_iTunes_IsAppleDeviceConnected());

  // The tablet asks for its CONTROL port; the answer follows the opened connection.
  ASSERT_TRUE(control.Send(Bytes{0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x13, 0x00, 0x00,
                                 0x02, 0x00, 0x00, 0x00}));
  // Counted from 0, bytes 10 to 13 of the request hold the port: F8 13 00 00 is little-endian
  // 0x13F8, or 5112. The last four bytes hold the port type.
  ASSERT_TRUE(port.Accept());
  // Ten bytes come first, the last four of them giving the length of what follows: 8 in the
  // request, 5 here, so 15 in all.
  EXPECT_EQ(control.Receive(15), (Bytes{0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                        0x00, 0x00}));
  const ConnectionPtr slot = client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->ConnectionType, CONNECTION_TYPE_MUXD);
  EXPECT_GE(Stat("connect0"), 2);
}

TEST_F(MuxdFlow, RefusedPortRequestCanBeRetried) {
  TabletPort control(tablet_ + "/port-5110");
  ASSERT_TRUE(control.Ok());
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  const int id = fake_.Attach("TAB", tablet_);
  // Accepting already shows that the core knows the tablet, since it opens this connection for a
  // client, so the lookup below needs no wait.
  ASSERT_TRUE(control.Accept());
  const ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(std::to_string(id));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(core_test::Eventually([&] { return client->ClientState == CLIENT_STATE_USBC_CONNECTED; }));

  const Bytes request{0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00,
                      0xF9, 0x13, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};  // DATA on 5113
  // port-5113 is missing: usbmuxd refuses, the tablet gets no answer, nothing stays behind.
  ASSERT_TRUE(control.Send(request));
  // The refusal must have happened before the slot is checked, because the slot is also empty
  // before the request is handled.
  ASSERT_TRUE(core_test::Eventually([&] { return Stat("connect3") >= 1; }));
  EXPECT_TRUE(core_test::Eventually([&] {
    return client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].load() == nullptr;
  }));

  // Only the socket file is new; the same request bytes now succeed. That needs the emptied slot,
  // as a port type whose slot is taken is refused.
  TabletPort data(tablet_ + "/port-5113");
  ASSERT_TRUE(data.Ok());
  ASSERT_TRUE(control.Send(request));
  ASSERT_TRUE(data.Accept());
  // Nothing has been read since the refused request, so an answer to that one would turn up here
  // first.
  EXPECT_EQ(control.Receive(15), (Bytes{0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                        0x00, 0x00}));
}

// ---- start-up without any of it ------------------------------------------------------------

TEST(MuxdStartup, UsbInitReturns0WithoutUsbmuxdOrAdb) {
  ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd", 1);
  if (!std::getenv("ZELNOR_ADB")) ::setenv("ZELNOR_ADB", "/nonexistent/adb", 1);
  // This test runs without the fixture, so it supplies the event itself if none exists yet.
  if (!Global.DeviceChangeEvent) Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
  EXPECT_EQ(ZelnorCore_USB_Init(), 0);
  // The connect thread keeps trying, and nothing was created.
  EXPECT_TRUE(Global.MuxdConnectThread.Joinable());
  EXPECT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 0);
  // The scan and the connect thread are ended before the I/O services, so that neither is left
  // running after the test.
  ZelnorCore_Adb_StopScan();
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ZelnorCore_StopIoServices();
  EXPECT_FALSE(Global.MuxdConnectThread.Joinable());
}

}  // namespace
