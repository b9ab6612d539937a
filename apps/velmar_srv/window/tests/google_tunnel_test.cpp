// A tablet through the Google tunnel with the real main window: the window's tunnel object
// signed in to a private XMPP server (one per program) with the test password, and a tablet of
// the same account (google_tunnel_tablet) on the two streams, ICE on 127.0.0.1. The streams'
// opening and closing, the tablet's session over stream 0 and its screen on stream 1, and the
// disconnect.
#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/cursor.h"
#include "proc_files.h"
#include "prosody_server.h"
#include "qt_wait.h"
#include "scoped_env.h"
#include "srv_dlg_popup.h"
#include "srv_google_dialog.h"
#include "srv_tablet.h"
#include "srv_window_fixture.h"
#include "tunnel_tablet.h"
#include "velmar/velmar_srv_records.h"

namespace {

using srv_test::Bytes;
using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::Confirmation;
using srv_test::DeviceInfo;
using srv_test::Result;
using srv_test::ServerWindow;
using tablet_sim::Packet;
namespace cur = zelnor::platform::cursor;

constexpr const char* kAccount = "alice@localhost";
constexpr const char* kPcJid = "alice@localhost/zelnor";
constexpr int kStream0 = 0;
constexpr int kStream1 = 1;

Bytes Whole(const Packet& p) {
  Bytes out(VELMAR_HEADER_SIZE);
  std::memcpy(out.data(), &p.header, VELMAR_HEADER_SIZE);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

class GoogleTunnelWindow : public ServerWindow {
 protected:
  static void SetUpTestSuite() {
    ServerWindow::SetUpTestSuite();
    google_test::RunGlibLoopOnce();
    server_ = std::make_unique<zelnor::testing::ProsodyServer>();
    ASSERT_EQ(server_->Start(), 0) << server_->Log();
    google_test::SetPcEnvironment(server_->Port(), server_->CaFile());
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_ || !server_->Started()) GTEST_SKIP() << "no XMPP server";
    SrvDlgTimings timings;
    timings.keepAlivePeriod = std::chrono::milliseconds(100);
    timings.googleStreamCloseWait = std::chrono::milliseconds(20);
    timings.googleLogoutWait = std::chrono::milliseconds(20);
    StartWindow(timings);
    LogIn();
  }

  void TearDown() override {
    tablets_.clear();
    EndWindow();
  }

  // The window's tunnel object, made and signed in as the Google dialog does it.
  void LogIn() {
    auto socket = std::make_shared<QVXmppSocket>();
    ASSERT_EQ(socket->Initialize(&dlg_->Poster()), 1);
    __QVXMPP_USER_INFO info{};
    info.product = 1;
    const uint8_t bytes[6] = {2, 1, 0, 6, 1, 0};
    std::memcpy(info.bytes, bytes, sizeof bytes);
    std::memcpy(info.computerName, "TESTPC", 6);
    ASSERT_EQ(socket->SetUserInfo(&info), 1);
    dlg_->m_pQVXmppSocket = socket;
    ASSERT_EQ(socket->GoogleLogin(kAccount, zelnor::testing::ProsodyServer::kPassword), 1);
    ASSERT_QT_WAIT(dlg_->m_szGoogleSelfJid[0] != '\0', 20000);
  }

  google_test::TunnelTablet& SignInTablet(const std::string& resource = "tablet") {
    auto tablet = std::make_unique<google_test::TunnelTablet>();
    google_test::TabletAccount account;
    account.resource = resource;
    account.port = server_->Port();
    account.caFile = server_->CaFile();
    account.token = zelnor::testing::ProsodyServer::kToken;
    EXPECT_TRUE(tablet->SignIn(account)) << tablet->Error();
    EXPECT_EQ(tablet->WaitForPc(), kPcJid);
    tablets_.push_back(std::move(tablet));
    return *tablets_.back();
  }

  void OpenStream(google_test::TunnelTablet& tablet, int slot) {
    tablet.Open(slot, kPcJid, "zelnor_tunnel:1:" + std::to_string(slot));
    ASSERT_TRUE(tablet.WaitOpen(slot));
  }

  // A tablet on both streams, counted as the connected client.
  google_test::TunnelTablet& Connect() {
    google_test::TunnelTablet& tablet = SignInTablet();
    OpenStream(tablet, kStream0);
    OpenStream(tablet, kStream1);
    EXPECT_TRUE(zelnor_test::QtWaitTrue("connected", [&] { return dlg_->m_fGoogleConnected != FALSE; }, 10000));
    return tablet;
  }

  // A request on stream 0 and its answer there (the window runs meanwhile).
  Bytes Ask(google_test::TunnelTablet& tablet, uint16_t minor, const Bytes& payload = {}) {
    const size_t before = tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, minor);
    EXPECT_TRUE(tablet.SendPacket(kStream0, VELMAR_MAJOR_REQUEST, minor, payload));
    if (!zelnor_test::QtWaitTrue(
            "answer", [&] { return tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, minor) > before; }, 10000)) {
      return {};
    }
    size_t seen = 0;
    for (const Packet& p : tablet.Packets(kStream0)) {
      if (p.header.major_type != VELMAR_MAJOR_RESPONSE || p.header.minor_type != minor) continue;
      if (seen++ == before) return Whole(p);
    }
    return {};
  }

  // Admitted by the connection code, then the device described.
  void Admit(google_test::TunnelTablet& tablet) {
    dlg_->m_Opt_CertType = 1;
    std::memcpy(dlg_->m_szAutoCode, u"1234", 10);
    ASSERT_EQ(Ask(tablet, VELMAR_MINOR_CONFIRMATION, Confirmation(1, u"1234")), Result(1, 1, 0));
    ASSERT_EQ(Ask(tablet, VELMAR_MINOR_SET_DEVICE, DeviceInfo(320, 240)), Result(2, 1, 0));
  }

  // START with a small display to stream.
  void Start(google_test::TunnelTablet& tablet) {
    dlg_->m_arrDispInfo.clear();
    auto display = std::make_unique<_DISP_INFO>();
    display->width = 320;
    display->height = 240;
    dlg_->m_arrDispInfo.push_back(std::move(display));
    ASSERT_EQ(Ask(tablet, VELMAR_MINOR_START), Result(5, 1, 0));
    ASSERT_QT_WAIT(dlg_->DataThreadRunning() && dlg_->CursorThreadRunning(), 5000);
  }

  size_t Count(const std::string& part, size_t from) { return LinesWith(LogLines(), part, from).size(); }

  static inline std::unique_ptr<zelnor::testing::ProsodyServer> server_;
  std::vector<std::unique_ptr<google_test::TunnelTablet>> tablets_;
};

