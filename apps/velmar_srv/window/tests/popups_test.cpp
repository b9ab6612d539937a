// The main window's popups: the message popup and its caller, the OK notices, the extend-mode
// notice, the confirmations, the admission question and how the window ends them from outside.
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <type_traits>

#include "qt_wait.h"
#include "scoped_env.h"
#include "screenshot.h"
#include "srv_dlg_popup.h"
#include "srv_popup_dlgs.h"
#include "srv_test_control.h"
#include "srv_text_util.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::ServerWindow;

// The window's place in the tests: modal popups (370 x 154) land at (115, 99), the message
// popup (370 x 204) at (115, 75).
constexpr QRect kWindow(100, 80, 400, 193);

// Gives the text as a popup displays it, for use as an expected value. ConvertLineBreaks turns a
// written backslash and n into a real line break, so a key's text that holds one can't be compared
// with a label directly.
QString Shown(const QString& text) { return QString::fromStdU16String(ConvertLineBreaks(text.toStdU16String())); }

// Fixture for the popup tests: it puts the window at a known place and lets a test act inside a
// popup's own event loop.
class ServerPopups : public ServerWindow {
 protected:
  // Must run first in each test, because dlg_ is used by all the other helpers. The fixed geometry
  // makes the expected popup positions plain arithmetic: x is 100 + (400 - 370) / 2 = 115, y is 80
  // + (193 - 154) / 2 = 99 for a modal popup and 80 + (193 - 204) / 2 = 75 for the message popup,
  // with the halves cut toward zero.
  void Start() {
    StartWindow();
    dlg_->realConfirmations = true;
    // The window is borderless: its frame is its client area.
    dlg_->setWindowFlag(Qt::FramelessWindowHint);
    dlg_->setGeometry(kWindow);
  }
  QString T(SrvText key) const { return dlg_->Text(key); }
  // Dereferences without a check, so the window must already have made its message popup; the
  // first test asserts that.
  CDlgPopup& Message() { return *dlg_->MessagePopup(); }

  // A modal popup runs its own loop on this thread: what the test does while a popup of kind
  // P is open runs from a timer once it opened. Saves a picture of it under `picture` when given.
  template <class P = CSrvModalPopup>
  void WhenPopupOpens(std::type_identity_t<std::function<void(P&)>> act, const char* picture = nullptr) {
    // The timer belongs to the window, so one whose popup never opens goes with the window. The
    // std::type_identity_t in the signature keeps P from being deduced from the lambda: P is
    // either named by the caller or falls back to CSrvModalPopup.
    auto* poll = new QTimer(dlg_.get());
    // Captures act and picture by value, since this function returns long before the popup opens.
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, act, picture] {
      // An open popup of another kind gives null here and the polling goes on. That is what lets a
      // test wait for a second popup while the first is still open.
      auto* popup = dynamic_cast<P*>(dlg_->OpenModalPopup());
      if (!popup || !popup->isVisible()) return;
      // Stopped before act runs, because act may open a nested loop in which the timer would fire
      // again. It is deleted later and not at once, since this lambda is still running from its
      // signal.
      poll->stop();
      poll->deleteLater();
      // Taken before act, which may close the popup.
      if (picture) popup->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(picture)));
      act(*popup);
    });
    // Repeats every 5 ms until the popup is found. The caller must then enter an event loop, which
    // the modal call itself does.
    poll->start(5);
  }
};

// ---- The message popup ----

