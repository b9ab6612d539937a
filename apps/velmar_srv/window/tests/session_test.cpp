// A tablet's session with the real main window, end to end over real sockets: the responses
// byte for byte, the admission table, the keep-alive, the tablet's connection check, and the
// hand-over of the streaming sockets at START.
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "audio/volume.h"
#include "bus_test_support.h"
#include "devtree/devtree.h"
#include "display/display.h"
#include "fake_adb_peer.h"
#include "fake_usbmuxd_control.h"
#include "fake_devhost.h"
#include "hidbus/hidbus.h"
#include "usb/usb.h"
#include "msgloop/lockkeys.h"
#include "msgloop/msgloop.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"
#include "proc_files.h"
#include "qt_wait.h"
#include "scoped_env.h"
#include "screenshot.h"
#include "srv_frame_gate.h"
#include "srv_popup_dlgs.h"
#include "srv_tablet.h"
#include "srv_window_fixture.h"
#include "velmar/velmar_srv_records.h"

namespace {

using srv_test::Bytes;
using srv_test::IndexOf;
using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::ServerWindow;
using srv_test::Confirmation;
using srv_test::DeviceInfo;
using srv_test::Header;
using srv_test::Result;
using srv_test::TabletConn;

Bytes Packet(uint16_t major, uint16_t minor, const Bytes& payload = {}, uint16_t version = 0x0201) {
  Bytes out = Header(major, minor, static_cast<uint32_t>(payload.size()), version);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Request(uint16_t minor, const Bytes& payload = {}) { return Packet(0, minor, payload); }

const Bytes kKeepAlive = {0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00};

class TabletSession : public ServerWindow {
 protected:
  void SetUp() override {
    zelnor::platform::msgloop::SetSimLockKeys(zelnor::platform::msgloop::kLockCaps |
                                              zelnor::platform::msgloop::kLockScroll);
    SrvDlgTimings timings;
    timings.keepAlivePeriod = std::chrono::milliseconds(250);
    StartWindow(timings);
  }

  void ConnectAll() {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(conns_[i].Connect(static_cast<uint16_t>(5112 + i)), 0);
      ASSERT_QT_WAIT(dlg_->m_bSocketOpen[i] != 0, 5000);
    }
  }
  TabletConn& Control() { return conns_[0]; }

  // The next whole packet on the control connection (empty when none came within ms).
  Bytes ReadPacket(int ms = 5000) {
    Bytes head = Control().Read(10, ms);
    if (head.size() < 10) return {};
    const uint32_t length = head[6] | (head[7] << 8) | (head[8] << 16) | (static_cast<uint32_t>(head[9]) << 24);
    const Bytes rest = Control().Read(length);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // The next packet that is not a keep-alive.
  Bytes ReadAnswer() {
    for (;;) {
      Bytes p = ReadPacket();
      if (p != kKeepAlive) return p;
    }
  }

  // Sends a request on the control connection; its answer (keep-alives skipped).
  Bytes Ask(const Bytes& request) {
    EXPECT_TRUE(Control().Send(request));
    return ReadAnswer();
  }

  // Admitted by the connection code.
  void Admit() {
    dlg_->m_Opt_CertType = 1;
    std::memcpy(dlg_->m_szAutoCode, u"1234", 10);
    ASSERT_EQ(Ask(Request(1, Confirmation(1, u"1234"))), Result(1, 1, 0));
  }

  // The question runs its own loop on this thread (the test's waits run inside it): what the
  // test does while it is open runs from a timer, once it opened.
  void WhenQuestionOpens(std::function<void()> act) {
    auto* poll = new QTimer(dlg_.get());
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, act] {
      if (!dlg_->OpenQuestion()) return;
      poll->stop();
      poll->deleteLater();
      act();
    });
    poll->start(5);
  }

  // A protocol notice is an OK popup with a loop of its own: once it shows it ends as a
  // tablet's connect ends it, and *shown is set.
  void EndNoticeWhenShown(bool* shown = nullptr) {
    auto* notice = new QTimer(dlg_.get());
    QObject::connect(notice, &QTimer::timeout, notice, [this, notice, shown] {
      if (!dlg_->m_bOkPopupOpen) return;
      notice->stop();
      notice->deleteLater();
      if (shown) *shown = true;
      dlg_->CloseOkPopup();
    });
    notice->start(5);
  }

  TabletConn conns_[5];
};

TEST_F(TabletSession, ResponsesByteForByte) {
  ConnectAll();
  dlg_->m_Opt_CertType = 1;
  Bytes cert = Header(1, 0, 4);
  for (uint8_t b : {1, 0, 0, 0}) cert.push_back(b);
  EXPECT_EQ(Ask(Request(0)), cert);
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  const Bytes info = Ask(Request(4));
  ASSERT_EQ(info.size(), 10u + 1311u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 10),
            (Bytes{0x01, 0x02, 0x01, 0x00, 0x04, 0x00, 0x1F, 0x05, 0x00, 0x00}));
  // The body's head: tilt, automatic update, display mode, streaming mode ("ON(IP)" at start),
  // quality; its tail: OS type, version, and the flags with the server-information bit.
  EXPECT_EQ(info[10 + 3], 2);
  EXPECT_EQ(Bytes(info.end() - 4, info.end() - 1), (Bytes{0, 6, 1}));
  EXPECT_EQ(info.back() & kSrvFlagServerInfo, kSrvFlagServerInfo);
  // CONNECT_PORT is the USB transports': nothing.
  ASSERT_TRUE(Control().Send(Request(11)));
  // START: the lock keys' state, then the answer (keep-alives before them are skipped).
  ASSERT_TRUE(Control().Send(Request(5)));
  EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 0, 1, 0}));
  EXPECT_EQ(ReadAnswer(), Result(5, 1, 0));
  EXPECT_EQ(Ask(Request(6)), Result(6, 1, 0));
  // CANCEL: its answer, then every connection ends.
  EXPECT_EQ(Ask(Request(7)), Result(7, 1, 0));
  for (TabletConn& c : conns_) EXPECT_TRUE(c.WaitClosed());
  // And the server takes a tablet again.
  TabletConn again;
  ASSERT_QT_WAIT(dlg_->m_Socket_Listen_Con.IsOpen(), 2000);
  EXPECT_EQ(again.Connect(5112), 0);
}

// The discovery reply's flags byte is m_SrvFlags as it is when the probe comes: the start's,
// the server information's (as its GET_SRV_INFO body has it), a later driver check's.
TEST_F(TabletSession, DiscoveryRepliesWithTheCurrentFlags) {
  const auto replyFlags = [] {
    const Bytes reply = srv_test::Probe();
    return reply.size() == sizeof(BROADCAST_DATA) ? static_cast<int>(reply[37]) : -1;
  };
  EXPECT_EQ(replyFlags(), 0);
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  const Bytes info = Ask(Request(4));
  ASSERT_EQ(info.size(), 10u + 1311u);
  EXPECT_EQ(info.back() & kSrvFlagServerInfo, kSrvFlagServerInfo);
  EXPECT_EQ(replyFlags(), info.back());

  // No virtual display device here: without extend2 the check tells the tablet so.
  dlg_->m_Opt_UseExtend2 = 0;
  ASSERT_FALSE(dlg_->CreateMiniHandle());
  EXPECT_EQ(replyFlags(), info.back() | kSrvFlagNoVirtualDisplay);
}

struct AdmissionCase {
  const char* name;
  uint32_t certOption;  // m_Opt_CertType
  Bytes payload;
  int answer;  // the question's button when one is asked: 1 OK, 2 Cancel, 0 close box; -1 none asked
  Bytes expected;
};

