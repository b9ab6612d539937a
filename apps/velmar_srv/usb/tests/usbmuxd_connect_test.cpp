// usbmuxd_connect and the connect thread through the fake usbmuxd, the tablet's ports played by
// the test as the device folder's sockets: the Connect request, the CONNECT_PORT answers, the
// claim, the refusal, the tunnel handed over, the split request, the reopened control tunnel.
#include <sys/stat.h>

#include <thread>

#include "fake_usbmuxd_control.h"
#include "usbmuxd_connect_fixture.h"
#include "velmar/velmar_protocol.h"

namespace usbmuxd_test {
namespace {

// A CONNECT_PORT request: six leading bytes, then payload length, port and port type, each four
// bytes little-endian. The length is 8, F9 13 reads as 0x13F9 = 5113, and the type is 3. The
// type's low byte is at index 14, which the bad-type test overwrites.
const Bytes kRequestData = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00,
                            0xF9, 0x13, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
// The three answers share a ten-byte head with payload length 5, so a whole answer is 15 bytes.
// The payload is one byte, 1 for success, and a four-byte number: a failed tunnel gives 0 and 0, a
// refused client 0 and 9.
const Bytes kAccepted = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const Bytes kFailed = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kRefused = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};

TEST_F(MuxdDevice, UsbmuxdConnectReplies) {
  const struct {
    const char* name;
    const char* fault;  // armed for the Connect; null: none
    bool tunnel;
  } cases[] = {
      {"plist Result 0", nullptr, true},
      {"plist Result 3", "connect-reply number 3", false},
      {"binary Result 0", "connect-reply binary 0", true},
      {"binary Result 3", "connect-reply binary 3", false},
      {"no reply", "connect-reply none", false},
  };
  Fd port = ListenUnix(folder_ + "/port-5113");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) ASSERT_EQ(muxd_.Fault(c.fault), 0);
    // Requests are indexed from zero, so the count taken before the call is also the index of the
    // Connect it sends.
    const long long before = muxd_.RequestCount();
    Fd tunnel(usbmuxd_connect(5113, deviceId_));
    EXPECT_EQ(tunnel.valid(), c.tunnel);
    ASSERT_EQ(muxd_.RequestCount(), before + 1);
    const auto request = muxd_.RequestAt(before);
    ASSERT_TRUE(request);
    const zelnor::usbmux::Header h = zelnor::usbmux::ReadHeader(request->bytes.data());
    EXPECT_EQ(h.tag, SrvUsbmuxdConnectTag());
    // The plist text starts behind the 16-byte usbmux header.
    const std::string text(request->bytes.begin() + 16, request->bytes.end());
    // The port goes into the plist in network byte order read as a little-endian number: 5113 is
    // 0x13F9, swapped 0xF913 = 63763. The space and tab before the DeviceID integer are part of
    // the expected text.
    EXPECT_NE(text.find("<key>DeviceID</key>\n \t<integer>" + std::to_string(deviceId_) +
                        "</integer>\n<key>PortNumber</key>\n<integer>63763</integer>\n"),
              std::string::npos)
        << text;
    if (c.tunnel) {
      // The tunnel carries the port's bytes.
      Fd tablet = Accept(port);
      ASSERT_TRUE(tablet.valid());
      ASSERT_TRUE(SendAll(tunnel.get(), {1, 2, 3}));
      EXPECT_EQ(ReadN(tablet.get(), 3), (Bytes{1, 2, 3}));
    }
  }
}

