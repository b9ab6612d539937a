// The commands of the buttons and the tray menu, the confirmations around them, the close
// requests and the keyboard filter with its hidden key sequence.
#include <QTest>

#include "launcher/launcher.h"
#include "scoped_env.h"
#include "srv_window_fixture.h"

namespace {

namespace launcher = zelnor::platform::launcher;
using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::ServerWindow;

// The value put in the display settings variable. The launcher is expected to be handed this exact
// text, so the Display cases compare against it whole.
constexpr char kSettings[] = "settings-tool --page display";

// Drives the window by command id and reads back two records: the windows it reached, in
// dlg_->hooks, and what it asked the launcher to open, in SimOpened().
class ServerCommands : public ServerWindow {
 protected:
  void SetUp() override {
    // The tests compare the launcher's whole record, so it starts empty here; an entry left by an
    // earlier test would fail them.
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
  }
  // Calls the window procedure directly instead of posting, so the handler has returned before the
  // next line checks its effects.
  void Command(UINT id) { dlg_->WindowProc(WM_COMMAND, id, 0); }
  // A member, so the variable is set before SetUp runs and stays set for the whole test.
  zelnor_test::ScopedEnv settings_{kDisplaySettingsCmdVar, kSettings};
};

// What already stands open when the command arrives: Modal raises m_bOkPopupOpen, Google makes
// googleVisible true.
enum class Block { None, Modal, Google };

// One command and everything it may cause. A case with both lists empty expects the command to be
// dropped.
struct CommandCase {
  const char* name;
  UINT id;
  Block block;
  std::vector<std::string> hooks;     // the later windows reached
  std::vector<std::string> launched;  // what the launcher was given
};

class Commands : public ServerCommands, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, ReachTheirHandlers) {
  const CommandCase& c = GetParam();
  StartWindow();
  // The flags are set by hand and no popup really runs, so nothing else would lower m_bOkPopupOpen
  // again; the test does it at its end.
  dlg_->m_bOkPopupOpen = c.block == Block::Modal;
  dlg_->googleVisible = c.block == Block::Google;
  Command(c.id);
  EXPECT_EQ(dlg_->hooks, c.hooks);
  EXPECT_EQ(launcher::SimOpened(), c.launched);
  dlg_->m_bOkPopupOpen = FALSE;
}

