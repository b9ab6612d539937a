/*
 * Turns a sign-in code into a stored token record, renews that record when it has gone stale, and
 * fetches the account's e-mail address. Requests take one path: FormatRequest builds the text, a
 * send helper blocks until the reply or a timeout, FinishRequest reduces the outcome to 1 or 0,
 * and google_json reads the reply. Results end up in theApp's settings, which stay as they were
 * when a step fails. The code exchange has to come first, because renewal needs the refresh token
 * in the record. Logout stands apart, with its own timeouts and no result for the caller.
 */
#include "forms/google_oauth.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QString>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/google_token_json.h"
#include "harness/testable.h"
#include "http/http.h"
#include "zelnor/utf16.h"

namespace {

namespace http = zelnor::platform::http;

// Log tags: the shared helpers receive one as `fn`, so a line they write names the method that
// called them.
constexpr char kFnLogout[] = "CGoogleOAuth::logoutGoogleAccount";
constexpr char kFnGet[] = "CGoogleOAuth::sendSynchronousGetRequest";
constexpr char kFnPost[] = "CGoogleOAuth::sendSynchronousPostRequest";
constexpr char kFnCode[] = "CGoogleOAuth::exchangeAuthorizationCodeForAccessToken";
constexpr char kFnTry[] = "CGoogleOAuth::tryRefreshToken";
constexpr char kFnRefresh[] = "CGoogleOAuth::refershToken";
constexpr char kFnEmail[] = "CGoogleOAuth::exchangeAccessTokenForEmail";

// The unreserved characters of RFC 3986; urlEncode copies these and escapes everything else.
constexpr char kUnreserved[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
// Logout gets 5 s altogether; a token or e-mail request gets 15 s, of which connecting may use 5.
// The caller's thread waits that long.
constexpr std::chrono::milliseconds kLogoutTimeout{5000};
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kRequestTimeout{15000};
// 369 years with 89 leap days are 134774 days, and 134774 * 86400 s gives this number.
constexpr uint64_t kFileTimeEpochOffset = 11644473600ULL;  // seconds from 1601 to 1970
constexpr uint64_t kFileTimePerSecond = 10000000ULL;
constexpr size_t kEmailUnits = 999;  // the settings' e-mail field with its zero

// Null selects the system clock. Atomic, so that the clock can be swapped while another thread is
// asking for the time.
std::atomic<CGoogleOAuth::FileTimeClock> g_clock{nullptr};

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = (value && *value) ? value : fallback;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Error text of the request helpers, at most 255 characters.
std::wstring ErrorText(const std::string& error) {
  // The cut counts UTF-16 units, not bytes of the original text.
  return QString::fromStdString(error).left(255).toStdWString();
}

http::Options RequestOptions() {
  http::Options options;
  options.connectTimeout = kConnectTimeout;
  options.totalTimeout = kRequestTimeout;
  // One byte less than the buffer, so that the longest accepted reply still leaves room for its
  // terminating zero.
  options.maxBodyBytes = CGoogleOAuth::kReplyBufferSize - 1;
  options.caFile = http::EnvCaFile();
  // A redirect therefore comes back as a non-200 status and fails the request, and the credentials
  // it carried are not sent on to another address.
  options.followRedirects = false;
  return options;
}

// One request of the helpers: the reply into `reply` when the status is 200 and it fits.
int FinishRequest(const char* fn, int rc, const http::Response& response,
                  char (&reply)[CGoogleOAuth::kReplyBufferSize]) {
  // Cleared before any return, so a failed request leaves an empty string. On success the bytes
  // behind the copied body are already zero and terminate it.
  std::memset(reply, 0, sizeof reply);
  if (response.status == 0) {
    const std::wstring message = ErrorText(response.error);
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Requesting to Website failed. errmsg %s", message.c_str());
    return 0;
  }
  // Tested before `rc`, so an error page that is also too large is logged by its status, which
  // says more than its size.
  if (response.status != 200) {
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Returned request result is not 200(Success) but %d",
           response.status);
    return 0;
  }
  if (rc == http::kHttpErrTooLarge) {
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Too less buffer. need MORE buffer!");
    return 0;
  }
  if (rc != 0) {
    // Broke while the reply was read.
    const std::wstring message = ErrorText(response.error);
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Requesting to Website failed. errmsg %s", message.c_str());
    return 0;
  }
  // Equality is refused too, since the last byte belongs to the zero. This check is what bounds
  // the memcpy below, whatever limit the client applied.
  if (response.body.size() >= sizeof reply) {
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Too less buffer. need MORE buffer!");
    return 0;
  }
  std::memcpy(reply, response.body.data(), response.body.size());
  return 1;
}

// Formats a request text into the 512-byte buffer; false (logged, nothing sent) when it does
// not fit.
template <typename... Args>
bool FormatRequest(const char* fn, std::string* out, const char* format, Args... args) {
  // The arguments go straight to snprintf, so strings must be passed as char pointers, not
  // std::string. `out` is left untouched on failure.
  char buffer[CGoogleOAuth::kRequestBufferSize];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the length the whole text would need, so a result equal to the buffer size
  // already means a cut: with 512 bytes, 511 characters pass and 512 do not.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Request text of %d bytes does not fit in %d bytes. not sent",
           n, static_cast<int>(sizeof buffer));
    return false;
  }
  out->assign(buffer, static_cast<size_t>(n));
  return true;
}

