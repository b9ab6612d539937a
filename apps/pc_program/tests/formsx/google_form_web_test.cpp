// The sign-in browser on the real web view (Qt WebEngine, offscreen) against the fake OAuth
// server over HTTPS with its own CA: approve, deny, and a server whose CA nobody vouches for.
#include <QTest>
#include <QWebEngineView>

#include <string>

#include "forms/google_form_dlg.h"
#include "forms/google_oauth.h"
#include "google_oauth_test_util.h"
#include "screenshot.h"

namespace {

using namespace forms_test;
using namespace google_test;
using zelnor::testing::FakeOAuthServer;

// In milliseconds, so 40 seconds. The click that opens the browser does not return while the
// window is open, so without this limit a sign-in that gets stuck would hang the test.
constexpr int kGiveUpMs = 40000;

// Joins the form, its dialog and a real web view to a server started for each test. A test
// configures the server, calls RunSignIn, and then compares the dialog's result, the server's
// request log and the calls to the fake core.
class GoogleWebSignIn : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    LoadGoogleStrings();
    // The server has to be running before its environment is exported, and both come before the
    // form, so that the sign-in goes to this server. The server's own log is added to the message
    // if it does not start.
    ASSERT_EQ(server_.Start(), 0) << server_.Log();
    server_.ExportEnvironment();
    Setting().NetworkConnected = 1;
    // Starts without a token, so that ServerOfAForeignCaIsRefused can show that a refused server
    // leaves none behind.
    theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
    ShowGoogleForm(&form_);
  }
  // The form goes first, while the server it may still talk to is there. The environment is
  // cleared before the next test can pick up the address of a stopped server.
  void TearDown() override {
    form_.reset();
    FakeOAuthServer::ClearEnvironment();
    server_.Stop();
    FormsTest::TearDown();
  }

  // Runs the sign-in; `onLoad` sees every finished load of the browser's page. The browser is
  // closed when it is still open after kGiveUpMs (a failure) or when `onLoad` returns true.
  int RunSignIn(std::function<bool(CGoogleOAuthDlg&, QWebEngineView&, bool ok)> onLoad) {
    // Stays -1 if the dialog never reports an end; the tests expect 0, 1 or 3.
    int result = -1;
    const auto finished = QObject::connect(form_->m_pOAuthDlg, &QDialog::finished, [&](int r) { result = r; });
    // Queued before the click, because the click blocks. The timer fires inside the dialog's own
    // event loop, when the dialog is the active modal widget and its view can be reached.
    QTimer::singleShot(0, [onLoad] {
      auto* dlg = qobject_cast<CGoogleOAuthDlg*>(QApplication::activeModalWidget());
      if (!dlg || !dlg->View()) {
        ADD_FAILURE() << "no sign-in browser open";
        return;
      }
      auto* view = qobject_cast<QWebEngineView*>(dlg->View()->Widget());
      if (!view) {
        ADD_FAILURE() << "the sign-in browser has no web view";
        dlg->close();
        return;
      }
      QObject::connect(view, &QWebEngineView::loadFinished, dlg, [dlg, view, onLoad](bool ok) {
        // The close is put off to the next turn of the event loop, so the dialog is not closed
        // from within the signal of its own view.
        if (onLoad(*dlg, *view, ok)) QTimer::singleShot(0, dlg, [dlg] { dlg->close(); });
      });
      QTimer::singleShot(kGiveUpMs, dlg, [dlg] {
        ADD_FAILURE() << "the sign-in did not end";
        dlg->close();
      });
    });
    form_->OnBnClickedButtonGoogleLogin();
    // The lambda refers to the local result, so the connection must not outlive this call.
    QObject::disconnect(finished);
    return result;
  }

  FakeOAuthServer server_;
  std::unique_ptr<CGoogleFormDlg> form_;
};