class Admission : public TabletSession, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, AnswersTheConfirmation) {
  const AdmissionCase& c = GetParam();
  ConnectAll();
  dlg_->m_Opt_CertType = c.certOption;
  std::memcpy(dlg_->m_szAutoCode, u"1234", 10);
  bool asked = false;
  if (c.answer >= 0) {
    WhenQuestionOpens([&] {
      asked = true;
      EXPECT_TRUE(dlg_->OpenQuestion()->Message()->text().startsWith(QStringLiteral("(Tab)")))
          << dlg_->OpenQuestion()->Message()->text().toStdString();
      EXPECT_EQ(dlg_->OpenQuestion()->OkButton()->text().toStdString(), "Yes");
      if (c.answer == 1) {
        dlg_->OpenQuestion()->grab().save(
            QString::fromStdString(zelnor_test::ScreenshotPath("admission-question.png")));
        zelnor_test::WriteChecklist("admission-question",
                                    "The tablet's name in parentheses before the question; OK and Cancel below.");
      }
      EXPECT_TRUE(dlg_->AnswerQuestion(c.answer));
    });
  }
  ASSERT_TRUE(Control().Send(Request(1, c.payload)));
  EXPECT_EQ(Control().Read(15), c.expected);
  EXPECT_EQ(asked, c.answer >= 0);
  EXPECT_EQ(dlg_->m_bConnected, c.expected[10] == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(AdmissionCase{"RightCode", 1, Confirmation(1, u"1234"), -1, Result(1, 1, 0)},
                      AdmissionCase{"WrongCode", 1, Confirmation(1, u"1235"), -1, Result(1, 0, 3)},
                      AdmissionCase{"WrongLength", 1, Confirmation(1, u"12345"), -1, Result(1, 0, 3)},
                      AdmissionCase{"AutomaticSwitchedOff", 0, Confirmation(1, u"1234"), -1, Result(1, 0, 3)},
                      AdmissionCase{"UsbTypeOverWifi", 1, Confirmation(2, u""), -1, Result(1, 0, 3)},
                      AdmissionCase{"NoPayload", 1, Bytes{}, -1, Result(1, 0, 3)},
                      AdmissionCase{"PassiveOk", 0, Confirmation(0, u""), 1, Result(1, 1, 0)},
                      AdmissionCase{"PassiveCancel", 0, Confirmation(0, u""), 2, Result(1, 0, 1)},
                      AdmissionCase{"PassiveClosed", 0, Confirmation(0, u""), 0, Result(1, 0, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// A second CONFIRMATION while the question is open asks nothing (no question in the question):
// it is logged and gets the open question's answer, after the first. One admission, or none.
class QuestionOpen : public TabletSession, public ::testing::WithParamInterface<int> {};

TEST_P(QuestionOpen, ASecondConfirmationAsksNothingAndGetsTheSameAnswer) {
  const int button = GetParam();
  const uint8_t ok = button == 1 ? 1 : 0, error = button == 1 ? 0 : 1;
  ConnectAll();
  dlg_->m_Opt_CertType = 0;
  const size_t before = LogLines().size();
  bool asked = false;
  WhenQuestionOpens([&] {
    Velmar_Srv_PopupDlg_Choice* question = dlg_->OpenQuestion();
    EXPECT_TRUE(Control().Send(Request(1, Confirmation(0, u"", u"Tab2"))));
    // Answered whatever the wait gives: a question left open would hold the whole program.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !LinesWith(LogLines(), "the admission question is open: no second question", before).empty(); },
        20000));
    EXPECT_EQ(dlg_->OpenQuestion(), question);
    if (dlg_->OpenQuestion()) {
      EXPECT_TRUE(dlg_->OpenQuestion()->Message()->text().startsWith(QStringLiteral("(Tab)")));
    }
    asked = dlg_->AnswerQuestion(button);
  });
  ASSERT_TRUE(Control().Send(Request(1, Confirmation(0, u""))));
  EXPECT_EQ(Control().Read(15, 10000), Result(1, ok, error));
  EXPECT_EQ(Control().Read(15), Result(1, ok, error));
  EXPECT_TRUE(asked);
  EXPECT_EQ(dlg_->OpenQuestion(), nullptr);
  EXPECT_EQ(dlg_->m_bConnected, button == 1);
  EXPECT_EQ(LinesWith(LogLines(), "CERTIFICATION_TYPE_PASSIVE", before).size(), 1u);
  EXPECT_EQ(LinesWith(LogLines(), "Accepted Connection.", before).size(), button == 1 ? 1u : 0u);
  EXPECT_TRUE(Control().Quiet(200));
}

INSTANTIATE_TEST_SUITE_P(Answers, QuestionOpen, ::testing::Values(1, 2),
                         [](const auto& info) { return std::string(info.param == 1 ? "Yes" : "No"); });

// An admitted tablet asks again: the question's No is its answer, and the tablet stays admitted.
TEST_F(TabletSession, NoToALaterQuestionLeavesTheAdmission) {
  ConnectAll();
  Admit();
  dlg_->m_Opt_CertType = 0;
  WhenQuestionOpens([&] { EXPECT_TRUE(dlg_->AnswerQuestion(2)); });
  EXPECT_EQ(Ask(Request(1, Confirmation(0, u""))), Result(1, 0, 1));
  EXPECT_TRUE(dlg_->m_bConnected);
  EXPECT_FALSE(LinesWith(LogLines(), "the tablet was admitted before and stays admitted").empty());
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  EXPECT_EQ(Ask(Request(6)), Result(6, 1, 0));  // STOP: taken, not refused as before an admission
}

// The tablet that was asked went, and the next one's CONFIRMATION came while the question was
// still open: the late answer is nobody's, and the next tablet gets a question of its own.
TEST_F(TabletSession, TheNextTabletsConfirmationGetsItsOwnQuestion) {
  ConnectAll();
  dlg_->m_Opt_CertType = 0;
  // The next tablet's question, told by its name.
  bool nextAsked = false;
  auto* next = new QTimer(dlg_.get());
  QObject::connect(next, &QTimer::timeout, next, [&, next] {
    Velmar_Srv_PopupDlg_Choice* question = dlg_->OpenQuestion();
    if (!question || !question->Message()->text().startsWith(QStringLiteral("(Next)"))) return;
    next->stop();
    nextAsked = dlg_->AnswerQuestion(1);
  });
  WhenQuestionOpens([&] {
    EndNoticeWhenShown();
    ASSERT_TRUE(Control().Send(Packet(0, 8, {}, 0x0202)));  // a newer protocol: refused
    ASSERT_EQ(Control().Read(10).size(), 10u);
    ASSERT_QT_WAIT(dlg_->m_bClientRefused, 5000);
    for (TabletConn& c : conns_) c.Close();
    ASSERT_QT_WAIT(dlg_->m_Socket_Listen_Con.IsOpen(), 5000);
    ConnectAll();
    const size_t before = LogLines().size();
    ASSERT_TRUE(Control().Send(Request(1, Confirmation(0, u"", u"Next"))));
    ASSERT_QT_WAIT(!LinesWith(LogLines(), "the admission question is open: no second question", before).empty(), 5000);
    next->start(5);
    EXPECT_TRUE(dlg_->AnswerQuestion(1));  // the gone tablet's question: admits nobody
  });
  ASSERT_TRUE(Control().Send(Request(1, Confirmation(0, u""))));
  ASSERT_QT_WAIT(nextAsked, 10000);
  EXPECT_EQ(Control().Read(15, 10000), Result(1, 1, 0));
  EXPECT_TRUE(dlg_->m_bConnected);
  EXPECT_TRUE(Control().Quiet(200));
}

// Before the admission START is refused and starts nothing, and input is dropped.
TEST_F(TabletSession, NothingStreamsBeforeTheAdmission) {
  ConnectAll();
  EXPECT_EQ(Ask(Request(5)), Result(5, 0, 3));
  ASSERT_TRUE(conns_[3].Send(Packet(2, 5, Bytes(20, 0))));  // touch input on the HID connection
  EXPECT_EQ(Ask(Request(0)).size(), 14u);                // handled in order after it
  EXPECT_EQ(dlg_->m_bDataSocketDetached, 0);
  EXPECT_EQ(dlg_->m_bCursorSocketDetached, 0);
  EXPECT_FALSE(dlg_->DataThreadRunning());
  EXPECT_FALSE(LinesWith(LogLines(), "the tablet is not admitted, input dropped").empty());
}

// Each connection cuts its own messages: fragments of the control and the HID connection,
// interleaved, are not glued to each other.
TEST_F(TabletSession, ControlAndHidFragmentsInterleaved) {
  ConnectAll();
  const size_t before = LogLines().size();
  const Bytes request = Request(0);
  const Bytes input = Packet(2, 5, Bytes(12, 7));
  ASSERT_TRUE(Control().Send(Bytes(request.begin(), request.begin() + 4)));
  ASSERT_TRUE(conns_[3].Send(Bytes(input.begin(), input.begin() + 6)));
  QTest::qWait(50);
  ASSERT_TRUE(Control().Send(Bytes(request.begin() + 4, request.end())));
  ASSERT_TRUE(conns_[3].Send(Bytes(input.begin() + 6, input.end())));
  EXPECT_EQ(ReadAnswer().size(), 14u);
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "input dropped, minor_type: 5", before).empty(), 5000);
}

// The tablet that was asked leaves (after a protocol refusal, which keeps the question open)
// and another connects: the late OK admits nobody and answers nobody.
TEST_F(TabletSession, AnswerAfterTheTabletWentIsDropped) {
  ConnectAll();
  dlg_->m_Opt_CertType = 0;
  bool answered = false;
  WhenQuestionOpens([&] {
    EndNoticeWhenShown();
    ASSERT_TRUE(Control().Send(Packet(0, 8, {}, 0x0202)));  // a newer protocol: refused
    ASSERT_EQ(Control().Read(10).size(), 10u);
    ASSERT_QT_WAIT(dlg_->m_bClientRefused, 5000);
    for (TabletConn& c : conns_) c.Close();
    ASSERT_QT_WAIT(dlg_->m_Socket_Listen_Con.IsOpen(), 5000);
    ConnectAll();
    ASSERT_NE(dlg_->OpenQuestion(), nullptr);  // a refused tablet's disconnect leaves it open
    answered = dlg_->AnswerQuestion(1);
  });
  ASSERT_TRUE(Control().Send(Request(1, Confirmation(0, u""))));
  ASSERT_QT_WAIT(answered && dlg_->OpenQuestion() == nullptr, 10000);
  EXPECT_TRUE(Control().Quiet(300));
  EXPECT_FALSE(dlg_->m_bConnected);
}

// The program ends while the question is open: the question ends with it and nobody is
// admitted; the tablet's connections close without an answer.
TEST_F(TabletSession, CloseRequestWhileTheQuestionIsOpen) {
  ConnectAll();
  dlg_->m_Opt_CertType = 0;
  WhenQuestionOpens([&] { dlg_->PostMessage(UM_SRV_CLOSE_REQUEST, kCloseRequestWParam, kCloseRequestLParam); });
  ASSERT_TRUE(Control().Send(Request(1, Confirmation(0, u""))));
  ASSERT_QT_WAIT(dlg_->m_fCloseProgram && dlg_->OpenQuestion() == nullptr, 10000);
  EXPECT_TRUE(Control().Read(1, 500).empty());
  EXPECT_TRUE(Control().WaitClosed());
  EXPECT_FALSE(dlg_->m_bConnected);
}

int CountKeepAlives(TabletConn& conn, int ms) {
  int n = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    const Bytes got = conn.Read(10, std::max(left, 1));
    if (got.size() < 10) break;
    EXPECT_EQ(got, kKeepAlive);
    ++n;
  }
  return n;
}