// Stores the record's text as the settings' token text; false when it would not fit there
// whole (it would be cut into something that is no longer JSON).
bool StoreRecord(const char* fn, const std::string& text) {
  // Compares UTF-8 bytes before the conversion; equality is refused to leave room for the
  // terminating zero.
  if (text.size() >= sizeof(theApp.m_UserSetting.m_UserSetting.GoogleAccessTokenInfo)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, fn, __LINE__, 1, L"Token record of %d bytes does not fit in the settings",
           static_cast<int>(text.size()));
    return false;
  }
  const std::u16string wide = zelnor::Utf8ToUtf16(text);
  theApp.m_UserSetting.UpdateGoogleAccessToken(wide.c_str());
  return true;
}

// Logs only. Shared by the canned and the real logout, so both report a status in the same way.
void ReportLogoutStatus(int status) {
  if (status != 200) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnLogout, __LINE__, 1, L"Returned logout request result is not 200(Success) but %d",
           status);
  }
}

}  // namespace

// One override moves the sign-in page, the token endpoint and the logout page together, as all
// three are built on this address.
std::string CGoogleOAuth::AccountsUrl() { return EnvOr("ZELNOR_GOOGLE_ACCOUNTS_URL", "https://accounts.google.com"); }
std::string CGoogleOAuth::ApiUrl() { return EnvOr("ZELNOR_GOOGLE_API_URL", "https://www.googleapis.com"); }
// Part of the scope names, not an address that is contacted. It is separate from ApiUrl so that
// requests can go to another server while the scopes keep their names.
std::string CGoogleOAuth::ScopeHost() { return EnvOr("ZELNOR_GOOGLE_SCOPE_HOST", "www.googleapis.com"); }
// Does not use EnvOr: nothing is appended to this address, so a trailing slash in the variable is
// kept.
std::string CGoogleOAuth::SignupUrl() {
  const char* value = std::getenv("ZELNOR_GOOGLE_SIGNUP_URL");
  return (value && *value) ? value : "https://accounts.google.com/signup";
}
std::string CGoogleOAuth::LogoutUrl() { return AccountsUrl() + "/Logout"; }
std::string CGoogleOAuth::TokenUrl() { return AccountsUrl() + "/o/oauth2/token"; }
std::string CGoogleOAuth::UserInfoUrl() { return ApiUrl() + "/userinfo/v2/me"; }

// Counts 100 ns ticks since 1601, the FILETIME scale. Unix time 0 s and 250 ns gives 11644473600 *
// 10000000 + 2 = 116444736000000002. An installed clock replaces the whole calculation.
uint64_t CGoogleOAuth::CurrentFileTime() {
  if (FileTimeClock clock = g_clock.load()) return clock();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kFileTimeEpochOffset) * kFileTimePerSecond +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// Passing null brings the system clock back.
void CGoogleOAuth::SetFileTimeClock(FileTimeClock clock) { g_clock.store(clock); }

std::vector<std::string> CGoogleOAuth::DefaultScopes() {
  const std::string host = ScopeHost();
  return {"https://" + host + "/auth/userinfo.email", "https://" + host + "/auth/googletalk"};
}

std::string CGoogleOAuth::urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output characters per byte is the worst case, so the loop does not reallocate.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // strchr also finds the string's terminator, so without the first test a zero byte would count
    // as unreserved and be copied raw.
    if (c != '\0' && std::strchr(kUnreserved, c)) {
      out += c;
    } else {
      // Where char is signed, byte 0xC3 is -61, and shifting that by 4 would index kHex at -4.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string CGoogleOAuth::buildAuthorizationUrl(const std::vector<std::string>& scopes) {
  std::string joined;
  for (size_t i = 0; i < scopes.size(); ++i) {
    // Added after the encoding so that it stays a separator between scopes; encoded with them it
    // would turn into "%2B".
    if (i > 0) joined += '+';
    joined += urlEncode(scopes[i]);
  }
  // The redirect address and client id go in as they are, so those constants must already be fit
  // for a query. access_type=offline asks Google for the refresh token that tryRefreshToken
  // depends on later.
  return AccountsUrl() + "/o/oauth2/auth" + "?scope=" + joined + "&redirect_uri=" + kRedirectUri +
         "&client_id=" + kClientId + "&response_type=code" + "&access_type=offline";
}

