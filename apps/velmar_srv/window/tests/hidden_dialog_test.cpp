// The engineering dialog over the real main window, opened by the hidden key sequence: the
// streaming presets, the pacing and frame-limit controls, the cursor rate, the sound frame
// count, the fetch size, the statistics and how Close, the close box and OK end it.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <dirent.h>

#include <string>
#include <vector>

#include "info_test_window.h"
#include "qt_wait.h"
#include "shell/message_box.h"
#include "srv_hidden_dialog.h"

namespace {

using srv_test::LinesWith;
using srv_test::LogLines;

// Counts the threads of this process: Linux keeps one numeric entry per thread in /proc/self/task.
// Names starting with a dot are skipped, so "." and ".." add nothing. The result is 0 if the
// directory cannot be opened.
size_t TaskCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

class Engineering : public srv_test::InfoTestWindow {
 protected:
  void SetUp() override {
    Start();
    // A fixed place makes the dialog's place computable: left edge 100 plus width 400 plus the gap
    // of 5 gives the x of 505 that the first test expects.
    dlg_->setGeometry(100, 80, 400, 193);
    // Records the text of each message box and answers 1 at once, so no test waits for a hand and
    // refusals can be compared as plain strings.
    SetMessageBoxHandler([this](const QString& text) {
      boxes_.push_back(text.toStdString());
      return 1;
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it is removed before the fixture goes away; a later
    // box would otherwise write into a dead boxes_.
    SetMessageBoxHandler(nullptr);
    InfoTestWindow::TearDown();
  }

  // Sends the sequence to the main window, one key at a time. The cast works because Qt's key
  // codes for digits and capital letters equal their character codes; a lower-case letter in the
  // sequence would not map to its key.
  void TypeSequence() {
    for (const char* k = kHiddenKeySequence; *k; ++k) QTest::keyClick(dlg_.get(), static_cast<Qt::Key>(*k));
  }
  // Types the sequence and fetches the resulting dialog from the main window. The expectation here
  // records a failure but does not stop the test, so callers assert the pointer again before they
  // use it.
  HiddenDlg* Open() {
    TypeSequence();
    HiddenDlg* hidden = dlg_->EngineeringDialog();
    EXPECT_NE(hidden, nullptr);
    return hidden;
  }
  // The deleteLater of Close.
  static void RunDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // Finds a control by id and casts it to the wanted widget class. The cast gives null for a
  // control of another class, and the helpers below dereference the result directly, so id and
  // class must match.
  template <class W>
  W* Item(HiddenDlg* hidden, int id) {
    return qobject_cast<W*>(hidden->GetDlgItem(id));
  }
  QString Selected(HiddenDlg* hidden, int id) { return Item<QComboBox>(hidden, id)->currentText(); }
  QString Shown(HiddenDlg* hidden, int id) { return Item<QLabel>(hidden, id)->text(); }
  void SetText(HiddenDlg* hidden, int id, const char* text) {
    Item<QLineEdit>(hidden, id)->setText(QString::fromUtf8(text));
  }
  // Runs the button's handler before it returns, so its effects can be checked on the next line.
  // On a check box it toggles the state, and on a disabled button Qt's click does nothing.
  void Click(HiddenDlg* hidden, int id) { Item<QAbstractButton>(hidden, id)->click(); }
  // Gives a running total taken from the log, so a test reads it before and after a step and
  // compares the difference.
  size_t NotificationsSent() const {
    return LinesWith(LogLines(), "[CVelmar_SrvDlg::SendNoti_ChangeDisp] ==>").size();
  }
  // Gives the live state, not a copy: tests write counters into it in place of the screen thread
  // and read back what the dialog stored.
  SrvScreenState& Screen() { return *dlg_->ScreenState(); }

  std::vector<std::string> boxes_;
};

TEST_F(Engineering, OpensBesideTheMainWindowWithItsStartSelections) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->isVisible());
  // 5 pixels right of the main window; up to the screen's top, as 600 pixels do not fit below
  // the main window's top on the 800x600 screen.
  EXPECT_EQ(hidden->frameGeometry().topLeft(), QPoint(505, 0));
  EXPECT_EQ(hidden->size(), QSize(220, 600));
  EXPECT_EQ(Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_JPEG_QUALITY)->count(), 20);
  EXPECT_EQ(Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_SLEEPTIME)->count(), 29);
  EXPECT_EQ(Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_QMIN)->count(), 31);
  EXPECT_EQ(Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_GOP_SIZE)->count(), 21);
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_SUBSAMPLING), QStringLiteral("SAMP_420"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_SLEEPTIME), QStringLiteral("38"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_QMIN), QStringLiteral("5"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_GOP_SIZE), QStringLiteral("260"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_CURSOR_RATE), QStringLiteral("20"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_SOUND_FRAMES), QStringLiteral("5"));
  EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_LOG_LEVEL), QStringLiteral("LS_ERROR"));
  // The start selections above, 38, 5 and 260, are the values this preset sets in the streaming
  // test.
  EXPECT_TRUE(Item<QRadioButton>(hidden, HiddenDlg::IDC_RADIO_ON_IP)->isChecked());
  EXPECT_EQ(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FETCH_SIZE)->text(), QStringLiteral("1024"));
  EXPECT_FALSE(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FETCH_SIZE)->isEnabled());
  EXPECT_FALSE(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY)->isEnabled());
  // Unlike the two edits above, this one starts enabled although its box is still unchecked; the
  // first click on that box, in the frame limit test, turns the limit on.
  EXPECT_TRUE(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FRAME_LIMIT)->isEnabled());
  // The picture is taken only when the variable names a folder; a normal run writes no file.
  if (const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR")) {
    QDir().mkpath(dir);
    EXPECT_TRUE(hidden->grab().save(QStringLiteral("%1/srv_hidden.png").arg(dir)));
  }
  // Keys do not end it.
  QTest::keyClick(hidden, Qt::Key_Escape);
  QTest::keyClick(hidden, Qt::Key_Return);
  // Here Alt+F4 is just a key event to the dialog; a real close request, which does end it, is
  // made with close() in the EngineeringEnd tests.
  QTest::keyClick(hidden, Qt::Key_F4, Qt::AltModifier);
  EXPECT_TRUE(hidden->isVisible());
}

