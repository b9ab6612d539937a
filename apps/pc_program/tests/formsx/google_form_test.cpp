// The Google form: the core's four sign-in reports, its timers, network changes, start-up and
// activation, checked on the buttons, the status text, the flags and the fake core's calls.
#include <QTest>

#include <cstring>
#include <functional>
#include <string>

#include "forms/google_form_dlg.h"
#include "forms_test_util.h"
#include "google_signin_test_util.h"
#include "log_capture.h"
#include "net/net.h"
#include "qt_wait.h"
#include "registry/registry.h"

namespace {

using namespace forms_test;
using zelnor_test::LogCapture;
namespace reg = zelnor::platform;

// Hands out a reference, not a copy: what a test writes here is what the form reads from theApp,
// and what the form changes is seen by the next check.
USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }

// Counts the sign-out calls the fake core has recorded so far. A test that loops over cases has to
// call fakecore::Reset() first, or the calls of earlier cases are counted too.
size_t Logouts() { return fakecore::CallsOf("ZelnorLibGoogleLogout").size(); }

// Puts an e-mail and a token straight into the settings in memory, without going through
// UpdateGoogleAccessToken. sizeof of the char16_t literal is in bytes and includes the terminator:
// 15 characters and the null make 16 units, so 32 bytes are copied.
void StoreAccount() {
  std::memcpy(Setting().GoogleEmail, u"kim@example.com", sizeof(u"kim@example.com"));
  std::strcpy(Setting().GoogleAccessTokenInfo, "{\"access_token\":\"abc\"}");
}

// Gives each test a form of its own, created at 542 x 359 and shown. The reports and timers are
// driven by calling the form's handlers directly, so no test waits for a real time-out.
class GoogleForm : public FormsTest {
 protected:
  // The base set-up runs first because the form is built on what it prepares. The form must be
  // shown: Qt's isVisible() is false for a child of a hidden parent, so LoginShown and LogoutShown
  // would both be false otherwise. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    FormsTest::SetUp();
    form_ = std::make_unique<CGoogleFormDlg>(nullptr);
    ASSERT_TRUE(form_->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    form_->show();
  }
  // Undoes SetUp in reverse: the form is destroyed while the base fixture's environment still
  // stands.
  void TearDown() override {
    form_.reset();
    FormsTest::TearDown();
  }
  bool LoginShown() const { return form_->m_btnLogin.isVisible(); }
  bool LogoutShown() const { return form_->m_btnLogout.isVisible(); }
  QString Status() const { return form_->m_stcStatus.WindowText(); }
  std::unique_ptr<CGoogleFormDlg> form_;
};

TEST_F(GoogleForm, StartsSignedOutWithLogoutHidden) {
  EXPECT_TRUE(LoginShown());
  EXPECT_FALSE(LogoutShown());
  // Both buttons sit in the same place, so a state in which both are shown would hide one behind
  // the other. That is why the tests check the two visibilities together.
  EXPECT_EQ(form_->m_btnLogout.pos(), form_->m_btnLogin.pos());
  EXPECT_EQ(Setting().GoogleLoggedIn, 0);
  EXPECT_EQ(Status(), "") << "nothing of the network before it has been read";
  EXPECT_EQ(form_->m_btnLogin.text(), Ko("T00191"));
  EXPECT_EQ(form_->m_btnLogout.text(), Ko("T00192"));
}

TEST_F(GoogleForm, ActivationEnablesLoginAndCreateAccountWithTheNetwork) {
  // The second 1 matters: it shows that the buttons come back after having been disabled, which a
  // single pass from 1 to 0 would leave untested.
  for (int network : {1, 0, 1}) {
    SCOPED_TRACE(network);
    // Only the flag is changed and no network message is sent, so it has to be the activation that
    // carries the new value over to the buttons.
    Setting().NetworkConnected = network;
    form_->OnFormActivate();
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), network == 1);
    EXPECT_EQ(form_->m_btnCreateAccount.isEnabled(), network == 1);
  }
}

