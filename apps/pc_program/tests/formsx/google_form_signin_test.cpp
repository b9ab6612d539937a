// The Google form's sign-in against the fake OAuth server, with a scripted sign-in view (the
// test fires the page titles): the browser's titles, the core login, the results, the
// time-out, network changes, start-up, the auto-login check and the keys.
#include <QKeyEvent>
#include <QTest>

#include <cstring>
#include <string>

#include "forms/google_form_dlg.h"
#include "forms/google_oauth.h"
#include "google_oauth_test_util.h"
#include "google_signin_test_util.h"
#include "launcher/launcher.h"
#include "log_capture.h"

namespace {

using namespace forms_test;
using namespace google_test;
using google_test::ScriptedView;
using google_test::WhenBrowserShown;
using zelnor::testing::FakeOAuthServer;
using zelnor_test::LogCapture;

// Takes the Google form from the button to the core's report with scripted partners: the view
// fires a page title, the fake server answers the token and profile requests, and the fake core
// records its calls. The title decides the dialog's result; a code is exchanged for a token, the
// e-mail is fetched, and both go to the core. The core's reports and the passing of time are
// played by calling the form's handlers directly. Settings and stored records outlast a single
// case, so the tests that loop over cases set them again for each.
void StoreEmail(const std::u16string& email) {
  theApp.m_UserSetting.UpdateGoogleEmail(email.c_str(), static_cast<int>(email.size()));
}
// A record the fake server knows: AT1 and RT1, created `age` seconds before kNow.
std::string Record(uint64_t ageSeconds) {
  // The creation time is counted back from the fixed kNow and not from the clock. With a lifetime
  // of 3600 seconds, an age of 10 leaves 3590 to go, while an age of 3600 has used it up.
  return R"({"access_token":"AT1","expires_in":3600,"refresh_token":"RT1","token_created":)" +
         std::to_string(kNow - ageSeconds * kSecond) + "}";
}
std::vector<fakecore::Call> CoreLogins() { return fakecore::CallsOf("ZelnorLibGoogleOAuth2Login"); }
size_t CoreLogouts() { return fakecore::CallsOf("ZelnorLibGoogleLogout").size(); }

// Each test starts with a shown form, a set network flag and a running fake server. views_ is a
// member, so it is in place before SetUp makes the form and its sign-in dialog.
class GoogleSignIn : public OAuthServerTest {
 protected:
  void SetUp() override {
    OAuthServerTest::SetUp();
    LoadGoogleStrings();
    // Gives the scope addresses a known host, which HappyPath expects percent-encoded in the
    // sign-in address.
    setenv("ZELNOR_GOOGLE_SCOPE_HOST", "scope.test", 1);
    // The base set-up has cleared this flag, so it is set again before the form is shown.
    Setting().NetworkConnected = 1;
    ShowGoogleForm(&form_);
  }
  void TearDown() override {
    // The form goes first, while the server and the fake core it may still use are in place.
    form_.reset();
    OAuthServerTest::TearDown();
  }
  // rfind with position 0 tests just the start of the target, so a query string does not matter:
  // "/userinfo/v2/me" would match "/userinfo/v2/me?access_token=AT1".
  static size_t Count(const char* method, const std::string& pathPrefix) {
    size_t n = 0;
    for (const auto& r : Requests())
      if (r.method == method && r.target.rfind(pathPrefix, 0) == 0) ++n;
    return n;
  }
  QString Status() const { return form_->m_stcStatus.WindowText(); }