// Follows one request from the control tunnel to the posted socket. Request 0 at the fake usbmuxd
// is the thread's own Connect for the control port, request 1 the Connect that the tablet's
// message asks for.
TEST_F(MuxdDevice, ConnectPortOpensTheTunnelAndHandsItOver) {
  Fd dataPort = ListenUnix(folder_ + "/port-5113");
  StartConnectThread();
  Fd control = AcceptControl();
  ASSERT_TRUE(control.valid());
  // The control tunnel: Connect for 5110.
  const auto first = muxd_.RequestAt(0);
  ASSERT_TRUE(first);
  // 5110 is 0x13F6, swapped 0xF613 = 62995.
  EXPECT_NE(std::string(first->bytes.begin(), first->bytes.end()).find("<key>PortNumber</key>\n<integer>62995</integer>"),
            std::string::npos);

  ASSERT_TRUE(SendAll(control.get(), kRequestData));
  EXPECT_EQ(ReadN(control.get(), 15), kAccepted);
  const auto second = muxd_.RequestAt(1);
  ASSERT_TRUE(second);
  EXPECT_NE(std::string(second->bytes.begin(), second->bytes.end()).find("<key>PortNumber</key>\n<integer>63763</integer>"),
            std::string::npos);
  // These are read right after the answer with no wait, so the claim has to be in place before the
  // thread answers.
  EXPECT_EQ(host_->activeDeviceId.load(), deviceId_);
  EXPECT_TRUE(host_->usbDeviceConnected);
  EXPECT_GE(host_->autoConnectLocks.load(), 1);

  // The post may come after the answer, hence the wait.
  ASSERT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_PORT_CONNECTED, 1));
  std::vector<Poster::Posted> posted = poster_->Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].wParam, WPARAM(VELMAR_PORT_TYPE_DATA));
  // The pointer leads into posted[0].record, so posted must stay alive while the socket is used
  // below.
  auto* socket = dynamic_cast<SrvPostedSocket*>(posted[0].record.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(posted[0].lParam, LPARAM(socket->fd));
  // Port types start at 2, so the slot is the type less 2: type 3 lands in slot 1.
  EXPECT_EQ(device_->port_sockets[VELMAR_PORT_TYPE_DATA - 2].load(), socket->fd);

  // The socket serves DATA both ways.
  Fd tablet = Accept(dataPort);
  ASSERT_TRUE(tablet.valid());
  const Bytes data = {0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD};
  ASSERT_TRUE(SendAll(socket->fd, data));
  EXPECT_EQ(ReadN(tablet.get(), data.size()), data);
  ASSERT_TRUE(SendAll(tablet.get(), data));
  EXPECT_EQ(ReadN(socket->fd, data.size()), data);
}

// One thread and one control tunnel serve all three cases, so a failure must leave the thread
// ready for the next request.
TEST_F(MuxdDevice, FailedTunnelAnswersFailureAndGivesTheClaimUp) {
  const struct {
    const char* name;
    const char* fault;
    bool listen;  // the tablet listens on the asked port
  } cases[] = {
      {"Number 3", "connect-reply number 3", true},
      {"binary Result 3", "connect-reply binary 3", true},
      {"nobody on the port", nullptr, false},
  };
  StartConnectThread();
  Fd control = AcceptControl();
  ASSERT_TRUE(control.valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd port = c.listen ? ListenUnix(folder_ + "/port-5113") : Fd();
    // Closing a Unix socket leaves its file behind, so the path from the case before is removed
    // here.
    if (!c.listen) ::unlink((folder_ + "/port-5113").c_str());
    if (c.fault) ASSERT_EQ(muxd_.Fault(c.fault), 0);
    const int givenUp = host_->claimsGivenUp;
    ASSERT_TRUE(SendAll(control.get(), kRequestData));
    EXPECT_EQ(ReadN(control.get(), 15), kFailed);
    // The counter is compared straight after the answer, which requires the thread to give the
    // claim up before it sends the failure.
    EXPECT_EQ(host_->claimsGivenUp.load(), givenUp + 1);
    EXPECT_FALSE(host_->usbDeviceConnected);
    EXPECT_EQ(poster_->Count(UM_SRV_USBMUXD_PORT_CONNECTED), 0u);
  }
}

