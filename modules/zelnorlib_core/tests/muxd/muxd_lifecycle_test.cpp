// The usbmuxd transport's life: connecting to usbmuxd until it answers, listening anew after
// the last tablet left, staying down while asleep, and what the control and port connections
// leave behind when usbmuxd refuses them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core_log.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_usb.h"
#include "muxd_peer.h"
#include "service/service.h"

namespace {

using namespace muxd_test;

class MuxdLifecycle : public MuxdFixture {};

// Counts the lines containing both a and b. An empty b is found in every line, so passing ""
// counts by a alone.
size_t LinesWith(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
  return n;
}

TEST_F(MuxdLifecycle, WithoutServiceRetriesEvery500msUntilItAppears) {
  // Set before the core starts, so the first failure is counted too.
  core_log::Mark log;
  const auto start = Clock::now();
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(core_test::Eventually([&] { return log.Count("error value : ") >= 3; }));
  const auto elapsed = Clock::now() - start;
  // Paced, not spinning: three attempts take at least two pauses.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * 500));
  EXPECT_TRUE(Global.MuxdConnectThread.Running());
  // The same failure again and again is one warning; its repeats are traces.
  const std::string lines = log.Since();
  EXPECT_EQ(LinesWith(lines, ":DBG_WARN]", "error value : "), 1u) << lines;
  EXPECT_GE(LinesWith(lines, ":DBG_TRACE]", "error value : "), 2u) << lines;
  // No socket file: each try fails as a connect to it would, with ENOENT.
  EXPECT_EQ(LinesWith(lines, "error value : 2, connect port : 0", ""), LinesWith(lines, "error value : ", ""))
      << lines;

  // The service appears only now, and the thread already running has to find it without another
  // call.
  Peer& peer = StartPeer();
  ASSERT_TRUE(peer.WaitListens(1));
  EXPECT_EQ(peer.Accepted(), 1);
  // Connected, the thread has done its work.
  EXPECT_TRUE(core_test::Eventually([] { return !Global.MuxdConnectThread.Running(); }));
}

TEST_F(MuxdLifecycle, StoppingTheConnectThreadEndsItsPause) {
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  core_log::Mark log;
  // The pause follows a failed try, so a logged failure means the thread is resting or about to.
  // The mark may miss the first failure, but the retries log more.
  ASSERT_TRUE(log.WaitFor("error value : "));
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  EXPECT_FALSE(Global.MuxdConnectThread.Joinable());
  // The join has to end because the thread finished, not because its time ran out.
  EXPECT_TRUE(log.Has("Global.MuxdConnectThread timed_join() <<< signalled"));
}

TEST_F(MuxdLifecycle, AfterTheLastDetachedListensAgain) {
  Peer& peer = StartPeer();
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  ASSERT_TRUE(peer.Push(Attached(1)));
  ASSERT_TRUE(core_test::Eventually([] { return ZelnorCore_Client_FindByUSBDeviceID("1") != nullptr; }));
  const int32_t firstClient = ZelnorCore_Client_FindByUSBDeviceID("1")->ClientID;

  ASSERT_TRUE(peer.Push(Detached(1)));
  ASSERT_TRUE(peer.WaitListens(2));
  // Checked without waiting: the old client must be gone by the time the new Listen arrives, or a
  // report answering that Listen could meet it.
  EXPECT_EQ(ZelnorCore_Client_FindByUSBDeviceID("1"), nullptr);

  // usbmuxd reports what is still attached to the new Listen: it comes back as a new client.
  ASSERT_TRUE(peer.Push(Attached(2)));
  ASSERT_TRUE(core_test::Eventually([] { return ZelnorCore_Client_FindByUSBDeviceID("2") != nullptr; }));
  EXPECT_NE(ZelnorCore_Client_FindByUSBDeviceID("2")->ClientID, firstClient);
}

TEST_F(MuxdLifecycle, AfterAFailedListeningConnectionReportedTabletsGetNewClients) {
  Peer& peer = StartPeer();
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  ASSERT_TRUE(peer.Push(Attached(5)));
  ASSERT_TRUE(core_test::Eventually([] { return ZelnorCore_Client_FindByUSBDeviceID("5") != nullptr; }));
  // Kept to compare the clients later, as the USB device id is 5 both times.
  const ClientPtr before = ZelnorCore_Client_FindByUSBDeviceID("5");

  // The peer closes its side without sending a Detached, so the core learns of the loss only from
  // the failed connection.
  peer.CloseListeners();
  ASSERT_TRUE(peer.WaitListens(2));
  // The reconnection removed every Apple client, the one never connected included.
  EXPECT_TRUE(core_test::Eventually([] { return ZelnorCore_Client_FindByUSBDeviceID("5") == nullptr; }));
  // Pushed only after the old client is gone; otherwise the next lookup could succeed with that
  // one.
  ASSERT_TRUE(peer.Push(Attached(5)));
  ASSERT_TRUE(core_test::Eventually([] { return ZelnorCore_Client_FindByUSBDeviceID("5") != nullptr; }));
  EXPECT_NE(ZelnorCore_Client_FindByUSBDeviceID("5"), before);
}

TEST_F(MuxdLifecycle, AsleepAFailedListeningConnectionIsNotRebuilt) {
  Peer& peer = StartPeer();
  core_log::Mark log;
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  // The first connect thread must have ended, otherwise Running() below could not tell it from a
  // rebuild.
  ASSERT_TRUE(core_test::Eventually([] { return !Global.MuxdConnectThread.Running(); }));

  Global.fSleep = 1;
  peer.CloseListeners();
  // The message proves that the core noticed the closed connection, so the quiet that follows is
  // its decision and not a late reaction.
  ASSERT_TRUE(log.WaitFor("Skip ReconnectMuxd."));
  // Two retry periods: nobody comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // 1200 ms leave room for two tries 500 ms apart; a rebuilt connection would make this 2.
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_FALSE(Global.MuxdConnectThread.Running());

  // The flag is cleared first, since reconnecting is skipped while it is set.
  Global.fSleep = 0;
  ASSERT_EQ(ZelnorCore_iTunes_ReconnectMuxd(), 0);
  EXPECT_TRUE(peer.WaitListens(2));
}

TEST_F(MuxdLifecycle, DisconnectClosesTheListeningConnection) {
  Peer& peer = StartPeer();
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  // Here the core closes the connection itself. fSleep is not set, so the loss is handled like one
  // caused by usbmuxd.
  ZelnorCore_Socket_DisconnectMuxdConnection();
  // Awake, the listening side is rebuilt at once.
  EXPECT_TRUE(peer.WaitListens(2));
}

// ---- control and port connections ----------------------------------------------------------

TEST_F(MuxdLifecycle, ControlConnectionIsConnectedOnlyOnceUsbmuxdMadeTheTunnel) {
  Peer& peer = StartPeer();
  const ClientPtr client = NewAppleClient("7");

  // Number 3 refuses the tunnel. The connection to usbmuxd was made, yet the client must look as
  // if nothing had been opened, so that the same client can be tried again below.
  peer.SetConnectNumber(3);
  EXPECT_EQ(ZelnorCore_iTunes_OpenUSBCPort(client), -1);
  EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
  EXPECT_EQ(client->USBCConnection.load(), nullptr);
  EXPECT_FALSE(ZelnorCore_iTunes_IsAppleDeviceConnected());

  peer.SetConnectNumber(0);
  EXPECT_EQ(ZelnorCore_iTunes_OpenUSBCPort(client), 0);
  EXPECT_EQ(client->ClientState, CLIENT_STATE_USBC_CONNECTED);
  EXPECT_EQ(client->ClientNetworkType, CLIENT_NETWORK_ITUNES_USB);
  ASSERT_NE(client->USBCConnection.load(), nullptr);
  EXPECT_EQ(client->USBCConnection.load()->ConnectionType, CONNECTION_TYPE_MUXD);
  EXPECT_TRUE(ZelnorCore_iTunes_IsAppleDeviceConnected());
  // Open already: nothing new.
  EXPECT_EQ(ZelnorCore_iTunes_OpenUSBCPort(client), 5);
  // These are the refused and the successful attempt; the third call returned 5 without asking
  // usbmuxd.
  EXPECT_EQ(peer.Connects(), 2);
  const std::string last = peer.Requests().back().text;
  EXPECT_NE(last.find("7</integer>\n<key>PortNumber</key>\n<integer>62995</integer>"), std::string::npos);
}

// No peer is started, so the connection to usbmuxd itself fails, one step earlier than a refused
// Connect.
TEST_F(MuxdLifecycle, ControlConnectionWithoutServiceFails) {
  const ClientPtr client = NewAppleClient("7");
  EXPECT_EQ(ZelnorCore_iTunes_OpenUSBCPort(client), -1);
  EXPECT_EQ(client->ClientState, CLIENT_STATE_INITIALIZING);
  EXPECT_EQ(client->USBCConnection.load(), nullptr);
}

// Takes one port type through two failures, a success and a refused repeat. After each failure the
// slot must be empty again, because a taken slot makes later requests for that type fail.
TEST_F(MuxdLifecycle, FailedPortRequestLeavesNothingBehindAndItsRetryWorks) {
  const ClientPtr client = NewAppleClient("7");
  const int32_t type = VELMAR_PORT_TYPE_CONTROL;
  auto inList = [](const ConnectionPtr& c) {
    std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
    return std::find(Global.ClientConnectionList.begin(), Global.ClientConnectionList.end(), c) !=
           Global.ClientConnectionList.end();
  };

  // No usbmuxd at all.
  EXPECT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, type, 5112), -1);
  EXPECT_EQ(client->ClientConnectionArray[type].load(), nullptr);

  Peer& peer = StartPeer();
  peer.SetConnectNumber(3);
  EXPECT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, type, 5112), -1);
  EXPECT_EQ(client->ClientConnectionArray[type].load(), nullptr);
  {
    // The braces release the mutex before the next successful connect, which puts its connection
    // into the same list.
    std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
    EXPECT_TRUE(Global.ClientConnectionList.empty());
  }

  peer.SetConnectNumber(0);
  ASSERT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, type, 5112), 0);
  const ConnectionPtr port = client->ClientConnectionArray[type].load();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->ClientSocketType, type);
  EXPECT_EQ(port->ConnectionState, CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(port->ConnectionType, CONNECTION_TYPE_MUXD);
  EXPECT_TRUE(inList(port));
  // 63507 is 5112 with its bytes swapped, as the Connect text carries it.
  EXPECT_NE(peer.Requests().back().text.find("<integer>63507</integer>"), std::string::npos);

  // The same type again, and types out of range, are refused without asking usbmuxd.
  const int connects = peer.Connects();
  EXPECT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, type, 5112), -1);
  EXPECT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, -1, 5112), -1);
  EXPECT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_COUNT, 5112), -1);
  EXPECT_EQ(peer.Connects(), connects);
  // The refused calls must leave the working connection in its slot.
  EXPECT_EQ(client->ClientConnectionArray[type].load(), port);
}