// Stream 0 alone is no client yet, but the tablet's requests are answered there; stream 1
// makes it the connected client, and the message popup goes.
TEST_F(GoogleTunnelWindow, StreamZeroAloneMakesNoClientThenStreamOneConnects) {
  google_test::TunnelTablet& tablet = SignInTablet();
  OpenStream(tablet, kStream0);
  ASSERT_QT_WAIT(dlg_->m_so0 != FALSE, 10000);
  EXPECT_FALSE(dlg_->m_fGoogleConnected);
  EXPECT_FALSE(dlg_->m_so1);
  dlg_->m_Opt_CertType = 1;
  const Bytes cert = Ask(tablet, VELMAR_MINOR_CERTIFICATION);
  EXPECT_EQ(cert, (Bytes{0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 0, 0, 0}));

  dlg_->ShowPopupMessage(1, dlg_.get(), QStringLiteral("Zelnor"), QStringLiteral("waiting"));
  ASSERT_QT_WAIT(dlg_->MessagePopup()->isVisible(), 5000);
  const size_t before = LogLines().size();
  OpenStream(tablet, kStream1);
  ASSERT_QT_WAIT(dlg_->m_fGoogleConnected != FALSE, 10000);
  EXPECT_TRUE(dlg_->m_so0);
  EXPECT_TRUE(dlg_->m_so1);
  EXPECT_EQ(std::string(dlg_->m_szGooglePeerJid), tablet.BoundJid());
  EXPECT_EQ(Count("[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] all streams are opened", before), 1u);
  EXPECT_FALSE(dlg_->MessagePopup()->isVisible());
}

