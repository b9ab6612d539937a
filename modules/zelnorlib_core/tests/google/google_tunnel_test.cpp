// A tablet reaching the core through the Google tunnel: which tunnels the PC takes, the Google
// client's life through stream closes, presence changes and reopenings, the writes of the
// senders, and shutdown and sleep with a tunnel tablet. A private XMPP server runs in the
// test's network namespace; the tablet is a second client of the same account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../noti/core_log.h"
#include "core_test_util.h"
#include "tunnel_harness.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_send.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_xmpp.h"

namespace google_test {
namespace {

using core_test::CountEntries;
using core_test::CountStops;
using core_test::Eventually;


// Tries one connection to each port type and stops at the first that is taken. False therefore
// means that every one of them was refused.
bool AnyAcceptorListening() {
  for (int type = VELMAR_PORT_TYPE_CONTROL; type < VELMAR_PORT_TYPE_COUNT; ++type) {
    const int fd = core_test::ConnectFrom("127.0.0.1", VelmarPortOfType(static_cast<unsigned>(type)));
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

// Every test gets a freshly started core that is signed in, while the server goes down only at the
// end of a suite. The parameterised classes below are suites of their own, so each of them stops
// it once.
class GoogleTunnel : public ::testing::Test, public TunnelHarness {
 protected:
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override {
    core_test::WithoutHelperService();
    // A fatal failure inside a helper only leaves the helper. The wrapper makes it leave SetUp
    // too, and the test body is then skipped while TearDown still runs.
    ASSERT_NO_FATAL_FAILURE(StartCoreSignedIn());
  }
  void TearDown() override { StopAll(); }
};

// Which tunnels the PC takes ---------------------------------------------------------------

struct DescriptionCase {
  const char* name;
  std::string description;
  bool accepted;
};

class TunnelDescriptions : public GoogleTunnel, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(TunnelDescriptions, OnlyAStreamIndexFromZeroToEightIsAccepted) {
  TunnelTablet& tablet = Tablet();
  // The first argument is the tablet's own number for the session; the slot on the PC comes from
  // the description alone. So session 0 is used for every case, whatever index the text carries.
  tablet.Open(0, pcJid_, GetParam().description);
  if (GetParam().accepted) {
    EXPECT_TRUE(tablet.WaitOpen(0)) << tablet.Error();
  } else {
    ASSERT_TRUE(tablet.WaitClosed(0)) << "not declined";
    EXPECT_FALSE(tablet.IsOpen(0));
  }
  // One stream is never a connection.
  EXPECT_EQ(GoogleState(), CLIENT_STATE_INITIALIZING);
  EXPECT_EQ(CountStops(Google()->ClientID), 0);
}

// The prefix is 16 characters long, so the index starts at offset 16. With 1007 zeros behind it
// the description has 1023 characters and is still taken; one more zero makes 1024 and it is
// declined.
const std::string kIndexAt16 = "zelnor_tunnel:1:";

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelDescriptions,
    ::testing::Values(DescriptionCase{"Control", "zelnor_tunnel:1:0", true},
                      DescriptionCase{"LastSlot", "zelnor_tunnel:1:8", true},
                      DescriptionCase{"LongestAccepted", kIndexAt16 + std::string(1023 - 16, '0'), true},
                      DescriptionCase{"Short", "zz", false}, DescriptionCase{"TagOnly", "zelnor_tunnel", false},
                      DescriptionCase{"NoIndex", "zelnor_tunnel:1:", false},
                      DescriptionCase{"IndexNine", "zelnor_tunnel:1:9", false},
                      DescriptionCase{"IndexTen", "zelnor_tunnel:1:10", false},
                      DescriptionCase{"NotADigit", "zelnor_tunnel:1:x", false},
                      DescriptionCase{"DigitThenText", "zelnor_tunnel:1:1x", false},
                      DescriptionCase{"OtherTag", "zelnor_tunnem:1:0", false},
                      DescriptionCase{"TooLong", kIndexAt16 + std::string(1024 - 16, '0'), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleTunnel, ATunnelFromAnotherAccountIsLeftUnanswered) {
  TunnelTablet& alice = Tablet();
  TunnelTablet& bob = Stranger("bob");
  bob.Open(0, pcJid_, Description(0));
  // Neither accepted nor declined: the session never opens and never ends.
  std::this_thread::sleep_for(3s);
  // Both checks are needed: a declined session would be closed, an accepted one open. Only an
  // unanswered one is neither.
  EXPECT_FALSE(bob.IsOpen(0));
  EXPECT_FALSE(bob.IsClosed(0));
  // The account's own tablet still gets in.
  OpenBoth(alice, pcJid_);
}

TEST_F(GoogleTunnel, BothStreamsMakeTheGoogleClientReadyWithTwoReaders) {
  TunnelTablet& tablet = Tablet();
  OpenBoth(tablet, pcJid_);
  // Read after OpenBoth, when both slots hold a record. The two streams belong to this one client,
  // which is why the device count below is 1 and not 2.
  const ClientPtr client = Google();
  EXPECT_EQ(client->ClientNetworkType, CLIENT_NETWORK_GOOGLE);
  for (int index = 0; index < 2; ++index) {
    const ConnectionPtr record = client->TunnelStream[index].load();
    ASSERT_TRUE(record) << index;
    EXPECT_EQ(record->ConnectionType, CONNECTION_TYPE_GOOGLE);
    EXPECT_EQ(record->ConnectionDataQueue.capacity(), 1048576u);
  }
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorGReader") == 2; }));
  EXPECT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 1);
  // The tablet protocol runs on stream 0.
  Admit(tablet);
}

TEST_F(GoogleTunnel, ABusyIndexIsDeclinedAndEndsTheConnection) {
  TunnelTablet& tablet = ConnectedTablet();
  const int32_t id = Google()->ClientID;
  // Session 2 on the tablet asks for index 0, which session 0 already holds. The PC declines it
  // and also ends the connection it has, so sessions 0 and 1 close as well.
  tablet.Open(2, pcJid_, Description(0));
  ASSERT_TRUE(tablet.WaitClosed(2));
  EXPECT_FALSE(tablet.IsOpen(2));
  EXPECT_TRUE(tablet.WaitClosed(0));
  EXPECT_TRUE(tablet.WaitClosed(1));
  EXPECT_TRUE(Eventually([] { return GoogleState() == CLIENT_STATE_INITIALIZING; }));
  EXPECT_TRUE(Eventually([id] { return CountStops(id) == 1; }));
  EXPECT_FALSE(Google()->TunnelStream[0]);
  EXPECT_FALSE(Google()->TunnelStream[1]);
  // Two streams closed, which could each report a stop. The pause gives a second one time to
  // arrive before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountStops(id), 1);
}

TEST_F(GoogleTunnel, AnotherTabletOfTheAccountIsDeclinedWhileOneHoldsTheTunnel) {
  TunnelTablet& first = ConnectedTablet();
  TunnelTablet& second = Tablet("tablet2");
  // Asks for the same busy index as the test above, but from another resource of the account. Here
  // only the newcomer is declined, and the first tablet's streams and state stay as they were.
  second.Open(0, pcJid_, Description(0));
  ASSERT_TRUE(second.WaitClosed(0));
  EXPECT_FALSE(second.IsOpen(0));
  EXPECT_TRUE(first.IsOpen(0));
  EXPECT_TRUE(first.IsOpen(1));
  EXPECT_EQ(GoogleState(), CLIENT_STATE_READY);
  tablet_sim::Packet response;
  EXPECT_TRUE(first.Exchange(0, VELMAR_MINOR_CHKCONNECTION, {}, &response));
}

TEST_F(GoogleTunnel, ALimitReachedByAWifiTabletClosesTheTunnelStreams) {
  // One connection to each port type from a single address makes up one Wi-Fi tablet. It has to be
  // counted before the tunnel opens, or the tunnel could get the place first.
  std::vector<int> wifi;
  for (int type = VELMAR_PORT_TYPE_CONTROL; type < VELMAR_PORT_TYPE_COUNT; ++type)
    wifi.push_back(core_test::ConnectFrom("127.0.0.2", VelmarPortOfType(static_cast<unsigned>(type))));
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Client_GetCountConnectedDevice() == 1; }));
  TunnelTablet& tablet = Tablet();
  // The streams are opened without OpenBoth and without waiting for them to open, since what
  // matters is only that both end up closed and no reader is left.
  tablet.Open(0, pcJid_, Description(0));
  tablet.Open(1, pcJid_, Description(1));
  EXPECT_TRUE(tablet.WaitClosed(0));
  EXPECT_TRUE(tablet.WaitClosed(1));
  EXPECT_EQ(GoogleState(), CLIENT_STATE_INITIALIZING);
  EXPECT_EQ(CountThreadsNamed("ZelnorGReader"), 0);
  for (int fd : wifi)
    if (fd >= 0) close(fd);
}

// The Google client's life ------------------------------------------------------------------

TEST_F(GoogleTunnel, ClosingStreamOneEndsBothAndADisconnectAfterOnlyLogs) {
  TunnelTablet& tablet = ConnectedTablet();
  const int32_t id = Google()->ClientID;
  // Only stream 1 is closed by the tablet; that stream 0 closes too is the PC's doing.
  tablet.Close(1);
  EXPECT_TRUE(tablet.WaitClosed(0)) << "stream 0 stays open";
  ASSERT_TRUE(Eventually([] { return GoogleState() == CLIENT_STATE_INITIALIZING; }));
  ASSERT_TRUE(Eventually([id] { return CountStops(id) == 1; }));
  EXPECT_FALSE(Google()->Admitted);
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorGReader") == 0; }));

  // The mark is set just before the call, so WaitFor looks only at what is logged from here on and
  // not at the first disconnect.
  const core_log::Mark mark;
  ZelnorCore_Socket_DisconnectAll();
  EXPECT_TRUE(mark.WaitFor("already disconnected"));
  EXPECT_EQ(CountStops(id), 1);
  // Still listed, waiting for the tablet.
  EXPECT_EQ(Google()->ClientID, id);
  EXPECT_TRUE(ZelnorCore_Client_Find(id));
}

TEST_F(GoogleTunnel, AReopenedTunnelIsTheSameClientAdmittedAfresh) {
  TunnelTablet& tablet = ConnectedTablet();
  const int32_t id = Google()->ClientID;
  tablet.Close(0);
  ASSERT_TRUE(tablet.WaitClosed(1));
  ASSERT_TRUE(Eventually([] { return GoogleState() == CLIENT_STATE_INITIALIZING; }));
  // The tablet numbers its new sessions 2 and 3, as 0 and 1 are used up. From here session 2
  // carries the control stream, so the requests and Admit name 2.
  OpenBoth(tablet, pcJid_, 2);
  EXPECT_EQ(Google()->ClientID, id);
  // The client object and its ID survive the close, but the admission does not. The START below is
  // answered, with a failure, rather than dropped.
  EXPECT_FALSE(Google()->Admitted);
  // A gated request is refused until the tablet is admitted again.
  tablet_sim::Packet response;
  ASSERT_TRUE(tablet.Exchange(2, VELMAR_MINOR_START, {}, &response));
  EXPECT_EQ(ResultOf(response).result, RESULT_FAILURE);
  Admit(tablet, 2);
}

// One show sent by one resource, and whether the tunnel tablet's streams must close because of it.
struct PresenceCase {
  const char* name;
  const char* resource;  // who announces the show
  const char* show;
  bool closes;
};

class PresenceOfTheAccount : public GoogleTunnel, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceOfTheAccount, TheTabletLeavingOnlineClosesItsStreams) {
  TunnelTablet& tablet = ConnectedTablet();
  const int32_t id = Google()->ClientID;
  // The resource "tablet" means the tablet that holds the tunnel; any other name signs in a
  // further client of the account, whose presence must leave the tunnel alone.
  TunnelTablet& announcer = std::string(GetParam().resource) == "tablet" ? tablet : Tablet(GetParam().resource);
  announcer.SendPresence(GetParam().show);
  if (GetParam().closes) {
    EXPECT_TRUE(tablet.WaitClosed(0));
    EXPECT_TRUE(tablet.WaitClosed(1));
    EXPECT_TRUE(Eventually([] { return GoogleState() == CLIENT_STATE_INITIALIZING; }));
    EXPECT_TRUE(Eventually([id] { return CountStops(id) == 1; }));
  } else {
    // The PC answers on as before.
    tablet_sim::Packet response;
    EXPECT_TRUE(tablet.Exchange(0, VELMAR_MINOR_CHKCONNECTION, {}, &response));
    EXPECT_TRUE(tablet.IsOpen(0) && tablet.IsOpen(1));
    EXPECT_EQ(GoogleState(), CLIENT_STATE_READY);
    EXPECT_EQ(CountStops(id), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shows, PresenceOfTheAccount,
                         ::testing::Values(PresenceCase{"Away", "tablet", "away", true},
                                           PresenceCase{"ExtendedAway", "tablet", "xa", true},
                                           PresenceCase{"DoNotDisturb", "tablet", "dnd", true},
                                           // Only online keeps the tunnel, also a livelier show.
                                           PresenceCase{"Chat", "tablet", "chat", true},
                                           PresenceCase{"OnlineAgain", "tablet", "", false},
                                           PresenceCase{"AnotherResourceAway", "phone", "away", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleTunnel, TwentyReopeningsLeaveNoThreadOrDescriptorBehind) {
  TunnelTablet& tablet = Tablet();
  // Cycle n uses sessions 2n and 2n + 1 and alternates which one the tablet closes: cycle 0 closes
  // 0 and waits for 1, cycle 1 closes 3 and waits for 2. Either stream must take the other down.
  auto cycle = [&](int n) {
    OpenBoth(tablet, pcJid_, 2 * n);
    tablet_sim::Packet response;
    ASSERT_TRUE(tablet.Exchange(2 * n, VELMAR_MINOR_CHKCONNECTION, {}, &response)) << "cycle " << n;
    tablet.Close(2 * n + (n % 2));
    ASSERT_TRUE(tablet.WaitClosed(2 * n + 1 - (n % 2))) << "cycle " << n;
    ASSERT_TRUE(Eventually([] { return GoogleState() == CLIENT_STATE_INITIALIZING; })) << "cycle " << n;
  };
  // The first cycle brings up what stays (agents' sockets, the signalling thread's pools).
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  ASSERT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorG") == 0; }));
  // The baseline is taken after the warm-up cycle and once its tunnel threads are gone; otherwise
  // the lasting sockets and threads would count as leaks.
  const int fdsBefore = CountEntries("/proc/self/fd");
  const int threadsBefore = CountEntries("/proc/self/task");
  for (int n = 1; n <= 20; ++n) ASSERT_NO_FATAL_FAILURE(cycle(n));
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorG") == 0; }));
  // Fewer than before is fine too. The check is repeated because descriptors and threads are
  // released a while after the state has changed.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fdsBefore; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fdsBefore << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threadsBefore; }))
      << CountEntries("/proc/self/task") << " threads, " << threadsBefore << " before";
  // The warm-up cycle and the twenty others, with one stop each.
  EXPECT_EQ(CountStops(Google()->ClientID), 21);
}

// Writes ------------------------------------------------------------------------------------

TEST_F(GoogleTunnel, APacketGoesOutInPiecesOf1024Bytes) {
  TunnelTablet& tablet = ConnectedTablet();
  std::mutex mutex;
  std::vector<size_t> pieces;
  // Sees each write with its stream index. Only index 0 is recorded, and under a mutex because
  // writes can come from other threads.
  QVXmppLib::SetWriteObserver([&](int index, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index == 0) pieces.push_back(bytes);
  });
  // A notification of 10,000 bytes in all that the tablet takes as it comes.
  Bytes payload(10000 - VELMAR_HEADER_SIZE);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED,
                                         std::span<const uint8_t>(payload));
  const ClientPtr client = Google();
  ASSERT_EQ(ZelnorCore_Socket_SendPacket_Sync2(packet.data(), packet.size(), client->TunnelStream[0].load(), client), 0);
  // The observer refers to locals of this test, so it is taken off as soon as the send is over.
  // The send is synchronous: all its pieces are recorded by then.
  QVXmppLib::SetWriteObserver(nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // 9 * 1024 = 9216, which leaves 784 of the 10,000 bytes for the last piece.
    std::vector<size_t> expected(9, 1024);
    expected.push_back(784);
    EXPECT_EQ(pieces, expected);
  }
  tablet_sim::Packet received;
  ASSERT_TRUE(tablet.WaitPacket(0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, &received));
  EXPECT_EQ(received.payload, payload);
  EXPECT_TRUE(tablet.FramingProblems(0).empty());
}

// The stream is full and stays full: the write gives up with part of a packet out. That part is
// the last thing on the stream: two senders write packets of one size, so what went out is
// whole packets, one per successful send, and the fragment the log names.
TEST_F(GoogleTunnel, ATabletThatStopsReadingIsDroppedAfterTheFragmentWithNothingAfterIt) {
  TunnelTablet& tablet = ConnectedTablet();
  const ClientPtr client = Google();
  const int32_t id = client->ClientID;
  const ConnectionPtr screen = client->TunnelStream[1].load();
  constexpr size_t kPacket = 60000;
  std::mutex mutex;
  size_t observed = 0;
  // Adds up the bytes that really went out on stream 1, whichever sender wrote them, to be
  // compared with the whole packets and the fragment at the end.
  QVXmppLib::SetWriteObserver([&](int index, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index == 1) observed += bytes;
  });
  // The blocked attempts are counted in information lines.
  DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_INFO);
  const core_log::Mark mark;
  // From here nothing drains stream 1, so the senders fill it until a write can go no further.
  tablet.SetReading(1, false);
  std::atomic<int> sent{0};
  auto sender = [&] {
    // The temporary payload lives until the end of this statement, long enough for the packet to
    // be built from the span over it.
    const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED,
                                           std::span<const uint8_t>(Bytes(kPacket - VELMAR_HEADER_SIZE, 0xA5)));
    while (ZelnorCore_Socket_SendPacket_Sync2(packet.data(), packet.size(), screen, client) == 0) ++sent;
  };
  // Each sender stops at its first send that does not succeed, so both joins return once the
  // stream is broken. Two of them are needed to show that neither writes behind the other's
  // fragment.
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  QVXmppLib::SetWriteObserver(nullptr);
  DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);

  // Checked without waiting: the client must already be disconnected when the failed sends have
  // returned. The stop notice comes from another thread and is waited for.
  EXPECT_EQ(GoogleState(), CLIENT_STATE_INITIALIZING);
  EXPECT_TRUE(Eventually([id] { return CountStops(id) == 1; }));
  EXPECT_TRUE(tablet.WaitClosed(0));
  EXPECT_TRUE(tablet.WaitClosed(1));
  ASSERT_TRUE(mark.WaitFor("block_cnt"));
  const std::string log = mark.Since();
  const std::string key = "short write, stream broken. index : 1, length : " + std::to_string(kPacket) + ", written : ";
  const size_t at = log.find(key);
  ASSERT_NE(at, std::string::npos) << log;
  // The number follows the key directly, and stoul stops at the first character that is not a
  // digit.
  const size_t fragment = std::stoul(log.substr(at + key.size()));
  EXPECT_LT(fragment, kPacket);
  std::lock_guard<std::mutex> lock(mutex);
  // With 3 packets sent and a fragment of 20,000 the observer must have seen 200,000 bytes.
  // Anything written after the fragment would make the sum larger.
  EXPECT_EQ(observed, sent * kPacket + fragment) << sent << " whole packets";
}