TEST_F(Engineering, StreamingPresetsSetTheListsTheKeyFrameIntervalAndTellTheTablet) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  // The rows run in order on one dialog, and each OFF row expects what the row before it left:
  // after ON_I the interval stays 0, after ON_IP it stays 260. Reordering them changes the
  // expected values.
  const struct {
    int radio;
    uint8_t mode;
    const char* sleep;
    const char* qmin;
    const char* gop;
    int gopSize;
  } steps[] = {
      {HiddenDlg::IDC_RADIO_ON_I, 1, "0", "1", "0", 0},
      {HiddenDlg::IDC_RADIO_OFF, 0, "0", "1", "0", 0},  // OFF changes no list and no encoder value
      {HiddenDlg::IDC_RADIO_ON_IP, 2, "38", "5", "260", 260},
      {HiddenDlg::IDC_RADIO_OFF, 0, "38", "5", "260", 260},
  };
  for (const auto& s : steps) {
    const size_t sent = NotificationsSent();
    Click(hidden, s.radio);
    EXPECT_EQ(dlg_->m_nStreamingMode, s.mode) << s.radio;
    EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_SLEEPTIME), QString::fromLatin1(s.sleep)) << s.radio;
    EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_QMIN), QString::fromLatin1(s.qmin)) << s.radio;
    EXPECT_EQ(Selected(hidden, HiddenDlg::IDC_CMB_GOP_SIZE), QString::fromLatin1(s.gop)) << s.radio;
    EXPECT_EQ(dlg_->m_gop_size, s.gopSize) << s.radio;
    // Exactly one notification per click, also for OFF, which changes the mode but none of the
    // lists.
    EXPECT_EQ(NotificationsSent(), sent + 1) << s.radio;
  }
}

