// The engineer window against the fake core: polls of the frame statistics, the tuning values
// it reads and writes, and the polling timer.
#include "forms/engineer_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_zelnorlib/fake_zelnorlib.h"
#include "screenshot.h"
#include "shell/message_box.h"
#include "win_ui.h"

namespace fakecore = zelnor::testing::fakecore;
using namespace zelnor::pc;

namespace {

// Drives the engineer window without a real core: the fake core supplies frame statistics and
// tuning values and records the requests the window sends. A test sets the fake's answers, calls
// Make to create the dialog, then clicks controls or calls OnTimer directly, and reads back
// control texts, graph captions and recorded requests. Values set before Make are seen by the
// dialog's first read; later ones need a poll or a click on the gather button. Message boxes and
// the CPU clock are replaced too, so neither a user nor the machine's load affects the results.
// TransferSize, ElapsedTime and the counters are fixed, recognisable numbers.
ZELNOR_FRAME_STATISTICS Stats(double capture, double transcode, double encode, double transfer, double pacing,
                              double extra) {
  ZELNOR_FRAME_STATISTICS st{};
  st.TransferSize = 4321;
  st.CaptureTime = capture;
  st.TranscodeTime = transcode;
  st.EncodeTime = encode;
  st.TransferTime = transfer;
  st.ElapsedTime = 99;
  st.ExtraTime = pacing;
  st.ExtraTime2 = extra;
  st.NormalizeCnt = 7;
  st.QueueCnt = 2;
  return st;
}

// The value a graph drew last for a series: its caption reads "<caption>: v0 (v1) unit".
std::string Caption(const CHistogramCtrl& graph) {
  return graph.DrawnTexts().empty() ? std::string() : graph.DrawnTexts().back().text.toStdString();
}

// Shared set-up for the window tests. Make is separate from SetUp so that a test can first choose
// the tuning values which the dialog reads while it is being created.
class Engineer : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecore::Reset();
    SetMessageBoxHandler([this](const QString& text) {
      // Records the text and answers OK at once, so a refused value does not block the test in a
      // modal box.
      boxes_.push_back(text.toStdString());
      return IDOK;
    });
  }
  void TearDown() override {
    // The dialog goes first, while the message handler, the clock and the fake core it may use are
    // still in place.
    dlg_.reset();
    SetMessageBoxHandler({});
    fakecore::Reset();
  }
  void Make() {
    // A main window narrow enough for the engineer window to fit right of it on the screen.
    parent_.setGeometry(0, 50, 30, 200);
    dlg_ = std::make_unique<CEngineerDlg>(&parent_);
    // Set before Create, so the reading that the first poll is compared with also comes from cpu_
    // and not from the real process.
    dlg_->SetCpuClock([this] { return cpu_; });
    ASSERT_TRUE(dlg_->Create());
  }
  QString Text(int id) const { return GetWindowText(FindDlgItem(dlg_.get(), id)); }
  // qobject_cast yields null if the control with this id is of another class, so the type given
  // here must match the dialog's control.
  template <class T>
  T* Item(int id) const {
    return qobject_cast<T*>(FindDlgItem(dlg_.get(), id));
  }
  std::vector<fakecore::Call> Requests(int type) const { return fakecore::CallsOf("ZelnorLibUIRequest", type); }
  // Decodes the newest tuning request. The result is all zero when nothing was sent or the record
  // has another size, so pair an expected 0 with a count of the requests.
  ZELNOR_TUNING_SETTING LastTuningSent() const {
    ZELNOR_TUNING_SETTING t{};
    const auto calls = Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING);
    if (!calls.empty() && calls.back().record.size() == sizeof(t)) std::memcpy(&t, calls.back().record.data(), sizeof(t));
    return t;
  }

  // Declared before dlg_, which holds a pointer to it, so it is destroyed after the dialog.
  QWidget parent_;
  std::unique_ptr<CEngineerDlg> dlg_;
  // The readings are in nanoseconds, as 1000000000 standing for one second shows in the CPU test
  // below. Tests change this object, and the dialog sees the new values through the clock it was
  // given.
  CEngineerDlg::CpuTimes cpu_{1000000000, 0, 0};
  std::vector<std::string> boxes_;
};