TEST_F(TabletSession, KeepAliveWhileOffTheDisplayPage) {
  ConnectAll();
  Admit();
  ASSERT_TRUE(Control().Send(Request(2, DeviceInfo(1024, 768))));
  EXPECT_EQ(ReadAnswer(), Result(2, 1, 0));
  const int period = static_cast<int>(dlg_->KeepAlivePeriod().count());
  const int afterSetDevice = CountKeepAlives(Control(), 5 * period);
  EXPECT_GE(afterSetDevice, 4);
  EXPECT_LE(afterSetDevice, 6);

  ASSERT_TRUE(Control().Send(Request(5)));
  EXPECT_EQ(ReadAnswer().size(), 14u);  // the key-lock state
  EXPECT_EQ(ReadAnswer(), Result(5, 1, 0));
  EXPECT_FALSE(dlg_->KeepAliveRunning());
  EXPECT_EQ(CountKeepAlives(Control(), 3 * period), 0);

  ASSERT_TRUE(Control().Send(Packet(3, 2, {0, 0, 0, 0})));  // VIEW_CHANGED to the main page
  const int afterLeaving = CountKeepAlives(Control(), 5 * period);
  EXPECT_GE(afterLeaving, 4);
  EXPECT_LE(afterLeaving, 6);
}

// Responses and keep-alives from two threads never mix on the wire.
TEST_F(TabletSession, UnderStressPacketsArriveWhole) {
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  constexpr int kRequests = 400;
  Bytes burst;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes r = Request(0);
    burst.insert(burst.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(Control().Send(burst));
  int answers = 0, keepAlives = 0;
  while (answers < kRequests) {
    const Bytes head = Control().Read(10, 10000);
    ASSERT_EQ(head.size(), 10u) << answers;
    if (head == kKeepAlive) {
      ++keepAlives;
      continue;
    }
    ASSERT_EQ(head, Header(1, 0, 4)) << answers;
    ASSERT_EQ(Control().Read(4).size(), 4u);
    ++answers;
  }
  EXPECT_EQ(answers, kRequests);
}

struct VersionCase {
  const char* name;
  uint16_t version;
  const char* logged;  // nullptr: only answered
};

class CheckConnectionVersion : public TabletSession, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CheckConnectionVersion, AnswersAndJudgesTheVersion) {
  const VersionCase& c = GetParam();
  ConnectAll();
  Admit();
  const size_t before = LogLines().size();
  bool notice = false;
  EndNoticeWhenShown(&notice);
  EXPECT_EQ(Ask(Packet(0, 8, {}, c.version)), (Bytes{0x01, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "[CVelmar_SrvDlg::CheckConnection_Req]", before).empty() || !c.logged, 5000);
  EXPECT_EQ(dlg_->m_bClientRefused, c.logged != nullptr);
  if (c.logged) EXPECT_FALSE(LinesWith(LogLines(), c.logged, before).empty());
  ASSERT_QT_WAIT(notice || !c.logged, 5000) << "a refused version is told in an OK popup";
  EXPECT_FALSE(dlg_->m_bOkPopupOpen);
  // The connection stays; at its end a refused tablet gets no notices.
  EXPECT_EQ(Ask(Request(0)).size(), 14u);
  const size_t beforeClose = LogLines().size();
  Control().Close();
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose] <==", beforeClose).empty(), 5000);
  EXPECT_EQ(LinesWith(LogLines(), "m_bEndSession = ", beforeClose).empty(), c.logged != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CheckConnectionVersion,
    ::testing::Values(VersionCase{"Same", 0x0201, nullptr},
                      VersionCase{"Newer", 0x0202, "ERROR : Client Protocol ver is high."},
                      VersionCase{"Older", 0x0200, "ERROR : Server Protocol ver is high."}),
    [](const auto& info) { return std::string(info.param.name); });

// START hands the data, sound and cursor sockets to their threads; a socket still with its
// running thread stays there and START goes on with the others.
TEST_F(TabletSession, SoundThenStartHandsEverySocketOver) {
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768, u"iOS 9", 1))), Result(2, 1, 0));
  EXPECT_EQ(Ask(Request(9, {1, 128})), Result(9, 1, 0));  // the encoding thread takes its socket
  ASSERT_EQ(dlg_->m_bSoundSocketDetached, 1);
  const size_t before = LogLines().size();
  ASSERT_TRUE(Control().Send(Request(5)));
  ASSERT_QT_WAIT(dlg_->DataThreadRunning() && dlg_->CursorThreadRunning(), 5000);
  EXPECT_EQ(dlg_->m_bDataSocketDetached, 1);
  EXPECT_EQ(dlg_->m_bSoundSocketDetached, 1);
  EXPECT_EQ(dlg_->m_bCursorSocketDetached, 1);
  EXPECT_FALSE(dlg_->m_Socket_Data.IsOpen());
  EXPECT_FALSE(dlg_->m_Socket_Cursor.IsOpen());
  EXPECT_TRUE(LinesWith(LogLines(), "Didn't Detach", before).empty());
  EXPECT_FALSE(LinesWith(LogLines(), "m_Socket_Sound already streams, skipped", before).empty());
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::StartThread_Data] ==>", before).empty());
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::StartThread_Cursor] ==>", before).empty());
}

TEST_F(TabletSession, StartStopStartHandsTheSocketsOverEachTime) {
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  for (int round = 0; round < 2; ++round) {
    const size_t before = LogLines().size();
    ASSERT_TRUE(Control().Send(Request(5)));
    ASSERT_QT_WAIT(dlg_->DataThreadRunning() && dlg_->CursorThreadRunning(), 5000) << round;
    EXPECT_EQ(dlg_->m_bDataSocketDetached, 1) << round;
    EXPECT_EQ(dlg_->m_bCursorSocketDetached, 1) << round;
    EXPECT_TRUE(LinesWith(LogLines(), "Didn't Detach m_Socket_Data", before).empty()) << round;
    EXPECT_TRUE(LinesWith(LogLines(), "Didn't Detach m_Socket_Cursor", before).empty()) << round;
    // The second time the cursor thread still streams with its socket.
    EXPECT_EQ(LinesWith(LogLines(), "m_Socket_Cursor already streams, skipped", before).size(), size_t(round)) << round;
    EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::StartThread_Data] ==>", before).empty()) << round;
    ASSERT_TRUE(Control().Send(Request(6)));
    ASSERT_QT_WAIT(!dlg_->DataThreadRunning(), 5000) << round;
    // STOP gives the data socket back; the cursor thread keeps its own.
    EXPECT_EQ(dlg_->m_bDataSocketDetached, 0) << round;
    EXPECT_TRUE(dlg_->m_Socket_Data.IsOpen()) << round;
    EXPECT_TRUE(dlg_->CursorThreadRunning()) << round;
  }
}

