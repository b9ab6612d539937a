// Google sign-out at exit.
#pragma once

#include <string>

class CGoogleOAuth {
 public:
  // When signed in (and the test-injection file does not pin the signed-out state), requests
  // $ZELNOR_GOOGLE_ACCOUNTS_URL (default "https://accounts.google.com") + "/Logout", at most 5 s.
  static void logoutGoogleAccount();
  // The sign-out address from the environment.
  static std::string LogoutUrl();
};