// The same entry can be blocked differently from the button and from the tray: button 4 reaches
// the option window even under a modal popup, while tray entry 32792 is dropped when the Google
// dialog is visible. The ids are written as numbers, so changing a constant's value shows up as a
// failure here.
INSTANTIATE_TEST_SUITE_P(
    Ids, Commands,
    ::testing::Values(
        CommandCase{"Option", 4, Block::None, {"option"}, {}},
        CommandCase{"OptionWhileModal", 4, Block::Modal, {"option"}, {}},
        CommandCase{"Display", 5, Block::None, {}, {kSettings}},
        CommandCase{"DisplayWhileModal", 5, Block::Modal, {}, {}},
        CommandCase{"Info", 6, Block::None, {"info"}, {}},
        CommandCase{"InfoWhileModal", 6, Block::Modal, {}, {}},
        CommandCase{"Google", 7, Block::None, {"google"}, {}},
        CommandCase{"Disconnect", 1028, Block::None, {"disconnect"}, {}},
        CommandCase{"TrayDisconnect", 32790, Block::None, {"disconnect"}, {}},
        CommandCase{"TrayDisplay", 32791, Block::None, {}, {kSettings}},
        CommandCase{"TrayDisplayWhileModal", 32791, Block::Modal, {}, {}},
        CommandCase{"TrayDisplayWhileGoogle", 32791, Block::Google, {}, {}},
        CommandCase{"TrayOption", 32792, Block::None, {"option"}, {}},
        CommandCase{"TrayOptionWhileGoogle", 32792, Block::Google, {}, {}},
        CommandCase{"TrayInfo", 32793, Block::None, {"info"}, {}},
        CommandCase{"TrayInfoWhileModal", 32793, Block::Modal, {}, {}},
        CommandCase{"TrayExit", 32794, Block::None, {"exit"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The link button opens the address of the language: T10001 in Korean, T10002 otherwise.
TEST_F(ServerCommands, LinkOpensTheAddressOfTheLanguage) {
  StartWindow();
  // 0 is Korean; 1 and 5 must both give T10002, so the choice is between 0 and the rest, not one
  // address per language.
  for (uint32_t language : {0u, 1u, 5u}) {
    SCOPED_TRACE(language);
    launcher::ClearSimOpened();
    dlg_->m_Opt_Language = language;
    dlg_->UpdateLanguageTexts();
    Command(IDC_BNT_LINK);
    const QString expected = dlg_->Text(language == 0 ? SrvText::T10001 : SrvText::T10002);
    EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{expected.toStdString()});
  }
}

// Before Windows 7 the display arrangement dialog runs instead; only its OK tells the tablet.
TEST_F(ServerCommands, DisplayBeforeWindows7RunsTheArrangementDialog) {
  zelnor::platform::WinVersionProfile vista;
  // Version 6.0 is the last before Windows 7, which is 6.1. The real and the reported numbers are
  // set alike, so it does not matter which of them is asked.
  vista.major = vista.reportedMajor = 6;
  vista.minor = vista.reportedMinor = 0;
  zelnor::platform::SetSimProfile(vista);
  StartWindow();
  Command(IDC_BNT_DISPLAY);
  EXPECT_EQ(dlg_->hooks, std::vector<std::string>{"display"});
  EXPECT_TRUE(launcher::SimOpened().empty());
  EXPECT_FALSE(dlg_->m_bDisplayDlgOpen);
  // The profile belongs to the process and not to the window, so the default is put back for the
  // tests that follow.
  zelnor::platform::SetSimProfile({});
}

// The option window and the Google dialog disable the main window until they end.
TEST_F(ServerCommands, MainWindowIsEnabledAgainWhenItsDialogsEnd) {
  StartWindow();
  Command(IDC_BNT_OPTION);
  EXPECT_FALSE(dlg_->isEnabled());
  // The test reports the end of the window itself; until that call the main window must stay
  // disabled.
  dlg_->OnOptionWindowEnded();
  EXPECT_TRUE(dlg_->isEnabled());
  Command(IDC_BNT_GOOGLE);
  EXPECT_FALSE(dlg_->isEnabled());
  dlg_->OnGoogleDialogEnded();
  EXPECT_TRUE(dlg_->isEnabled());
}

// Windows 7 Starter editions are offered no extend mode.
TEST_F(ServerCommands, OptionOffersExtendModeBySystem) {
  struct Edition {
    uint32_t major, minor, type;
    BOOL offered;
  };
  // Each refused case differs from the first in one value: the second only in the product type,
  // the third only in the minor version. Both conditions are therefore tested separately.
  for (const Edition& e : {Edition{6, 1, 0x30, TRUE}, Edition{6, 1, 0x0B, FALSE}, Edition{6, 0, 0x30, FALSE}}) {
    SCOPED_TRACE(e.type);
    zelnor::platform::WinVersionProfile profile;
    profile.major = profile.reportedMajor = e.major;
    profile.minor = profile.reportedMinor = e.minor;
    profile.productInfo = e.type;
    zelnor::platform::SetSimProfile(profile);
    StartWindow();
    Command(IDC_BNT_OPTION);
    EXPECT_EQ(dlg_->extend2Offered, e.offered);
    // Each pass needs a window of its own under its own profile, so this one ends before the next
    // starts.
    EndWindow();
  }
  zelnor::platform::SetSimProfile({});
}

// The exit confirmation: OK ends the program, anything else leaves the window usable.
TEST_F(ServerCommands, ExitConfirmationEndsTheProgramOnlyOnOk) {
  StartWindow();
  dlg_->popupAnswer = kPopupCancel;
  Command(ID_TRAY_EXIT);
  EXPECT_FALSE(dlg_->m_fCloseProgram);
  EXPECT_TRUE(dlg_->isEnabled());
  EXPECT_FALSE(dlg_->m_bExitPopupOpen);

  // The answer is still Cancel here, which enabled the window a moment ago; only the Google dialog
  // differs.
  dlg_->googleVisible = true;
  Command(ID_TRAY_EXIT);
  EXPECT_FALSE(dlg_->isEnabled()) << "the visible Google dialog keeps the main window disabled";
  dlg_->googleVisible = false;

  dlg_->popupAnswer = kPopupOk;
  Command(ID_TRAY_EXIT);
  EXPECT_TRUE(dlg_->m_fCloseProgram);
  // WM_DESTROY comes only after the event loop has run, so it is waited for, and it must be the
  // last message mapped.
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
}

// The disconnect confirmation's OK disconnects; a second one is not opened while one is.
TEST_F(ServerCommands, DisconnectConfirmationDisconnectsOnOk) {
  StartWindow();
  // Only log lines after this count are searched, so earlier OnClose entries do not matter.
  const size_t before = LogLines().size();
  dlg_->popupAnswer = kPopupCancel;
  Command(IDC_BNT_DISCONNECT);
  EXPECT_TRUE(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose] ==>", before).empty());
  dlg_->popupAnswer = kPopupOk;
  Command(IDC_BNT_DISCONNECT);
  EXPECT_EQ(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose] ==>", before).size(), 1u);
  // Raised by hand as if the question were open. The hooks then still hold just the two entries
  // from the Cancel and OK runs: neither the button nor the tray entry adds a third.
  dlg_->m_bDisconnectPopupOpen = TRUE;
  Command(IDC_BNT_DISCONNECT);
  Command(ID_TRAY_DISCONNECT);
  EXPECT_EQ(dlg_->hooks, (std::vector<std::string>{"disconnect", "disconnect"}));
  dlg_->m_bDisconnectPopupOpen = FALSE;
}

// WM_CLOSE hides a visible window; on a hidden one it ends the program in order: CloseProgram,
// then WM_DESTROY.
TEST_F(ServerCommands, CloseHidesAVisibleWindowAndEndsAHiddenOne) {
  StartWindow();
  dlg_->show();
  dlg_->close();
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->m_fCloseProgram);
  // Taken between the two closes, so the lines found below belong to the second one.
  const size_t before = LogLines().size();
  dlg_->close();
  EXPECT_TRUE(dlg_->m_fCloseProgram);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
  const std::vector<std::string> lines = LogLines();
  const size_t quit = srv_test::IndexOf(lines, "[OnCloseProgram]PostMessage(WM_QUIT)", before);
  ASSERT_LT(quit, lines.size());
  // The search starts at the WM_QUIT line, so the end of CloseProgram counts only if it was logged
  // after it.
  EXPECT_LT(srv_test::IndexOf(lines, "[CVelmar_SrvDlg::CloseProgram] <==", quit), lines.size());
}

// The end of the session (and SIGTERM, SIGINT, SIGHUP) ends the program without a question.
TEST_F(ServerCommands, EndSessionEndsTheProgram) {
  StartWindow();
  dlg_->show();
  const size_t before = LogLines().size();
  dlg_->WindowProc(WM_ENDSESSION, 1, 0);
  EXPECT_TRUE(dlg_->m_fCloseProgram);
  // No hook was reached, so no confirmation was asked.
  EXPECT_TRUE(dlg_->hooks.empty());
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnCloseProgram_Endsession] wParam = 1, lParam = 0", before)
                   .empty());
  ASSERT_TRUE(QTest::qWaitFor([this] { return !dlg_->mapped.empty() && dlg_->mapped.back() == WM_DESTROY; }, 5000));
}

