// The main window on the real core (libzelnor.so) in the test's own network namespace, with a
// simulated tablet asking to be admitted: the question the user sees, the answer on the wire,
// a tablet that goes while asked, a request sent twice, and the ports after the exit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/app_text.h"
#include "app/pc_program_app.h"
#include "fake_tray_icon.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "proc_files.h"
#include "qt_wait.h"
#include "tablet_sim.h"
#include "velmar/velmar_protocol.h"

namespace {

using tablet_sim::TabletSim;
using zelnor_test::FakeTrayIcon;
using zelnor_test::LogCapture;

using zelnor_test::Text;

// A passive admission request as a tablet sends it: type, name length, name.
std::vector<uint8_t> PassiveConfirmation(const std::u16string& name) {
  std::vector<uint8_t> info(sizeof(CONFIRMATION_INFO));
  const uint32_t type = VELMAR_CERTIFICATION_TYPE_PASSIVE, length = static_cast<uint32_t>(name.size());
  std::memcpy(&info[0], &type, 4);
  std::memcpy(&info[4], &length, 4);
  std::memcpy(&info[8], name.data(), name.size() * 2);
  return info;
}

// The packet as it was on the wire: header, then payload.
std::vector<uint8_t> WireBytes(const tablet_sim::Packet& p) {
  std::vector<uint8_t> bytes(sizeof p.header);
  std::memcpy(bytes.data(), &p.header, sizeof p.header);
  bytes.insert(bytes.end(), p.payload.begin(), p.payload.end());
  return bytes;
}

// Whether something in this network namespace listens on the TCP port (IPv4 or IPv6). Read
// from the kernel's table: a probing connection would look like a tablet to the core.
bool Listening(uint16_t port) {
  for (const zelnor_test::TcpEntry& e : zelnor_test::TcpTable())
    if (e.port == port && e.state == "0A") return true;
  return false;
}

class RealCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
  }
  void SetUp() override {
    // Passive admission: no automatic connection.
    theApp.m_UserSetting.m_UserSetting.Core.AutoConnect = 0;
    theApp.m_UserSetting.m_UserSetting.Core.ScreenMode = 2;
    theApp.m_ConnectedDeviceInfo.RemoveDeviceInfo();
    theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create()) << "the core did not start";
    if (!WithTablet()) return;
    ASSERT_EQ(sim_.Connect({}), 0) << sim_.LastError();
    sim_.SetResponseTimeout(5000);
  }
  void TearDown() override {
    sim_.Stop();
    if (!exited_) dlg_->ExitProgram(TRUE);
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
  }

  // Polls for the confirmation popup and runs `onShown` on it once.
  void OnQuestion(std::function<void(CSelectPopupDlg&)> onShown) {
    onShown_ = std::move(onShown);
    watch_.setInterval(0);
    QObject::connect(&watch_, &QTimer::timeout, [this] {
      auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
      if (!popup || !popup->isVisible() || popup == seen_) return;
      seen_ = popup;
      asked_.push_back(popup->m_sMessage);
      onShown_(*popup);
    });
    watch_.start();
  }
  virtual bool WithTablet() const { return true; }
  // Whether the question's window exists (it is open).
  bool Asking() const { return dlg_->m_ConfirmPopup.HasWindow(); }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  TabletSim sim_;
  QTimer watch_;
  std::function<void(CSelectPopupDlg&)> onShown_;
  CSelectPopupDlg* seen_ = nullptr;
  std::vector<QString> asked_;
  bool exited_ = false;
};

TEST_F(RealCore, PassiveRequestAsksByNameAndOkAdmits) {
  const std::u16string name = u"passive tablet";
  OnQuestion([](CSelectPopupDlg& p) { p.OnBnClickedButtonOk(); });
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION,
                      PassiveConfirmation(name)),
            0);
  ASSERT_QT_WAIT_EQ(asked_.size(), size_t{1}, 10000);
  EXPECT_EQ(asked_[0], Text("T00007").replace("[CLIENT_NAME]", QString::fromStdU16String(name)));
  tablet_sim::Packet response;
  ASSERT_EQ(sim_.WaitPacket(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CONFIRMATION, 10000,
                            &response),
            0)
      << sim_.LastError();
  EXPECT_EQ(WireBytes(response),
            (std::vector<uint8_t>{0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0x00}));
}

TEST_F(RealCore, TabletGoneWhileAskedClosesTheQuestion) {
  OnQuestion([this](CSelectPopupDlg&) { sim_.Drop(); });  // and leave the question open
  LogCapture log;
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION,
                      PassiveConfirmation(u"leaving tablet")),
            0);
  ASSERT_QT_WAIT_EQ(asked_.size(), size_t{1}, 10000);
  ASSERT_QT_WAIT(!Asking(), 10000);
  QTest::qWait(0);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[SendReqConfirmationResult] ZelnorLibUIRequest return error. ErrorCode : -1"),
            std::string::npos)
      << text;
}

// Counts the CONFIRMATION notifications reaching the window (it still handles them).
class ConfirmationCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (CUmEvent::Is(e)) {
      auto* um = static_cast<CUmEvent*>(e);
      if (um->Message() == UM_NOTI_INITIALIZE && um->LParam() == ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION) ++count;
    }
    return false;
  }
  int count = 0;
};

TEST_F(RealCore, ConfirmationTwiceIsOneQuestion) {
  const std::vector<uint8_t> request = PassiveConfirmation(u"eager tablet");
  ConfirmationCounter counter;
  dlg_->installEventFilter(&counter);
  QTimer answer;
  answer.setInterval(0);
  OnQuestion([&](CSelectPopupDlg& p) {
    // Asked again while the user decides: the core passes it on, we must not ask twice. The
    // user answers once the repeat has been handled.
    EXPECT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION, request), 0);
    QObject::connect(&answer, &QTimer::timeout, &p, [&] {
      if (counter.count < 2) return;
      answer.stop();
      p.OnBnClickedButtonOk();
    });
    answer.start();
  });
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION, request), 0);
  tablet_sim::Packet response;
  bool answered = false;
  ASSERT_QT_WAIT(
      answered = answered || sim_.WaitPacket(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_RESPONSE,
                                             VELMAR_MINOR_CONFIRMATION, 0, &response) == 0,
      10000);
  EXPECT_EQ(response.payload, (std::vector<uint8_t>{0x01, 0, 0, 0, 0}));
  ASSERT_QT_WAIT(!Asking(), 10000);
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(asked_.size(), 1u);
  dlg_->removeEventFilter(&counter);
}

// The core alone, no tablet connected.
class RealCoreAlone : public RealCore {
 protected:
  bool WithTablet() const override { return false; }
};

TEST_F(RealCoreAlone, ExitClosesTheCoresPorts) {
  for (uint16_t port = 5112; port <= 5116; ++port) {
    ASSERT_QT_WAIT(Listening(port), 10000);
  }
  dlg_->ExitProgram(TRUE);
  exited_ = true;
  for (uint16_t port = 5112; port <= 5116; ++port) EXPECT_FALSE(Listening(port)) << port;
}

}  // namespace