TEST_F(MuxdLifecycle, OpeningTheControlConnectionEmptiesThePortSlots) {
  Peer& peer = StartPeer();
  peer.SetConnectNumber(0);
  const ClientPtr client = NewAppleClient("7");
  // A port is opened before the control connection, so that OpenUSBCPort has something to clear
  // away.
  ASSERT_EQ(ZelnorCore_iTunes_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_DATA, 5113), 0);
  const ConnectionPtr old = client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].load();
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(ZelnorCore_iTunes_OpenUSBCPort(client), 0);
  for (auto& slot : client->ClientConnectionArray) EXPECT_EQ(slot.load(), nullptr);
  // old still reaches the record after its slot was emptied. Either no socket is left in it or the
  // socket is closed.
  EXPECT_FALSE(old->stream.pClientSocket && old->stream.pClientSocket->is_open());
}

// ---- the Apple device driver ----------------------------------------------------------------

TEST(MuxdDriver, RefreshDisablesThenEnables) {
  // Entries left in the history by earlier use would spoil the count of two below.
  zelnor::platform::SimServiceReset();
  zelnor::platform::SimServiceConfigure({.installed = true, .running = true});
  EXPECT_EQ(ZelnorLibiDeviceDrvRefresh(), 0);
  const auto history = zelnor::platform::SimServiceHistory();
  ASSERT_EQ(history.size(), 2u);
  // The two requests differ only in their codes: 132 has to go out first, and 133 at least 500 ms
  // later.
  EXPECT_EQ(history[0].service, "nxvdrsvc");
  EXPECT_EQ(history[0].code, 132u);
  EXPECT_EQ(history[1].service, "nxvdrsvc");
  EXPECT_EQ(history[1].code, 133u);
  EXPECT_GE(history[1].when - history[0].when, std::chrono::milliseconds(500));
}

TEST(MuxdDriver, RefreshWithoutTheServiceStillReturns0) {
  zelnor::platform::SimServiceReset();
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
  // A missing service is no error for the caller: nothing is sent and 0 is returned all the same.
  EXPECT_EQ(ZelnorLibiDeviceDrvRefresh(), 0);
  EXPECT_TRUE(zelnor::platform::SimServiceHistory().empty());
}

}  // namespace