TEST_F(Engineer, BuildsItsGraphsInThePlaceholdersBesideTheMainWindow) {
  Make();
  // The window opens 5 pixels to the right of the parent: 0 + 30 + 5 = 35, at the parent's top of
  // 50.
  EXPECT_EQ(dlg_->pos(), QPoint(0 + 30 + 5, 50));
  EXPECT_EQ(dlg_->m_CpuGraph.geometry(), QRect(10, 11, 168, 130));
  EXPECT_EQ(dlg_->m_FrameRateGraph.geometry().topLeft(), QPoint(180, 11));
  EXPECT_EQ(dlg_->m_CaptureGraph.geometry().topLeft(), QPoint(349, 141));
  EXPECT_EQ(FindDlgItem(dlg_.get(), CEngineerDlg::IDC_METER)->geometry(), QRect(10, 279, 129, 133));
  EXPECT_EQ(dlg_->m_FrameRateGraph.m_nSeries, 2);
  EXPECT_EQ(dlg_->m_TransferGraph.m_nMax, 200);
  EXPECT_EQ(dlg_->m_CaptureGraph.m_nGridLines, 6);
  EXPECT_EQ(dlg_->m_FrameRateMeter.m_strUnits, "frame rate");
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_PERIOD)->currentText(), "50ms");
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH)->count(), 32);
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH)->itemText(31), "32");
  EXPECT_FALSE(Item<QLineEdit>(CEngineerDlg::IDC_EDIT_FRAME_LIMIT)->isEnabled());
  EXPECT_FALSE(Item<QPushButton>(CEngineerDlg::IDC_BUTTON_SET_FRAME_LIMIT)->isEnabled());
  // The initialisation reads the tuning values once.
  const auto calls = Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING);
  ASSERT_EQ(calls.size(), 1u);
  // The record starts with bGet, so a 1 in its first byte marks a read; the requests that apply a
  // value carry 0 there.
  EXPECT_EQ(calls[0].record[0], 1);
}

struct Poll {
  const char* name;
  ZELNOR_FRAME_STATISTICS stats;
  const char* frameRateText;
  const char* frameRateCaption;
  double meter;
};
class EngineerPoll : public Engineer, public ::testing::WithParamInterface<Poll> {};

// The test runs no event loop, so the direct OnTimer call is the poll that counts, although show
// also starts the dialog's timer.
TEST_P(EngineerPoll, ShowsTheStatistics) {
  Make();
  dlg_->show();  // lays the meter out
  dlg_->grab();
  fakecore::SetFrameStatistics(GetParam().stats);
  const int drawsBefore = dlg_->m_FrameRateMeter.NeedleDraws();
  dlg_->OnTimer(CEngineerDlg::TIMER_POLL);
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_FRAME_RATE), GetParam().frameRateText);
  EXPECT_EQ(Caption(dlg_->m_FrameRateGraph), GetParam().frameRateCaption);
  EXPECT_EQ(dlg_->m_FrameRateMeter.m_dValue, GetParam().meter);
  // The meter starts at 0, so a poll that gives 0 must not redraw the needle, and one that gives
  // another value redraws it exactly once.
  EXPECT_EQ(dlg_->m_FrameRateMeter.NeedleDraws(), drawsBefore + (GetParam().meter != 0 ? 1 : 0));
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_TRANSFER_SIZE), "4321");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_NORMALIZE_CNT), "7");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_QUEUE_CNT), "2");
}
// The stage times are added and the sum truncated: 3.9 + 2.9 + 1.9 + 0.9 = 9.6 gives 9 ms and 1000
// / 9 = 111.1. Pacing of 21 makes it 30 ms and 33.3. The caption rounds up and puts the rate
// without delays in brackets, hence 34 (112). With no work and pacing 10 the pair is 100 (0), and
// ExtraTime2 counts as a delay in the same way: 20 + 30 = 50 ms gives 20 (50). A sum of zero must
// show 0 rather than divide.
INSTANTIATE_TEST_SUITE_P(
    Stats, EngineerPoll,
    ::testing::Values(Poll{"PacingOff", Stats(3.9, 2.9, 1.9, 0.9, 0, 0), "111.1", "Frame rate: 112 (112) fps", 1000.0 / 9},
                      Poll{"Pacing21", Stats(3.9, 2.9, 1.9, 0.9, 21, 0), "33.3", "Frame rate: 34 (112) fps", 1000.0 / 30},
                      Poll{"AllZero", Stats(0, 0, 0, 0, 0, 0), "0.0", "Frame rate: 0 (0) fps", 0},
                      Poll{"NoWorkPacing10", Stats(0, 0, 0, 0, 10, 0), "100.0", "Frame rate: 100 (0) fps", 100},
                      Poll{"ExtraDelay", Stats(10, 5, 3, 2, 0, 30), "20.0", "Frame rate: 20 (50) fps", 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engineer, TruncatedWorkTimeAndEveryStage) {
  Make();
  fakecore::SetFrameStatistics(Stats(3.9, 2.9, 1.9, 0.9, 0, 0));
  dlg_->OnTimer(CEngineerDlg::TIMER_POLL);
  // 9.00 is the truncated sum of the four stages, 9.6; the ElapsedTime of 99 in the statistics is
  // not what is shown. The single stages keep two decimals as text, while their graphs drop the
  // fraction, 3.9 becoming 3.
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_ELAPSED), "9.00");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_CAPTURE), "3.90");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_TRANSCODE), "2.90");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_ENCODE), "1.90");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_TRANSFER), "0.90");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_EXTRA), "0.00");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_EXTRA2), "0.00");
  EXPECT_EQ(Caption(dlg_->m_CaptureGraph), "Capture: 3 ms");
  EXPECT_EQ(Caption(dlg_->m_TranscodeGraph), "Transcode: 2 ms");
  EXPECT_EQ(Caption(dlg_->m_EncodeGraph), "Encode: 1 ms");
  EXPECT_EQ(Caption(dlg_->m_TransferGraph), "Transfer: 0 ms");
  EXPECT_EQ(Caption(dlg_->m_CpuGraph), "CPU: 0 %");
}

