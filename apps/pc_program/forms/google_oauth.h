// Google sign-in, the protocol side: the authorisation address, the two grants, the token
// record's freshness, the account's e-mail address and the sign-out. No state of its own:
// every operation reads and writes the user settings (theApp.m_UserSetting) on the GUI thread
// and blocks it for its one request.
//
// Addresses come from the environment (defaults Google's):
//   ZELNOR_GOOGLE_ACCOUNTS_URL  authorisation, token and sign-out ("https://accounts.google.com")
//   ZELNOR_GOOGLE_API_URL       user information ("https://www.googleapis.com")
//   ZELNOR_GOOGLE_SCOPE_HOST    host of the scope addresses ("www.googleapis.com")
//   ZELNOR_HTTP_CA_FILE         PEM file of the only CAs trusted (empty: the system's store)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The token record's "token_created" is a 64-bit FILETIME and must be read exactly.
#ifndef PICOJSON_USE_INT64
#error "PICOJSON_USE_INT64 must be defined for every file that includes picojson"
#endif
#include <picojson.h>

class CGoogleOAuth {
 public:
  static constexpr char kRedirectUri[] = "urn:ietf:wg:oauth:2.0:oob:auto";
  static constexpr char kClientId[] =
      "835207164093-t7mqe2xr9dwz4hc1kpv6ysg0bn3uaf8j.apps.googleusercontent.com";
  static constexpr char kClientSecret[] = "Rk4w_Tn7Hq-Zs2YcVb9Lx3Pe";
  static constexpr size_t kRequestBufferSize = 512;  // a request text with its zero
  static constexpr size_t kReplyBufferSize = 4096;   // a reply with its zero
  static constexpr size_t kReadPiece = 128;

  // The two scopes the sign-in asks for: the e-mail address, then Google Talk.
  static std::vector<std::string> DefaultScopes();
  static std::string buildAuthorizationUrl(const std::vector<std::string>& scopes);
  static std::string urlEncode(const std::string& text);

  static bool exchangeAuthorizationCodeForAccessToken(const char* code);
  static bool isTokenRecordValid(const picojson::value& record);
  static bool tryRefreshToken(const picojson::value& record);
  static bool refershToken(const picojson::value& record);
  static bool exchangeAccessTokenForEmail(const std::string& accessToken);

  // When signed in (and the test-injection file does not pin the signed-out state), requests
  // the accounts server's "/Logout", at most 5 s.
  static void logoutGoogleAccount();

  // Nonzero with the reply (at most 4095 bytes, zero-terminated) in `reply`, 0 on failure.
  static int sendSynchronousGetRequest(const char* url, char (&reply)[kReplyBufferSize]);
  // Always to the token endpoint, as a form.
  static int sendSynchronousPostRequest(const char* body, size_t length,
                                        char (&reply)[kReplyBufferSize]);

  // Addresses from the environment.
  static std::string AccountsUrl();
  static std::string ApiUrl();
  static std::string ScopeHost();
  static std::string SignupUrl();
  static std::string LogoutUrl();
  static std::string TokenUrl();
  static std::string UserInfoUrl();

  // The system time in FILETIME units (100 ns since 1601-01-01 UTC). Tests put their own clock
  // in; null restores the system's.
  using FileTimeClock = uint64_t (*)();
  static uint64_t CurrentFileTime();
  static void SetFileTimeClock(FileTimeClock clock);
};