// The screen thread ends on its own (the tablet's data connection went): the disconnect it asks
// for stops a finished thread, which still gives its socket back and takes the virtual display
// off. Afterwards no streaming thread and no descriptor of the session remains.
TEST_F(TabletSession, FinishedScreenThreadIsTakenBackAndNothingRemains) {
  zelnor_test::ScopedEnv capture("ZELNOR_CAPTURE", "sim");
  // The window's sockets on the tablet's five ports. Only these: the program's other threads
  // (its start-up checks, the USB services' connection attempts) open and close short-lived
  // sockets of their own at any time.
  const auto sessionSockets = [] { return ::testing::PrintToString(zelnor_test::OwnTcpSockets(5112, 5116)); };
  const std::string listeningOnly = ::testing::PrintToString(std::vector<std::pair<uint16_t, std::string>>{
      {5112, "0A"}, {5113, "0A"}, {5114, "0A"}, {5115, "0A"}, {5116, "0A"}});
  ASSERT_EQ(sessionSockets(), listeningOnly);
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  dlg_->m_arrDispInfo.clear();
  auto display = std::make_unique<_DISP_INFO>();
  display->width = 320;
  display->height = 240;
  dlg_->m_arrDispInfo.push_back(std::move(display));
  const size_t before = LogLines().size();
  ASSERT_TRUE(Control().Send(Request(5)));
  ASSERT_QT_WAIT(dlg_->DataThreadRunning(), 5000);
  conns_[1].Close();
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose] <==", before).empty(), 15000);
  EXPECT_FALSE(LinesWith(LogLines(), "[DataThread] error: send screen data", before).empty());
  // The thread asks for the disconnect just before it returns: the stop finds it ended or
  // ending, and either way the socket comes back.
  EXPECT_FALSE(
      LinesWith(LogLines(), "[CVelmar_SrvDlg::StopThread_Data] thread not started or already closed", before).empty() &&
      LinesWith(LogLines(), "[CVelmar_SrvDlg::StopThread_Data] thread closed", before).empty());
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::StopThread_Data] m_Socket_Data is attached back", before).empty());
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::StopThread_Data] DetachDevice", before).empty());
  EXPECT_FALSE(
      LinesWith(LogLines(), "[CVelmar_SrvDlg::StopThread_Cursor] m_Socket_Cursor is attached back", before).empty());
  EXPECT_EQ(dlg_->m_bDataSocketDetached, 0);
  for (TabletConn& c : conns_) c.Close();
  EXPECT_EQ(zelnor_test::ThreadsNamed("DataThread"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("CursorThread"), 0u);
  // The listening sockets are open again; no connection of the session is.
  ASSERT_QT_WAIT(sessionSockets() == listeningOnly, 5000) << sessionSockets();

}

// While streaming, the encoder's settings change: the image quality of a SET_RESOLUTION (answered
// at once, the rest of the request unread) and the key-frame interval of the engineering
// presets, which the tablet's GET_SRV_INFO after the notice puts into force. The encoder the
// screen thread opens at the rebuild has the new values.
TEST_F(TabletSession, EncoderRebuiltWhileStreamingTakesTheNewSettings) {
  zelnor_test::ScopedEnv capture("ZELNOR_CAPTURE", "sim");
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  dlg_->m_arrDispInfo.clear();
  auto display = std::make_unique<_DISP_INFO>();
  display->width = 320;
  display->height = 240;
  dlg_->m_arrDispInfo.push_back(std::move(display));
  // The tablet reads its frames, so that no send holds the thread.
  TabletConn& data = conns_[1];
  const auto openedWith = [&](size_t from, const std::string& settings) {
    return QTest::qWaitFor(
        [&] {
          data.Read(1 << 22, 5);
          return !LinesWith(LogLines(), "[DataThread] encoder opened, width: 320, height: 240, " + settings, from)
                      .empty();
        },
        10000);
  };
  size_t before = LogLines().size();
  ASSERT_TRUE(Control().Send(Request(5)));
  ASSERT_TRUE(openedWith(before, "qmin: " + std::to_string(int{dlg_->m_qmin}) + ", gop_size: 260"));

  // Another quality, then the one of the start again (the option is stored).
  const auto qminOf = [](int quality) { return quality == 1 ? 1 : quality == 2 ? 5 : 14; };
  const int start = dlg_->m_Opt_ImgQuality;
  for (const int quality : {start == 3 ? 1 : 3, start}) {
    SCOPED_TRACE(quality);
    before = LogLines().size();
    RESOLUTION_INFO resolution{1024, 768, static_cast<uint8_t>(quality), VELMAR_TOTAL_SCREEN_INDEX};
    Bytes payload(sizeof resolution);
    std::memcpy(payload.data(), &resolution, sizeof resolution);
    ASSERT_TRUE(Control().Send(Request(3, payload)));
    ASSERT_TRUE(openedWith(before, "qmin: " + std::to_string(qminOf(quality)) + ", gop_size: 260"))
        << "the encoder kept its settings";
  }

  // ON(I): every picture a key frame.
  before = LogLines().size();
  dlg_->m_gop_size = 0;
  ASSERT_TRUE(Control().Send(Request(4)));
  ASSERT_TRUE(openedWith(before, "qmin: " + std::to_string(qminOf(start)) + ", gop_size: 0"));
}

// SOUND byte for byte: on {1, 0}; a switch-on while sound runs is a stop and a start, so one
// encoding thread writes the sound connection; on/off 2 is refused {0, 3} and leaves the sound
// running; the disconnect leaves no sound thread.
TEST_F(TabletSession, SoundAnswersAndKeepsOneEncodingThread) {
  const auto soundThreads = [] {
    return zelnor_test::ThreadsNamed("SoundEncode") + zelnor_test::ThreadsNamed("SoundCapture");
  };
  const Bytes on = {0x01, 0x02, 0x00, 0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x40};
  const Bytes accepted = {0x01, 0x02, 0x01, 0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  EXPECT_EQ(Ask(on), accepted);
  EXPECT_EQ(zelnor_test::ThreadsNamed("SoundEncode"), 1u);
  // Sound packets on the sound connection.
  EXPECT_EQ(Bytes(conns_[2].Read(6, 20000)), (Bytes{0x01, 0x02, 0x02, 0x00, 0x01, 0x00}));
  const size_t before = LogLines().size();
  EXPECT_EQ(Ask(on), accepted);
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::Stop_Sound_Encoding_VISTA] m_Socket_Sound is attached back",
                         before)
                   .empty());
  EXPECT_EQ(zelnor_test::ThreadsNamed("SoundEncode"), 1u);
  EXPECT_EQ(dlg_->m_bSoundSocketDetached, 1);
  EXPECT_EQ(Ask(Request(9, {2, 0x40})), Result(9, 0, 3));
  EXPECT_EQ(dlg_->m_soundOnOff, 0);
  EXPECT_TRUE(dlg_->Sound().Running());
  // Off: the threads end and the socket is the window's again.
  EXPECT_EQ(Ask(Request(9, {0, 0x40})), Result(9, 1, 0));
  EXPECT_EQ(soundThreads(), 0u);
  EXPECT_EQ(dlg_->m_bSoundSocketDetached, 0);
  EXPECT_TRUE(dlg_->m_Socket_Sound.IsOpen());
  EXPECT_EQ(Ask(on), accepted);
  EXPECT_EQ(Ask(Request(7)), Result(7, 1, 0));
  for (TabletConn& c : conns_) EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(soundThreads(), 0u);
}

// The volume message carries the volume in percent: only the mute flag or 0 mutes.
TEST_F(TabletSession, VolumeUnderFullDoesNotMute) {
  struct Case {
    UINT message;
    WPARAM mute;
    LPARAM volume;
    bool muted;
  };
  for (const Case& c : {Case{UM_SRV_MUTE_STATE, 0, 50, false}, Case{UM_SRV_MUTE_STATE, 0, 0, true},
                        Case{UM_SRV_MUTE_STATE, 1, 100, true}, Case{UM_SRV_MUTE_STATE_XP, 0, 30, false},
                        Case{UM_SRV_MUTE_STATE_XP, 0, 0, true}}) {
    dlg_->WindowProc(c.message, c.mute, c.volume);
    EXPECT_EQ(dlg_->Sound().m_bSoundMuted->load(), c.muted) << c.message << " " << c.mute << " " << c.volume;
  }
}

// XP: START selects the first recording source; the recorder's buffers reach the encoder
// through the window (MM_WIM_DATA) and the tablet gets 44.1 kHz frames.
TEST_F(TabletSession, XpRecordsThroughTheWindowAndSelectsTheFirstSource) {
  zelnor::platform::audio::SimMixer mixer;
  mixer.values = {0, 1, 0};
  zelnor::platform::audio::SetSimMixer(mixer);
  dlg_->m_OS_Ver_major = 5;
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768, u"iOS 9", 1))), Result(2, 1, 0));
  ASSERT_TRUE(Control().Send(Request(5)));
  EXPECT_EQ(ReadAnswer().size(), 14u);  // the lock keys' state
  EXPECT_EQ(ReadAnswer(), Result(5, 1, 0));
  EXPECT_EQ(zelnor::platform::audio::SimMixerState().values, (std::vector<uint32_t>{1, 0, 0}));
  const Bytes head = conns_[2].Read(13, 20000);
  ASSERT_EQ(head.size(), 13u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 6), (Bytes{0x01, 0x02, 0x02, 0x00, 0x01, 0x00}));
  // MPEG-1 Layer III, 64 kbit/s, 44100 Hz (with or without padding).
  EXPECT_EQ(Bytes(head.begin() + 10, head.begin() + 12), (Bytes{0xFF, 0xFB}));
  EXPECT_EQ(head[12] & 0xFD, 0x50);
  EXPECT_EQ(Ask(Request(9, {0, 0})), Result(9, 1, 0));
  EXPECT_EQ(zelnor_test::ThreadsNamed("SoundEncode") + zelnor_test::ThreadsNamed("SoundCapture"), 0u);
}