struct KeyCase {
  const char* name;
  const char* typed;
  bool opens;
};

class HiddenKeys : public ServerCommands, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HiddenKeys, SequenceOpensTheEngineeringDialogOnlyFromAnEmptyBuffer) {
  StartWindow();
  for (const char* k = GetParam().typed; *k; ++k) {
    // Capital letters have the same values in Qt::Key as in ASCII, so the cast is enough for them;
    // a newline does not and is mapped to Return.
    const Qt::Key key = *k == '\n' ? Qt::Key_Return : *k == '1' ? Qt::Key_1 : static_cast<Qt::Key>(*k);
    QTest::keyClick(dlg_.get(), key);
  }
  EXPECT_EQ(dlg_->hooks, GetParam().opens ? std::vector<std::string>{"hidden"} : std::vector<std::string>{});
  EXPECT_EQ(dlg_->m_bHiddenDlgOpen != 0, GetParam().opens);
}

// Letters of the sequence are kept even when out of place: in WKWYFB the first W stays in front
// and spoils the match. Q empties the buffer, so WQKWYFB opens the dialog, while 1, A and Return
// are passed over without clearing it. Typing the sequence twice gives one "hidden" entry, as the
// dialog is already open.
INSTANTIATE_TEST_SUITE_P(Typed, HiddenKeys,
                         ::testing::Values(KeyCase{"Sequence", "KWYFB", true},
                                           KeyCase{"AfterAStraySequenceLetter", "WKWYFB", false},
                                           KeyCase{"StrayThenReset", "WQKWYFB", true},
                                           KeyCase{"StrayResetOnlyAfter", "WKWYFBQ", false},
                                           KeyCase{"OtherKeysInBetween", "KW1AYF\nB", true},
                                           KeyCase{"WrongOrder", "KWYBF", false},
                                           KeyCase{"OnceOnly", "KWYFBKWYFB", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Enter and Esc never reach the window: it does not end by keyboard.
TEST_F(ServerCommands, EnterAndEscapeAreSwallowed) {
  StartWindow();
  dlg_->show();
  // Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter, so both are tried.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QTest::keyClick(dlg_.get(), key);
    EXPECT_TRUE(dlg_->PreTranslateKey(key, false));
  }
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->m_fCloseProgram);
}

}  // namespace
