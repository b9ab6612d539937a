// The display arrangement dialog over the real main window on the sim's display model: the
// Display button runs it (Windows before 7), the drag of the virtual display's box and OK's
// change of the display settings, nothing without a tablet, the resolution list, the watch
// thread, a display change while it is open, the keys, and pictures.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "display/display.h"
#include "registry/registry.h"
#include "screenshot.h"
#include "srv_display_dialog.h"
#include "srv_statics.h"
#include "srv_window_fixture.h"
#include "sysinfo/sysinfo.h"

namespace {

namespace plat = zelnor::platform;
using srv_test::LinesWith;
using srv_test::LogLines;

constexpr UINT WM_DISPLAYCHANGE = 0x007E;

// The window with the real display dialog.
class DisplayWindow : public srv_test::RecordingDlg {
 public:
  explicit DisplayWindow(const SrvDlgTimings& timings) : RecordingDlg(timings) {}
  int answer = -1;

 protected:
  int RunDisplayDialog() override {
    answer = CVelmar_SrvDlg::RunDisplayDialog();
    return answer;
  }
};

plat::DisplayAdapter Adapter(const char* name, plat::DisplayRect rect, bool primary, const char* id,
                             const char* key) {
  plat::DisplayAdapter a = plat::MakeSimAdapter(name, rect, primary, 100, id[0] == 'A');
  a.deviceId = id;
  a.deviceKey = key;
  return a;
}

const plat::DisplayAdapter kPrimary =
    Adapter("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true, "PCI\\VEN_TEST", "\\Video\\{primary}\\0000");
const plat::DisplayAdapter kVirtual =
    Adapter("\\\\.\\DISPLAY2", {1024, 0, 1024, 768}, false, "ACPI\\NXVDRWDDM", "\\Video\\{virtual}\\0000");

void SetModel(std::vector<plat::DisplayAdapter> adapters) {
  plat::DisplaySnapshot snap;
  snap.adapters = std::move(adapters);
  plat::SetSimDisplayModel(snap);
}

plat::DisplayRect ModeOf(const std::string& id) {
  for (const plat::DisplayAdapter& a : plat::GetSimDisplayModel().adapters) {
    if (a.deviceId == id) return a.mode;
  }
  return {};
}

std::optional<uint32_t> Stored(const char* name) {
  return plat::GetRegistry().GetDword(plat::RegRoot::CurrentUser, kSrvOptionKey, name);
}

void SendMouse(QWidget* target, QEvent::Type type, QPoint pos) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), Qt::LeftButton, held, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

// A drag of the dialog's mouse from `from` by `by`, in steps.
void Drag(QWidget* target, QPoint from, QPoint by) {
  SendMouse(target, QEvent::MouseButtonPress, from);
  SendMouse(target, QEvent::MouseMove, from + by / 2);
  SendMouse(target, QEvent::MouseMove, from + by);
  SendMouse(target, QEvent::MouseButtonRelease, from + by);
}

QPoint Centre(const SrvBoxRect& r) { return QPoint(r.left + r.width / 2, r.top + r.height / 2); }

class DisplayDialog : public srv_test::ServerWindow {
 protected:
  void SetUp() override {
    // Windows Vista: the Display button runs the dialog.
    plat::WinVersionProfile vista;
    ASSERT_TRUE(plat::ProfileForVersion("6.0", &vista));
    plat::SetSimProfile(vista);
    plat::GetRegistry().DeleteKey(plat::RegRoot::CurrentUser, kSrvOptionKey);
    SetModel({kPrimary, kVirtual});
    SrvDlgTimings timings;
    timings.displaySetWatchPeriod = std::chrono::milliseconds(1);
    win_ = new DisplayWindow(timings);
    dlg_.reset(win_);
    win_->OnInitDialog();
    logStart_ = LogLines().size();
  }
  void TearDown() override {
    win_->m_bConnected = false;
    EndWindow();
    SetModel({});
  }

  // A tablet of device type 101 that extends the desktop onto the virtual display.
  void Tablet(bool connected, bool extend = true, bool driver = true) {
    win_->m_bConnected = connected;
    win_->m_Extend_OnOff = extend ? 1 : 0;
    win_->m_fDisplayDriverAvailable = driver ? 1 : 0;
    win_->m_iDeviceType = 101;
    win_->m_DeviceWidth_Native = 1024;
    win_->m_DeviceHeight_Native = 768;
  }