// STOP takes the virtual monitor off and lets the driver's device go: however often the tablet
// starts and stops, the device holds one handle of the server at most.
TEST_F(TabletSession, StopClosesTheDisplayDevice) {
  zelnor::testing::FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  for (int round = 0; round < 2; ++round) {
    // The device is opened as the attach opens it (Windows 7: the WDDM driver's).
    ASSERT_EQ(dlg_->CreateMiniHandle(), TRUE) << round;
    ASSERT_EQ(dlg_->SetSurface(), TRUE) << round;
    EXPECT_TRUE(host.Enabled(zelnor::testing::FakeDevHost::kWddm)) << round;
    ASSERT_TRUE(Control().Send(Request(5)));
    ASSERT_QT_WAIT(dlg_->DataThreadRunning(), 5000) << round;
    EXPECT_EQ(host.OpenHandles(zelnor::testing::FakeDevHost::kWddm), 1) << round;
    ASSERT_TRUE(Control().Send(Request(6)));
    ASSERT_QT_WAIT(!dlg_->DataThreadRunning() && dlg_->m_hDispDev == 0, 5000) << round;
    EXPECT_FALSE(host.Enabled(zelnor::testing::FakeDevHost::kWddm)) << round;
    ASSERT_QT_WAIT(host.OpenHandles(zelnor::testing::FakeDevHost::kWddm) == 0, 5000) << round;
  }
}

// DISP_EXTEND on at a size out of range attaches the virtual monitor at the tablet's own size,
// answers and tells the tablet; the frame gate stays closed until SET_RESOLUTION is answered.
// A second "on" is refused.
TEST_F(TabletSession, DispExtendAttachesOnceAndHoldsTheGateUntilTheResolution) {
  namespace plat = zelnor::platform;
  zelnor::testing::FakeDevHost host;
  ASSERT_EQ(host.Start(), 0);
  plat::DisplaySnapshot model;
  model.adapters.push_back(plat::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true));
  plat::DisplayAdapter ours = plat::MakeSimAdapter("\\\\.\\DISPLAY2", {}, false, 100, true);
  ours.deviceId = "ACPI\\NXVDRWDDM";
  ours.stateFlags &= ~plat::kDisplayAttachedToDesktop;
  model.adapters.push_back(ours);
  plat::SetSimDisplayModel(model);
  dlg_->SetDisplayProvider(plat::CreateSimDisplayProvider());
  dlg_->m_Opt_UseExtend2 = 0;
  ConnectAll();
  Admit();
  EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
  ASSERT_EQ(Ask(Request(4)).size(), 10u + 1311u);

  const Bytes dispExtend = Request(10, {0x01, 0xC8, 0x00, 0xB8, 0x0B});
  ASSERT_EQ(dispExtend, (Bytes{0x01, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0xC8, 0x00, 0xB8, 0x0B}));
  EXPECT_EQ(Ask(dispExtend), (Bytes{0x01, 0x02, 0x01, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(plat::GetSimDisplayModel().adapters[1].mode, (plat::DisplayRect{1920, 0, 1024, 768}));
  EXPECT_FALSE(g_Screen_Encode_Event.IsSet());
  EXPECT_EQ(Ask(dispExtend), Result(10, 0, 3));
  EXPECT_FALSE(g_Screen_Encode_Event.IsSet());

  // The virtual monitor is record 1.
  EXPECT_EQ(Ask(Request(3, {0x00, 0x04, 0x00, 0x03, dlg_->m_Opt_ImgQuality, 0x01, 0x00})), Result(3, 1, 0));
  EXPECT_TRUE(g_Screen_Encode_Event.IsSet());
  EXPECT_EQ(dlg_->m_DeviceMonitorIndex, 1);
  EXPECT_EQ(dlg_->m_bIsVirtualScreen, 1);
  EXPECT_EQ(dlg_->m_DevicePosX, 1920);
}

// Input with the recording bus host in this process: the window opens the bus at start-up,
// and what the tablet's input and its end leave on the bus is read back.
class InputSession : public TabletSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_test::StartBusHost("", &host_, &reader_));
    TabletSession::SetUp();
    ASSERT_NE(dlg_->m_hBusDev, -1);
  }
  void TearDown() override {
    TabletSession::TearDown();
    NXVDRBusCloseDevice(reader_);
    host_.reset();
  }

  // The reports of one Set code the host recorded so far.
  std::vector<Bytes> Reports(uint32_t code) {
    std::vector<zelnor::platform::hidbus::RecordedReport> all;
    EXPECT_EQ(zelnor::platform::hidbus::ReadReports(reader_, 0, &all), 0);
    std::vector<Bytes> out;
    for (const auto& r : all)
      if (r.code == code) out.push_back(r.bytes);
    return out;
  }

  void Started() {
    ConnectAll();
    Admit();
    EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
    ASSERT_TRUE(Control().Send(Request(5)));
    // The lock keys' state comes first (Caps and Scroll on), then the answer.
    EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 0, 1, 0}));
    EXPECT_EQ(ReadAnswer(), Result(5, 1, 0));
  }

  std::unique_ptr<nxvdrbus::BusHost> host_;
  intptr_t reader_ = -1;
};

// A key held when the tablet goes away is released: the disconnect sends every key up.
TEST_F(InputSession, DisconnectReleasesTheKeys) {
  Started();
  ASSERT_TRUE(conns_[3].Send(Packet(2, 6, {1, 0, 0, 0, 4, 0, 0, 0, 0, 0})));  // Ctrl+A held
  ASSERT_QT_WAIT(Reports(NXVDRBUS_IOCTL_SET_KEYBOARD).size() == 1, 5000);
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_KEYBOARD)[0], (Bytes{3, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0}));
  for (TabletConn& c : conns_) c.Close();
  ASSERT_QT_WAIT(Reports(NXVDRBUS_IOCTL_SET_KEYBOARD).size() == 2, 5000);
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_KEYBOARD)[1], (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A lock key changed on the PC is told once per change; an indicator message with no change of
// state tells nothing.
TEST_F(InputSession, CapsLockChangeIsToldToTheTablet) {
  namespace msgloop = zelnor::platform::msgloop;
  Started();
  const uint32_t capsOff = msgloop::kLockScroll;
  msgloop::SetSimLockKeys(capsOff);
  dlg_->PostMessage(msgloop::WM_INPUT, msgloop::kLockCaps, capsOff);
  EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0, 0, 1, 0}));
  dlg_->PostMessage(msgloop::WM_INPUT, msgloop::kLockCaps, capsOff);
  const uint32_t capsOn = msgloop::kLockCaps | msgloop::kLockScroll;
  dlg_->PostMessage(msgloop::WM_INPUT, msgloop::kLockCaps, capsOn);
  EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 0, 1, 0}));
  EXPECT_EQ(LinesWith(LogLines(), "not changed, no need to send notification!").size(), 1u);
}

// The tablet's mouse and keys reach the bus through the HID connection, with the records the
// window holds; an index the tablet gave that names no record drops the mouse.
TEST_F(InputSession, TabletInputReachesTheBus) {
  Started();
  dlg_->m_nMonitorCount = 2;
  for (int i = 0; i < 2; ++i) {
    dlg_->m_arrMonitorRecord[i] = __SRV_MONITOR_RECORD{};
    dlg_->m_arrMonitorRecord[i].monitorIndex = static_cast<uint16_t>(i);
    dlg_->m_arrMonitorRecord[i].x = 1920 * i;
    dlg_->m_arrMonitorRecord[i].width = 1920;
    dlg_->m_arrMonitorRecord[i].height = 1080;
  }
  dlg_->m_DeviceMonitorIndex = 100;
  ASSERT_TRUE(conns_[3].Send(Packet(2, 3, {1, 1, 0x80, 0x07, 0x1C, 0x02})));  // (1920, 540)
  ASSERT_QT_WAIT(Reports(NXVDRBUS_IOCTL_SET_APMOUSE).size() == 1, 5000);
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_APMOUSE)[0], (Bytes{0x02, 0, 0, 0, 0x03, 0x01, 0x00, 0x40, 0x00, 0x40}));
  dlg_->m_DeviceMonitorIndex = 7;
  ASSERT_TRUE(conns_[3].Send(Packet(2, 3, {1, 0, 1, 0, 1, 0})));
  ASSERT_TRUE(conns_[3].Send(Packet(2, 4, {0, 1, 2, 0xFE, 0})));
  ASSERT_QT_WAIT(Reports(NXVDRBUS_IOCTL_SET_RPMOUSE).size() == 1, 5000);
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_RPMOUSE)[0], (Bytes{1, 0, 0, 0, 2, 2, 0xFE, 0}));
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_APMOUSE).size(), 1u);
  EXPECT_FALSE(LinesWith(LogLines(), "m_DeviceMonitorIndex: 7, records: 2, input dropped").empty());
}