TEST_F(GoogleForm, LoginSuccessSwapsTheButtonsAndShowsItsTextForFiveSeconds) {
  Setting().NetworkConnected = 1;
  // Capturing starts before the call and Stop() returns the text gathered in between, so the line
  // found belongs to this report.
  LogCapture log;
  form_->GoogleLoginSuccess();
  EXPECT_NE(log.Stop().find("[GoogleLoginSuccess] Google Login success"), std::string::npos);
  EXPECT_FALSE(LoginShown());
  EXPECT_TRUE(LogoutShown());
  EXPECT_EQ(Setting().GoogleLoggedIn, 1);
  EXPECT_EQ(Status(), Ko("T00203"));
  // A success starts the timer that clears the text, while the sign-in's own time-out must not be
  // running: its handler would sign the user out again, as
  // LoginTimeOutSignsOutEverywhereAndForgetsTheToken shows.
  EXPECT_TRUE(form_->TimerActive(kGoogleStatusTimer));
  EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));
  EXPECT_EQ(Logouts(), 0u);
  // Calling the handler stands in for the wait. It has to clear the text and also stop its timer,
  // since the text is to be cleared once and not periodically.
  form_->OnTimer(kGoogleStatusTimer);  // five seconds later
  EXPECT_EQ(Status(), "");
  EXPECT_FALSE(form_->TimerActive(kGoogleStatusTimer));
}

TEST_F(GoogleForm, LoginErrorSignsTheCoreOutAndItsTextOutlivesTheSignOutReport) {
  Setting().NetworkConnected = 1;
  // Starts from the opposite of what is expected, signed in and with login disabled, so that the
  // cleared flag and the enabled button below can only come from GoogleLoginError.
  Setting().GoogleLoggedIn = 1;
  form_->m_btnLogin.setEnabled(false);
  form_->GoogleLoginError();
  EXPECT_EQ(Logouts(), 1u);
  EXPECT_EQ(Setting().GoogleLoggedIn, 0);
  EXPECT_EQ(Status(), Ko("T00195"));
  EXPECT_TRUE(form_->TimerActive(kGoogleStatusTimer));
  EXPECT_TRUE(form_->m_btnLogin.isEnabled()) << "the controls are refreshed";

  // The sign-out report that follows keeps the error text; the next one shows its own.
  form_->GoogleLogoutSuccess();
  // The core answers the sign-out requested by the error with a report of its own. Without this
  // exception "T00204" would replace the reason for the failure at once. The exception holds for
  // one report, so the second call shows the sign-out text.
  EXPECT_EQ(Status(), Ko("T00195"));
  form_->GoogleLogoutSuccess();
  EXPECT_EQ(Status(), Ko("T00204"));
  EXPECT_TRUE(LoginShown());
  EXPECT_FALSE(LogoutShown());
}

// The three rows differ in what is left behind. A successful sign-out keeps the token, a failed
// one online clears it, and a failed one offline keeps it and shows the no-network line.
TEST_F(GoogleForm, LogoutReportsShowLoginAndAFailedOneForgetsTheTokenOnlyOnline) {
  struct Case {
    const char* name;
    bool success;
    int network;
    bool tokenKept;
    const char* status;  // null: empty
  };
  const Case cases[] = {
      {"success", true, 1, true, "T00204"},
      {"error online", false, 1, false, nullptr},
      {"error offline", false, 0, true, "T00194"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings each case to the same start: the first timer call removes the text of the case
    // before, the success report signs in and shows logout, and the second timer call removes that
    // report's text.
    form_->OnTimer(kGoogleStatusTimer);
    form_->GoogleLoginSuccess();
    form_->OnTimer(kGoogleStatusTimer);
    // Stored anew for each case, because "error online" wipes it. Without this the "error offline"
    // case would find an empty token and could not show that it is kept.
    theApp.m_UserSetting.UpdateGoogleAccessToken(u"{\"access_token\":\"abc\"}");
    // Set by hand after the sign-in, with no network message, so the button state checked at the
    // end has to come from the sign-out report itself.
    Setting().NetworkConnected = c.network;
    LogCapture log;
    if (c.success) form_->GoogleLogoutSuccess();
    else form_->GoogleLogoutError();
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.success ? "[GoogleLogoutSuccess] Google Logout success" : "[GoogleLogoutError] Google Logout Error"),
              std::string::npos);
    EXPECT_TRUE(LoginShown());
    EXPECT_FALSE(LogoutShown());
    EXPECT_EQ(Setting().GoogleLoggedIn, 0);
    // An empty first character means that there is no token, so the comparison yields true exactly
    // when the text is still there.
    EXPECT_EQ(Setting().GoogleAccessTokenInfo[0] != 0, c.tokenKept);
    EXPECT_EQ(Status(), c.status ? Ko(c.status) : QString());
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.network == 1);
  }
}