  // The Display button; `act` runs once the dialog shows, inside its modal loop. Returns the
  // dialog's answer to the window.
  int RunDialog(std::function<void(CDlgDisplaySet&)> act) {
    bool acted = false;
    auto* poll = new QTimer(win_);
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, act, &acted] {
      CDlgDisplaySet* dialog = win_->DisplaySetDialog();
      if (!dialog || !dialog->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      acted = true;
      act(*dialog);
      // A case that left it open ends it.
      if (dialog->isVisible()) dialog->OnBnClickedCancel();
    });
    poll->start(5);
    win_->OnCommand(IDC_BNT_DISPLAY);
    EXPECT_TRUE(acted);
    return win_->answer;
  }

  size_t LogCount(const std::string& part) const { return LinesWith(LogLines(), part, logStart_).size(); }

  DisplayWindow* win_ = nullptr;
  size_t logStart_ = 0;
};

// The virtual display's box dragged left of the primary's: after the drop the boxes are
// packed side by side, the virtual display resolves to (-1024, 0), and OK gives it that
// position at the chosen size, stores it and makes the window tell the tablet.
TEST_F(DisplayDialog, DragLeftOfThePrimaryAndOkApplies) {
  Tablet(true);
  const int answer = RunDialog([&](CDlgDisplaySet& d) {
    ASSERT_EQ(d.DispInfo().size(), 2u);
    const _DISP_INFO& primary = *d.DispInfo()[0];
    _DISP_INFO* ours = d.GetOurDisp();
    ASSERT_EQ(ours, d.DispInfo()[1].get());
    // 2048 x 768 in a 361 x 154 frame: divisor 8, side by side in the middle.
    EXPECT_EQ(primary.boxRect, (SrvBoxRect{72, 67, 128, 96}));
    EXPECT_EQ(ours->boxRect, (SrvBoxRect{200, 67, 128, 96}));
    for (int i = 0; i < kDisplaySetBoxes; ++i) EXPECT_EQ(d.MonitorBox(i)->isVisible(), i < 2) << i;
    EXPECT_EQ(d.MonitorBox(1)->geometry(), QRect(200, 67, 128, 96));
    // Connected: the virtual display's box is lit.
    EXPECT_EQ(d.MonitorBox(1)->m_crTextColor, 0xFFFFFFu);
    EXPECT_EQ(d.MonitorBox(0)->m_crTextColor, 0x848484u);
    EXPECT_EQ(d.MonitorBox(0)->GetWindowText(), QStringLiteral("1"));

    // Pressed and moved: the box follows, held inside the frame.
    SendMouse(&d, QEvent::MouseButtonPress, Centre(ours->boxRect));
    EXPECT_EQ(d.DragDisp(), ours);
    SendMouse(&d, QEvent::MouseMove, Centre(ours->boxRect) + QPoint(-400, 0));
    EXPECT_EQ(ours->boxRect, (SrvBoxRect{20, 67, 128, 96}));
    EXPECT_EQ(d.MonitorBox(1)->geometry(), QRect(20, 67, 128, 96));
    SendMouse(&d, QEvent::MouseButtonRelease, Centre(ours->boxRect));
    EXPECT_EQ(d.DragDisp(), nullptr);
    EXPECT_EQ(std::make_pair(ours->ax, ours->ay), std::make_pair(-1024, 0));
    EXPECT_EQ(std::make_pair(primary.ax, primary.ay), std::make_pair(0, 0));
    // Fitted again from the new arrangement: the virtual display on the left.
    EXPECT_EQ(ours->boxRect, (SrvBoxRect{72, 67, 128, 96}));
    EXPECT_EQ(primary.boxRect, (SrvBoxRect{200, 67, 128, 96}));

    d.ResolutionList()->setCurrentText(QStringLiteral("800x600"));
    d.OkButton()->click();
  });
  EXPECT_EQ(answer, kPopupOk);
  EXPECT_EQ(ModeOf("ACPI\\NXVDRWDDM"), (plat::DisplayRect{-1024, 0, 800, 600}));
  EXPECT_EQ(ModeOf("PCI\\VEN_TEST"), (plat::DisplayRect{0, 0, 1024, 768}));
  EXPECT_EQ(Stored("xpos_attach"), static_cast<uint32_t>(-1024));
  EXPECT_EQ(Stored("ypos_attach"), 0u);
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] resolution selected, width: 800, height: 600"), 1u);
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] dmPosition.x: -1024, dmPosition.y: 0, dmPelsWidth: 800, "
                     "dmPelsHeight: 600"),
            1u);
  EXPECT_EQ(LogCount("[CVelmar_SrvDlg::SendNoti_ChangeDisp] ==>"), 1u);
  EXPECT_FALSE(win_->DisplaySetDialog()->WatchRunning());
}