  google_test::UseScriptedViews views_;
  std::unique_ptr<CGoogleFormDlg> form_;
};

TEST_F(GoogleSignIn, HappyPath) {
  bool loginDisabled = false;
  int result = -1;
  QObject::connect(form_->m_pOAuthDlg, &QDialog::finished, [&](int r) { result = r; });
  // Arranged before the click, because the button's handler returns only after the dialog has
  // closed. The button's state is noted inside the callback, as that is the moment the browser is
  // open.
  WhenBrowserShown([&](CGoogleOAuthDlg&, ScriptedView& view) {
    loginDisabled = !form_->m_btnLogin.isEnabled();
    view.Fire("Success code=4/C");
  });
  form_->OnBnClickedButtonGoogleLogin();

  EXPECT_TRUE(loginDisabled);
  EXPECT_EQ(result, 1);
  const auto& urls = ScriptedView::Navigations();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].toStdString(),
            server_->Url() +
                "/o/oauth2/auth?scope=https%3A%2F%2Fscope.test%2Fauth%2Fuserinfo.email+https%3A%2F%2Fscope.test%2Fauth%"
                "2Fgoogletalk&redirect_uri=urn:ietf:wg:oauth:2.0:oob:auto&client_id=" +
                kId + "&response_type=code&access_type=offline");
  EXPECT_EQ(urls[1], "about:blank");
  const auto requests = Requests();
  // The order matters: the code is first exchanged for AT1, and that token then pays for the
  // profile request, whose e-mail goes to the core as the account.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].form.at("code"), "4/C");
  EXPECT_EQ(requests[1].target, "/userinfo/v2/me?access_token=AT1");
  const auto logins = CoreLogins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].account, "tester@example.com");
  EXPECT_EQ(logins[0].secret, "AT1");
  EXPECT_EQ(Status(), Ko("T00321"));
  // The core has accepted the call but not yet reported, so the time-out runs and the button stays
  // disabled. The report below stops this timer.
  EXPECT_TRUE(form_->TimerActive(kGoogleLoginTimer));
  EXPECT_FALSE(form_->TimerActive(kGoogleStatusTimer));
  EXPECT_FALSE(form_->m_btnLogin.isEnabled());

  form_->GoogleLoginSuccess();  // the core's 256
  EXPECT_EQ(Status(), Ko("T00203"));
  EXPECT_TRUE(form_->m_btnLogout.isVisible());
  EXPECT_FALSE(form_->m_btnLogin.isVisible());
  EXPECT_EQ(Setting().GoogleLoggedIn, 1);
  EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));
  // The success text is temporary: the status timer's tick clears it.
  form_->OnTimer(kGoogleStatusTimer);
  EXPECT_EQ(Status(), "");
}

TEST_F(GoogleSignIn, PageTitles) {
  struct Case {
    const char* name;
    const char* title;  // null: the close box
    const char* postedCode;  // null: no POST
    int result;              // the dialog's
    size_t coreLogins;
    bool loginEnabledAfter;
  };
  // The code is the piece after the first run of equals signs, up to the next one, so
  // "code=abc=def" and "code==abc" both give "abc". A success title without a code still posts an
  // empty one and goes on with the stored record. An unrelated page ends with 0, as the close box
  // does.
  const Case cases[] = {
      {"code", "Success code=abc", "abc", 1, 1, false},
      {"code, further =", "Success code=abc=def", "abc", 1, 1, false},
      {"code after ==", "Success code==abc", "abc", 1, 1, false},
      {"no code: the stored record is used", "Success code", "", 1, 1, false},
      {"refused", "x access_denied y", nullptr, 3, 0, true},
      {"another page", "Sign in", nullptr, 0, 0, true},
      {"close box", nullptr, nullptr, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_->Configure(R"({"codes":["abc"]})"), 0);
    server_->ClearRequests();
    fakecore::Reset();
    // Stored anew for each case, since the clean-up at the end of the loop drops it. Its exact
    // text also lets the cases without a POST show that they left it alone.
    StoreToken(Record(10));  // what a previous sign-in left
    StoreEmail(u"old@example.com");
    form_->OnFormActivate();
    int result = -1;
    // The dialog serves more than one case, and the callback refers to this round's local result.
    // It must be disconnected before the round ends, or a later dialog would write to a variable
    // that is gone.
    const auto connection = QObject::connect(form_->m_pOAuthDlg, &QDialog::finished, [&](int r) { result = r; });
    WhenBrowserShown([&](CGoogleOAuthDlg&, ScriptedView& view) {
      if (c.title) view.Fire(c.title);
    });
    form_->OnBnClickedButtonGoogleLogin();
    QObject::disconnect(connection);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Count("POST", "/o/oauth2/token"), c.postedCode ? 1u : 0u);
    if (c.postedCode) {
      const auto requests = Requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests[0].form.at("code"), c.postedCode);
    }
    const auto logins = CoreLogins();
    ASSERT_EQ(logins.size(), c.coreLogins);
    if (c.coreLogins) EXPECT_EQ(logins[0].secret, "AT1");
    EXPECT_EQ(form_->m_btnLogin.isEnabled(), c.loginEnabledAfter);
    if (!c.postedCode) EXPECT_EQ(StoredToken(), Record(10));
    // The time-out handler ends a login still waiting for the core, and the status handler then
    // clears the text it leaves.
    form_->OnTimer(kGoogleLoginTimer);  // back to signed out for the next case
    form_->OnTimer(kGoogleStatusTimer);
  }
}