TEST_F(ServerPopups, MessagePopupDisablesItsCallerUntilOkOrEsc) {
  Start();
  ASSERT_NE(dlg_->MessagePopup(), nullptr);
  EXPECT_FALSE(Message().isVisible());
  QWidget first;
  QWidget second;
  // Mode 0 shows the OK button. The doubled backslash puts a backslash and an n into the text, and
  // the popup has to turn them into one line break.
  dlg_->ShowPopupMessage(0, &first, QStringLiteral("Title"), QStringLiteral("one\\ntwo"));
  EXPECT_TRUE(Message().isVisible());
  EXPECT_FALSE(first.isEnabled());
  EXPECT_TRUE(Message().isEnabled());
  EXPECT_EQ(Message().CalledParent(), &first);
  EXPECT_EQ(Message().Message()->text(), QStringLiteral("one\ntwo"));
  EXPECT_EQ(Message().Title()->text(), QStringLiteral("Title"));
  EXPECT_EQ(Message().OkButton()->text(), T(SrvText::T00001));

  // Shown again while visible: only the texts and the button change.
  dlg_->ShowPopupMessage(1, &second, QStringLiteral("Other"), QStringLiteral("three"));
  EXPECT_EQ(Message().Message()->text(), QStringLiteral("three"));
  EXPECT_EQ(Message().Title()->text(), QStringLiteral("Other"));
  EXPECT_TRUE(Message().OkButton()->isHidden());
  // The second caller is not taken over: the popup still belongs to the first, which is the one to
  // be enabled when it closes.
  EXPECT_TRUE(second.isEnabled());
  EXPECT_EQ(Message().CalledParent(), &first);
  // Mode 2 comes after mode 1 hid the button, so a button that is still hidden shows that the mode
  // did not touch it.
  dlg_->ShowPopupMessage(2, &second, QStringLiteral("Other"), QStringLiteral("four"));
  EXPECT_TRUE(Message().OkButton()->isHidden()) << "other modes leave the button";
  dlg_->ShowPopupMessage(0, &second, QStringLiteral("Other"), QStringLiteral("four"));
  EXPECT_FALSE(Message().OkButton()->isHidden());

  // Esc must do all that OK does: hide the popup, enable the caller and forget it.
  QTest::keyClick(&Message(), Qt::Key_Escape);
  EXPECT_FALSE(Message().isVisible());
  EXPECT_TRUE(first.isEnabled());
  EXPECT_EQ(Message().CalledParent(), nullptr);

  // The next showing disables its own caller; OK enables it again.
  dlg_->ShowPopupMessage(0, &second, QStringLiteral("Title"), QStringLiteral("five"));
  EXPECT_FALSE(second.isEnabled());
  EXPECT_TRUE(first.isEnabled());
  Message().OkButton()->click();
  EXPECT_FALSE(Message().isVisible());
  EXPECT_TRUE(second.isEnabled());
}

// Worker threads' calls are queued to the GUI thread.
TEST_F(ServerPopups, MessagePopupFromAnotherThreadIsQueued) {
  Start();
  // The join keeps the GUI thread out of its event loop, so a queued call can't have run by the
  // next check. A call that waited for the GUI thread would never return here.
  std::thread([this] {
    dlg_->ShowPopupMessage(0, dlg_.get(), QStringLiteral("Title"), QStringLiteral("from a thread"));
  }).join();
  EXPECT_FALSE(Message().isVisible()) << "nothing happens on the calling thread";
  ASSERT_QT_WAIT(Message().isVisible(), 2000);
  EXPECT_FALSE(dlg_->isEnabled());
  // Hiding from a worker takes the same queued way, and must also enable the window that the
  // showing disabled.
  std::thread([this] { dlg_->HideMessagePopup(); }).join();
  ASSERT_QT_WAIT(!Message().isVisible(), 2000);
  EXPECT_TRUE(dlg_->isEnabled());
}

// The hidden popup keeps centred over the window as it moves; a shown one stays where it is.
TEST_F(ServerPopups, HiddenMessagePopupFollowsTheWindow) {
  Start();
  dlg_->show();
  dlg_->move(300, 200);
  // The offsets from the window stay the same: 300 + 15 = 315 and 200 - 5 = 195.
  ASSERT_QT_WAIT(Message().pos() == QPoint(315, 195), 2000) << Message().pos().x() << "," << Message().pos().y();
  dlg_->ShowPopupMessage(0, dlg_.get(), QStringLiteral("Title"), QStringLiteral("text"));
  dlg_->move(500, 300);
  ASSERT_QT_WAIT(dlg_->pos() == QPoint(500, 300), 2000);
  // Time for a wrong move to arrive; without it the next check could pass before the popup had a
  // chance to follow.
  QTest::qWait(50);
  EXPECT_EQ(Message().pos(), QPoint(315, 195));
  Message().OkButton()->click();
  EXPECT_TRUE(dlg_->isEnabled());
}

