// The Google sign-in end to end on the real core (libzelnor.so): the main window, the fake
// OAuth server issuing prosody's token, and a private prosody the core logs in to over X-OAUTH2;
// the sign-in browser is scripted (its title carries the code), all else is real.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "../common/app_text.h"
#include "app/pc_program_app.h"
#include "fake_oauth_server.h"
#include "fake_tray_icon.h"
#include "forms/google_form_dlg.h"
#include "forms/google_oauth.h"
#include "google_signin_test_util.h"
#include "main_dlg/main_dlg.h"
#include "prosody_server.h"
#include "qt_wait.h"
#include "text/string_table.h"

namespace {

using zelnor::testing::FakeOAuthServer;
using zelnor::testing::ProsodyServer;
using zelnor_test::FakeTrayIcon;

// Upper limit in milliseconds for each wait on a status that the core's work brings about.
constexpr int kCoreMs = 30000;

using zelnor_test::Text;

class GoogleRealCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
  }
  // Both servers start first because their port, CA file and addresses go into the environment,
  // and that must be complete before Create() starts the core.
  void SetUp() override {
    ASSERT_EQ(prosody_.Start(), 0) << prosody_.Log();
    ASSERT_EQ(oauth_.Start(), 0) << oauth_.Log();
    oauth_.ExportEnvironment();
    // The OAuth server hands out the very token prosody is built around, so the token from the
    // sign-in is the one the XMPP login presents.
    ASSERT_EQ(oauth_.Configure(std::string(R"({"email":"tester@localhost","access_token":")") +
                               ProsodyServer::kToken + "\"}"),
              0);
    setenv("ZELNOR_XMPP_SERVER", "127.0.0.1", 1);
    setenv("ZELNOR_XMPP_PORT", std::to_string(prosody_.Port()).c_str(), 1);
    setenv("ZELNOR_XMPP_CA_FILE", prosody_.CaFile().c_str(), 1);
    setenv("ZELNOR_ICE_ADDRESSES", "127.0.0.1", 1);
    // With both automatic logins off and no stored token, the button press in the test is what
    // starts the sign-in.
    theApp.m_UserSetting.m_UserSetting.Core.AutoConnect = 0;
    theApp.m_UserSetting.m_UserSetting.GoogleAutoLogin = 0;
    theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create()) << "the core did not start";
    form_ = dlg_->GoogleForm();
    ASSERT_NE(form_, nullptr);
    // Without this the form treats itself as offline, and the login button shows a status text
    // instead of opening the browser.
    theApp.m_UserSetting.m_UserSetting.NetworkConnected = 1;
    form_->OnFormActivate();
  }
  // `dlg_` is null when SetUp stopped at a server. Otherwise the program exits first, the global
  // window pointer is cleared, and posted events are delivered while their receivers still exist;
  // only then is the window destroyed.
  void TearDown() override {
    if (dlg_) dlg_->ExitProgram(TRUE);
    theApp.SetMainWnd(nullptr);
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
    FakeOAuthServer::ClearEnvironment();
    for (const char* name : {"ZELNOR_XMPP_SERVER", "ZELNOR_XMPP_PORT", "ZELNOR_XMPP_CA_FILE", "ZELNOR_ICE_ADDRESSES"})
      unsetenv(name);
  }
  QString Status() const { return form_->m_stcStatus.WindowText(); }

  ProsodyServer prosody_;
  FakeOAuthServer oauth_;
  // Built with the fixture, so the scripted view factory is in place before SetUp creates any
  // window.
  google_test::UseScriptedViews views_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  // Borrowed from `dlg_`; not to be used after the reset in TearDown.
  CGoogleFormDlg* form_ = nullptr;
};

TEST_F(GoogleRealCore, SignInThenSignOut) {
  // Queued before the click because the browser runs a modal loop inside the click handler; the
  // callback fires from that loop, and the handler returns once the browser has closed.
  google_test::WhenBrowserShown(
      [](CGoogleOAuthDlg&, google_test::ScriptedView& view) { view.Fire("Success code=4/C"); });
  form_->OnBnClickedButtonGoogleLogin();
  EXPECT_EQ(Status(), Text("T00321"));
  // The checks below hold only once the core has reported the login, so a timeout ends the test
  // here.
  ASSERT_QT_WAIT_EQ(Status(), Text("T00203"), kCoreMs);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn, 1);
  EXPECT_TRUE(form_->m_btnLogout.isVisibleTo(form_));
  EXPECT_FALSE(form_->TimerActive(kGoogleLoginTimer));

  form_->OnBnClickedButtonGoogleLogout();
  ASSERT_QT_WAIT_EQ(Status(), Text("T00204"), kCoreMs);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn, 0);
  EXPECT_TRUE(form_->m_btnLogin.isVisibleTo(form_));
  size_t logouts = 0;
  // The log also holds the sign-in's own requests, so only exact "/Logout" targets add 1.
  for (const auto& r : oauth_.Requests()) logouts += r.target == "/Logout";
  EXPECT_EQ(logouts, 1u);
}

}  // namespace
