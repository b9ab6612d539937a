// The Google form: the core's four sign-in reports, its timers, network changes, start-up and
// activation, checked on the buttons, the status text, the flags and the fake core's calls.
#include <QTest>

#include <cstring>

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

USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }

size_t Logouts() { return fakecore::CallsOf("ZelnorLibGoogleLogout").size(); }

void StoreAccount() {
  std::memcpy(Setting().GoogleEmail, u"kim@example.com", sizeof(u"kim@example.com"));
  std::strcpy(Setting().GoogleAccessTokenInfo, "{\"access_token\":\"abc\"}");
}

class GoogleForm : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    form_ = std::make_unique<CGoogleFormDlg>(nullptr);
    ASSERT_TRUE(form_->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    form_->show();
  }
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
  EXPECT_EQ(form_->m_btnLogout.pos(), form_->m_btnLogin.pos());
  EXPECT_EQ(Setting().GoogleLoggedIn, 0);
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(form_->m_btnLogin.text(), Ko("T00191"));
  EXPECT_EQ(form_->m_btnLogout.text(), Ko("T00192"));
}

TEST_F(GoogleForm, ActivationEnablesLoginAndCreateAccountWithTheNetwork) {
  for (int network : {1, 0, 1}) {
    SCOPED_TRACE(network);
    Setting().NetworkConnected = network;
    form_->OnFormActivate();
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), network == 1);
    EXPECT_EQ(form_->m_btnCreateAccount.isEnabled(), network == 1);
  }
}

TEST_F(GoogleForm, LoginSuccessSwapsTheButtonsAndShowsItsTextForFiveSeconds) {
  Setting().NetworkConnected = 1;
  LogCapture log;
  form_->GoogleLoginSuccess();
  EXPECT_NE(log.Stop().find("[GoogleLoginSuccess] Google Login success"), std::string::npos);
  EXPECT_FALSE(LoginShown());
  EXPECT_TRUE(LogoutShown());
  EXPECT_EQ(Setting().GoogleLoggedIn, 1);
  EXPECT_EQ(Status(), Ko("T00203"));
  EXPECT_TRUE(form_->TimerActive(kGoogleStatusTimer));
  EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));
  EXPECT_EQ(Logouts(), 0u);
  form_->OnTimer(kGoogleStatusTimer);  // five seconds later
  EXPECT_EQ(Status(), "");
  EXPECT_FALSE(form_->TimerActive(kGoogleStatusTimer));
}

TEST_F(GoogleForm, LoginErrorSignsTheCoreOutAndItsTextOutlivesTheSignOutReport) {
  Setting().NetworkConnected = 1;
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
  EXPECT_EQ(Status(), Ko("T00195"));
  form_->GoogleLogoutSuccess();
  EXPECT_EQ(Status(), Ko("T00204"));
  EXPECT_TRUE(LoginShown());
  EXPECT_FALSE(LogoutShown());
}

TEST_F(GoogleForm, LogoutReportsShowLoginAndAFailedOneForgetsTheTokenOnlyOnline) {
  struct Case {
    const char* name;
    bool success;
    int network;
    bool tokenKept;
    const char* status;  // null: unchanged (empty)
  };
  const Case cases[] = {
      {"success", true, 1, true, "T00204"},
      {"error online", false, 1, false, nullptr},
      {"error offline", false, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->OnTimer(kGoogleStatusTimer);
    form_->GoogleLoginSuccess();
    form_->OnTimer(kGoogleStatusTimer);
    theApp.m_UserSetting.UpdateGoogleAccessToken(u"{\"access_token\":\"abc\"}");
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
    EXPECT_EQ(Setting().GoogleAccessTokenInfo[0] != 0, c.tokenKept);
    EXPECT_EQ(Status(), c.status ? Ko(c.status) : QString());
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.network == 1);
  }
}

TEST_F(GoogleForm, LoginTimeOutSignsOutEverywhereAndForgetsTheToken) {
  Setting().NetworkConnected = 1;
  theApp.m_UserSetting.UpdateGoogleAccessToken(u"{\"access_token\":\"abc\"}");
  LogCapture log;
  form_->OnTimer(kGoogleLoginTimer);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("Clicked Google Logout button"), std::string::npos);
  EXPECT_NE(text.find("No need to logout. google account is not logged in yet."), std::string::npos);
  EXPECT_EQ(Logouts(), 2u) << "the logout's and the error's";
  EXPECT_EQ(Setting().GoogleAccessTokenInfo[0], 0);
  EXPECT_EQ(Status(), Ko("T00195"));
}

TEST_F(GoogleForm, NetworkChanges) {
  struct Case {
    const char* name;
    LPARAM lParam;
    uint8_t autoLogin;
    int loggedIn;
    size_t coreLogouts;
    bool loginShown, logoutShown, enabled;
  };
  const Case cases[] = {
      {"lost while signed in: logout stays until the core reports", 0, 0, 1, 1, false, true, false},
      {"lost while signed out", 0, 1, 0, 1, true, false, false},
      {"back, auto-login off", 1, 0, 0, 0, true, false, true},
      {"back, auto-login on (no sign-in to hand over yet)", 1, 1, 0, 0, true, false, true},
      {"back while signed in", 1, 0, 1, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::Reset();
    Setting().GoogleAutoLogin = c.autoLogin;
    StoreAccount();
    Setting().NetworkConnected = 1 - static_cast<int>(c.lParam);
    if (c.loggedIn) form_->GoogleLoginSuccess();
    else form_->GoogleLogoutSuccess();
    Setting().GoogleLoggedIn = c.loggedIn;

    LogCapture log;
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, c.lParam);  // as the main window re-posts it
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, static_cast<int>(c.lParam), 5000);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("google network state = " + std::to_string(c.lParam) + ", autologin = " +
                        std::to_string(c.autoLogin) + ", islogin " + std::to_string(c.loggedIn)),
              std::string::npos)
        << text;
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
  for (const Case& c : {Case{true, 1}, Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(std::to_string(c.internet) + " " + std::to_string(c.autoLogin));
    fakecore::Reset();
    reg::GetRegistry().DeleteValue(reg::RegRoot::CurrentUser, kUserSettingKey, "gaccount_autologin");
    net::SetSimConnected(c.internet);
    Setting().GoogleLoggedIn = 1;
    Setting().GoogleAutoLogin = c.autoLogin;
    form_->m_btnAutoCheck.m_bChecked = FALSE;
    form_->StartAutoLogin();
    EXPECT_EQ(Setting().NetworkConnected, c.internet ? 1 : 0);
    EXPECT_EQ(Setting().GoogleLoggedIn, 0);
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.internet);
    EXPECT_EQ(form_->m_btnAutoCheck.m_bChecked != 0, c.autoLogin == 1);
    const auto stored = reg::GetRegistry().GetDword(reg::RegRoot::CurrentUser, kUserSettingKey, "gaccount_autologin");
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
  bool enabledMeanwhile = true;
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
    form_->OnBnClickedButtonGoogleLogin();
    EXPECT_EQ(placed, QRect(c.expected, QSize(480, 640)));
    EXPECT_EQ(viewPlace, QRect(10, 10, 460, 620));
  }
}

}  // namespace
