// What the tests of the OAuth client and of the Google form's sign-in share: the test's FILETIME
// clock, the stored token record, the form's texts and window, and a fixture with one fake OAuth
// server for the whole suite.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_oauth_server.h"
#include "forms/google_form_dlg.h"
#include "forms/google_oauth.h"
#include "forms_test_util.h"

namespace google_test {

constexpr char kId[] = "835207164093-t7mqe2xr9dwz4hc1kpv6ysg0bn3uaf8j.apps.googleusercontent.com";
constexpr uint64_t kNow = 134000000000000000ULL;  // a FILETIME in 2025
constexpr uint64_t kSecond = 10000000ULL;

// The client's clock while a case runs; cases move it.
inline uint64_t g_now = kNow;
inline uint64_t TestClock() { return g_now; }

inline USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }
inline std::string StoredToken() { return Setting().GoogleAccessTokenInfo; }
inline void StoreToken(const std::string& text) {
  const std::u16string wide(text.begin(), text.end());
  theApp.m_UserSetting.UpdateGoogleAccessToken(wide.c_str());
}

// The Google form's texts.
inline void LoadGoogleStrings() {
  forms_test::LoadKeyTable("google_string_table.xml", {"T00190", "T00191", "T00192", "T00194", "T00195", "T00196", "T00202",
                                                       "T00203", "T00204", "T00321"});
}

// A Google form shown as its tab shows it.
inline void ShowGoogleForm(std::unique_ptr<CGoogleFormDlg>* form) {
  *form = std::make_unique<CGoogleFormDlg>(nullptr);
  ASSERT_TRUE((*form)->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  (*form)->show();
  (*form)->OnFormActivate();
}

// Each case starts with the server configured by ServerConfig(), its request log empty, the
// clock at kNow and no stored token.
class OAuthServerTest : public forms_test::FormsTest {
 protected:
  using FakeOAuthServer = zelnor::testing::FakeOAuthServer;

  static void SetUpTestSuite() {
    server_ = new FakeOAuthServer;
    ASSERT_EQ(server_->Start(), 0) << server_->Log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  virtual const char* ServerConfig() const { return "{}"; }
  void SetUp() override {
    FormsTest::SetUp();
    ASSERT_NE(server_->Port(), 0);
    server_->ExportEnvironment();
    ASSERT_EQ(server_->Configure(ServerConfig()), 0);
    server_->ClearRequests();
    g_now = kNow;
    CGoogleOAuth::SetFileTimeClock(&TestClock);
    StoreToken("");
  }
  void TearDown() override {
    CGoogleOAuth::SetFileTimeClock(nullptr);
    FakeOAuthServer::ClearEnvironment();
    unsetenv("ZELNOR_GOOGLE_SCOPE_HOST");
    FormsTest::TearDown();
  }
  static std::vector<FakeOAuthServer::Request> Requests() { return server_->Requests(); }

  static inline FakeOAuthServer* server_ = nullptr;
};

}  // namespace google_test