TEST_F(Engineer, AFailedRequestMovesOnlyTheCpuGraph) {
  Make();
  fakecore::SetFrameStatistics(Stats(3.9, 2.9, 1.9, 0.9, 0, 0));
  fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, -1);
  // Deep copies, so that drawing into the graph later cannot change the image kept for comparison.
  const QImage frameRate = dlg_->m_FrameRateGraph.Image().copy();
  const QImage capture = dlg_->m_CaptureGraph.Image().copy();
  const QImage cpu = dlg_->m_CpuGraph.Image().copy();
  // One processor busy for half of the second: 50 %.
  cpu_ = {2000000000, 200000000, 300000000};
  dlg_->OnTimer(CEngineerDlg::TIMER_POLL);
  EXPECT_EQ(dlg_->m_FrameRateGraph.Image(), frameRate);
  EXPECT_EQ(dlg_->m_CaptureGraph.Image(), capture);
  EXPECT_NE(dlg_->m_CpuGraph.Image(), cpu);
  // "0" is the text from before the first successful poll; a poll with empty statistics would have
  // written "0.0".
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_FRAME_RATE), "0");
  EXPECT_EQ(Text(CEngineerDlg::IDC_STATIC_ELAPSED), "0");
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(Caption(dlg_->m_CpuGraph), "CPU: " + std::to_string(static_cast<int>(std::ceil(50.0 / cpus))) + " %");
  // Other timer ids do nothing.
  dlg_->OnTimer(7);
  // The single request is the failed one above, so the unknown timer id sent nothing.
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS).size(), 1u);
}

TEST_F(Engineer, EqualClockReadingsCountAsNoCpu) {
  Make();
  cpu_.kernel = 5000;  // busy time but no wall time: not a number, counted as 0
  dlg_->OnTimer(CEngineerDlg::TIMER_POLL);
  EXPECT_EQ(Caption(dlg_->m_CpuGraph), "CPU: 0 %");
  dlg_->OnTimer(CEngineerDlg::TIMER_POLL);  // 0 / 0
  EXPECT_EQ(Caption(dlg_->m_CpuGraph), "CPU: 0 %");
}

// The combo box lists 1 to 32, so its index is the count minus one: 4 selects index 3 and 32
// selects index 31. A count of 0 would be index -1, which Qt treats as no selection.
TEST_F(Engineer, ReadsTheTuningValues) {
  fakecore::SetTuningSetting({0, 0, 1, 30, 4});
  Make();
  EXPECT_TRUE(Item<QCheckBox>(CEngineerDlg::IDC_CHECK_CHANGE_DETECT)->isChecked());
  EXPECT_EQ(Text(CEngineerDlg::IDC_EDIT_FRAME_LIMIT), "30");
  EXPECT_EQ(Text(CEngineerDlg::IDC_EDIT_FIXED_DELAY), "0");
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH)->currentIndex(), 3);
  // Gather again after the core changed.
  fakecore::SetTuningSetting({0, 200, 0, 15, 32});
  Item<QPushButton>(CEngineerDlg::IDC_BUTTON_GATHER)->click();
  EXPECT_FALSE(Item<QCheckBox>(CEngineerDlg::IDC_CHECK_CHANGE_DETECT)->isChecked());
  EXPECT_EQ(Text(CEngineerDlg::IDC_EDIT_FIXED_DELAY), "200");
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH)->currentIndex(), 31);
  // A count outside the list selects nothing.
  fakecore::SetTuningSetting({0, 0, 0, 15, 0});
  dlg_->GatherCoreSettings();
  EXPECT_EQ(Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH)->currentIndex(), -1);
}