// True means that the new record is in the settings; a record too long for them also gives false.
// A null code is sent as an empty one.
bool CGoogleOAuth::exchangeAuthorizationCodeForAccessToken(const char* code) {
  std::string body;
  if (!FormatRequest(kFnCode, &body, "code=%s&client_id=%s&client_secret=%s&redirect_uri=%s&grant_type=authorization_code",
                     code ? code : "", kClientId, kClientSecret, kRedirectUri)) {
    return false;
  }
  char reply[kReplyBufferSize];
  if (!sendSynchronousPostRequest(body.c_str(), body.size(), reply)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnCode, __LINE__, 1, L"Failed to sendSynchronousPostRequest");
    return false;
  }
  std::string record, error;
  // The clock is read once the reply is in, so the time passed on does not include the wait for
  // the server.
  switch (google_json::RecordFromCodeReply(reply, CurrentFileTime(), &record, &error)) {
    case google_json::ReplyResult::kParseError:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnCode, __LINE__, 1, L"Failed to parse AccessTokenInfo. errmsg %hs", error.c_str());
      return false;
    case google_json::ReplyResult::kNoAccessToken:
      // Only a grant that delivered an access token replaces the stored record.
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnCode, __LINE__, 1, L"Parsed collection has no AccessToken info");
      return false;
    case google_json::ReplyResult::kOk:
      break;
  }
  return StoreRecord(kFnCode, record);
}

// Tests that the three members exist, not their types or the token's age; those are left to
// CheckFreshness.
bool CGoogleOAuth::isTokenRecordValid(const picojson::value& record) {
  return google_json::Member(record, "access_token") && google_json::Member(record, "refresh_token") &&
         google_json::Member(record, "token_created");
}

// True means a usable token exists, but not necessarily in `record`: after a renewal the new one
// is only in the settings, and the caller has to read it from there.
bool CGoogleOAuth::tryRefreshToken(const picojson::value& record) {
  int32_t expiresIn = 0;
  switch (google_json::CheckFreshness(record, CurrentFileTime(), &expiresIn)) {
    case google_json::Freshness::kInvalid:
    case google_json::Freshness::kBadNumbers:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnTry, __LINE__, 1, L"check stored AccessToken is Invalid");
      return false;
    case google_json::Freshness::kBadExpiresIn:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnTry, __LINE__, 1, L"Invalid AccessToken's expires_in value (%d).", expiresIn);
      return false;
    case google_json::Freshness::kFresh:
      return true;
    // The one outcome that goes to the network; a fresh record returns without a request, and a
    // malformed one is not worth sending.
    case google_json::Freshness::kStale:
      break;
  }
  return refershToken(record);
}

bool CGoogleOAuth::refershToken(const picojson::value& record) {
  std::string refreshToken;
  if (!google_json::StringMember(record, "refresh_token", &refreshToken)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnRefresh, __LINE__, 1, L"check stored AccessToken is Invalid");
    return false;
  }
  std::string body;
  if (!FormatRequest(kFnRefresh, &body, "refresh_token=%s&client_id=%s&client_secret=%s&grant_type=refresh_token",
                     refreshToken.c_str(), kClientId, kClientSecret)) {
    return false;
  }
  char reply[kReplyBufferSize];
  if (!sendSynchronousPostRequest(body.c_str(), body.size(), reply)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnRefresh, __LINE__, 1, L"Failed to sendSynchronousPostRequest");
    return false;
  }
  std::string refreshed, error;
  // Google's refresh reply normally carries no refresh token, so the old one is handed over for
  // the new record. Without it the next renewal would have nothing to send.
  switch (google_json::RecordFromRefreshReply(reply, refreshToken, CurrentFileTime(), &refreshed, &error)) {
    case google_json::ReplyResult::kParseError:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnRefresh, __LINE__, 1, L"Failed to parse refreshed AccessTokenInfo. errmsg %hs",
             error.c_str());
      return false;
    case google_json::ReplyResult::kNoAccessToken:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnRefresh, __LINE__, 1, L"Parsed collection has no AccessToken info");
      return false;
    case google_json::ReplyResult::kOk:
      break;
  }
  return StoreRecord(kFnRefresh, refreshed);
}

