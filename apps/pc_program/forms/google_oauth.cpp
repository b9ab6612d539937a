#include "forms/google_oauth.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <QString>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "harness/testable.h"
#include "http/http.h"

namespace {

constexpr char kFn[] = "CGoogleOAuth::logoutGoogleAccount";
constexpr char kDefaultAccountsUrl[] = "https://accounts.google.com";
constexpr std::chrono::milliseconds kLogoutTimeout{5000};

// The sign-out page answered with `status`.
void ReportStatus(int status) {
  if (status != 200) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Returned logout request result is not 200(Success) but %d", status);
  }
}

}  // namespace

std::string CGoogleOAuth::LogoutUrl() {
  const char* base = std::getenv("ZELNOR_GOOGLE_ACCOUNTS_URL");
  std::string url = (base && *base) ? base : kDefaultAccountsUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/Logout";
}

void CGoogleOAuth::logoutGoogleAccount() {
  CTestable testable;
  if (theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn != 1 ||
      testable.m_nGoogleLoginState == CTestable::kGoogleLoginSignedOut) {
    DbgOut(DBG_GOOGLE, DBG_WARN, kFn, __LINE__, 1, L"No need to logout. google account is not logged in yet.");
    return;
  }

  // A canned result stands for the page: 0 no page, anything else the page's status.
  int32_t canned = 0;
  if (testable.FindApiResult("CInternetSession::OpenURL", &canned)) {
    if (canned == 0) {
      DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"failed to open google logout https page.");
      return;
    }
    ReportStatus(canned);
    return;
  }

  zelnor::platform::http::Options options;
  options.connectTimeout = kLogoutTimeout;
  options.totalTimeout = kLogoutTimeout;
  std::unique_ptr<zelnor::platform::http::Client> client = zelnor::platform::http::Create(options);
  if (!client) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"failed to open google logout https page.");
    return;
  }
  zelnor::platform::http::Response response;
  const int rc = client->Get(LogoutUrl(), &response);
  if (rc != 0) {
    const std::wstring message = QString::fromStdString(response.error).left(255).toStdWString();
    DbgOut(DBG_GOOGLE, DBG_ERR, kFn, __LINE__, 1, L"Requesting to Website failed. errmsg %s", message.c_str());
    return;
  }
  ReportStatus(response.status);
}
