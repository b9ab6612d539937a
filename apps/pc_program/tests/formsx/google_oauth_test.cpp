// CGoogleOAuth::logoutGoogleAccount against the fake HTTP server: who asks for /Logout, what
// a bad status or no server is logged as, and how the test-injection file stands in.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fake_http_server_control.h"
#include "forms/google_oauth.h"
#include "forms_test_util.h"
#include "harness/testable.h"
#include "log_capture.h"

namespace {

using namespace forms_test;
using zelnor_test::LogCapture;
namespace fs = std::filesystem;
using zelnor::testing::FakeHttpServer;

// Each case runs in a current folder of its own (where the test-injection file is read).
class GoogleLogout : public FormsTest {
 protected:
  // The order matters: the old folder is noted before the move so that TearDown can go back, and
  // the address is exported only after Start(), when the server can give its URL. mkdtemp replaces
  // the X's inside the buffer it is given, so `pattern` holds the real folder name afterwards.
  void SetUp() override {
    FormsTest::SetUp();
    old_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "google-logout-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    ASSERT_EQ(server_.Start(), 0);
    setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", server_.Url("").c_str(), 1);
  }
  // Steps back to the old folder before deleting the temporary one, so the process is not left in
  // a folder that no longer exists.
  void TearDown() override {
    unsetenv("ZELNOR_GOOGLE_ACCOUNTS_URL");
    server_.Stop();
    fs::current_path(old_);
    fs::remove_all(dir_);
    FormsTest::TearDown();
  }
  // The stream closes when the function returns, so the whole content is in the file before the
  // caller goes on.
  void WriteTestable(const std::string& content) {
    std::ofstream out(dir_ / CTestable::kFileName, std::ios::binary);
    out << content;
  }
  // Counts everything the server has logged so far, so callers compare two readings. Any request
  // other than GET /Logout fails the test here, and an unreadable log fails it too and counts as
  // 0.
  size_t LogoutRequests() {
    auto requests = server_.Requests();
    EXPECT_TRUE(requests.has_value());
    size_t n = 0;
    for (const auto& r : requests.value_or(std::vector<FakeHttpServer::Request>{})) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/Logout");
      ++n;
    }
    return n;
  }

  fs::path old_, dir_;
  FakeHttpServer server_;
};

TEST_F(GoogleLogout, DefaultAddressIsGooglesAccountsServer) {
  unsetenv("ZELNOR_GOOGLE_ACCOUNTS_URL");
  EXPECT_EQ(CGoogleOAuth::LogoutUrl(), "https://accounts.google.com/Logout");
  // The override ends in a slash, yet the expected address has just one before "Logout".
  setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", "http://127.0.0.1:8080/", 1);
  EXPECT_EQ(CGoogleOAuth::LogoutUrl(), "http://127.0.0.1:8080/Logout");
}

TEST_F(GoogleLogout, Cases) {
  struct Case {
    const char* name;
    int loggedIn;
    const char* testable;  // null: no file
    int status;            // of the server's /Logout
    // Requests this row adds, not the running total.
    size_t requests;
    const char* logged;    // null: nothing beyond the request
  };
  // The canned rows keep the server at 200, so a logged 404 together with 0 requests can come only
  // from the file. The last row names another call, so the real request still goes out.
  const Case cases[] = {
      {"signed in", 1, nullptr, 200, 1, nullptr},
      {"signed in, status 500", 1, nullptr, 500, 1, "Returned logout request result is not 200(Success) but 500"},
      {"not signed in", 0, nullptr, 200, 0, "No need to logout. google account is not logged in yet."},
      {"signed in, file pins signed-out", 1, R"({"google_login_state": false})", 200, 0,
       "No need to logout. google account is not logged in yet."},
      {"signed in, file says signed in", 1, R"({"google_login_state": true})", 200, 1, nullptr},
      {"canned OpenURL 0", 1, R"({"api": {"name": "CInternetSession::OpenURL", "return": 0}})", 200, 0,
       "failed to open google logout https page."},
      {"canned OpenURL 404", 1, R"({"api": {"name": "CInternetSession::OpenURL", "return": 404}})", 200, 0,
       "Returned logout request result is not 200(Success) but 404"},
      {"canned result of another call", 1, R"({"api": {"name": "CInternetSession::GetFile", "return": 0}})", 200, 1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server_.ClearRoutes(), 0);
    ASSERT_EQ(server_.AddRoute({.path = "/Logout", .status = c.status, .body = "bye"}), 0);
    // A file left by the row before would steer this one; removing a file that does not exist is
    // no error.
    fs::remove(dir_ / CTestable::kFileName);
    if (c.testable) WriteTestable(c.testable);
    // The server's log runs on across rows: the third row starts at 2 from the first two, and must
    // still read 2 after the call.
    const size_t before = LogoutRequests();
    theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn = c.loggedIn;
    // Copied after GoogleLoggedIn is set, so the byte comparison below shows only what the logout
    // call changed.
    const USER_SETTING_INFO kept = theApp.m_UserSetting.m_UserSetting;

    LogCapture log;
    CGoogleOAuth::logoutGoogleAccount();
    const std::string text = log.Stop();
    EXPECT_EQ(LogoutRequests() - before, c.requests);
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // Checks both ways: the bad-status message must appear in the rows that expect it and be
    // absent from the others. The null test comes first because a std::string cannot be built from
    // null.
    EXPECT_EQ(text.find("Returned logout request result is not 200") != std::string::npos,
              c.logged && std::string(c.logged).find("not 200") != std::string::npos);
    EXPECT_EQ(std::memcmp(&kept, &theApp.m_UserSetting.m_UserSetting, sizeof kept), 0) << "no setting changes";
  }
}

TEST_F(GoogleLogout, NoServerIsLoggedAsARequestFailure) {
  // Replaces the running server's address from SetUp with a port where no listener is expected.
  setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", "http://127.0.0.1:1", 1);
  theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn = 1;
  LogCapture log;
  CGoogleOAuth::logoutGoogleAccount();
  // Only the fixed start of the message is matched; the error text after it is left open.
  EXPECT_NE(log.Stop().find("Requesting to Website failed. errmsg "), std::string::npos);
}

}  // namespace