// Without a tablet no box can be picked, the list is disabled, and OK changes nothing and
// ends as Cancel: the tablet is not told.
TEST_F(DisplayDialog, WithoutATabletNothingMovesAndOkAppliesNothing) {
  Tablet(false);
  const std::optional<uint32_t> stored = Stored("xpos_attach");
  const int answer = RunDialog([&](CDlgDisplaySet& d) {
    _DISP_INFO* ours = d.GetOurDisp();
    ASSERT_NE(ours, nullptr);
    const SrvBoxRect before = ours->boxRect;
    Drag(&d, Centre(before), QPoint(-150, 0));
    EXPECT_EQ(d.DragDisp(), nullptr);
    EXPECT_EQ(ours->boxRect, before);
    EXPECT_EQ(ours->ax, 1024);
    EXPECT_FALSE(d.ResolutionList()->isEnabled());
    // Every box grey.
    EXPECT_EQ(d.MonitorBox(0)->m_crTextColor, 0x848484u);
    EXPECT_EQ(d.MonitorBox(1)->m_crTextColor, 0x848484u);
    d.OkButton()->click();
  });
  EXPECT_EQ(answer, kPopupCancel);
  EXPECT_EQ(ModeOf("ACPI\\NXVDRWDDM"), (plat::DisplayRect{1024, 0, 1024, 768}));
  EXPECT_EQ(Stored("xpos_attach"), stored);
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] <== m_bConnected: 0"), 1u);
  EXPECT_EQ(LogCount("[CVelmar_SrvDlg::SendNoti_ChangeDisp]"), 0u);
}

// With a tablet but no virtual display on the desktop: OK only logs, and the list stays empty
// of the display's own size.
TEST_F(DisplayDialog, WithoutTheVirtualDisplayOkOnlyLogs) {
  SetModel({kPrimary});
  Tablet(true);
  win_->m_iDeviceType = 200;
  const int answer = RunDialog([&](CDlgDisplaySet& d) {
    EXPECT_EQ(d.GetOurDisp(), nullptr);
    EXPECT_EQ(d.ResolutionList()->count(), 2);
    EXPECT_EQ(d.ResolutionList()->currentIndex(), -1);
    d.OkButton()->click();
  });
  EXPECT_EQ(answer, kPopupCancel);
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] resolution not selected"), 1u);
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] <== pExtendDispInfo not found"), 1u);
  EXPECT_EQ(ModeOf("PCI\\VEN_TEST"), (plat::DisplayRect{0, 0, 1024, 768}));
}

// The list is enabled only for a connected tablet with the driver and the extended display;
// it offers the device type's sizes with the virtual display's own selected. An unknown type
// leaves it empty, and OK then keeps the arrangement size.
TEST_F(DisplayDialog, ResolutionListFollowsTheTabletAndTheDriver) {
  struct {
    bool connected, extend, driver;
    bool enabled;
  } cases[] = {{true, true, true, true}, {false, true, true, false}, {true, false, true, false},
               {true, true, false, false}};
  for (const auto& c : cases) {
    Tablet(c.connected, c.extend, c.driver);
    RunDialog([&](CDlgDisplaySet& d) {
      EXPECT_EQ(d.ResolutionList()->isEnabled(), c.enabled) << c.connected << c.extend << c.driver;
      ASSERT_EQ(d.ResolutionList()->count(), 3);
      EXPECT_EQ(d.ResolutionList()->itemText(0), QStringLiteral("1024x768"));
      EXPECT_EQ(d.ResolutionList()->currentText(), QStringLiteral("1024x768"));
      EXPECT_TRUE(d.Landscape());
      d.CancelButton()->click();
    });
  }
  Tablet(true);
  win_->m_iDeviceType = 7;
  const int answer = RunDialog([&](CDlgDisplaySet& d) {
    EXPECT_EQ(d.ResolutionList()->count(), 0);
    d.GetOurDisp()->ax = 0;
    d.GetOurDisp()->ay = 768;
    d.OkButton()->click();
  });
  EXPECT_EQ(answer, kPopupOk);
  EXPECT_EQ(ModeOf("ACPI\\NXVDRWDDM"), (plat::DisplayRect{0, 768, 1024, 768}));
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] resolution not selected"), 1u);
}