TEST_F(Engineering, FixedDelaySetIsLimitedToTheRangeWhileTheCheckTakesTheNumberAsItIs) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  // Without a screen thread Set does nothing.
  Click(hidden, HiddenDlg::IDC_CHK_FIXED_DELAY);
  EXPECT_EQ(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY)->text(), QStringLiteral("10"));
  EXPECT_EQ(Screen().m_nFixedDelay, 10);
  EXPECT_TRUE(Screen().m_bUseFixedDelay);
  // The fixed delay and the frame limit exclude each other: while the delay is on, the frame
  // limit's box cannot be clicked.
  EXPECT_FALSE(Item<QCheckBox>(hidden, HiddenDlg::IDC_CHK_FRAME_LIMIT)->isEnabled());
  SetText(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY, "5000");
  Click(hidden, HiddenDlg::IDC_BTN_SET_FIXED_DELAY);
  // The typed 5000 was not applied; the 10 that the check box stored is still in force.
  EXPECT_EQ(Screen().m_nFixedDelay, 10);

  // Set takes effect from here on, as it needs this thread to exist.
  dlg_->StartThread_Data();
  ASSERT_TRUE(dlg_->DataThreadExists());
  // Set limits the number to 0 to 1000 and writes the stored value back into the edit: 5000 gives
  // 1000 and -3 gives 0. An empty text counts as 0, and "12ab" is read up to the first letter,
  // giving 12.
  const struct {
    const char* typed;
    const char* shown;
    int stored;
  } sets[] = {{"5000", "1000", 1000}, {"-3", "0", 0}, {"250", "250", 250}, {"", "0", 0}, {"12ab", "12", 12}};
  for (const auto& s : sets) {
    SetText(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY, s.typed);
    Click(hidden, HiddenDlg::IDC_BTN_SET_FIXED_DELAY);
    EXPECT_EQ(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY)->text(), QString::fromLatin1(s.shown)) << s.typed;
    EXPECT_EQ(Screen().m_nFixedDelay, s.stored) << s.typed;
  }

  // Checked again with 5000 in the edit: stored as it is, the pacing statistics cleared.
  Click(hidden, HiddenDlg::IDC_CHK_FIXED_DELAY);
  EXPECT_FALSE(Screen().m_bUseFixedDelay);
  EXPECT_TRUE(Item<QCheckBox>(hidden, HiddenDlg::IDC_CHK_FRAME_LIMIT)->isEnabled());
  EXPECT_FALSE(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FRAME_LIMIT)->isEnabled()) << "its box is unchecked";
  // Values other than 0, so that the clearing done by the next check can be seen.
  Screen().m_nPacingSleep = 7;
  Screen().m_nExtraDelay = 8;
  SetText(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY, "5000");
  Click(hidden, HiddenDlg::IDC_CHK_FIXED_DELAY);
  // The check box path has no upper limit: the same 5000 that Set cut to 1000 is stored whole.
  EXPECT_EQ(Screen().m_nFixedDelay, 5000);
  EXPECT_EQ(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FIXED_DELAY)->text(), QStringLiteral("5000"));
  EXPECT_EQ(Screen().m_nPacingSleep, 0);
  EXPECT_EQ(Screen().m_nExtraDelay, 0);
  dlg_->StopThread_Data();
}

TEST_F(Engineering, FrameLimitIsAbove0WheneverItIsInForce) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  // What the check box takes: an empty edit becomes 60; a text above 0 is taken, else 60.
  const struct {
    const char* typed;
    const char* shown;
    int limit;
  } checks[] = {{"", "60", 60}, {"25", "25", 25}, {"0", "60", 60}, {"abc", "60", 60}};
  for (const auto& c : checks) {
    // Cleared before each row, so the limit found afterwards must come from this click and not
    // from the row before.
    Screen().m_nFrameLimit = 0;
    SetText(hidden, HiddenDlg::IDC_EDIT_FRAME_LIMIT, c.typed);
    Click(hidden, HiddenDlg::IDC_CHK_FRAME_LIMIT);
    EXPECT_TRUE(Screen().m_bUseFrameLimit) << c.typed;
    EXPECT_EQ(Screen().m_nFrameLimit, c.limit) << c.typed;
    EXPECT_EQ(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FRAME_LIMIT)->text(), QString::fromLatin1(c.shown)) << c.typed;
    // The second click unchecks the box again, so the next row's first click turns the limit on.
    Click(hidden, HiddenDlg::IDC_CHK_FRAME_LIMIT);
    EXPECT_FALSE(Screen().m_bUseFrameLimit) << c.typed;
    EXPECT_FALSE(Item<QPushButton>(hidden, HiddenDlg::IDC_BTN_SET_FRAME_LIMIT)->isEnabled()) << c.typed;
  }

  // The last row, "abc", left "60" in the edit, so checking the box takes 60 as the starting limit
  // for the rows below.
  Click(hidden, HiddenDlg::IDC_CHK_FRAME_LIMIT);
  ASSERT_EQ(Screen().m_nFrameLimit, 60);
  // Set is stricter than the check box: it does not replace an empty, non-numeric, zero or
  // negative text by 60 but refuses it with a message and keeps the old limit. Only "30" is
  // accepted, and without a message.
  const struct {
    const char* typed;
    int limit;
    bool refused;
  } sets[] = {{"0", 60, true}, {"-5", 60, true}, {"", 60, true}, {"x", 60, true}, {"30", 30, false}};
  for (const auto& s : sets) {
    // Emptied for each row, so a box from an earlier refusal cannot count for this one.
    boxes_.clear();
    SetText(hidden, HiddenDlg::IDC_EDIT_FRAME_LIMIT, s.typed);
    Click(hidden, HiddenDlg::IDC_BTN_SET_FRAME_LIMIT);
    EXPECT_EQ(Screen().m_nFrameLimit, s.limit) << s.typed;
    EXPECT_EQ(boxes_, s.refused ? std::vector<std::string>{"invalid value"} : std::vector<std::string>{}) << s.typed;
  }
}

