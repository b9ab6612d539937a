// The engineer window on the real core (libzelnor.so) and the Xorg dummy display: a simulated
// tablet admitted with the connection code the settings push, streaming the display, and the
// window's numbers, graphs and meter showing a live frame rate.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QProcess>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/pc_program_app.h"
#include "fake_tray_icon.h"
#include "forms/engineer_dlg.h"
#include "main_dlg/main_dlg.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "win_ui.h"
#include "xorg_dummy.h"

namespace {

using zelnor::pc::FindDlgItem;
using zelnor::pc::GetWindowText;
using zelnor::testing::XorgDummy;
using zelnor_test::FakeTrayIcon;

// Runs the whole program against the real core: the fixture prepares the display and the settings,
// creates the main dialog, which starts the core, and the test then launches a simulated tablet as
// a separate process. The tablet connects with the code from the settings and requests a stream,
// while the engineer window polls the core on its own timer. Environment and settings must be in
// place before Create, and the tablet must be gone before the dialog is shut down.
class EngineerRealCore : public zelnor::testing::XorgDummyTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base class's one, so the base set-up has to be called
    // explicitly.
    XorgDummyTest::SetUpTestSuite();
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
  }
  void SetUp() override {
    XorgDummyTest::SetUp();
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    setenv("ZELNOR_WINVER", "6.1", 1);
    // Automatic admission with the code 1234, 60 frames a second.
    ZELNOR_USER_SETTING& core = theApp.m_UserSetting.m_UserSetting.Core;
    core.AutoConnect = 1;
    core.AutoConnectCodeLength = 4;
    // Copies four characters without a terminator; AutoConnectCodeLength tells how many count. The
    // code must match the --code argument given to the tablet below.
    for (int i = 0; i < 4; ++i) core.AutoConnectCode[i] = u"1234"[i];
    core.ScreenMode = 3;
    // theApp is global and may still hold a device from an earlier test, so the remembered device
    // and the connected flag are cleared.
    theApp.m_ConnectedDeviceInfo.RemoveDeviceInfo();
    theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create()) << "the core did not start";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so both the tablet and the
    // dialog may be absent here.
    if (tablet_.state() != QProcess::NotRunning) {
      tablet_.kill();
      tablet_.waitForFinished(5000);
    }
    if (dlg_) dlg_->ExitProgram(TRUE);
    // theApp holds a plain pointer to the dialog, so it is cleared before dlg_ destroys the
    // object.
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  QProcess tablet_;
};

TEST_F(EngineerRealCore, ShowsTheRatesOfALiveStream) {
  CEngineerDlg* engineer = dlg_->m_pEngineerDlg;
  ASSERT_TRUE(engineer);
  engineer->show();
  engineer->grab();  // the meter's layers
  // Every frame goes out, changed or not, so a still display streams too.
  auto* detect = qobject_cast<QCheckBox*>(FindDlgItem(engineer, CEngineerDlg::IDC_CHECK_CHANGE_DETECT));
  ASSERT_TRUE(detect);
  // A click toggles the box, so it is made only when the box is checked; going through click also
  // runs the handler that passes the change to the core.
  if (detect->isChecked()) detect->click();
  EXPECT_EQ(engineer->Tuning().ScreenChangeDetect, 0);

  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  // Joins error output with normal output, so the failure messages below show both.
  tablet_.setProcessChannelMode(QProcess::MergedChannels);
  tablet_.start(QString::fromLocal8Bit(bin ? bin : ".") + "/tablet_sim",
                {"--discover-to", "127.0.0.1", "--timeout", "30000", "--name", "engineer tablet", "--code", "1234",
                 "--client-extra", "4", "--video", "--steps",
                 "discover,connect,certify,confirm,setdevice,srvinfo,resolution,start,view:1,frames:20:60,wait:30,stop"});
  ASSERT_TRUE(tablet_.waitForStarted(10000));

  // Polled by the window's own timer while the stream runs.
  const auto live = [&] {
    const QString rate = GetWindowText(FindDlgItem(engineer, CEngineerDlg::IDC_STATIC_FRAME_RATE));
    return !rate.isEmpty() && rate != "0" && rate != "0.0" && engineer->m_FrameRateMeter.m_dValue > 0;
  };
  // Processes events while waiting; without them neither the window's timer nor the connection
  // handling in this process would advance.
  ASSERT_QT_WAIT(live(), 90000) << tablet_.readAll().toStdString();
  // A few more polls so the graphs show a history.
  for (int i = 0; i < 20; ++i) QTest::qWait(engineer->PollingPeriod());

  const QString size = GetWindowText(FindDlgItem(engineer, CEngineerDlg::IDC_STATIC_TRANSFER_SIZE));
  EXPECT_GT(size.toInt(), 0) << size.toStdString();
  // The caption is the last text the graph draws. A successful poll with a live stream must have
  // replaced the "0 (0)" pair.
  const std::string caption = engineer->m_FrameRateGraph.DrawnTexts().back().text.toStdString();
  EXPECT_EQ(caption.rfind("Frame rate: ", 0), 0u) << caption;
  EXPECT_NE(caption, "Frame rate: 0 (0) fps");

  const QImage shot = engineer->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(760, 560));
  ASSERT_TRUE(shot.save(QString::fromStdString(zelnor_test::ScreenshotPath("engineer_window_live.png"))));
  zelnor_test::WriteChecklist("engineer_window_live.png",
                              "The engineer window during a real stream to a simulated tablet: a non-zero frame rate "
                              "in the meter and the frame-rate graph, stage times in the other graphs, the transfer "
                              "size and elapsed time in the status group.\n");
  // The tablet may still be working through its steps, and a running process has no exit code yet,
  // so the code is checked only once it has ended.
  EXPECT_TRUE(tablet_.state() != QProcess::NotRunning || tablet_.exitCode() == 0)
      << QString::fromLocal8Bit(tablet_.readAll()).toStdString();
}

}  // namespace