// While a Wi-Fi tablet holds the connection a tunnel stream is ignored, and bytes on it close
// that stream.
TEST_F(GoogleTunnelWindow, AStreamWhileAWifiTabletIsConnectedIsIgnored) {
  srv_test::TabletConn wifi;
  ASSERT_EQ(wifi.Connect(5112), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[0] != 0, 5000);
  dlg_->m_Opt_CertType = 1;
  std::memcpy(dlg_->m_szAutoCode, u"1234", 10);
  Bytes confirmation = {0x01, 0x02, 0x00, 0x00, 0x01, 0x00};
  const Bytes payload = Confirmation(1, u"1234");
  for (int shift : {0, 8, 16, 24}) confirmation.push_back(static_cast<uint8_t>(payload.size() >> shift));
  confirmation.insert(confirmation.end(), payload.begin(), payload.end());
  ASSERT_TRUE(wifi.Send(confirmation));
  EXPECT_EQ(wifi.Read(15), Result(1, 1, 0));
  ASSERT_TRUE(dlg_->m_bConnected);

  const size_t before = LogLines().size();
  google_test::TunnelTablet& tablet = SignInTablet();
  OpenStream(tablet, kStream0);
  ASSERT_QT_WAIT(Count("m_bConnected: 1, do not process google stream", before) == 1, 10000);
  EXPECT_FALSE(dlg_->m_so0);
  ASSERT_TRUE(tablet.SendPacket(kStream0, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CERTIFICATION));
  ASSERT_QT_WAIT(Count("[CVelmar_SrvDlg::OnGoogleReceive] StreamClose, result: 1", before) == 1, 10000);
  EXPECT_TRUE(tablet.WaitClosed(kStream0));
  // Nothing reached the request handler, and the Wi-Fi tablet keeps its connection.
  EXPECT_EQ(tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION), 0u);
  EXPECT_TRUE(dlg_->m_bConnected);
  EXPECT_TRUE(dlg_->m_bSocketOpen[0]);
}

// The connected peer's going away disconnects once; another tablet of the account coming and
// going changes nothing.
TEST_F(GoogleTunnelWindow, ThePeersGoingDisconnectsOnceAnotherPeersChangesNothing) {
  google_test::TunnelTablet& tablet = Connect();
  const size_t before = LogLines().size();
  google_test::TunnelTablet& other = SignInTablet("other");
  other.SignOut();
  ASSERT_QT_WAIT(Count("[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] szJid: al*************/other, show: 0",
                       before) >= 1,
                 10000);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dlg_->m_fGoogleConnected);
  EXPECT_EQ(Count("start disconnect job", before), 0u);

  tablet.SignOut();
  ASSERT_QT_WAIT(!dlg_->m_fGoogleConnected, 15000);
  // Whatever reports it first (the presence or a stream's close), one disconnect.
  ASSERT_QT_WAIT(Count("[CVelmar_SrvDlg::OnClose] <==", before) >= 1, 5000);
  QCoreApplication::processEvents();
  EXPECT_EQ(Count("[CVelmar_SrvDlg::CloseSocket_fromWT] Calling OnClose()", before), 1u);
  EXPECT_EQ(Count("[CVelmar_SrvDlg::OnClose] google stream is about to close", before), 1u);
  EXPECT_EQ(dlg_->m_szGooglePeerJid[0], '\0');
  EXPECT_FALSE(dlg_->m_so0);
  EXPECT_FALSE(dlg_->m_so1);
}

// The JIDs of the state and presence lines are masked.
TEST_F(GoogleTunnelWindow, PresenceOfAJidIsLoggedMasked) {
  auto record = std::make_unique<__QVXMPP_SIGNAL_INFO>();
  std::strcpy(record->szJid, "tablet@x.org/r1");
  record->value = QVXMPP_SHOW_AWAY;
  const size_t before = LogLines().size();
  const WPARAM address = reinterpret_cast<WPARAM>(record.get());
  dlg_->WindowProc(UM_QVXMPP_STATUS_UPDATE, address, 0, std::move(record));
  const auto lines = LinesWith(LogLines(), "[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] szJid: ", before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("szJid: ta**********/r1, show: 3"), std::string::npos) << lines[0];
}