// The refusal is remembered by the running thread: a second request is refused although nothing
// blocks it any more. A new thread per case starts without that memory.
TEST_F(MuxdDevice, RefusalStaysAfterTheOtherTabletLeft) {
  const struct {
    const char* name;
    std::function<void(FakeHost&)> other;  // another tablet holds the connection
  } cases[] = {
      {"Wi-Fi tablet", [](FakeHost& h) { h.tabletConnected = true; }},
      {"tunnel client", [](FakeHost& h) { h.googleConnected = true; }},
      {"another USB tablet",
       [](FakeHost& h) {
         h.activeDeviceId = 4242;
         h.usbDeviceConnected = true;
       }},
  };
  // The asked port is listening throughout, so a missing listener cannot be the cause of the
  // refusal.
  Fd dataPort = ListenUnix(folder_ + "/port-5113");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread receives host_ when it starts, so the fresh host and its other client must be set
    // up before StartConnectThread.
    host_ = std::make_shared<FakeHost>();
    c.other(*host_);
    StartConnectThread();
    Fd control = AcceptControl();
    ASSERT_TRUE(control.valid());
    srv_test::LogCapture log;
    ASSERT_TRUE(SendAll(control.get(), kRequestData));
    EXPECT_EQ(ReadN(control.get(), 15), kRefused);
    // The other tablet leaves: still refused, for as long as the thread runs.
    host_->tabletConnected = false;
    host_->googleConnected = false;
    host_->activeDeviceId = 0;
    host_->usbDeviceConnected = false;
    ASSERT_TRUE(SendAll(control.get(), kRequestData));
    EXPECT_EQ(ReadN(control.get(), 15), kRefused);
    // Neither request may have taken the claim, not even the one sent after the other tablet left.
    EXPECT_EQ(host_->claims.load(), 0);
    EXPECT_EQ(poster_->Count(UM_SRV_USBMUXD_PORT_CONNECTED), 0u);
    EXPECT_TRUE(Has(log.Stop(), "[USBMUXD_ConnectThread] other client is connected"));
    // Ends this case's thread before the next iteration replaces record_. After the last case
    // TearDown finds no record and does nothing.
    StopConnectThread();
  }
}

TEST_F(MuxdDevice, PortTypeOutsideTwoToSixEndsTheThreadWithoutAnswer) {
  StartConnectThread();
  Fd control = AcceptControl();
  ASSERT_TRUE(control.valid());
  srv_test::LogCapture log;
  Bytes request = kRequestData;
  // Changes the type from 3 to 7, one above the highest accepted type.
  request[14] = 7;
  ASSERT_TRUE(SendAll(control.get(), request));
  // The control tunnel closes without a byte.
  EXPECT_TRUE(ClosedWithoutBytes(control.get()));
  EXPECT_TRUE(WaitUntilEnded());
  EXPECT_TRUE(Has(log.Stop(), "[USBMUXD_ConnectThread] pSocketPtr == NULL"));
  // The single request is the control tunnel's Connect; a bad type must not lead to a Connect for
  // the asked port.
  EXPECT_EQ(muxd_.RequestCount(), 1);
}

TEST_F(MuxdDevice, SplitRequestIsAnsweredOnce) {
  Fd dataPort = ListenUnix(folder_ + "/port-5113");
  StartConnectThread();
  Fd control = AcceptControl();
  ASSERT_TRUE(control.valid());
  // Five bytes end inside the ten-byte head, before the length field. The thread has to keep them
  // over the pause and join them with the rest.
  ASSERT_TRUE(SendAll(control.get(), Bytes(kRequestData.begin(), kRequestData.begin() + 5)));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(SendAll(control.get(), Bytes(kRequestData.begin() + 5, kRequestData.end())));
  EXPECT_EQ(ReadN(control.get(), 15), kAccepted);
  // Three quiet seconds show that the two pieces did not produce a second answer.
  EXPECT_TRUE(ReadN(control.get(), 1, 3s).empty());
  // One Connect for the control tunnel and one for the data port.
  EXPECT_EQ(muxd_.RequestCount(), 2);
  EXPECT_EQ(poster_->Count(UM_SRV_USBMUXD_PORT_CONNECTED), 1u);
}

TEST_F(MuxdDevice, ElevenReceiveErrorsReopenTheControlTunnel) {
  StartConnectThread();
  Fd control = AcceptControl();
  ASSERT_TRUE(control.valid());
  // Taken before the close, so the measured time cannot come out shorter than the real one.
  const auto closed = Clock::now();
  control.reset();
  // One error a second; the eleventh closes the tunnel and the next turn opens it anew.
  Fd again = AcceptControl(30s);
  ASSERT_TRUE(again.valid());
  // Eleven errors a second apart have ten gaps between them, so at least 10 s pass. That is also
  // why the accept above allows 30 s instead of the default 10 s.
  EXPECT_GE(Clock::now() - closed, 10s);
  EXPECT_EQ(muxd_.RequestCount(), 2);
  // The new tunnel serves as the first did.
  Fd dataPort = ListenUnix(folder_ + "/port-5113");
  ASSERT_TRUE(SendAll(again.get(), kRequestData));
  EXPECT_EQ(ReadN(again.get(), 15), kAccepted);
}

}  // namespace
}  // namespace usbmuxd_test