// A touch binds the touch collection to the monitor of its screen's display (the device entry
// names it) and then reaches the bus mapped onto that screen.
TEST_F(InputSession, TouchBindsItsScreenThenReachesTheBus) {
  namespace plat = zelnor::platform;
  const char* before = std::getenv("ZELNOR_DISPLAY");
  const std::string saved = before ? before : "";
  setenv("ZELNOR_DISPLAY", "sim", 1);
  plat::DisplaySnapshot model;
  for (int i = 0; i < 2; ++i) {
    plat::DisplayAdapter a;
    a.deviceName = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    a.outputName = "DUMMY" + std::to_string(i);
    a.stateFlags = plat::kDisplayAttachedToDesktop | (i == 0 ? plat::kDisplayPrimaryDevice : 0u);
    a.mode = {1024 * i, 0, i == 0 ? 1024 : 800, i == 0 ? 768 : 600};
    a.monitor = a.mode;
    model.adapters.push_back(a);
  }
  plat::SetSimDisplayModel(model);
  Started();
  dlg_->m_OS_Ver_major = 6;
  dlg_->m_OS_Ver_minor = 1;
  dlg_->m_nMonitorCount = 2;
  for (int i = 0; i < 2; ++i) {
    dlg_->m_arrMonitorRecord[i] = __SRV_MONITOR_RECORD{};
    dlg_->m_arrMonitorRecord[i].monitorIndex = static_cast<uint16_t>(i);
    dlg_->m_arrMonitorRecord[i].x = model.adapters[i].mode.x;
    dlg_->m_arrMonitorRecord[i].width = static_cast<uint16_t>(model.adapters[i].mode.width);
    dlg_->m_arrMonitorRecord[i].height = static_cast<uint16_t>(model.adapters[i].mode.height);
    dlg_->m_arrMonitorDevice[i] = __SRV_MONITOR_DEVICE{};
    const std::u16string name = u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + i));
    std::copy(name.begin(), name.end(), dlg_->m_arrMonitorDevice[i].deviceName);
  }
  dlg_->m_DeviceMonitorIndex = 100;
  ASSERT_TRUE(conns_[3].Send(Packet(2, 5, bus_test::Touch(1, 1, {1, 0, 400, 300}))));
  ASSERT_QT_WAIT(Reports(NXVDRBUS_IOCTL_SET_TOUCH).size() == 1, 5000);
  const NXVDRBUS_TOUCH_DEVICE record = zelnor::platform::hidbus::MakeTouchDevice("DUMMY1");
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_TOUCH_DEVICE), std::vector<Bytes>{Bytes(p, p + sizeof record)});
  EXPECT_EQ(Reports(NXVDRBUS_IOCTL_SET_TOUCH)[0], bus_test::TouchReport({1, 0, 16384, 16384}, {}, 1));
  EXPECT_EQ(dlg_->m_nTouchScreenIndex, 1);
  if (before)
    setenv("ZELNOR_DISPLAY", saved.c_str(), 1);
  else
    unsetenv("ZELNOR_DISPLAY");
}

// The window lets go of the bus when the program ends.
TEST_F(InputSession, ProgramEndClosesTheBus) {
  NXVDRBUS_STATUS status{};
  ASSERT_EQ(zelnor::platform::hidbus::GetStatus(reader_, &status), 0);
  EXPECT_EQ(status.OpenHandles, 2u);
  EndWindow();
  ASSERT_EQ(zelnor::platform::hidbus::GetStatus(reader_, &status), 0);
  EXPECT_EQ(status.OpenHandles, 1u);
}

// The start-up driver check: the bus, then the absolute mouse's filter; each missing one is a
// line, and the window starts anyway.
class DriverCheck : public ServerWindow {};

TEST_F(DriverCheck, BusThenAbsoluteMouseFilter) {
  struct Case {
    const char* name;
    bool host;
    bool filter;
    const char* line;  // null: no error line
    bool busOpen;
  };
  const Case cases[] = {
      {"BusAndFilter", true, true, nullptr, true},
      {"NoBus", false, false, "[CVelmar_SrvDlg::Check_Driver] error: failed to open bus driver (nxvdrbus)", false},
      {"NoFilter", true, false, "[CVelmar_SrvDlg::Check_Driver] error: AP Mouse Driver (nxvdrmflt) not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nxvdrbus::BusHost> host;
    intptr_t reader = -1;
    if (c.host) ASSERT_TRUE(bus_test::StartBusHost("", &host, &reader));
    if (c.host && !c.filter) {
      ASSERT_EQ(zelnor::platform::devtree::Remove(zelnor::platform::hidbus::kApMouseInstanceId), 0);
    }
    const size_t before = LogLines().size();
    StartWindow();
    EXPECT_EQ(dlg_->m_hBusDev != -1, c.busOpen);
    // The display driver's line comes after these two (no display device here).
    std::vector<std::string> errors = LinesWith(LogLines(), "[CVelmar_SrvDlg::Check_Driver] error:", before);
    std::erase_if(errors, [](const std::string& l) { return l.find("display driver is not available") != std::string::npos; });
    if (c.line) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << errors[0];
    }
    EndWindow();
    if (reader != -1) NXVDRBusCloseDevice(reader);
    host.reset();
  }
}

// The USB claim and the sockets an adb transport hands over, without a device: the window's
// handlers driven with the messages the adb threads post.
class UsbSession : public TabletSession {
 protected:
  // A connected loopback pair: the server's end (to post) and the tablet's.
  static std::pair<int, int> LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int tablet = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {server, tablet};
  }
  static uint32_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  void PostPort(uint32_t type, int fd) {
    dlg_->PostMessage(UM_SRV_USBADB_PORT_CONNECTED, type, fd, std::make_unique<SrvPostedSocket>(fd));
  }
  std::unique_ptr<SrvAdbDeviceRecord> Device(const std::string& serial) {
    auto record = std::make_unique<SrvAdbDeviceRecord>();
    record->device->serial = serial;
    return record;
  }
};

// A tablet on Wi-Fi asks for the USB type while an adb tablet holds the claim: refused.
TEST_F(UsbSession, UsbTypeFromWifiWhileTheClaimIsHeld) {
  ConnectAll();
  dlg_->ClaimAdb("R58M123ABC");
  EXPECT_EQ(Ask(Request(1, Confirmation(2, u""))), Result(1, 0, 3));
  EXPECT_FALSE(dlg_->m_bConnected);
}

// Unplugging another device leaves the claim; unplugging the claimant (its serial in another
// case) gives it up and unlocks the auto-connect controls. Each goes with its records.
TEST_F(UsbSession, UnpluggingTheClaimantDropsTheClaim) {
  dlg_->PostMessage(UM_SRV_USBADB_CONNECTED, 0, 0, Device("R58M123ABC"));
  dlg_->PostMessage(UM_SRV_USBADB_CONNECTED, 0, 0, Device("emulator-5554"));
  ASSERT_QT_WAIT(dlg_->AdbRecords().size() == 2, 5000);
  EXPECT_EQ(dlg_->AdbRecordCount(), 2u);
  dlg_->ClaimAdb("R58M123ABC");
  ASSERT_QT_WAIT(dlg_->m_bAutoConnectControlsDisabled, 5000);

  dlg_->PostMessage(UM_SRV_USBADB_DISCONNECTED, 0, 0, Device("emulator-5554"));
  ASSERT_QT_WAIT(dlg_->AdbRecords().size() == 1, 5000);
  EXPECT_EQ(dlg_->AdbRecords()[0]->device->serial, "R58M123ABC");
  EXPECT_TRUE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceStr(), "R58M123ABC");
  EXPECT_EQ(dlg_->m_active_device_type, 2);
  QTest::qWait(50);
  EXPECT_TRUE(dlg_->m_bAutoConnectControlsDisabled);

  dlg_->PostMessage(UM_SRV_USBADB_DISCONNECTED, 0, 0, Device("r58m123abc"));
  ASSERT_QT_WAIT(dlg_->AdbRecords().empty(), 5000);
  EXPECT_FALSE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceStr(), "");
  EXPECT_EQ(dlg_->m_active_device_type, 0);
  ASSERT_QT_WAIT(!dlg_->m_bAutoConnectControlsDisabled, 5000);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbadb_connect"), 0u);
}

struct UsbPortCase {
  const char* name;
  uint32_t type;
  int accepted;   // index of the accepted socket it becomes (control, data, sound, HID, cursor); -1 none
  int localPort;  // index in m_nUSBLocalPort (control, data, HID, cursor, sound)
};

class UsbPort : public UsbSession, public ::testing::WithParamInterface<UsbPortCase> {};

// A port socket becomes the accepted socket of its type with its local port kept; a second one
// of a type closes the first. Type 7 changes nothing and its socket closes.
TEST_P(UsbPort, TakesTheSocketOfItsType) {
  const UsbPortCase& c = GetParam();
  const auto [server, tablet] = LoopbackPair();
  TabletConn peer;
  peer.Adopt(tablet);
  const uint32_t port = LocalPort(server);
  PostPort(c.type, server);
  if (c.accepted < 0) {
    EXPECT_TRUE(peer.WaitClosed());
    for (uint8_t open : dlg_->m_bSocketOpen) EXPECT_EQ(open, 0);
    for (uint32_t p : dlg_->m_nUSBLocalPort) EXPECT_EQ(p, 0u);
    return;
  }
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[c.accepted] != 0, 5000);
  EXPECT_EQ(dlg_->m_nUSBLocalPort[c.localPort], port);
  TilvoSocket* sockets[] = {&dlg_->m_Socket_Control, &dlg_->m_Socket_Data, &dlg_->m_Socket_Sound,
                            &dlg_->m_Socket_HID, &dlg_->m_Socket_Cursor};
  EXPECT_EQ(sockets[c.accepted]->Handle(), server);
  int on = 0;
  socklen_t length = sizeof on;
  ::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &length);
  EXPECT_EQ(on, 1);
  ::getsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, &length);
  EXPECT_EQ(on, 1);

  const auto pair = LoopbackPair();
  const int second = pair.first;
  TabletConn secondPeer;
  secondPeer.Adopt(pair.second);
  PostPort(c.type, second);
  EXPECT_TRUE(peer.WaitClosed());
  ASSERT_QT_WAIT(sockets[c.accepted]->Handle() == second, 5000);
  EXPECT_EQ(dlg_->m_nUSBLocalPort[c.localPort], LocalPort(second));
}