TEST_F(Engineer, AppliesTheFrameLimit) {
  fakecore::SetTuningSetting({0, 0, 1, 30, 4});
  Make();
  auto* check = Item<QCheckBox>(CEngineerDlg::IDC_CHECK_FRAME_LIMIT);
  auto* edit = Item<QLineEdit>(CEngineerDlg::IDC_EDIT_FRAME_LIMIT);
  auto* set = Item<QPushButton>(CEngineerDlg::IDC_BUTTON_SET_FRAME_LIMIT);
  check->click();
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_TRUE(set->isEnabled());
  // The count of 1 is the read made during creation, and it is the base for the counts that
  // follow.
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING).size(), 1u);  // the check sends nothing

  // Zero is refused here, unlike for the fixed delay, and text that is not a number is treated the
  // same way: one message box and no request.
  for (const char* bad : {"0", "-3", "abc"}) {
    edit->setText(bad);
    set->click();
    EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING).size(), 1u) << bad;
  }
  EXPECT_EQ(boxes_, (std::vector<std::string>{"invalid value", "invalid value", "invalid value"}));

  edit->setText("15");
  set->click();
  const auto calls = Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING);
  ASSERT_EQ(calls.size(), 2u);
  // Five little-endian 32-bit values: bGet 0, FixedDelayTime 0, ScreenChangeDetect 1, FrameLimit
  // 15, AudioFetchCnt 4. The new limit travels with the other values as last read, because a
  // request replaces the whole setting.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 15, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(calls.back().record, expected);

  check->click();
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(set->isEnabled());
}

TEST_F(Engineer, AppliesTheFixedDelayChangeDetectionAndAudioFetch) {
  fakecore::SetTuningSetting({0, 0, 1, 30, 4});
  Make();
  auto* check = Item<QCheckBox>(CEngineerDlg::IDC_CHECK_FIXED_DELAY);
  auto* edit = Item<QLineEdit>(CEngineerDlg::IDC_EDIT_FIXED_DELAY);
  auto* set = Item<QPushButton>(CEngineerDlg::IDC_BUTTON_SET_FIXED_DELAY);
  // The edit holds the 0 read from the core, and 0 is a valid delay, so this click sends request
  // number 2 without a message box.
  check->click();  // checking applies what the edit holds
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING).size(), 2u);

  edit->setText("-1");
  set->click();
  EXPECT_EQ(boxes_, std::vector<std::string>{"invalid value"});
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING).size(), 2u);

  edit->setText("40");
  set->click();
  EXPECT_EQ(LastTuningSent().FixedDelayTime, 40);
  EXPECT_EQ(fakecore::TuningSetting().FixedDelayTime, 40);

  check->click();  // unchecking returns the core to adaptive pacing at once
  EXPECT_EQ(edit->text(), "0");
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(set->isEnabled());
  // One read, then the check, the 40 and the uncheck make four; the refused -1 added none.
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING).size(), 4u);
  EXPECT_EQ(LastTuningSent().FixedDelayTime, 0);
  EXPECT_EQ(LastTuningSent().bGet, 0);

  Item<QCheckBox>(CEngineerDlg::IDC_CHECK_CHANGE_DETECT)->click();
  EXPECT_EQ(LastTuningSent().ScreenChangeDetect, 0);

  auto* audio = Item<QComboBox>(CEngineerDlg::IDC_COMBO_AUDIO_FETCH);
  // setCurrentIndex does not emit activated, which Qt reserves for a choice by the user, so the
  // test emits it itself. Index 7 stands for a fetch count of 8.
  audio->setCurrentIndex(7);
  emit audio->activated(7);
  const ZELNOR_TUNING_SETTING last = LastTuningSent();
  EXPECT_EQ(last.AudioFetchCnt, 8);
  EXPECT_EQ(last.FrameLimit, 30);  // the other values as last read
  EXPECT_EQ(last.FixedDelayTime, 0);
}