// The disconnect closes the message popup, except the notice that the tablet went.
TEST_F(ServerPopups, DisconnectHidesTheMessagePopupButTheDisconnectedNotice) {
  Start();
  // This notice must survive OnClose, and the one shown below must not. Title, mode and caller are
  // equal in both calls, so the message text is what differs.
  dlg_->ShowPopupMessage(0, dlg_.get(), T(SrvText::T00020), T(SrvText::T00014));
  dlg_->OnClose();
  EXPECT_TRUE(Message().isVisible());
  // The popup is still visible, so this replaces the texts and leaves the window as the disabled
  // caller, which OnClose then has to enable.
  dlg_->ShowPopupMessage(0, dlg_.get(), T(SrvText::T00020), T(SrvText::T00053));
  dlg_->OnClose();
  EXPECT_FALSE(Message().isVisible());
  EXPECT_TRUE(dlg_->isEnabled());
}

// ---- Notices ----

struct ExtendCase {
  // Becomes the end of the test's name, so it must be unique in its suite and hold just letters,
  // digits and underscores. The other case structs use their names in the same way.
  const char* name;
  int driverAvailable;  // m_fDisplayDriverAvailable
  BOOL usb;             // m_fUSBDeviceConnected
  SrvText notice;
};

class ExtendNotice : public ServerPopups, public ::testing::WithParamInterface<ExtendCase> {};

TEST_P(ExtendNotice, TellsWhyInTheMessagePopup) {
  const ExtendCase& c = GetParam();
  Start();  // Windows 7 Professional: the notice is shown
  dlg_->m_fDisplayDriverAvailable = c.driverAvailable;
  dlg_->m_fUSBDeviceConnected = c.usb;
  // Called directly and not posted, so the popup is expected to be up when the call returns; the
  // message popup runs no loop of its own.
  dlg_->WindowProc(UM_SRV_EXTEND2_FALLBACK, 0, 0);
  // Cleared before the first ASSERT, so that a failure there can't leave the flag set while the
  // fixture ends the window.
  dlg_->m_fUSBDeviceConnected = FALSE;
  ASSERT_TRUE(Message().isVisible());
  EXPECT_EQ(Message().Message()->text(), Shown(T(c.notice)));
  EXPECT_EQ(Message().Title()->text(), T(SrvText::T00020));
  EXPECT_FALSE(Message().OkButton()->isHidden());
  EXPECT_FALSE(dlg_->isEnabled());
  if (c.notice == SrvText::T00242) {
    Message().grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv_message_popup.png")));
  }
  Message().OkButton()->click();
  EXPECT_TRUE(dlg_->isEnabled());
}