INSTANTIATE_TEST_SUITE_P(Types, UsbPort,
                         ::testing::Values(UsbPortCase{"Control", 2, 0, 0}, UsbPortCase{"Data", 3, 1, 1},
                                           UsbPortCase{"Sound", 4, 2, 4}, UsbPortCase{"Hid", 5, 3, 2},
                                           UsbPortCase{"Cursor", 6, 4, 3}, UsbPortCase{"Unknown", 7, -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// platform/usb's one monitor feeds the window through the message loop: a USB device's
// arrival and removal reach it as WM_DEVICECHANGE; other actions do not count as either.
TEST_F(UsbSession, DeviceEventsReachTheWindowThroughTheMessageLoop) {
  namespace usb = zelnor::platform::usb;
  struct Case {
    const char* action;
    const char* line;  // null: no arrival or removal is logged
  };
  for (const Case& c : {Case{"add", "[CVelmar_SrvDlg::ProcessDeviceChange] DBT_DEVICEARRIVAL, usb_device"},
                        Case{"remove", "[CVelmar_SrvDlg::ProcessDeviceChange] DBT_DEVICEREMOVECOMPLETE, usb_device"},
                        Case{"bind", nullptr}}) {
    SCOPED_TRACE(c.action);
    const size_t before = LogLines().size();
    usb::UsbEvent event;
    event.action = usb::ActionFromName(c.action);
    event.actionName = c.action;
    event.syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    event.vid = 0x18d1;
    event.pid = 0x4ee7;
    ASSERT_EQ(usb::InjectSim(event), 0);
    if (c.line) {
      ASSERT_QT_WAIT(!LinesWith(LogLines(), c.line, before).empty(), 5000);
    } else {
      QTest::qWait(300);
      EXPECT_TRUE(LinesWith(LogLines(), "[CVelmar_SrvDlg::ProcessDeviceChange]", before).empty());
    }
  }
}

// A tablet behind a USB transport: its ports are Unix sockets of a folder (port-5110 the control
// port, 5112-5116 those it asks for), reached by the window's own threads.
class UsbTransportSession : public TabletSession {
 protected:
  // The tablet's listeners; false when one cannot listen.
  bool ListenAsTablet() {
    tablet_ = fake_adb_peer::MakeTempDir("tablet");
    if (tablet_.empty()) return false;
    control_ = std::make_unique<fake_adb_peer::UnixListener>(tablet_ + "/port-5110");
    if (!control_->ok()) return false;
    for (int i = 0; i < 5; ++i) {
      ports_[i] = std::make_unique<fake_adb_peer::UnixListener>(tablet_ + "/port-" + std::to_string(5112 + i));
      if (!ports_[i]->ok()) return false;
    }
    return true;
  }

  // The next connection at a port of the tablet, while the window runs (its thread is this one).
  static int AcceptServing(fake_adb_peer::UnixListener& listener, int limitMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = listener.Accept(1);
      if (fd >= 0) return fd;
      QTest::qWait(20);
    }
    return -1;
  }

  // The control tunnel, then a connection of each port type as the tablet asks for them.
  void ConnectOverUsb() {
    tunnel_.Adopt(AcceptServing(*control_));
    ASSERT_TRUE(tunnel_.Open());
    const uint32_t types[5] = {2, 3, 4, 5, 6};  // control, data, sound, HID, cursor: ports 5112-5116
    for (int i = 0; i < 5; ++i) {
      Bytes payload(8);
      const uint32_t port = 5112 + i;
      std::memcpy(payload.data(), &port, 4);
      std::memcpy(payload.data() + 4, &types[i], 4);
      ASSERT_TRUE(tunnel_.Send(Request(11, payload)));
      // The answer keeps the request's major.
      Bytes answer = Header(0, 11, 5);
      for (uint8_t b : {1, 0, 0, 0, 0}) answer.push_back(b);
      EXPECT_EQ(tunnel_.Read(15, 20000), answer);
      conns_[i].Adopt(AcceptServing(*ports_[i]));
      ASSERT_TRUE(conns_[i].Open());
      ASSERT_QT_WAIT(dlg_->m_bSocketOpen[i] != 0, 5000);
    }
  }

  // Admitted by the USB type without a question, then SET_DEVICE, GET_SRV_INFO and START.
  void AdmitAndStart() {
    dlg_->m_Opt_CertType = 0;  // a Wi-Fi tablet would be asked
    EXPECT_EQ(Ask(Request(1, Confirmation(2, u""))), Result(1, 1, 0));
    EXPECT_TRUE(dlg_->m_bConnected);
    EXPECT_EQ(Ask(Request(2, DeviceInfo(1024, 768))), Result(2, 1, 0));
    EXPECT_EQ(Ask(Request(4)).size(), 10u + 1311u);
    ASSERT_TRUE(Control().Send(Request(5)));
    EXPECT_EQ(ReadAnswer(), (Bytes{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 0, 1, 0}));
    EXPECT_EQ(ReadAnswer(), Result(5, 1, 0));
  }

  std::string tablet_;
  std::unique_ptr<fake_adb_peer::UnixListener> control_;
  std::unique_ptr<fake_adb_peer::UnixListener> ports_[5];
  TabletConn tunnel_;
  size_t descriptorsBefore_ = 0;
};

// A tablet behind the fake adb: the window's enumeration finds it, its connect thread forwards
// the ports the tablet asks for, and the tablet is admitted by the USB type over them.
class AdbSession : public UsbTransportSession {
 protected:
  void SetUp() override {
    home_ = fake_adb_peer::MakeTempDir("adbhome");
    ASSERT_FALSE(home_.empty());
    fake_ = fake_adb_peer::PrivateFakeAdb(home_);
    if (fake_.empty()) GTEST_SKIP() << "the fake adb is not built";
    ASSERT_TRUE(ListenAsTablet());
    adbHome_.emplace("FAKE_ADB_HOME", home_.c_str());
    adb_.emplace("ZELNOR_ADB", fake_.c_str());
    fake_adb_peer::WriteAtomically(home_ + "/devices.conf", std::string(kSerial) + "\tdevice\t" + tablet_ + "\n");
    descriptorsBefore_ = zelnor_test::OpenDescriptors();
    TabletSession::SetUp();
  }
  void TearDown() override {
    EndWindow();
    if (!fake_.empty()) fake_adb_peer::StopFakeAdb(fake_);
  }

  static constexpr const char* kSerial = "R58M123ABC";
  std::string home_, fake_;
  std::optional<zelnor_test::ScopedEnv> adbHome_, adb_;
};

// The whole exchange up to START over adb, admitted by the USB type without a question; the
// program's end leaves no descriptor, thread or forward.
TEST_F(AdbSession, UsbTypeAdmitsUpToStartAndTheCloseLeavesNothing) {
  ConnectOverUsb();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceStr(), kSerial);
  ASSERT_QT_WAIT(dlg_->m_bAutoConnectControlsDisabled, 5000);
  AdmitAndStart();
  const std::string forwardsBefore = fake_adb_peer::RunAdb({"forward", "--list"});
  EXPECT_NE(forwardsBefore.find(kSerial), std::string::npos) << forwardsBefore;

  EndWindow();
  const std::string forwardsAfter = fake_adb_peer::RunAdb({"forward", "--list"});
  EXPECT_EQ(forwardsAfter.find("tcp:"), std::string::npos) << forwardsAfter;
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbadb_connect"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbadb_enum"), 0u);
  for (TabletConn& c : conns_) EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(tunnel_.WaitClosed());
  for (TabletConn& c : conns_) c.Close();
  tunnel_.Close();
  EXPECT_EQ(zelnor_test::OpenDescriptors(), descriptorsBefore_);
}

// A tablet behind the fake usbmuxd: the window's service watch and enumeration find it, its
// connect thread opens the tunnels the tablet asks for, and the tablet is admitted over them.
class UsbmuxdSession : public UsbTransportSession {
 protected:
  void SetUp() override {
    ASSERT_EQ(muxd_.Start(), 0);
    address_.emplace("USBMUXD_SOCKET_ADDRESS", muxd_.Address().c_str());
    ASSERT_TRUE(ListenAsTablet());
    descriptorsBefore_ = zelnor_test::OpenDescriptors();
    TabletSession::SetUp();
  }
  void TearDown() override {
    EndWindow();
    muxd_.Stop();
  }