TEST_F(GoogleSignIn, TimeOutWithASilentCoreSignsOutWithoutTheLogoutPage) {
  StoreToken(Record(10));
  StoreEmail(u"old@example.com");
  // Signs in from the stored record, without a browser, and leaves the form waiting for the core.
  ASSERT_TRUE(form_->doGoogleLogin());
  // Both records are cleared after the login, so the counts below belong to the time-out alone.
  server_->ClearRequests();
  fakecore::Reset();
  form_->OnTimer(kGoogleLoginTimer);
  EXPECT_EQ(CoreLogouts(), 2u) << "the logout action's and the login error's";
  EXPECT_EQ(Count("GET", "/Logout"), 0u) << "never signed in";
  // A time-out drops the stored token, unlike an error reported by the core, which keeps it.
  EXPECT_EQ(StoredToken(), "");
  EXPECT_EQ(Status(), Ko("T00195"));
  EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));
}

TEST_F(GoogleSignIn, LogoutButtonRequestsTheLogoutPage) {
  StoreToken(Record(10));
  // The report alone is enough to put the form in the signed-in state; no login has to come before
  // it.
  form_->GoogleLoginSuccess();
  form_->OnTimer(kGoogleStatusTimer);
  form_->OnBnClickedButtonGoogleLogout();
  EXPECT_EQ(CoreLogouts(), 1u);
  EXPECT_EQ(Count("GET", "/Logout"), 1u);
  // The token is gone as soon as the button is handled, before the core has confirmed the logout.
  EXPECT_EQ(StoredToken(), "");
  form_->GoogleLogoutSuccess();  // the core's 258
  EXPECT_EQ(Status(), Ko("T00204"));
  EXPECT_TRUE(form_->m_btnLogin.isVisible());
}

TEST_F(GoogleSignIn, LoginErrorKeepsTheToken) {
  StoreToken(Record(10));
  StoreEmail(u"old@example.com");
  ASSERT_TRUE(form_->doGoogleLogin());
  form_->GoogleLoginError();  // the core's 257
  EXPECT_EQ(Status(), Ko("T00195"));
  EXPECT_EQ(CoreLogouts(), 1u);
  EXPECT_EQ(StoredToken(), Record(10));
  // The error made the core log out, so a logout report follows. It must not replace the error
  // text with the signed-out one, or the user would not learn why the login failed.
  form_->GoogleLogoutSuccess();  // 258 after it
  EXPECT_EQ(Status(), Ko("T00195"));
}

TEST_F(GoogleSignIn, CoreLoginRefusedOrTooLong) {
  struct Case {
    const char* name;
    const char* config;
    int coreResult;
    size_t coreLogins;
  };
  // A core result other than 0 counts as a refusal. In the second case the core would accept, but
  // the address is too long and the call is not made.
  const Case cases[] = {
      {"refused by the core", "{}", 1, 1},
      {"e-mail of 512 bytes", R"({"email":"EMAIL"})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // The search is case-sensitive, so it finds the upper-case value and not the "email" key. The
    // new address has 500 + 12 = 512 bytes.
    if (const size_t at = config.find("EMAIL"); at != std::string::npos)
      config.replace(at, 5, std::string(500, 'a') + "@example.com");
    ASSERT_EQ(server_->Configure(config), 0);
    fakecore::Reset();
    fakecore::SetResult("ZelnorLibGoogleOAuth2Login", c.coreResult);
    StoreToken(Record(10));
    EXPECT_FALSE(form_->doGoogleLogin());
    EXPECT_EQ(CoreLogins().size(), c.coreLogins);
    EXPECT_EQ(Status(), Ko("T00195"));
    // Both failures end in one core logout, even the one where the core was not asked to log in.
    EXPECT_EQ(CoreLogouts(), 1u);
    EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));
  }
}