// The watch thread (its period injected) brings a tablet that connects while the dialog is
// open into it; a display change rebuilds the boxes; Esc does nothing, the window manager's
// close is Cancel, and the thread is joined either way.
TEST_F(DisplayDialog, WatchThreadDisplayChangeAndKeys) {
  Tablet(false);
  const int answer = RunDialog([&](CDlgDisplaySet& d) {
    EXPECT_TRUE(d.WatchRunning());
    EXPECT_FALSE(d.ResolutionList()->isEnabled());
    win_->m_bConnected = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.ResolutionList()->isEnabled(); }, 5000));
    EXPECT_EQ(d.MonitorBox(1)->m_crTextColor, 0xFFFFFFu);

    SetModel({kPrimary, kVirtual, Adapter("\\\\.\\DISPLAY3", {-800, 0, 800, 600}, false, "PCI\\VEN_TWO", "k3")});
    win_->WindowProc(WM_DISPLAYCHANGE, 0, 0);
    ASSERT_EQ(d.DispInfo().size(), 3u);
    EXPECT_TRUE(d.MonitorBox(2)->isVisible());

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&d, &escape);
    EXPECT_TRUE(d.isVisible());
    d.close();
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(d.WatchRunning());
  });
  EXPECT_EQ(answer, kPopupCancel);
}

// The test-control socket's answers reach the open dialog (run.sh's picture tour): OK with a
// tablet applies, Cancel does not.
TEST_F(DisplayDialog, AnswersFromOutsideEndIt) {
  Tablet(true);
  struct {
    int button;
    int answer;
  } cases[] = {{2, kPopupCancel}, {1, kPopupOk}};
  for (const auto& c : cases) {
    EXPECT_FALSE(win_->AnswerOpenPopup(c.button));
    const int answer = RunDialog([&](CDlgDisplaySet& d) {
      EXPECT_TRUE(win_->AnswerOpenPopup(c.button));
      EXPECT_TRUE(QTest::qWaitFor([&] { return !d.isVisible(); }, 5000));
    });
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(LogCount("[CDlgDisplaySet::OnBnClickedOk] <=="), 1u);
}

// The dialog in each language, with a tablet; PNGs for a person to look at.
TEST_F(DisplayDialog, Pictures) {
  Tablet(true);
  struct Language {
    uint32_t code;
    const char* iso;
  };
  const Language languages[] = {
      {VELMAR_LANGUAGE_ENGLISH, "en"}, {VELMAR_LANGUAGE_KOREAN, "ko"}, {VELMAR_LANGUAGE_JAPANESE, "ja"}};
  for (const Language& language : languages) {
    win_->m_Opt_Language = language.code;
    win_->UpdateLanguageTexts();
    RunDialog([&](CDlgDisplaySet& d) {
      const std::string name = zelnor_test::ScreenshotPath(std::string("srv_display_set_") + language.iso + ".png");
      EXPECT_TRUE(d.grab().save(QString::fromStdString(name))) << name;
      d.CancelButton()->click();
    });
  }
  zelnor_test::WriteChecklist("srv_display_set_en",
                              "Title 'Display arrangement' in white on the band; two boxes '1' and '2' side by side "
                              "in the frame, '2' bold white, '1' grey; 'Resolution' with 1024x768; OK and Cancel.");
  win_->m_Opt_Language = VELMAR_LANGUAGE_ENGLISH;
  win_->UpdateLanguageTexts();
}

}  // namespace