TEST_F(Engineering, CursorRateAppliesAtOnceAndTheSoundFrameCountOnSetOption) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  auto* rate = Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_CURSOR_RATE);
  rate->setCurrentIndex(45);
  // Qt emits activated only when a user picks an entry, not on setCurrentIndex, so the test emits
  // it to reach the handler.
  emit rate->activated(45);
  EXPECT_EQ(dlg_->m_nCursorRepeatRate, 45);
  EXPECT_EQ(Shown(hidden, HiddenDlg::IDC_ST_CURSOR_RATE), QStringLiteral("45"));

  // Set Option restarts the sound only when the tablet asked for it.
  const struct {
    uint8_t soundOn;
    int entry;
  } cases[] = {{0, 2}, {1, 9}};
  for (const auto& c : cases) {
    dlg_->m_soundOnOff = c.soundOn;
    // Cleared so that the 1 expected after Set Option is known to come from this click.
    dlg_->m_bReset_DispPosition = 0;
    auto* frames = Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_SOUND_FRAMES);
    frames->setCurrentIndex(c.entry);
    // The count is the entry's index plus 1. It starts at 5; the first case picks entry 2 and ends
    // with 3, which is still in force when the second case picks entry 9, and Set Option then
    // makes it 10.
    EXPECT_EQ(dlg_->Sound().m_nSoundFrameCount, c.soundOn ? 3 : 5) << "only Set Option applies it";
    // Remembers the log's length, so that only start lines written by this click are counted.
    const size_t before = LogLines().size();
    Click(hidden, HiddenDlg::IDC_BTN_SET_OPTION);
    EXPECT_EQ(dlg_->Sound().m_nSoundFrameCount, c.entry + 1);
    EXPECT_EQ(dlg_->m_bReset_DispPosition, 1);
    EXPECT_EQ(LinesWith(LogLines(), "[CVelmar_SrvDlg::Start_SoundModule] ==>", before).size(), c.soundOn ? 1u : 0u);
  }
  // The second case started the sound, so it is stopped before the fixture is torn down.
  dlg_->StopSound();
}

TEST_F(Engineering, FetchSizeNeedsANumberAndIsKeptForTheNextLogin) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  Click(hidden, HiddenDlg::IDC_CHK_FETCH_SIZE);
  EXPECT_TRUE(dlg_->m_bUseCustomFetchSize);
  EXPECT_TRUE(Item<QLineEdit>(hidden, HiddenDlg::IDC_EDIT_FETCH_SIZE)->isEnabled());
  SetText(hidden, HiddenDlg::IDC_EDIT_FETCH_SIZE, "");
  Click(hidden, HiddenDlg::IDC_BTN_SET_FETCH_SIZE);
  // An empty edit is refused, not read as 0, although 0 lies in the range the message names; the
  // stored size keeps its start value.
  EXPECT_EQ(boxes_, std::vector<std::string>{"invalid size, set 0 ~ 65535 value"});
  EXPECT_EQ(dlg_->m_custom_fetch_size, 0);
  // Logged out: stored, no tunnel to tell, no message.
  boxes_.clear();
  SetText(hidden, HiddenDlg::IDC_EDIT_FETCH_SIZE, "2048");
  Click(hidden, HiddenDlg::IDC_BTN_SET_FETCH_SIZE);
  EXPECT_EQ(dlg_->m_custom_fetch_size, 2048);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(LinesWith(LogLines(), "[HiddenDlg::OnBnClickedButton4] fetchSize: 2048").size(), 1u);
  // The log level without a tunnel does nothing (and does not crash).
  emit Item<QComboBox>(hidden, HiddenDlg::IDC_CMB_LOG_LEVEL)->activated(1);
}