// Shutdown, sleep and sign-out ----------------------------------------------------------------

enum class Ending { Shutdown, Sleep, Logout };

// The three endings share one test, as all of them must take the tunnel down completely; they
// differ in whether the acceptors stay open.
struct EndingCase {
  const char* name;
  Ending ending;
};

class EndingWithATunnelTablet : public GoogleTunnel, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingWithATunnelTablet, LeavesNoTunnelThreadAndTheAcceptorsClosed) {
  TunnelTablet& tablet = ConnectedTablet();
  const int32_t id = Google()->ClientID;
  switch (GetParam().ending) {
    case Ending::Shutdown: ZelnorCore_Cleanup(); break;
    // Its result is the virtual display's switching off, not the tunnel's.
    case Ending::Sleep: ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_SLEEP, nullptr); break;
    case Ending::Logout: ASSERT_EQ(ZelnorLibGoogleLogout(), 0); break;
  }
  // Counted without waiting, which demands that each ending has finished with its threads before
  // it returns.
  EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  EXPECT_EQ(Global.m_pXmppLib.load(), nullptr);
  EXPECT_FALSE(Google());
  EXPECT_TRUE(tablet.WaitClosed(0));
  EXPECT_TRUE(tablet.WaitClosed(1));
  if (GetParam().ending == Ending::Logout) {
    EXPECT_EQ(CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS), 1u);
    EXPECT_EQ(CountStops(id), 1);
    // The core goes on: Wi-Fi tablets still get in.
    EXPECT_TRUE(AnyAcceptorListening());
  } else {
    EXPECT_FALSE(AnyAcceptorListening());
    // Nothing reopens them later either.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(AnyAcceptorListening());
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingWithATunnelTablet,
                         ::testing::Values(EndingCase{"Shutdown", Ending::Shutdown}, EndingCase{"Sleep", Ending::Sleep},
                                           EndingCase{"Logout", Ending::Logout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleTunnel, LogoutWhileBothStreamsCarryPacketsIsClean) {
  TunnelTablet& tablet = ConnectedTablet();
  std::atomic<bool> run{true};
  // Requests on stream 0 keep the reader and the senders busy; a sender of our own writes on
  // stream 1 at the same time.
  std::thread requests([&] {
    // Ends by itself when a send no longer succeeds, which happens once the logout has closed the
    // stream; the flag covers the case where it does not.
    while (run && tablet.SendPacket(0, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION)) {
    }
  });
  std::thread sender([&] {
    // The client and the record are taken once, before the logout, and used on through it. Sends
    // through them must then return an error, which ends the loop.
    const ClientPtr client = Google();
    const ConnectionPtr screen = client ? client->TunnelStream[1].load() : nullptr;
    const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED,
                                           std::span<const uint8_t>(Bytes(3000, 0x5A)));
    while (run && screen && ZelnorCore_Socket_SendPacket_Sync2(packet.data(), packet.size(), screen, client) == 0) {
    }
  });
  // Waits until responses are flowing, so that the logout does not come before the traffic has
  // begun.
  ASSERT_TRUE(tablet.WaitPacket(0, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, nullptr, 20s, 20));
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  run = false;
  requests.join();
  sender.join();
  EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  EXPECT_EQ(CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS), 1u);
  // Signed in again, the next tablet gets a fresh client.
  ASSERT_NO_FATAL_FAILURE(SignInPc());
  // A different resource from the first tablet's, reaching the PC under the address of the new
  // sign-in.
  TunnelTablet& next = Tablet("tablet3");
  OpenBoth(next, pcJid_);
  Admit(next);
}