TEST_F(GoogleForm, LoginTimeOutSignsOutEverywhereAndForgetsTheToken) {
  Setting().NetworkConnected = 1;
  theApp.m_UserSetting.UpdateGoogleAccessToken(u"{\"access_token\":\"abc\"}");
  LogCapture log;
  // Fires the time-out without a sign-in having been started. The signed-in flag is not set, which
  // is why the log says that there is nothing to log out of, yet the core is still told to sign
  // out.
  form_->OnTimer(kGoogleLoginTimer);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("Clicked Google Logout button"), std::string::npos);
  EXPECT_NE(text.find("No need to logout. google account is not logged in yet."), std::string::npos);
  // The time-out goes through the logout button's path and then through the login error.
  // GoogleLoginError alone accounts for one call, as the login error test shows, and the logout
  // path adds the other.
  EXPECT_EQ(Logouts(), 2u) << "the logout's and the error's";
  EXPECT_EQ(Setting().GoogleAccessTokenInfo[0], 0);
  EXPECT_EQ(Status(), Ko("T00195"));
}

TEST_F(GoogleForm, NetworkChanges) {
  // lParam is the message's network state, 1 for back and 0 for lost. loggedIn is both the state
  // set up before the message and the one expected after it.
  struct Case {
    const char* name;
    LPARAM lParam;
    uint8_t autoLogin;
    int loggedIn;
    size_t coreLogouts;
    bool loginShown, logoutShown, enabled;
  };
  // Losing the network asks the core to sign out once, whether or not a user is signed in; its
  // return asks for nothing. The buttons' visibility follows the sign-in state, while their
  // enabling follows the network, so the first row ends with logout shown and login disabled.
  const Case cases[] = {
      {"lost while signed in: logout stays until the core reports", 0, 0, 1, 1, false, true, false},
      {"lost while signed out", 0, 1, 0, 1, true, false, false},
      {"back, auto-login off", 1, 0, 0, 0, true, false, true},
      {"back, auto-login on (no sign-in to hand over yet)", 1, 1, 0, 0, true, false, true},
      {"back while signed in", 1, 0, 1, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls so that coreLogouts is the count for this case alone.
    fakecore::Reset();
    Setting().GoogleAutoLogin = c.autoLogin;
    StoreAccount();
    // Starts from the opposite state, for example 1 when the message says 0. If the flag already
    // had the announced value, the wait below would end at once, before the message had been
    // handled.
    Setting().NetworkConnected = 1 - static_cast<int>(c.lParam);
    // The reports bring the buttons to the state the case starts from, which setting the flag
    // alone would not do.
    if (c.loggedIn) form_->GoogleLoginSuccess();
    else form_->GoogleLogoutSuccess();
    Setting().GoogleLoggedIn = c.loggedIn;

    LogCapture log;
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, c.lParam);  // as the main window re-posts it
    // The message is posted, not sent, so its handler runs only once the event loop gets control.
    // An ASSERT is used because the checks that follow mean nothing if the message never arrived.
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, static_cast<int>(c.lParam), 5000);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("google network state = " + std::to_string(c.lParam) + ", autologin = " +
                        std::to_string(c.autoLogin) + ", islogin " + std::to_string(c.loggedIn)),
              std::string::npos)
        << text;
    // Compares "the line was logged" with "the network was lost", so the line must also be absent
    // when the network is back. The search is literal: the text here has to match the logged one
    // letter for letter.
    EXPECT_EQ(text.find("NETWORK_UNAVAILABLE : disalbe all controls") != std::string::npos, c.lParam != 1);
    EXPECT_EQ(Logouts(), c.coreLogouts);
    EXPECT_EQ(LoginShown(), c.loginShown);
    EXPECT_EQ(LogoutShown(), c.logoutShown);
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.enabled);
    EXPECT_EQ(form_->m_btnCreateAccount.isEnabled(), c.enabled);
    EXPECT_EQ(Setting().GoogleLoggedIn, c.loggedIn) << "left to the core's report";
  }
}