// The session up to START on stream 0, byte for byte, the gate of the USB type included; the
// screen on stream 1 decodes; cursor packets and sound come on stream 0; CANCEL ends both
// streams and every streaming thread.
TEST_F(GoogleTunnelWindow, TheSessionRunsOnStreamZeroAndTheScreenOnStreamOne) {
  zelnor_test::ScopedEnv capture("ZELNOR_CAPTURE", "sim");
  google_test::TunnelTablet& tablet = Connect();
  std::string why;
  ASSERT_TRUE(tablet.EnableVideo(kStream1, &why)) << why;
  dlg_->m_Opt_CertType = 1;
  EXPECT_EQ(Ask(tablet, VELMAR_MINOR_CERTIFICATION), (Bytes{1, 2, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  // No USB transport handed this tablet over: the USB type is refused as on Wi-Fi.
  EXPECT_EQ(Ask(tablet, VELMAR_MINOR_CONFIRMATION, Confirmation(2, u"")), Result(1, 0, 3));
  Admit(tablet);
  const Bytes info = Ask(tablet, VELMAR_MINOR_GET_SRV_INFO);
  ASSERT_EQ(info.size(), 10u + 1311u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 10), (Bytes{0x01, 0x02, 0x01, 0x00, 0x04, 0x00, 0x1F, 0x05, 0x00, 0x00}));
  EXPECT_EQ(Ask(tablet, VELMAR_MINOR_SOUND, {1, 128}), Result(9, 1, 0));
  cur::SetSimCursorPosition(10, 10);
  Start(tablet);
  // The threads write to the streams: no socket was handed over.
  EXPECT_EQ(dlg_->m_bDataSocketDetached, 0);
  EXPECT_EQ(dlg_->m_bCursorSocketDetached, 0);
  ASSERT_TRUE(zelnor_test::QtWaitTrue("a frame", [&] { return tablet.Video()->Stats().framesDecoded > 0; }, 20000));
  cur::SetSimCursorPosition(100, 120);
  ASSERT_QT_WAIT(tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION) > 0, 10000);
  ASSERT_QT_WAIT(tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND) > 0, 10000);
  EXPECT_TRUE(tablet.VideoProblems().empty()) << tablet.VideoProblems().front();
  EXPECT_TRUE(tablet.FramingProblems(kStream0).empty()) << tablet.FramingProblems(kStream0).front();
  EXPECT_TRUE(tablet.FramingProblems(kStream1).empty()) << tablet.FramingProblems(kStream1).front();
  // Nothing but the screen on stream 1.
  for (const Packet& p : tablet.Packets(kStream1)) EXPECT_EQ(p.header.major_type, VELMAR_MAJOR_DATA);

  const size_t before = LogLines().size();
  EXPECT_EQ(Ask(tablet, VELMAR_MINOR_CANCEL), Result(7, 1, 0));
  ASSERT_QT_WAIT(!dlg_->m_fGoogleConnected, 10000);
  EXPECT_TRUE(tablet.WaitClosed(kStream0));
  EXPECT_TRUE(tablet.WaitClosed(kStream1));
  EXPECT_EQ(Count("[CVelmar_SrvDlg::OnClose] google stream is about to close", before), 1u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("DataThread"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("CursorThread"), 0u);
  EXPECT_FALSE(dlg_->KeepAliveRunning());
  // Still logged in, ready for the next tablet.
  EXPECT_NE(dlg_->m_pQVXmppSocket, nullptr);
  EXPECT_NE(dlg_->m_szGoogleSelfJid[0], '\0');
}

// Answers, keep-alives, display-change notices, cursor packets and sound all write to stream
// 0 at once: every packet arrives whole.
TEST_F(GoogleTunnelWindow, UnderStressEveryStreamZeroPacketArrivesWhole) {
  zelnor_test::ScopedEnv capture("ZELNOR_CAPTURE", "sim");
  google_test::TunnelTablet& tablet = Connect();
  Admit(tablet);
  EXPECT_EQ(Ask(tablet, VELMAR_MINOR_SOUND, {1, 128}), Result(9, 1, 0));
  dlg_->m_nCursorRepeatRate = 1;
  Start(tablet);
  // The keep-alive beside the streaming threads (it runs off the display page, where they
  // pause): every writer of stream 0 at once.
  dlg_->StartThread_CheckConnection();
  ASSERT_TRUE(dlg_->KeepAliveRunning());

  constexpr int kRequests = 300;
  Bytes burst;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes r = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    burst.insert(burst.end(), r.begin(), r.end());
  }
  const size_t answersBefore = tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION);
  ASSERT_TRUE(tablet.Send(kStream0, burst));
  int step = 0;
  // A bound, not a measurement: on a loaded machine the tunnel's datagrams on loopback may be
  // dropped, and the stream's resends back off for tens of seconds (seen stalled past 30 s).
  ASSERT_TRUE(zelnor_test::QtWaitTrue(
      "every answer, and every other sender's packets",
      [&] {
        // The cursor moves and the displays change while the answers go out.
        cur::SetSimCursorPosition(20 + step % 200, 20 + step % 150);
        if (++step % 3 == 0) dlg_->SendNoti_ChangeDisp();
        return tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION) >=
                   answersBefore + kRequests &&
               tablet.CountPackets(kStream0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED) > 0 &&
               tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND) > 0 &&
               tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION) > 0 &&
               tablet.CountPackets(kStream0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION) > 0;
      },
      120000))
      << tablet.CountPackets(kStream0, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION) - answersBefore
      << " answers, "
      << tablet.CountPackets(kStream0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED)
      << " display changes, " << tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND) << " sound, "
      << tablet.CountPackets(kStream0, VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION) << " cursor, "
      << tablet.CountPackets(kStream0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION)
      << " keep-alives"
      << ::testing::PrintToString(LinesWith(LogLines(), "ound", 0));
  EXPECT_TRUE(tablet.FramingProblems(kStream0).empty()) << tablet.FramingProblems(kStream0).front();
  for (const Packet& p : tablet.Packets(kStream0)) {
    if (p.header.major_type == VELMAR_MAJOR_RESPONSE && p.header.minor_type == VELMAR_MINOR_CERTIFICATION) {
      ASSERT_EQ(Whole(p), (Bytes{1, 2, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    }
    ASSERT_EQ(p.payload.size(), p.header.message_length);
  }
  EXPECT_TRUE(dlg_->m_fGoogleConnected);
}

// A logout while the tablet is connected: the disconnect first, then the logout, and the
// tunnel object is released.
TEST_F(GoogleTunnelWindow, ALogoutDuringAConnectionDisconnectsFirst) {
  google_test::TunnelTablet& tablet = Connect();
  // The login's report to the Google dialog (the recording window keeps it for itself).
  ASSERT_NE(dlg_->GoogleDialog(), nullptr);
  dlg_->GoogleDialog()->UpdateLoginProcess(kGoogleLoggedIn);
  ASSERT_TRUE(dlg_->m_fGoogleLoggedIn);
  const size_t before = LogLines().size();
  // The dialog's Logout: the disconnect is asked for, the logout left to it.
  dlg_->GoogleDialog()->ProcessLogin(FALSE, TRUE);
  EXPECT_TRUE(dlg_->m_fGoogleLogoutTriggered);
  ASSERT_QT_WAIT(dlg_->m_pQVXmppSocket == nullptr, 10000);
  EXPECT_FALSE(dlg_->m_fGoogleConnected);
  EXPECT_FALSE(dlg_->m_fGoogleLogoutTriggered);
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  const auto lines = LogLines();
  const size_t closing = srv_test::IndexOf(lines, "[CVelmar_SrvDlg::OnClose] google stream is about to close", before);
  const size_t closeAll = srv_test::IndexOf(lines, "[CVelmar_SrvDlg::OnClose] StreamCloseAll, result: 1", before);
  const size_t loggedOut = srv_test::IndexOf(lines, "status: 2, ica:", before);
  EXPECT_LT(closing, lines.size());
  EXPECT_LT(closeAll, lines.size());
  EXPECT_LT(loggedOut, lines.size());
  EXPECT_LT(closeAll, loggedOut) << "the streams close before the account logs out";
  EXPECT_TRUE(tablet.WaitClosed(kStream0));
  EXPECT_TRUE(tablet.WaitClosed(kStream1));
}

// The program's end with a streaming tunnel tablet: the threads stop, the account logs out,
// the streams close and the tunnel object is released.
TEST_F(GoogleTunnelWindow, TheProgramsEndLogsOutAndReleasesTheTunnel) {
  zelnor_test::ScopedEnv capture("ZELNOR_CAPTURE", "sim");
  google_test::TunnelTablet& tablet = Connect();
  Admit(tablet);
  Start(tablet);
  const std::weak_ptr<QVXmppSocket> socket = dlg_->m_pQVXmppSocket;
  dlg_->CloseProgram();
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
  // No thread holds it any more.
  EXPECT_TRUE(socket.expired());
  EXPECT_FALSE(dlg_->m_fGoogleConnected);
  EXPECT_EQ(zelnor_test::ThreadsNamed("DataThread"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("CursorThread"), 0u);
  EXPECT_TRUE(tablet.WaitClosed(kStream0));
  EXPECT_TRUE(tablet.WaitClosed(kStream1));
}

}  // namespace