TEST_F(GoogleTunnel, NoSecretReachesTheLog) {
  ConnectedTablet();
  ZelnorLibGoogleLogout();
  // Reads the log from its start, so the sign-in of SetUp is covered. The check for an empty log
  // matters: a search in nothing would pass.
  const std::string log = core_log::ReadFrom(0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // The token as it travels: base64 of NUL account NUL token.
  EXPECT_EQ(log.find("AGFsaWNlQGxvY2FsaG9zdAB6ZWxub3ItdGVzdC10b2tlbg"), std::string::npos);
}

// Sign-in ---------------------------------------------------------------------------------

TEST_F(GoogleTunnel, ASecondSignInKeepsTheFirst) {
  // The pointers are compared before and after: both further logins return 0, yet they must
  // neither replace the connection nor the client.
  QVXmppLib* const lib = Global.m_pXmppLib;
  const ClientPtr client = Google();
  EXPECT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
  EXPECT_EQ(ZelnorLibGoogleLogin(kAccount, "zelnor-test-password"), 0);
  EXPECT_EQ(Global.m_pXmppLib.load(), lib);
  EXPECT_EQ(Google(), client);
  // The account's tablet still finds one PC and gets in.
  TunnelTablet& tablet = Tablet();
  OpenBoth(tablet, pcJid_);
  // The one success is the sign-in of SetUp; the two repeats report none.
  EXPECT_EQ(CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS), 1u);
}