TEST_F(GoogleWebSignIn, ApproveAfterTheUserClicksAllow) {
  ASSERT_EQ(server_.Configure(R"({"mode":"manual"})"), 0);
  QSize size;
  bool shot = false;
  const int result = RunSignIn([&](CGoogleOAuthDlg& dlg, QWebEngineView& view, bool ok) {
    // loadFinished comes for each page of the sign-in, including the approval page. The title and
    // the flag see to it that the picture is taken and Allow is clicked once.
    if (ok && view.title().startsWith("Sign in") && !shot) {
      shot = true;
      size = dlg.size();
      // The page is painted a little after it has loaded.
      QImage image = dlg.grab().toImage();
      // Asks up to 100 times, 100 ms apart, so about 10 seconds at most, well inside kGiveUpMs.
      // qWait keeps the event loop running, which the page needs in order to be painted.
      for (int i = 0; i < 100 && !ShowsText(image); ++i) {
        QTest::qWait(100);
        image = dlg.grab().toImage();
      }
      EXPECT_TRUE(ShowsText(image));
      // The grabbed image is in device pixels: at a ratio of 2 it measures 960 x 1280 for the same
      // window.
      EXPECT_EQ(image.size(), QSize(480, 640) * image.devicePixelRatio());
      EXPECT_TRUE(image.save(QString::fromStdString(zelnor_test::ScreenshotPath("google_sign_in_browser.png"))));
      zelnor_test::WriteChecklist("google_sign_in_browser.png",
                                  "The sign-in browser, 480 x 640: the fake provider's page asking to allow Zelnor, "
                                  "with Allow and Deny links, inside a 10-pixel margin.");
      view.page()->runJavaScript("document.getElementById('allow').click();");
    }
    // Never asks for a close, so the result 1 has to come from the dialog ending itself after the
    // approval.
    return false;
  });
  EXPECT_TRUE(shot);
  EXPECT_EQ(size, QSize(480, 640));
  EXPECT_EQ(result, 1);
  const auto requests = server_.Requests();
  std::vector<std::string> seen;
  // The web view asks for a favicon on its own account, so those requests are left out. The query
  // is cut off as well; where there is none, find gives npos and substr keeps the whole target.
  for (const auto& r : requests)
    if (r.target.rfind("/favicon", 0) != 0) seen.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].target,
            "/o/oauth2/auth?scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+https%3A%2F%2Fwww."
            "googleapis.com%2Fauth%2Fgoogletalk&redirect_uri=urn:ietf:wg:oauth:2.0:oob:auto&client_id=" +
                std::string(kId) + "&response_type=code&access_type=offline");
  // The order is the sign-in's own: the page, the approval, the code exchanged for a token, and
  // the token used to look up the e-mail.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /o/oauth2/auth", "GET /approval", "POST /o/oauth2/token",
                                            "GET /userinfo/v2/me"}));
  const auto logins = fakecore::CallsOf("ZelnorLibGoogleOAuth2Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].account, "tester@example.com");
  // The core is given the bare access token and not the stored JSON record.
  EXPECT_EQ(logins[0].secret, "AT1");
  // The sign-in is not finished yet: the timer now runs until the core reports success or an
  // error.
  EXPECT_TRUE(form_->TimerActive(kGoogleLoginTimer));
}

TEST_F(GoogleWebSignIn, DenyEnablesLoginAndSendsNoGrant) {
  ASSERT_EQ(server_.Configure(R"({"mode":"deny"})"), 0);
  // The callback never closes the window, so 3 is the dialog's own answer to the refusal.
  const int result = RunSignIn([](CGoogleOAuthDlg&, QWebEngineView&, bool) { return false; });
  EXPECT_EQ(result, 3);
  EXPECT_TRUE(form_->m_btnLogin.isEnabled());
  // The code exchange is the flow's POST, so its absence shows that no grant was requested.
  for (const auto& r : server_.Requests()) EXPECT_NE(r.method, "POST");
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibGoogleOAuth2Login").empty());
}

TEST_F(GoogleWebSignIn, ServerOfAForeignCaIsRefused) {
  // Replaces the CA file that SetUp exported, so the server's certificate no longer leads to a CA
  // the client accepts.
  setenv("ZELNOR_HTTP_CA_FILE", server_.ForeignCaFile().c_str(), 1);
  bool failed = false;
  const int result = RunSignIn([&](CGoogleOAuthDlg&, QWebEngineView&, bool ok) {
    // Keeps the first failure even if a later load succeeds, and closes the browser on a failed
    // load, since the dialog is not expected to end by itself here.
    failed = failed || !ok;
    return !ok;
  });
  EXPECT_TRUE(failed) << "the page did not load";
  EXPECT_EQ(result, 0) << "closed";
  // The TLS handshake is given up before any HTTP request is sent, so the server has nothing to
  // log.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(std::string(Setting().GoogleAccessTokenInfo), "");
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibGoogleOAuth2Login").empty());
  EXPECT_TRUE(form_->m_btnLogin.isEnabled());
}

}  // namespace