bool CGoogleOAuth::exchangeAccessTokenForEmail(const std::string& accessToken) {
  std::string url;
  // The default address and parameter name take 55 of the 511 usable characters, leaving 456 for
  // the token. The temporary behind UserInfoUrl().c_str() lives until the call has returned.
  if (!FormatRequest(kFnEmail, &url, "%s?access_token=%s", UserInfoUrl().c_str(), accessToken.c_str())) {
    return false;
  }
  char reply[kReplyBufferSize];
  if (!sendSynchronousGetRequest(url.c_str(), reply)) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnEmail, __LINE__, 1, L"Failed to sendSynchronousGetRequest");
    return false;
  }
  std::string email, error;
  switch (google_json::EmailFromReply(reply, &email, &error)) {
    case google_json::EmailResult::kParseError:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnEmail, __LINE__, 1, L"Failed to parse Email Info. errmsg %hs", error.c_str());
      return false;
    case google_json::EmailResult::kNoEmail:
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnEmail, __LINE__, 1, L"Email Info has no email");
      return false;
    case google_json::EmailResult::kOk:
      break;
  }
  const std::u16string wide = zelnor::Utf8ToUtf16(email);
  // Measured after the conversion, in UTF-16 units, where a character outside the basic plane
  // counts as two. Refusing an empty address keeps the stored one from being wiped.
  if (wide.empty() || wide.size() > kEmailUnits) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnEmail, __LINE__, 1, L"Email of %d characters does not fit in the settings",
           static_cast<int>(wide.size()));
    return false;
  }
  theApp.m_UserSetting.UpdateGoogleEmail(wide.c_str(), static_cast<int>(wide.size()));
  return true;
}

int CGoogleOAuth::sendSynchronousGetRequest(const char* url, char (&reply)[kReplyBufferSize]) {
  std::unique_ptr<http::Client> client = http::Create(RequestOptions());
  if (!client) {
    // FinishRequest is not reached on this path, so the reply is emptied here to keep the same
    // promise to callers.
    std::memset(reply, 0, sizeof reply);
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnGet, __LINE__, 1, L"Requesting to Website failed. errmsg %s", L"no HTTP client");
    return 0;
  }
  http::Response response;
  const int rc = client->Get(url ? url : "", &response);
  return FinishRequest(kFnGet, rc, response, reply);
}

// The destination is fixed to TokenUrl; callers choose just the body. A null body is sent as an
// empty one, whatever `length` says.
int CGoogleOAuth::sendSynchronousPostRequest(const char* body, size_t length, char (&reply)[kReplyBufferSize]) {
  std::unique_ptr<http::Client> client = http::Create(RequestOptions());
  if (!client) {
    std::memset(reply, 0, sizeof reply);
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnPost, __LINE__, 1, L"Requesting to Website failed. errmsg %s", L"no HTTP client");
    return 0;
  }
  http::Response response;
  const int rc = client->Post(TokenUrl(), "application/x-www-form-urlencoded",
                              std::string(body ? body : "", body ? length : 0), &response);
  return FinishRequest(kFnPost, rc, response, reply);
}

// Requests the logout page and logs the outcome; the stored token, e-mail and login flag are not
// changed here.
void CGoogleOAuth::logoutGoogleAccount() {
  CTestable testable;
  // Both sources must agree that there is a login: the settings flag has to be 1, and the test
  // state must not say signed out.
  if (theApp.m_UserSetting.m_UserSetting.GoogleLoggedIn != 1 ||
      testable.m_nGoogleLoginState == CTestable::kGoogleLoginSignedOut) {
    DbgOut(DBG_GOOGLE, DBG_WARN, kFnLogout, __LINE__, 1, L"No need to logout. google account is not logged in yet.");
    return;
  }

  // A canned result stands for the page: 0 no page, anything else the page's status.
  int32_t canned = 0;
  // Returns before any request is made. A canned 302, for instance, is logged as a non-200 result,
  // just as a real one would be.
  if (testable.FindApiResult("CInternetSession::OpenURL", &canned)) {
    if (canned == 0) {
      DbgOut(DBG_GOOGLE, DBG_ERR, kFnLogout, __LINE__, 1, L"failed to open google logout https page.");
      return;
    }
    ReportLogoutStatus(canned);
    return;
  }

  // Built without RequestOptions: the shorter limit covers both phases, while redirects and body
  // size keep the client's defaults.
  http::Options options;
  options.connectTimeout = kLogoutTimeout;
  options.totalTimeout = kLogoutTimeout;
  options.caFile = http::EnvCaFile();
  std::unique_ptr<http::Client> client = http::Create(options);
  if (!client) {
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnLogout, __LINE__, 1, L"failed to open google logout https page.");
    return;
  }
  http::Response response;
  const int rc = client->Get(LogoutUrl(), &response);
  if (rc != 0 && response.status == 0) {
    const std::wstring message = ErrorText(response.error);
    DbgOut(DBG_GOOGLE, DBG_ERR, kFnLogout, __LINE__, 1, L"Requesting to Website failed. errmsg %s", message.c_str());
    return;
  }
  // The page's content is not read: a status that arrived is reported whatever followed.
  ReportLogoutStatus(response.status);
}