TEST_F(GoogleForm, StartAutoLoginRecordsTheNetworkAndStoresTheSwitchAgain) {
  namespace net = zelnor::platform::net;
  struct Case {
    bool internet;
    uint8_t autoLogin;
  };
  // The three cases cover online with the switch on, offline with the switch on, and online with
  // the switch off.
  for (const Case& c : {Case{true, 1}, Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(std::to_string(c.internet) + " " + std::to_string(c.autoLogin));
    fakecore::Reset();
    // Removes the value left by the case before. Otherwise the 1 written in the first two cases
    // would still be there in the third, which expects that nothing is stored.
    reg::GetRegistry().DeleteValue(reg::RegRoot::CurrentUser, kUserSettingKey, "gaccount_autologin");
    // Sets what the simulated platform reports. StartAutoLogin has to read it and record it in
    // NetworkConnected, which the test does not set itself.
    net::SetSimConnected(c.internet);
    // A signed-in flag left over from before and an unchecked box: start-up has to clear the one
    // and set the other from the stored switch.
    Setting().GoogleLoggedIn = 1;
    Setting().GoogleAutoLogin = c.autoLogin;
    form_->m_btnAutoCheck.m_bChecked = FALSE;
    form_->StartAutoLogin();
    EXPECT_EQ(Setting().NetworkConnected, c.internet ? 1 : 0);
    EXPECT_EQ(Setting().GoogleLoggedIn, 0);
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.internet);
    EXPECT_EQ(Status(), c.internet ? QString() : Ko("T00194"));
    EXPECT_EQ(form_->m_btnAutoCheck.m_bChecked != 0, c.autoLogin == 1);
    const auto stored = reg::GetRegistry().GetDword(reg::RegRoot::CurrentUser, kUserSettingKey, "gaccount_autologin");
    // Only a switch that is on is written back. When it is off the value stays missing from the
    // registry rather than being stored as 0.
    if (c.autoLogin == 1) {
      EXPECT_EQ(stored, 1u);
    } else {
      EXPECT_FALSE(stored.has_value());
    }
    EXPECT_TRUE(fakecore::CallsOf("ZelnorLibGoogleOAuth2Login").empty()) << "no stored account";
  }
}

TEST_F(GoogleForm, LoginButtonLogsDisablesItselfAndOpensTheBrowser) {
  google_test::UseScriptedViews views;
  Setting().NetworkConnected = 1;
  form_->OnFormActivate();
  bool shown = false;
  // Both flags start with the value that fails the test, so a sign-in window that never opens
  // cannot pass unnoticed.
  bool enabledMeanwhile = true;
  // Registered before the click, because the click returns only after the modal sign-in window has
  // ended. For the same reason the callback may refer to the local variables.
  google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView&) {
    shown = true;
    enabledMeanwhile = form_->m_btnLogin.isEnabled();
    EXPECT_EQ(dlg.size(), QSize(480, 640));
  });
  LogCapture log;
  QTest::mouseClick(&form_->m_btnLogin, Qt::LeftButton);
  EXPECT_NE(log.Stop().find("Clicked Google Login Button"), std::string::npos);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(enabledMeanwhile);
  EXPECT_TRUE(form_->m_btnLogin.isEnabled()) << "the close box enables login again";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace

namespace {

// On the tests' 800x800 screen.
TEST_F(GoogleForm, BrowserIsCentredOnTheMainWindowNeverOffItsTopLeftNorOffTheScreen) {
  // The window is 480 x 640. In the first case x is 100 + (600 - 480) / 2 = 160 and y is 50 + (700
  // - 640) / 2 = 80. In the second, centring gives -90 and -170, which is raised to 1,1. In the
  // third, 440,180 would reach past 800, so it is moved back to 320,160.
  google_test::UseScriptedViews views;
  FakeMainWindow main;
  struct Case {
    QRect mainWindow;
    QPoint expected;
  } cases[] = {
      {QRect(100, 50, 600, 700), QPoint(160, 80)},
      {QRect(0, 0, 300, 300), QPoint(1, 1)},
      {QRect(200, 100, 960, 800), QPoint(800 - 480, 800 - 640)},  // centred at 440,180
  };
  for (const Case& c : cases) {
    theApp.GetMainWnd()->setGeometry(c.mainWindow);
    QRect placed, viewPlace;
    google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView& view) {
      placed = dlg.geometry();
      viewPlace = view.Widget()->geometry();
    });
    Setting().GoogleLoggedIn = 0;
    // The handler opens no browser while offline, so each case makes sure of the network before
    // calling it.
    Setting().NetworkConnected = 1;
    form_->OnBnClickedButtonGoogleLogin();
    // The window's place is in screen coordinates and the view's is relative to the window, so the
    // view's rectangle is the same in all three cases.
    EXPECT_EQ(placed, QRect(c.expected, QSize(480, 640)));
    // 10 pixels inside the area under the title band.
    EXPECT_EQ(viewPlace, QRect(10, CGoogleOAuthDlg::kTitleBandHeight + 10, 460, 640 - CGoogleOAuthDlg::kTitleBandHeight - 20));
  }
}

}  // namespace