TEST_F(GoogleSignIn, NetworkChanges) {
  struct Case {
    const char* name;
    int autoLogin;
    uint64_t age;  // of the stored record
    size_t posts;
    size_t coreLogins;
  };
  // A record 10 seconds old goes straight to the core. One of 3600 seconds has just reached its
  // lifetime and counts as stale, so it costs one token request before the login.
  const Case cases[] = {
      {"auto-login, fresh record", 1, 10, 0, 1},
      {"auto-login, stale record", 1, 3600, 1, 1},
      {"no auto-login", 0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    fakecore::Reset();
    Setting().GoogleAutoLogin = static_cast<uint8_t>(c.autoLogin);
    Setting().GoogleLoggedIn = 0;
    StoreToken(Record(c.age));
    StoreEmail(u"old@example.com");
    // The second argument is the network state: 1 for connected here, 0 for lost further down.
    form_->OnUmNetworkChanged(0, 1);
    EXPECT_EQ(Count("POST", "/o/oauth2/token"), c.posts);
    EXPECT_EQ(CoreLogins().size(), c.coreLogins);
    if (!c.autoLogin) {
      EXPECT_TRUE(form_->m_btnLogin.isVisible());
      EXPECT_FALSE(form_->m_btnLogout.isVisible());
      EXPECT_TRUE(Requests().empty());
    }
    // Ends the login that waits for the core, so the next case does not start with one pending.
    form_->OnTimer(kGoogleLoginTimer);
  }

  // Losing the network while signed in: the core signs out, the buttons wait for its report.
  fakecore::Reset();
  form_->GoogleLoginSuccess();
  form_->OnUmNetworkChanged(0, 0);
  EXPECT_EQ(CoreLogouts(), 1u);
  EXPECT_FALSE(form_->m_btnLogin.isEnabled());
  EXPECT_FALSE(form_->m_btnCreateAccount.isEnabled());
  EXPECT_TRUE(form_->m_btnLogout.isVisible());
}

TEST_F(GoogleSignIn, StartUpAndTheAutoLoginCheck) {
  Setting().GoogleAutoLogin = 1;
  // Put out of step with the setting on purpose, so that the check below can only come from
  // StartAutoLogin.
  form_->m_btnAutoCheck.m_bChecked = FALSE;
  form_->StartAutoLogin();
  EXPECT_TRUE(form_->m_btnAutoCheck.m_bChecked);
  // A newly made object is read in place of the application's own, so the value must have been
  // stored and not just kept in memory.
  EXPECT_EQ(CUserSetting().m_UserSetting.GoogleAutoLogin, 1);
  // Start-up just restores the check mark; neither the server nor the core hears of it. The login
  // itself comes with the network change.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(CoreLogins().empty());

  std::vector<int> written;
  // Two clicks take the setting from 1 to 0 and back to 1, and the log line must agree with the
  // stored value after each.
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    form_->OnBnClickedButtonGoogleAutocheck();
    const std::string text = log.Stop();
    written.push_back(CUserSetting().m_UserSetting.GoogleAutoLogin);
    EXPECT_NE(text.find(written.back() ? "OFF -> ON" : "ON -> OFF"), std::string::npos) << text;
  }
  EXPECT_EQ(written, (std::vector<int>{0, 1}));
  EXPECT_TRUE(form_->m_btnAutoCheck.m_bChecked);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(CoreLogins().empty());
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibGoogleOAuth2Login").empty());
}

TEST_F(GoogleSignIn, CreateAccountOpensTheSignUpPage) {
  // Drops addresses opened by earlier tests, as the check below compares the whole list.
  zelnor::platform::launcher::ClearSimOpened();
  setenv("ZELNOR_GOOGLE_SIGNUP_URL", "https://signup.test/new", 1);
  form_->OnBnClickedButtonGoogleCreateaccount();
  // Removed right after the click, so later tests do not see this address.
  unsetenv("ZELNOR_GOOGLE_SIGNUP_URL");
  EXPECT_EQ(zelnor::platform::launcher::SimOpened(), (std::vector<std::string>{"https://signup.test/new"}));
}

TEST_F(GoogleSignIn, EnterOpensTheBrowserOnlyWhileSignedOut) {
  struct Case {
    const char* name;
    int loggedIn;
    Qt::Key key;
    bool opens;
  };
  const Case cases[] = {
      {"Enter, signed out", 0, Qt::Key_Return, true},
      {"Enter on the keypad, signed out", 0, Qt::Key_Enter, true},
      {"Enter, signed in", 1, Qt::Key_Return, false},
      {"Esc", 0, Qt::Key_Escape, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setting().GoogleLoggedIn = c.loggedIn;
    bool opened = false;
    // Arranged just for the cases that open the browser; in the others no dialog would come to use
    // it up.
    if (c.opens) WhenBrowserShown([&](CGoogleOAuthDlg&, ScriptedView&) { opened = true; });
    LogCapture log;
    // On the form and on one of its buttons alike.
    QTest::keyClick(&form_->m_btnCreateAccount, c.key);
    const std::string text = log.Stop();
    // While signed in, Enter still reaches the login handler, which logs the click but opens
    // nothing. Esc does not get that far.
    EXPECT_EQ(text.find("Clicked Google Login Button") != std::string::npos, c.opens || c.loggedIn == 1) << text;
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
  // The console-connect call while signed in only logs.
  Setting().GoogleLoggedIn = 1;
  // Enabled beforehand because a real sign-in disables the button: that it is still enabled
  // afterwards shows that the handler turned back early.
  form_->m_btnLogin.setEnabled(true);
  LogCapture log;
  form_->OnBnClickedButtonGoogleLogin();
  EXPECT_NE(log.Stop().find("Google account is logged in already. no sign-in"), std::string::npos);
  EXPECT_TRUE(form_->m_btnLogin.isEnabled());
}

}  // namespace