// The timer runs only while the window is visible, and its button can stop it in between. The
// captions tell the two apart: show and hide set STOP and START, the button itself sets TIMER STOP
// and TIMER START.
TEST_F(Engineer, PollingFollowsTheWindowTheButtonAndThePeriod) {
  Make();
  EXPECT_FALSE(dlg_->PollTimer().isActive());
  auto* button = Item<QPushButton>(CEngineerDlg::IDC_BUTTON_TIMER);
  dlg_->show();
  EXPECT_TRUE(dlg_->PollTimer().isActive());
  EXPECT_EQ(dlg_->PollTimer().interval(), 50);
  EXPECT_EQ(button->text(), "STOP");

  button->click();
  EXPECT_EQ(button->text(), "TIMER START");
  EXPECT_FALSE(dlg_->PollTimer().isActive());
  button->click();
  EXPECT_EQ(button->text(), "TIMER STOP");
  EXPECT_TRUE(dlg_->PollTimer().isActive());
  button->click();
  EXPECT_FALSE(dlg_->PollTimer().isActive());

  auto* period = Item<QComboBox>(CEngineerDlg::IDC_COMBO_PERIOD);
  // The timer is stopped at this point, so the checks below also show that choosing a period
  // starts it again.
  period->setCurrentIndex(14);
  emit period->activated(14);
  EXPECT_EQ(period->currentText(), "1000ms");
  EXPECT_TRUE(dlg_->PollTimer().isActive());
  EXPECT_EQ(dlg_->PollTimer().interval(), 1000);
  EXPECT_EQ(dlg_->PollingPeriod(), 1000);

  // The timer's own tick polls.
  const size_t before = Requests(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS).size();
  // timeout is a private signal of QTimer and cannot be emitted from outside, so it is invoked by
  // name; the cast is needed because PollTimer returns a const reference.
  QMetaObject::invokeMethod(const_cast<QTimer*>(&dlg_->PollTimer()), "timeout");
  EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS).size(), before + 1);

  dlg_->hide();
  EXPECT_FALSE(dlg_->PollTimer().isActive());
  EXPECT_EQ(button->text(), "START");
  dlg_->show();
  // The chosen period survives hiding and showing the window.
  EXPECT_EQ(dlg_->PollTimer().interval(), 1000);
  Item<QPushButton>(IDOK)->click();  // CLOSE hides the window and stops the polling
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->PollTimer().isActive());
  dlg_->show();
  // The path taken by the Escape key in a QDialog; it must stop the polling just as CLOSE does.
  dlg_->reject();
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->PollTimer().isActive());
}

TEST_F(Engineer, Screenshot) {
  fakecore::SetTuningSetting({0, 0, 1, 30, 4});
  Make();
  dlg_->show();
  dlg_->grab();  // the first paint makes the meter's layers
  // Sixty polls with slightly varying numbers give the graphs a visible history. The last one, i =
  // 59, adds 7.7 + 3.1 + 8.65 + 16 = 35.45, cut to 35, plus pacing 10 and extra 1: 46 ms, or about
  // 21.7 frames a second, which is the needle position named in the checklist.
  for (int i = 0; i < 60; ++i) {
    const double wobble = (i % 7) * 0.5;
    fakecore::SetFrameStatistics(Stats(6.2 + wobble, 3.1, 9.4 - wobble / 2, 12.0 + i % 5, 8 + i % 3, 1));
    // A poll covers 50 ms with 4 to 7 ms of busy time, so the CPU graph moves between 8 and 14 %
    // of one processor.
    cpu_.now += 50000000;
    cpu_.user += 4000000 + (i % 4) * 1000000;
    dlg_->OnTimer(CEngineerDlg::TIMER_POLL);
  }
  const QImage shot = dlg_->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(760, 560));
  ASSERT_TRUE(shot.save(QString::fromStdString(zelnor_test::ScreenshotPath("engineer_window.png"))));
  // The test checks just the size and the saving of the picture; this text tells a person what to
  // look for in it.
  zelnor_test::WriteChecklist("engineer_window.png",
                              "Six green graphs (CPU, frame rate with a red second series, transfer; transcode, encode, "
                              "capture) with labels and captions, the frame-rate meter with its needle near 22 under "
                              "them, the status numbers and tuning controls on the right, CLOSE at the bottom right.\n");
}

}  // namespace