namespace {

// How a user ends the sign-in window without signing in, and the dialog's result then.
struct CloseCase {
  const char* name;
  // Gets both the window and its view, as some ways of closing act on the window's own controls
  // and others on the page.
  std::function<void(CGoogleOAuthDlg&, google_test::ScriptedView&)> close;
  // QDialog::Rejected is 0, the result of a plain close. 3 is the dialog's own value for a refusal
  // on the page, which the web test expects after Deny as well.
  int result;
};

// GoogleTest finds this function through the argument's namespace and uses it to name the
// parameter in its messages. Without it the structure would be printed as raw bytes, so it has to
// stay in the same namespace as CloseCase.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class SignInWindowClose : public GoogleForm, public ::testing::WithParamInterface<CloseCase> {};

// Login comes back as the form's state has it: enabled online; disabled, with the no-network
// line, when the network went while the window was open.
TEST_P(SignInWindowClose, EndsWithLoginAsTheNetworkHasIt) {
  google_test::UseScriptedViews views;
  FakeMainWindow main;
  theApp.GetMainWnd()->setGeometry(100, 50, 600, 700);
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "online" : "the network went meanwhile");
    // Each pass opens the window online, since the handler would not open it otherwise. In the
    // second pass the network goes only after the window is up.
    Setting().NetworkConnected = 1;
    form_->OnFormActivate();
    bool loginDisabledMeanwhile = false;
    bool closeBoxInBand = false;
    // A value that no case expects, so a window that ends without reporting a result fails the
    // comparison.
    int result = -2;
    google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView& view) {
      loginDisabledMeanwhile = !form_->m_btnLogin.isEnabled();
      const QRect band(0, 0, dlg.width(), CGoogleOAuthDlg::kTitleBandHeight);
      // The close box must lie wholly inside the title band, with its right edge less than 20
      // pixels from the window's edge.
      closeBoxInBand = dlg.m_btnClose.isVisible() && band.contains(dlg.m_btnClose.geometry()) &&
                       dlg.m_btnClose.geometry().right() > dlg.width() - 20;
      QObject::connect(&dlg, &QDialog::finished, [&](int r) { result = r; });
      view.Fire(QStringLiteral("Sign in - Google Accounts"));  // a page of the sign-in itself
      // Called directly and not posted, so the form has dealt with the loss before the window is
      // closed in the next step.
      if (!online) form_->OnUmNetworkChanged(0, 0);  // as the main window passes it on
      GetParam().close(dlg, view);
      // Checked inside the callback, straight after the close under test, so that nothing that
      // happens later can be what hid the window.
      EXPECT_FALSE(dlg.isVisible()) << "still open";
    });
    form_->OnBnClickedButtonGoogleLogin();
    EXPECT_TRUE(loginDisabledMeanwhile);
    EXPECT_TRUE(closeBoxInBand) << "a close box at the right of the title band";
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), online);
    EXPECT_EQ(form_->m_btnCreateAccount.isEnabled(), online);
    EXPECT_EQ(Status(), online ? QString() : Ko("T00194"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(fakecore::CallsOf("ZelnorLibGoogleOAuth2Login").empty());
  }
}