// The first case has both flags set and still expects T00199, so an available driver goes before
// the USB state. With no driver, the USB flag chooses between T00241 and T00242.
INSTANTIATE_TEST_SUITE_P(Cases, ExtendNotice,
                         ::testing::Values(ExtendCase{"DriverAvailable", 1, TRUE, SrvText::T00199},
                                           ExtendCase{"UsbTablet", 0, TRUE, SrvText::T00241},
                                           ExtendCase{"Other", 0, FALSE, SrvText::T00242}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProtocolCase {
  const char* name;
  // The window's method that opens the notice. It does not return until the popup has ended.
  void (CVelmar_SrvDlg::*show)();
  SrvText message;
  const char* picture;
};

class ProtocolNotice : public ServerPopups, public ::testing::WithParamInterface<ProtocolCase> {};

// Centred over the window, above every window, one at a time; a tablet's connect (UM_SRV_HIDE)
// ends it as OK.
TEST_P(ProtocolNotice, IsAnOkPopupOverTheWindow) {
  const ProtocolCase& c = GetParam();
  Start();
  // Set inside the popup's callback. Without this flag the test would pass if no popup opened, as
  // its other popup checks would never run. The later tests use it likewise.
  bool seen = false;
  WhenPopupOpens(
      [&](CSrvModalPopup& popup) {
        seen = true;
        EXPECT_NE(dynamic_cast<Velmar_Srv_PopupDlg_OK*>(&popup), nullptr);
        EXPECT_EQ(popup.Message()->text(), Shown(T(c.message)));
        // Makes sure the text really has a line break, so that the comparison above tests the
        // conversion and not just two equal plain strings.
        EXPECT_TRUE(popup.Message()->text().contains(QLatin1Char('\n')));
        EXPECT_EQ(popup.Title()->text(), T(SrvText::T00020));
        EXPECT_EQ(popup.OkButton()->text(), T(SrvText::T00001));
        EXPECT_EQ(popup.CancelButton(), nullptr);
        EXPECT_EQ(popup.pos(), QPoint(115, 99));
        EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(dlg_->m_bOkPopupOpen);
        (dlg_.get()->*c.show)();  // one is open: no second one
        // The nested call came back at once and left the same popup open. CloseOkPopup then ends
        // its loop, and the outer call to show returns.
        EXPECT_EQ(dlg_->OpenModalPopup(), &popup);
        dlg_->CloseOkPopup();
      },
      c.picture);
  (dlg_.get()->*c.show)();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(dlg_->m_bOkPopupOpen);
  EXPECT_EQ(dlg_->OpenModalPopup(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolNotice,
    ::testing::Values(ProtocolCase{"TabletNewer", &CVelmar_SrvDlg::ShowPopup_ClientProtocolHigh, SrvText::T00052,
                                   "srv_ok_popup_client_protocol.png"},
                      ProtocolCase{"ServerNewer", &CVelmar_SrvDlg::ShowPopup_ServerProtocolHigh, SrvText::T00053,
                                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Confirmations ----

struct ConfirmCase {
  const char* name;
  UINT command;
  // The button the callback clicks, which decides whether the command's action runs.
  int button;  // IDOK or IDCANCEL
  SrvText message;
  bool disconnects;  // OnClose runs
  bool ends;         // CloseProgram and WM_DESTROY
  const char* picture;
};

class Confirmation : public ServerPopups, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(Confirmation, RunsItsActionOnlyOnOk) {
  const ConfirmCase& c = GetParam();
  Start();
  // The log may already hold lines from the start of the window, so lines are counted from this
  // position on.
  const size_t before = LogLines().size();
  bool seen = false;
  WhenPopupOpens(
      [&](CSrvModalPopup& popup) {
        seen = true;
        // Compared with the raw text, unlike the notices, which go through Shown.
        EXPECT_EQ(popup.Message()->text(), T(c.message)) << "no prefix, no blank";
        EXPECT_EQ(popup.Title()->text(), T(SrvText::T00020));
        EXPECT_EQ(popup.OkButton()->text(), T(SrvText::T00003));
        ASSERT_NE(popup.CancelButton(), nullptr);
        EXPECT_EQ(popup.CancelButton()->text(), T(SrvText::T00004));
        EXPECT_EQ(popup.pos(), QPoint(115, 99));
        EXPECT_EQ(popup.size(), QSize(370, 154));
        EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(popup.isEnabled()) << "the disabled main window leaves its popup usable";
        // Enter and Esc do not end it.
        QTest::keyClick(&popup, Qt::Key_Return);
        // Both keys are sent before the click. Had either ended the popup, it would no longer be
        // visible at the next check.
        QTest::keyClick(&popup, Qt::Key_Escape);
        EXPECT_TRUE(popup.isVisible());
        (c.button == IDOK ? popup.OkButton() : popup.CancelButton())->click();
      },
      c.picture);
  // Runs the confirmation's loop inside the call, so once it returns the popup has ended and its
  // outcome can be checked.
  dlg_->WindowProc(WM_COMMAND, c.command, 0);
  EXPECT_TRUE(seen);
  const std::vector<std::string> lines = LogLines();
  // Exactly one OnClose for a confirmed disconnect, none after Cancel and none yet for an exit
  // when the log is read here.
  EXPECT_EQ(LinesWith(lines, "[CVelmar_SrvDlg::OnClose] ==>", before).size(), c.disconnects ? 1u : 0u);
  EXPECT_EQ(static_cast<bool>(dlg_->m_fCloseProgram), c.ends);
  if (c.ends) {
    // WM_DESTROY may come after the command has returned, so the event loop runs for up to 5
    // seconds until it is the last message in mapped.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
  } else {
    EXPECT_TRUE(dlg_->isEnabled());
  }
  EXPECT_FALSE(dlg_->m_bDisconnectPopupOpen || dlg_->m_bExitPopupOpen);
}

// The button and the tray entry for disconnecting share one message and one outcome. An exit sets
// the closing flag, and after Cancel no command leaves a trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, Confirmation,
    ::testing::Values(
        ConfirmCase{"DisconnectOk", IDC_BNT_DISCONNECT, IDOK, SrvText::T00013, true, false,
                    "srv_confirm_disconnect.png"},
        ConfirmCase{"DisconnectCancel", IDC_BNT_DISCONNECT, IDCANCEL, SrvText::T00013, false, false, nullptr},
        ConfirmCase{"TrayDisconnectOk", ID_TRAY_DISCONNECT, IDOK, SrvText::T00013, true, false, nullptr},
        ConfirmCase{"ExitOk", ID_TRAY_EXIT, IDOK, SrvText::T00049, false, true, "srv_confirm_exit.png"},
        ConfirmCase{"ExitCancel", ID_TRAY_EXIT, IDCANCEL, SrvText::T00049, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The admission question ----

struct QuestionEndCase {
  const char* name;
  // Ends the open question from within its loop, through a button or through the window. Cases
  // that don't need the popup or the window ignore that argument.
  std::function<void(CVelmar_SrvDlg&, CSrvModalPopup&)> end;
  int result;
};

class QuestionEnd : public ServerPopups, public ::testing::WithParamInterface<QuestionEndCase> {};

// "prefix message" with one blank; the tablet's disconnect ends it with 10 (a refusal), the
// window's popups closing ends it as Cancel.
TEST_P(QuestionEnd, GivesItsResult) {
  const QuestionEndCase& c = GetParam();
  Start();
  bool seen = false;
  WhenPopupOpens(
      [&](CSrvModalPopup& popup) {
        seen = true;
        EXPECT_EQ(dlg_->OpenQuestion(), &popup);
        // The name passed in, one blank, then the converted message: "(Tab)" gives "(Tab) "
        // followed by the text of T00007.
        EXPECT_EQ(popup.Message()->text(), QStringLiteral("(Tab) ") + Shown(T(SrvText::T00007)));
        EXPECT_EQ(popup.windowTitle(), QStringLiteral("Zelnor Windows Server_Choice"));
        EXPECT_EQ(popup.pos(), QPoint(115, 99));
        EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
        c.end(*dlg_, popup);
      },
      c.result == kChoiceClosedFromOutside ? "srv_admission_question.png" : nullptr);
  // Blocks until end has closed the question, then returns the result. The callback may therefore
  // use the locals of this test by reference.
  EXPECT_EQ(dlg_->RunAdmissionQuestion(QStringLiteral("(Tab)")), c.result);
  EXPECT_TRUE(seen);
  EXPECT_EQ(dlg_->OpenQuestion(), nullptr);
}

// OnClose and AnswerQuestion(0) must both give kChoiceClosedFromOutside, whereas CloseOpenPopups
// must give the same IDCANCEL as the button. A caller can thus tell a question closed from outside
// from one that was cancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuestionEnd,
    ::testing::Values(
        QuestionEndCase{"Ok", [](CVelmar_SrvDlg&, CSrvModalPopup& p) { p.OkButton()->click(); }, IDOK},
        QuestionEndCase{"Cancel", [](CVelmar_SrvDlg&, CSrvModalPopup& p) { p.CancelButton()->click(); }, IDCANCEL},
        QuestionEndCase{"TabletWent", [](CVelmar_SrvDlg& d, CSrvModalPopup&) { d.OnClose(); },
                        kChoiceClosedFromOutside},
        QuestionEndCase{"CloseOpenPopups", [](CVelmar_SrvDlg& d, CSrvModalPopup&) { d.CloseOpenPopups(); },
                        IDCANCEL},
        QuestionEndCase{"ClosedFromATestControl",
                        [](CVelmar_SrvDlg& d, CSrvModalPopup&) { EXPECT_TRUE(d.AnswerQuestion(0)); },
                        kChoiceClosedFromOutside}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Closing the open popups ----

// The exit confirmation closes the OK popup (as OK) and the visible message popup, and gives
// the message popup's caller back.
TEST_F(ServerPopups, ExitClosesTheOpenPopupsFirst) {
  Start();
  QWidget caller;
  // Returns at once with the popup visible and the caller disabled, so two popups are open when
  // the exit command arrives.
  dlg_->ShowPopupMessage(0, &caller, QStringLiteral("Title"), QStringLiteral("text"));
  std::vector<std::string> order;
  WhenPopupOpens<Velmar_Srv_PopupDlg_OK>([&](Velmar_Srv_PopupDlg_OK& ok) {
    order.push_back("ok popup");
    // Posted, so that this callback can first set up the wait for the exit confirmation. A direct
    // call might run the confirmation's loop here, before anything was waiting to answer it.
    dlg_->PostMessage(WM_COMMAND, ID_TRAY_EXIT, 0);
    // The confirmation's loop runs on top of the OK popup's, so ok is still a live object here
    // although it is already hidden.
    WhenPopupOpens<CVelmar_Srv_PopupDlg_EndProgram>([&](CVelmar_Srv_PopupDlg_EndProgram& exit) {
      order.push_back("exit");
      // Its loop ends once the exit confirmation's returns.
      EXPECT_FALSE(ok.isVisible()) << "the OK popup ended first";
      EXPECT_FALSE(Message().isVisible());
      EXPECT_TRUE(caller.isEnabled());
      exit.CancelButton()->click();
    });
  });
  dlg_->ShowPopup_ServerProtocolHigh();
  ASSERT_QT_WAIT(order.size() == 2, 5000);
  EXPECT_EQ(order, (std::vector<std::string>{"ok popup", "exit"}));
  // The exit was cancelled: the other popups stay closed, but the program goes on.
  EXPECT_FALSE(dlg_->m_fCloseProgram);
}

// The tray's disconnect ends an open admission question before it asks.
TEST_F(ServerPopups, TrayDisconnectEndsTheQuestionFirst) {
  Start();
  // A value that none of the expected results has, so it can't pass for IDCANCEL.
  int result = -1;
  WhenPopupOpens<Velmar_Srv_PopupDlg_Choice>([&](Velmar_Srv_PopupDlg_Choice& question) {
    dlg_->PostMessage(WM_COMMAND, ID_TRAY_DISCONNECT, 0);
    WhenPopupOpens<CVelmar_Srv_PopupDlg_Disconnect>([&](CVelmar_Srv_PopupDlg_Disconnect& confirm) {
      EXPECT_FALSE(question.isVisible()) << "the question ended first";
      confirm.CancelButton()->click();
    });
  });
  // Returns after both loops have unwound: the confirmation runs inside the question's loop, and
  // its Cancel lets that loop finish.
  result = dlg_->RunAdmissionQuestion(QStringLiteral("(Tab)"));
  EXPECT_EQ(result, IDCANCEL);
  // Waits for exactly one "disconnect" entry in hooks and for the confirmation's flag to be
  // cleared.
  ASSERT_QT_WAIT(dlg_->hooks == std::vector<std::string>{"disconnect"} && !dlg_->m_bDisconnectPopupOpen, 5000);
}

// ---- The test-control socket's commands ----

TEST_F(ServerPopups, TestControlOpensAndAnswersPopups) {
  Start();
  // The commands go straight to Answer, so no socket is opened in this test.
  CSrvTestControl control(dlg_.get());
  // NO means a valid command with nothing to answer; ERR, below, a command whose argument can't be
  // read.
  EXPECT_EQ(control.Answer("ANSWER OK"), "NO");
  EXPECT_EQ(control.Answer("COMMAND x"), "ERR");
  // The popups run their loops inside the waits: the answers come from timers.
  bool answered = false;
  WhenPopupOpens<Velmar_Srv_PopupDlg_OK>(
      [&](Velmar_Srv_PopupDlg_OK&) { answered = control.Answer("ANSWER OK") == "OK"; });
  // The OK says that the command was taken, not that the popup has ended. The popup opens and is
  // answered during the wait that follows.
  EXPECT_EQ(control.Answer("SHOW SERVER_PROTOCOL"), "OK");
  ASSERT_QT_WAIT(answered && !dlg_->m_bOkPopupOpen, 5000);
  const size_t before = LogLines().size();
  // Reset, or the wait below would take the first popup's answer for the second's.
  answered = false;
  WhenPopupOpens<CVelmar_Srv_PopupDlg_Disconnect>(
      [&](CVelmar_Srv_PopupDlg_Disconnect&) { answered = control.Answer("ANSWER CLOSE") == "OK"; });
  // The command's number is given in decimal; here it opens the disconnect confirmation.
  EXPECT_EQ(control.Answer("COMMAND 1028"), "OK");
  ASSERT_QT_WAIT(answered && !dlg_->m_bDisconnectPopupOpen, 5000);
  EXPECT_TRUE(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose] ==>", before).empty()) << "CLOSE is Cancel";
  // The message popup is not modal, yet ANSWER OK must reach it too and enable its caller.
  dlg_->ShowPopupMessage(0, dlg_.get(), QStringLiteral("Title"), QStringLiteral("text"));
  EXPECT_EQ(control.Answer("ANSWER OK"), "OK");
  ASSERT_QT_WAIT(!Message().isVisible(), 2000);
  EXPECT_TRUE(dlg_->isEnabled());
}

// What the control's path holds when the server starts: only a socket an earlier run left
// behind gives way; a file, a folder, a link or a socket still served stay as they were.
struct ControlPathCase {
  // The name also ends the path of the case, so it must be usable in a file name.
  const char* name;
  enum Holds { kNothing, kLeftSocket, kFile, kFolder, kLinkToFile, kServedSocket } holds;
  const char* refusal;  // the log's reason when the path is not served; null when it is
};

// Starts no window: the control is given a null one, since just the handling of its path is
// tested.
class TestControlPath : public srv_test::ServerWindow, public ::testing::WithParamInterface<ControlPathCase> {
 protected:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure was zeroed, so the path
    // stays terminated even when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
  }
  // A socket bound to the path: listening (served) or closed at once (left behind).
  static int Bind(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
    // A listening descriptor passes to the caller, who must close it. In the other case closing
    // the socket leaves its file on disk with nobody behind it, as a server that ended without
    // cleaning up would.
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
      return fd;
    }
    ::close(fd);
    return -1;
  }
  static bool Connects(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(path);
    // Succeeds as soon as a listener has room in its queue, without waiting for an accept, so the
    // serving side need not run its event loop. A socket file nobody listens on refuses.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return connected;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(TestControlPath, OnlyASocketLeftBehindGivesWay) {
  const ControlPathCase& c = GetParam();
  // The variable must be set, because a std::string can't be built from a null pointer.
  const std::string dir = std::getenv("ZELNOR_RUNTIME_DIR");
  const std::string path = dir + "/control-" + c.name;
  const std::string file = dir + "/a-users-file";
  // The temporary stream is closed at the end of the statement, so the words are on disk before
  // the control starts. The file is the link's target and is checked in every case.
  std::ofstream(file) << "a user's words";
  int served = -1;
  switch (c.holds) {
    case ControlPathCase::kNothing: break;
    case ControlPathCase::kLeftSocket: Bind(path, false); break;
    case ControlPathCase::kFile: std::ofstream(path) << "a user's words"; break;
    case ControlPathCase::kFolder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case ControlPathCase::kLinkToFile: ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0); break;
    case ControlPathCase::kServedSocket: served = Bind(path, true); break;
  }
  // Taken with lstat, so for a link it describes the link and not the file behind it. When nothing
  // is at the path it stays zero, and that case doesn't use it.
  struct stat before {};
  ::lstat(path.c_str(), &before);

  const size_t from = LogLines().size();
  {
    // The block ends the control first and then the variable, so the checks after it see what the
    // control leaves behind.
    zelnor_test::ScopedEnv env("ZELNOR_SRV_TEST_CONTROL", path.c_str());
    CSrvTestControl control(nullptr);
    const bool started = control.StartFromEnvironment();
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << "something is at the path";
    if (!c.refusal) {
      EXPECT_TRUE(started);
      EXPECT_TRUE(S_ISSOCK(now.st_mode));
      // The mask drops the file type and keeps the permission bits: 0600 is reading and writing
      // for the owner alone.
      EXPECT_EQ(now.st_mode & 07777, 0600u) << "the user's alone";
      EXPECT_TRUE(Connects(path));
    } else {
      EXPECT_FALSE(started);
      // The same inode number and mode show that the entry was neither replaced nor had its
      // permissions changed. A file's contents are compared further down.
      EXPECT_EQ(now.st_ino, before.st_ino) << "left as it was";
      EXPECT_EQ(now.st_mode, before.st_mode);
      EXPECT_EQ(LinesWith(LogLines(), c.refusal, from).size(), 1u) << c.refusal;
    }
  }
  if (!c.refusal) {
    struct stat gone {};
    // A started control must remove its socket when it is destroyed, or each run would leave one
    // for the next to clear away.
    EXPECT_NE(::lstat(path.c_str(), &gone), 0) << "the served socket goes with the control";
  }
  // Matters most for the link: neither starting nor ending the control may write through it or
  // remove its target.
  EXPECT_EQ(ReadAll(file), "a user's words");
  if (c.holds == ControlPathCase::kFile) EXPECT_EQ(ReadAll(path), "a user's words");
  if (served >= 0) {
    // Checked after the control is gone, so it also covers its destructor, which must not remove a
    // socket that it didn't bind.
    EXPECT_TRUE(Connects(path)) << "the other server keeps its socket";
    ::close(served);
  }
}

// The link to a file is refused as not being a socket, like the file itself. The served socket has
// its own reason, as it passes that check and fails on being in use.
INSTANTIATE_TEST_SUITE_P(
    Holds, TestControlPath,
    ::testing::Values(ControlPathCase{"nothing", ControlPathCase::kNothing, nullptr},
                      ControlPathCase{"left_socket", ControlPathCase::kLeftSocket, nullptr},
                      ControlPathCase{"file", ControlPathCase::kFile, "is not a socket: not served"},
                      ControlPathCase{"folder", ControlPathCase::kFolder, "is not a socket: not served"},
                      ControlPathCase{"link_to_file", ControlPathCase::kLinkToFile, "is not a socket: not served"},
                      ControlPathCase{"served_socket", ControlPathCase::kServedSocket, "is served already: not served"}),
    [](const ::testing::TestParamInfo<ControlPathCase>& info) { return std::string(info.param.name); });

}  // namespace
