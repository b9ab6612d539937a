// The user's options of the tray program: kept in one record whose first 48 bytes are the
// core's ZELNOR_USER_SETTING, stored under HKEY_CURRENT_USER "SOFTWARE\Zelnor Windows Server"
// and loaded once when the object is built. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelnorlib/zelnorlib.h"

// The settings record, laid out as the forms and the core expect it.
struct USER_SETTING_INFO {
  ZELNOR_USER_SETTING Core;  // what the core receives and sends back
  uint8_t AutoStart;         // 1 when the Run value exists
  uint8_t AutoUpdate;
  uint8_t Language;          // string-table language code
  uint8_t GoogleAutoLogin;
  int32_t GoogleEmailLength;  // as last given to UpdateGoogleEmail; not loaded
  char16_t GoogleEmail[1000];
  int32_t GoogleLoggedIn;     // run-time flags of the Google form, never stored
  int32_t NetworkConnected;
  char GoogleAccessTokenInfo[4096];  // 8-bit token record, zero-terminated
};
static_assert(offsetof(USER_SETTING_INFO, Core) == 0);
static_assert(sizeof(ZELNOR_USER_SETTING) == 48);
static_assert(offsetof(USER_SETTING_INFO, AutoStart) == 48);
static_assert(offsetof(USER_SETTING_INFO, AutoUpdate) == 49);
static_assert(offsetof(USER_SETTING_INFO, Language) == 50);
static_assert(offsetof(USER_SETTING_INFO, GoogleAutoLogin) == 51);
static_assert(offsetof(USER_SETTING_INFO, GoogleEmailLength) == 52);
static_assert(offsetof(USER_SETTING_INFO, GoogleEmail) == 56);
static_assert(offsetof(USER_SETTING_INFO, GoogleLoggedIn) == 2056);
static_assert(offsetof(USER_SETTING_INFO, NetworkConnected) == 2060);
static_assert(offsetof(USER_SETTING_INFO, GoogleAccessTokenInfo) == 2064);

inline constexpr char kUserSettingKey[] = "SOFTWARE\\Zelnor Windows Server";

class CUserSetting {
 public:
  // Starts from a zeroed record and loads it from the registry.
  CUserSetting();
  virtual ~CUserSetting();
  CUserSetting(const CUserSetting&) = delete;
  CUserSetting& operator=(const CUserSetting&) = delete;

  void LoadUserSetting();
  // Sends the first 48 bytes to the core (SET_USER_SETTING); the core's result.
  int SendNotiToCore();

  void UpdateAutoConnect(uint8_t type, const char16_t* code, int codeLength);
  void UpdateAutoTilt(uint8_t onOff);
  void UpdateVirtualExtend(uint8_t onOff);
  void UpdateCursorOption(uint8_t onOff);
  void UpdateScreenMode(uint8_t mode);
  void UpdateAutoStart(uint8_t onOff);
  void UpdateAutoUpdate(uint8_t onOff);
  void UpdateLanguage(uint8_t code);
  void UpdateGoogleAutoLogin(uint8_t onOff);
  void UpdateGoogleEmail(const char16_t* email, int length);
  // Zero-terminated; null or empty clears the token.
  void UpdateGoogleAccessToken(const char16_t* tokenInfo);

  bool IsRegAutoStart();
  void RegistrationAutoStart();
  void DeleteKeyAutoStart();

  USER_SETTING_INFO m_UserSetting{};

 private:
  void LoadGoogleAccessToken();
};