  // The tablet attached; *id once the window keeps its record.
  void AttachTablet(uint32_t* id) {
    const int attached = muxd_.Attach("00008030-TABLET", tablet_);
    ASSERT_GT(attached, 0);
    *id = static_cast<uint32_t>(attached);
    ASSERT_QT_WAIT(dlg_->HasUsbmuxdRecord(*id), 15000);
  }
  std::unique_ptr<SrvUsbmuxdDeviceRecord> Report(uint32_t id) {
    auto record = std::make_unique<SrvUsbmuxdDeviceRecord>();
    record->device->device_id = id;
    return record;
  }

  zelnor::testing::FakeUsbmuxd muxd_;
  std::optional<zelnor_test::ScopedEnv> address_;
};

// An attached device gets one record and one connect thread; a second report of it changes
// nothing.
TEST_F(UsbmuxdSession, AttachedStartsOneConnectThread) {
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(AttachTablet(&id));
  ASSERT_EQ(dlg_->UsbmuxdRecordCount(), 1u);
  EXPECT_EQ(dlg_->GetUSBMUXDDeviceRecord(id), 0);
  EXPECT_EQ(dlg_->GetUSBMUXDDeviceRecord(id + 1), -1);
  ASSERT_QT_WAIT(zelnor_test::ThreadsNamed("usbmuxd_conn") == 1, 5000);
  tunnel_.Adopt(AcceptServing(*control_));
  ASSERT_TRUE(tunnel_.Open());

  dlg_->PostMessage(UM_SRV_USBMUXD_ATTACHED, id, 0, Report(id));
  dlg_->PostMessage(UM_SRV_USBMUXD_ATTACHED, id, 0, Report(id));
  QTest::qWait(300);
  EXPECT_EQ(dlg_->UsbmuxdRecordCount(), 1u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_conn"), 1u);
  // The first thread's tunnel stays; no second one is opened.
  EXPECT_EQ(control_->Accept(500), -1);
  EXPECT_TRUE(tunnel_.Open());
}

// The whole exchange up to START over usbmuxd, admitted by the USB type without a question;
// unplugging another device keeps the claim, unplugging the tablet gives it up; the program's
// end leaves no descriptor and no usbmuxd thread.
TEST_F(UsbmuxdSession, UsbTypeAdmitsUpToStartAndUnpluggingDropsTheClaim) {
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(AttachTablet(&id));
  ConnectOverUsb();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceId(), id);
  EXPECT_EQ(dlg_->m_active_device_type, 1);
  ASSERT_QT_WAIT(dlg_->m_bAutoConnectControlsDisabled, 5000);
  AdmitAndStart();

  dlg_->PostMessage(UM_SRV_USBMUXD_DETACHED, id + 1, 0, Report(id + 1));
  QTest::qWait(300);
  EXPECT_TRUE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceId(), id);
  EXPECT_EQ(dlg_->UsbmuxdRecordCount(), 1u);

  ASSERT_EQ(muxd_.Detach(static_cast<int>(id)), 0);
  ASSERT_QT_WAIT(dlg_->UsbmuxdRecordCount() == 0, 15000);
  EXPECT_FALSE(dlg_->UsbDeviceConnected());
  EXPECT_EQ(dlg_->ActiveDeviceId(), 0u);
  EXPECT_EQ(dlg_->m_active_device_type, 0);
  ASSERT_QT_WAIT(!dlg_->m_bAutoConnectControlsDisabled, 5000);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_conn"), 0u);
  EXPECT_TRUE(tunnel_.WaitClosed());

  EndWindow();
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_enum"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_watch"), 0u);
  for (TabletConn& c : conns_) EXPECT_TRUE(c.WaitClosed());
  for (TabletConn& c : conns_) c.Close();
  tunnel_.Close();
  EXPECT_EQ(zelnor_test::OpenDescriptors(), descriptorsBefore_);
}

// A usbmuxd tablet whose screen and cursor ports are streamed: one simulated 640x480 display,
// generated pictures and the simulated cursor stand in for the X server.
class UsbmuxdStreamSession : public UsbmuxdSession {
 protected:
  void SetUp() override {
    namespace plat = zelnor::platform;
    capture_.emplace("ZELNOR_CAPTURE", "sim");
    cursor_.emplace("ZELNOR_CURSOR", "sim");
    UsbmuxdSession::SetUp();
    if (HasFatalFailure()) return;
    plat::DisplaySnapshot model;
    model.adapters.push_back(plat::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 640, 480}, true));
    plat::SetSimDisplayModel(model);
    dlg_->SetDisplayProvider(plat::CreateSimDisplayProvider());
  }

  // `count` packets in a row, each a whole DATA packet of one of the minors: its header at
  // the place the one before it ends.
  static ::testing::AssertionResult ReadFramed(TabletConn& conn, std::initializer_list<uint16_t> minors, int count) {
    for (int i = 0; i < count; ++i) {
      const Bytes head = conn.Read(10, 15000);
      if (head.size() < 10) return ::testing::AssertionFailure() << "packet " << i << ": no header";
      const uint16_t minor = static_cast<uint16_t>(head[4] | head[5] << 8);
      const uint32_t length = head[6] | head[7] << 8 | head[8] << 16 | static_cast<uint32_t>(head[9]) << 24;
      const bool known = std::find(minors.begin(), minors.end(), minor) != minors.end();
      if (head[0] != 0x01 || head[1] != 0x02 || head[2] != VELMAR_MAJOR_DATA || head[3] != 0 || !known ||
          length > (40u << 20)) {
        return ::testing::AssertionFailure() << "packet " << i << ": not a packet's header: "
                                             << ::testing::PrintToString(head);
      }
      if (conn.Read(length, 15000).size() != length) {
        return ::testing::AssertionFailure() << "packet " << i << ": " << length << " bytes did not come";
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<zelnor_test::ScopedEnv> capture_, cursor_;
};

// The tablet says its screen and cursor ports get no data: both threads connect their port
// anew through usbmuxd, the old connections close, and the new ones carry whole packets from
// their first byte.
TEST_F(UsbmuxdStreamSession, AReconnectKeepsTheScreenAndCursorPacketsFramed) {
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(AttachTablet(&id));
  ConnectOverUsb();
  if (HasFatalFailure()) return;
  AdmitAndStart();
  TabletConn& screen = conns_[1];
  TabletConn& cursor = conns_[4];
  ASSERT_TRUE(ReadFramed(screen, {VELMAR_DATA_SCREEN, VELMAR_DATA_SCREEN_EX}, 2));
  ASSERT_TRUE(ReadFramed(cursor, {VELMAR_DATA_CUR_POSITION}, 3));

  for (const SRV_PORT_NOTIFY_INFO& port : {SRV_PORT_NOTIFY_INFO{5113, 3}, SRV_PORT_NOTIFY_INFO{5116, 6}}) {
    Bytes payload(sizeof port);
    std::memcpy(payload.data(), &port, sizeof port);
    ASSERT_TRUE(Control().Send(Packet(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_PORT_NO_DATA, payload)));
  }
  TabletConn newScreen, newCursor;
  newScreen.Adopt(AcceptServing(*ports_[1]));
  newCursor.Adopt(AcceptServing(*ports_[4]));
  ASSERT_TRUE(newScreen.Open());
  ASSERT_TRUE(newCursor.Open());
  EXPECT_TRUE(screen.WaitClosed(10000));
  EXPECT_TRUE(cursor.WaitClosed(10000));
  EXPECT_TRUE(ReadFramed(newScreen, {VELMAR_DATA_SCREEN, VELMAR_DATA_SCREEN_EX}, 3));
  EXPECT_TRUE(ReadFramed(newCursor, {VELMAR_DATA_CUR_POSITION}, 5));
  const std::vector<std::string> lines = LogLines();
  EXPECT_FALSE(LinesWith(lines, "[DataThread] info: port: 5113, reconnect success").empty());
  EXPECT_FALSE(LinesWith(lines, "[CursorThread] info: port: 5116, reconnect success").empty());
  // The window still holds the tablet.
  EXPECT_TRUE(dlg_->m_bConnected);
  EXPECT_TRUE(dlg_->UsbDeviceConnected());

  EndWindow();
  for (TabletConn* c : {&newScreen, &newCursor}) {
    EXPECT_TRUE(c->WaitClosed());
    c->Close();
  }
  for (TabletConn& c : conns_) c.Close();
  tunnel_.Close();
  EXPECT_EQ(zelnor_test::OpenDescriptors(), descriptorsBefore_);
}

// The program's end with a device still attached and its tablet connected: the close-all
// stops its connect thread and the enumeration; nothing of them remains.
TEST_F(UsbmuxdSession, CloseAllLeavesNoThreadOrDescriptor) {
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(AttachTablet(&id));
  ConnectOverUsb();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(dlg_->UsbmuxdEnumerationRunning());
  ASSERT_TRUE(dlg_->UsbmuxdServiceWatchRunning());

  EndWindow();
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_conn"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_enum"), 0u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("usbmuxd_watch"), 0u);
  EXPECT_TRUE(tunnel_.WaitClosed());
  for (TabletConn& c : conns_) EXPECT_TRUE(c.WaitClosed());
  for (TabletConn& c : conns_) c.Close();
  tunnel_.Close();
  EXPECT_EQ(zelnor_test::OpenDescriptors(), descriptorsBefore_);
}

}  // namespace