TEST_F(Engineering, StatisticsFollowTheScreenThreadsCounters) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  Screen().m_nLastFrameBytes = 1234;
  Screen().m_nFrameElapsed = 7;
  Screen().m_nPacingSleep = 9;
  Screen().m_nExtraDelay = 4;
  // The queue count is kept by the main window, while the other counters belong to the screen
  // state.
  dlg_->m_nClientQueueCount = 3;
  // The labels are refreshed in the background, so the test waits for the text to arrive, up to 10
  // seconds, instead of reading it at once.
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_TRANSFER_SIZE), QStringLiteral("1234"), 10000);
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_QUEUE_COUNT), QStringLiteral("3"), 10000);
  EXPECT_EQ(Shown(hidden, HiddenDlg::IDC_ST_ELAPSED), QStringLiteral("7"));
  EXPECT_EQ(Shown(hidden, HiddenDlg::IDC_ST_EXTRA_TIME), QStringLiteral("9"));
  EXPECT_EQ(Shown(hidden, HiddenDlg::IDC_ST_EXTRA_TIME2), QStringLiteral("4"));
  // 30 frames at once: one window of the rate counts them, the next none.
  Screen().m_nFrameCount += 30;
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_FRAME_RATE), QStringLiteral("30"), 10000);
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_FRAME_RATE), QStringLiteral("0"), 10000);
  // With the fixed delay the extra times show the delay and 0.
  Screen().m_nFixedDelay = 40;
  Screen().m_bUseFixedDelay = true;
  // The pacing sleep is still 9 and the extra delay still 4, but with the fixed delay on the
  // labels show 40 and 0 instead.
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_EXTRA_TIME), QStringLiteral("40"), 10000);
  ASSERT_QT_WAIT_EQ(Shown(hidden, HiddenDlg::IDC_ST_EXTRA_TIME2), QStringLiteral("0"), 10000);
}

// Close and the close box: the state of the key sequence is reset, the window goes at once and
// the object with its thread at the next turn of the loop; the sequence opens a new dialog.
class EngineeringEnd : public Engineering, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineeringEnd, CloseAndTheCloseBoxDestroyItAndTheSequenceOpensANewOne) {
  // Taken before the dialog exists, so the one additional thread found after opening is its
  // statistics thread, and the same number must return once the dialog is destroyed.
  const size_t tasks = TaskCount();
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  ASSERT_TRUE(hidden->StatThreadRunning());
  EXPECT_EQ(TaskCount(), tasks + 1);
  // Any value other than 0 would do: it shows that ending the dialog resets the frame count.
  Screen().m_nFrameCount = 99;
  if (GetParam()) {
    Click(hidden, HiddenDlg::IDC_BTN_CLOSE);
  } else {
    hidden->close();
  }
  // These checks come before the deferred deletion is run, while the object still exists. After
  // RunDeferredDeletes the pointer must not be used, so the rest asks the main window.
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_FALSE(dlg_->m_bHiddenDlgOpen);
  EXPECT_TRUE(dlg_->m_strKeyBuffer.isEmpty());
  EXPECT_EQ(Screen().m_nFrameCount, 0u);
  // A deferred delete normally waits for the event loop, which this test does not run, so it is
  // delivered by hand; the destruction also joins the statistics thread.
  RunDeferredDeletes();
  EXPECT_EQ(dlg_->EngineeringDialog(), nullptr);
  EXPECT_EQ(TaskCount(), tasks) << "the statistics thread was joined";

  HiddenDlg* again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
  // One "hidden" entry per opening: the second proves that the sequence created a new dialog and
  // did not just show the old one.
  EXPECT_EQ(dlg_->hooks, (std::vector<std::string>{"hidden", "hidden"}));
}

// The flag chooses the way to end it: true clicks the Close button, false closes the window as its
// close box does.
INSTANTIATE_TEST_SUITE_P(Ends, EngineeringEnd, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "CloseButton" : "CloseBox"); });

TEST_F(Engineering, OkOnlyHidesItAndTheSequenceOpensNoOther) {
  HiddenDlg* hidden = Open();
  ASSERT_NE(hidden, nullptr);
  Click(hidden, HiddenDlg::IDOK);
  EXPECT_FALSE(hidden->isVisible());
  // OK leaves the open flag set, unlike Close, and the sequence typed next opens nothing: the main
  // window keeps the same hidden object.
  EXPECT_TRUE(dlg_->m_bHiddenDlgOpen);
  TypeSequence();
  RunDeferredDeletes();
  EXPECT_EQ(dlg_->EngineeringDialog(), hidden);
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_EQ(dlg_->hooks, std::vector<std::string>{"hidden"});
  // Hidden, its statistics are left as they are.
  Screen().m_nLastFrameBytes = 555;
  // Called directly, so the check needs no wait for a background refresh: a hidden dialog must not
  // take over the new byte count.
  hidden->OnStatRefresh();
  EXPECT_NE(Shown(hidden, HiddenDlg::IDC_ST_TRANSFER_SIZE), QStringLiteral("555"));
}

}  // namespace