// Refusals of the sign-in that reach no server.
struct RefusalCase {
  const char* name;
  bool coreStarted;
  const char* account;
  const char* secret;
  int expected;
};

// Built on the plain gtest class, not on GoogleTunnel: no server is started and nobody is signed
// in beforehand.
class SignInRefusals : public ::testing::TestWithParam<RefusalCase> {
 protected:
  // Runs after every case, also when the core was never started, so both the logout and the
  // cleanup have to cope with having nothing to undo.
  void TearDown() override {
    EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
    EXPECT_EQ(Global.m_pXmppLib.load(), nullptr);
    ZelnorCore_Cleanup();
  }
};

TEST_P(SignInRefusals, ReturnMinusOneAndConnectNowhere) {
  core_test::WithoutHelperService();
  // Nothing listens there: a login that tried would fail later, not now.
  setenv("ZELNOR_XMPP_SERVER", "127.0.0.1", 1);
  setenv("ZELNOR_XMPP_PORT", "1", 1);
  if (GetParam().coreStarted) {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
  }
  EXPECT_EQ(ZelnorLibGoogleOAuth2Login(GetParam().account, GetParam().secret), GetParam().expected);
  // Only a stopped core is required to have no library object at this point. With a started core
  // the check is left to TearDown, after the logout.
  if (!GetParam().coreStarted) {
    EXPECT_EQ(Global.m_pXmppLib.load(), nullptr);
  }
  EXPECT_FALSE(ZelnorCore_Google_Client());
}

// An account needs a part on each side of the @: "user" has no @, "@localhost" nothing before it
// and "a@" nothing after it. A null and an empty account are refused alike.
INSTANTIATE_TEST_SUITE_P(Cases, SignInRefusals,
                         ::testing::Values(RefusalCase{"CoreStopped", false, kAccount, kToken, -1},
                                           RefusalCase{"NoAccount", true, nullptr, kToken, -1},
                                           RefusalCase{"NoToken", true, kAccount, nullptr, -1},
                                           RefusalCase{"EmptyAccount", true, "", kToken, -1},
                                           RefusalCase{"NoDomain", true, "user", kToken, -1},
                                           RefusalCase{"NoNode", true, "@localhost", kToken, -1},
                                           RefusalCase{"EmptyDomain", true, "a@", kToken, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses no fixture, so there is no sign-in to end. The second call shows that the first left
// nothing behind that changes the result.
TEST(SignOut, WhileSignedOutOnlyLogs) {
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
}

}  // namespace
}  // namespace google_test