// The last argument turns each case's name into the end of the test's name. GoogleTest needs these
// names to be unique and free of spaces and punctuation, which is why they are written as single
// words.
INSTANTIATE_TEST_SUITE_P(
    Ways, SignInWindowClose,
    ::testing::Values(
        CloseCase{"CloseBox",
                  [](CGoogleOAuthDlg& dlg, google_test::ScriptedView&) {
                    QTest::mouseClick(&dlg.m_btnClose, Qt::LeftButton);
                  },
                  QDialog::Rejected},
        CloseCase{"EscOnThePage",
                  [](CGoogleOAuthDlg&, google_test::ScriptedView& view) {
                    // The key goes to the page's widget, which has the focus while a user types
                    // there, and must still close the window around it.
                    QTest::keyClick(view.Widget(), Qt::Key_Escape);
                  },
                  QDialog::Rejected},
        CloseCase{"EscOnTheWindow",
                  [](CGoogleOAuthDlg& dlg, google_test::ScriptedView&) { QTest::keyClick(&dlg, Qt::Key_Escape); },
                  QDialog::Rejected},
        CloseCase{"WindowManagerClose", [](CGoogleOAuthDlg& dlg, google_test::ScriptedView&) { dlg.close(); },
                  QDialog::Rejected},
        CloseCase{"RefusedOnThePage",
                  [](CGoogleOAuthDlg&, google_test::ScriptedView& view) {
                    view.Fire(QStringLiteral("Denied error=access_denied"));
                  },
                  3}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The browser and the close box follow a window made smaller by a small screen.
TEST_F(GoogleForm, SignInWindowKeepsItsBandAndCloseBoxWhenSmaller) {
  google_test::UseScriptedViews views;
  Setting().NetworkConnected = 1;
  QRect view, closeBox;
  google_test::WhenBrowserShown([&](CGoogleOAuthDlg& dlg, google_test::ScriptedView& v) {
    // Both rectangles are read directly after the resize, without running the event loop, so the
    // dialog has to place its children as part of the resize.
    dlg.resize(400, 500);
    view = v.Widget()->geometry();
    closeBox = dlg.m_btnClose.geometry();
  });
  form_->OnBnClickedButtonGoogleLogin();
  // 400 - 20 = 380 wide, and 500 less the band and the two 10-pixel margins high: the margins keep
  // their size and the view gives way.
  EXPECT_EQ(view, QRect(10, CGoogleOAuthDlg::kTitleBandHeight + 10, 380, 500 - CGoogleOAuthDlg::kTitleBandHeight - 20));
  // The box keeps its 27 pixels and its distance of 10 from the right edge, so x is 400 - 10 - 27
  // = 363, and it is centred in the height of the band.
  EXPECT_EQ(closeBox, QRect(400 - 10 - 27, (CGoogleOAuthDlg::kTitleBandHeight - 27) / 2, 27, 27));
}

// Offline the login button cannot work: a press on it, or Enter, says there is no network and
// opens no browser; the line stays while offline, a result's text takes its place for its 5 s,
// and the network's return clears it.
TEST_F(GoogleForm, OfflineLoginSaysThereIsNoNetworkAndOpensNoBrowser) {
  google_test::UseScriptedViews views;
  struct Case {
    const char* name;
    std::function<void(CGoogleFormDlg&)> press;
  };
  // Enter is pressed on the auto-login check box, so the form has to pass the key on to login. By
  // the time either press comes, the login button is already disabled, and the form must answer
  // nevertheless.
  const Case cases[] = {
      {"click", [](CGoogleFormDlg& f) { QTest::mouseClick(&f.m_btnLogin, Qt::LeftButton); }},
      {"enter", [](CGoogleFormDlg& f) { QTest::keyClick(&f.m_btnAutoCheck, Qt::Key_Return); }},
  };
  // Lives outside the loop because the zero timer below refers to it. When no browser opens, that
  // timer may fire as late as the wait for the network's return, and the flag must still exist
  // then.
  bool opened = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setting().NetworkConnected = 1;
    form_->OnFormActivate();
    ASSERT_EQ(Status(), "");
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, 0);
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, 0, 5000);
    EXPECT_FALSE(form_->m_btnLogin.isEnabled());
    EXPECT_EQ(Status(), Ko("T00194"));

    // A result's text shows for its time, then the network's line is back.
    form_->GoogleLoginError();
    EXPECT_EQ(Status(), Ko("T00195"));
    form_->OnTimer(kGoogleStatusTimer);
    EXPECT_EQ(Status(), Ko("T00194"));

    // Emptied so that the check after the press proves that the press itself wrote the line again.
    form_->m_stcStatus.SetText(QString());  // as if the user had not read it yet
    LogCapture log;
    // A browser opened all the same is closed again, so that the test goes on.
    QTimer::singleShot(0, form_.get(), [&opened] {
      // A modal dialog runs an event loop of its own inside the press, and this timer would fire
      // there. When no dialog is open the cast gives null and nothing is done.
      if (auto* dlg = qobject_cast<CGoogleOAuthDlg*>(QApplication::activeModalWidget())) {
        opened = true;
        dlg->close();
      }
    });
    c.press(*form_);
    EXPECT_FALSE(opened) << "a sign-in browser opened offline";
    EXPECT_NE(log.Stop().find("no network, no sign-in"), std::string::npos);
    EXPECT_EQ(Status(), Ko("T00194"));
    EXPECT_TRUE(google_test::ScriptedView::Navigations().empty()) << "no browser opened";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The return must clear the no-network line by itself: no result timer and no activation comes
    // between the message and the check.
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, 1);
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, 1, 5000);
    EXPECT_TRUE(form_->m_btnLogin.isEnabled());
    EXPECT_EQ(Status(), "");
  }
}

}  // namespace
