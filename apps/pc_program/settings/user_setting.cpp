/*
 * Keeps the tray program's options in one record and mirrors them in the current user's registry
 * key. The load runs from the constructor: it reads the stored values, puts a default in place of
 * a missing or mistyped setting, and on a first run writes starting values instead. After that a
 * setter changes the record, writes the registry and, when the field lies in the part shared with
 * the core, sends that part on. A failed registry write is logged and does not undo the change in
 * the record. The e-mail and the token are scrambled on their way to the registry and unscrambled
 * at load.
 */
#include "settings/user_setting.h"

#include <dbgout/dbgout.h>

#include <QString>
#include <algorithm>
#include <string>
#include <vector>

#include "process/process.h"
#include "registry/reg_api.h"
#include "registry/registry.h"
#include "settings/windows_version.h"
#include "text/string_table.h"
#include "zelnor/str_scramble.h"
#include "zelnor/utf16.h"

using zelnor::platform::kErrorSuccess;
using zelnor::platform::kRegDword;
using zelnor::platform::kRegMultiSz;
using zelnor::platform::kRegOpenedExistingKey;
using zelnor::platform::kRegSz;
using zelnor::platform::RegKey;
using zelnor::platform::RegRoot;

namespace {

constexpr char kAutoConnect[] = "auto_connect";
constexpr char kAutoCode[] = "auto_code";
constexpr char kTilt[] = "tilt";
constexpr char kVirtualExtend[] = "virtual_extend";
constexpr char kCursorFix[] = "adv_cursor_fix";
constexpr char kScreenMode[] = "screen_mode";
constexpr char kAutoStart[] = "auto_start";
constexpr char kAutoUpdate[] = "auto_update";
constexpr char kLanguage[] = "language";
constexpr char kGoogleEmail[] = "gaccount_username";
constexpr char kGoogleAutoLogin[] = "gaccount_autologin";
constexpr char kGoogleToken[] = "gaccess_token_info";

constexpr int kCodeUnits = 15;
constexpr uint32_t kAutoCodeBytes = 31;  // the code's 30 bytes and one without meaning
// One unit less than GoogleEmail holds, so that its last unit stays zero as the terminator.
constexpr int kEmailUnits = 999;
// 4095 of the 4096 characters; the last one stays zero as the terminator.
constexpr int kTokenUnits = sizeof(USER_SETTING_INFO::GoogleAccessTokenInfo) - 1;
constexpr uint32_t kEmptyEmailBytes = 2001;

// A macro, not a function, so that __LINE__ gives the line of the call. The function name is
// passed in, which lets a helper log under another method's name.
#define UI_LOG(level, fn, ...) DbgOut(DBG_UI, (level), (fn), __LINE__, 0, __VA_ARGS__)

// For the log lines. Each UTF-16 unit becomes one wchar_t, so a surrogate pair stays two units
// even where wchar_t is 32 bits wide; null text gives an empty string.
std::wstring Wide(const char16_t* text, size_t units) {
  std::wstring w;
  for (size_t i = 0; text && i < units && text[i]; ++i) w.push_back(static_cast<wchar_t>(text[i]));
  return w;
}

// Length up to the first zero, looking at no unit past maximum: "abc" with a maximum of 2 gives 2.
// The text must not be null.
size_t UnitsOf(const char16_t* text, size_t maximum) {
  size_t n = 0;
  while (n < maximum && text[n]) ++n;
  return n;
}

// The added terminator gives the result at least one unit, even for an empty value, so
// DecryptStrBuff gets a real buffer and a size above zero.
std::vector<char16_t> UnitsFromBytes(const std::vector<uint8_t>& bytes) {
  const std::u16string text = zelnor::Utf16FromLeBytes(bytes.data(), bytes.size());
  std::vector<char16_t> units(text.begin(), text.end());
  units.push_back(u'\0');
  return units;
}

std::vector<uint8_t> BytesFromUnits(const char16_t* units, size_t count) {
  return zelnor::Utf16LeBytes(std::u16string_view(units, count));
}

// Every writer opens the settings key as RegCreateKeyExW would, writes and closes it.
long WriteSetting(const char* name, uint32_t type, const void* data, uint32_t size) {
  RegKey key;
  long rc = key.Create(RegRoot::CurrentUser, kUserSettingKey);
  if (rc == kErrorSuccess) rc = key.SetValue(name, type, data, size);
  return rc;
}

long WriteSettingDword(const char* name, uint32_t value) {
  // Low byte first by shifts, which does not depend on the host's byte order: 0x0102 is stored as
  // 02 01 00 00.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteSetting(name, kRegDword, bytes, sizeof bytes);
}

// The whole value, however long, or an error code.
long ReadWhole(const RegKey& key, const char* name, uint32_t* type, std::vector<uint8_t>* data) {
  uint32_t size = 0;
  // Without a buffer the query is there for the size; the second query then fetches the bytes.
  long rc = key.QueryValue(name, type, nullptr, &size);
  if (rc != kErrorSuccess) return rc;
  data->assign(size, 0);
  rc = key.QueryValue(name, type, data->data(), &size);
  data->resize(size);
  return rc;
}

// A DWORD setting's low byte, or its default written back.
void LoadDword(const RegKey& key, const char* name, uint8_t fallback, uint8_t* field) {
  uint8_t bytes[4] = {};
  uint32_t type = 0;
  uint32_t size = sizeof bytes;
  long rc = key.QueryValue(name, &type, bytes, &size);
  // All three must hold: a string, or a value of another size, under the same name is treated like
  // a missing one. A stored 258 (02 01 00 00) loads as 2.
  if (rc == kErrorSuccess && type == kRegDword && size == sizeof bytes) {
    *field = bytes[0];
    return;
  }
  UI_LOG(DBG_ERR, "CUserSetting::LoadUserSetting",
         L"[LoadUserSetting] Fail to Read Registry(%hs). ulRet: %d, type: %d. set default value %d", name,
         static_cast<int>(rc), static_cast<int>(type), fallback);
  *field = fallback;
  // Written back so that the next load finds a proper DWORD. The result is not looked at, as the
  // field already has its value.
  key.SetValue(name, kRegDword, std::vector<uint8_t>{fallback, 0, 0, 0}.data(), 4);
}

}  // namespace

// A failed load is only logged, so the object is built either way; if the key cannot be opened the
// record stays zeroed.
CUserSetting::CUserSetting() { LoadUserSetting(); }

CUserSetting::~CUserSetting() = default;

// Setters that change a field of Core call this last. The load does not call it, so loaded
// settings are not sent from there.
int CUserSetting::SendNotiToCore() {
  // The core reads the first 48 bytes, the ZELNOR_USER_SETTING.
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &m_UserSetting);
  if (rc < 0) UI_LOG(DBG_ERR, "CUserSetting::SendNotiToCore", L"SendNotiToCore() Fail. ErrorCode : %d", rc);
  return rc;
}

void CUserSetting::LoadUserSetting() {
  static constexpr char kFn[] = "CUserSetting::LoadUserSetting";
  ZELNOR_USER_SETTING& core = m_UserSetting.Core;
  RegKey key;
  uint32_t disposition = 0;
  // Create opens the key or makes it, and the disposition tells which: an existing key is read, a
  // new one is filled with starting values.
  if (long rc = key.Create(RegRoot::CurrentUser, kUserSettingKey, &disposition); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] RegCreateKeyEx fail. ulRet: %d", static_cast<int>(rc));
    return;
  }

  if (disposition == kRegOpenedExistingKey) {
    uint8_t byte = 0;
    LoadDword(key, kAutoConnect, 0, &byte);
    core.AutoConnect = byte;

    // Cleared first, so that a shorter code leaves no tail of an earlier one behind it.
    std::fill(std::begin(core.AutoConnectCode), std::end(core.AutoConnectCode), u'\0');
    uint8_t code[kAutoCodeBytes] = {};
    uint32_t type = 0;
    uint32_t size = sizeof code;
    long rc = key.QueryValue(kAutoCode, &type, code, &size);
    if (rc == kErrorSuccess && type == kRegSz) {
      // Takes whole little-endian pairs, at most 15. With 31 bytes the last pair is bytes 28 and
      // 29, and byte 30 is left out; with 7 bytes three units are read and the odd byte is
      // dropped.
      for (uint32_t i = 0; i + 1 < size && i / 2 < kCodeUnits; i += 2) {
        core.AutoConnectCode[i / 2] = static_cast<char16_t>(code[i] | (code[i + 1] << 8));
      }
      // The length is not stored but counted from the text: a code of four digits padded with
      // zeros gives 4.
      core.AutoConnectCodeLength = static_cast<uint32_t>(UnitsOf(core.AutoConnectCode, kCodeUnits));
    } else {
      UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] Fail to Read Registry(%hs). ulRet: %d. set empty code", kAutoCode,
             static_cast<int>(rc));
      core.AutoConnectCodeLength = 0;
      // An empty code is stored in the same 31-byte form that UpdateAutoConnect writes.
      const uint8_t zeroes[kAutoCodeBytes] = {};
      key.SetValue(kAutoCode, kRegSz, zeroes, sizeof zeroes);
    }

    LoadDword(key, kTilt, 1, &core.AutoTilt);
    // Version 6.2 is Windows 8. From there on a missing value defaults to on, before it to off.
    LoadDword(key, kVirtualExtend, IsWindowsVersionOrGreater(6, 2, 0) ? 1 : 0, &core.ZelnorVirtualExtend);
    LoadDword(key, kCursorFix, 1, &core.CursorOption);
    LoadDword(key, kScreenMode, 2, &core.ScreenMode);
    LoadDword(key, kAutoUpdate, 1, &m_UserSetting.AutoUpdate);
    LoadDword(key, kLanguage, 1, &m_UserSetting.Language);

    // Sized from the value, so that every e-mail the field holds comes back.
    std::fill(std::begin(m_UserSetting.GoogleEmail), std::end(m_UserSetting.GoogleEmail), u'\0');
    std::vector<uint8_t> stored;
    rc = ReadWhole(key, kGoogleEmail, &type, &stored);
    if (rc == kErrorSuccess && type == kRegSz) {
      // The count handed to DecryptStrBuff includes the terminator added by UnitsFromBytes, and
      // the output has the same size as the input.
      std::vector<char16_t> scrambled = UnitsFromBytes(stored);
      std::vector<char16_t> plain(scrambled.size(), u'\0');
      if (DecryptStrBuff(plain.data(), scrambled.data(), static_cast<int>(scrambled.size()))) {
        // At most 999 units go into the cleared field, so it stays zero-terminated. If
        // unscrambling fails, the e-mail remains empty and the registry value is left alone.
        std::copy_n(plain.begin(), std::min<size_t>(UnitsOf(plain.data(), plain.size()), kEmailUnits),
                    m_UserSetting.GoogleEmail);
        UI_LOG(DBG_TRACE, kFn, L"[LoadUserSetting] Suceess to DecryptStrBuff(google_email)");
      } else {
        UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] Fail to DecryptStrBuff(google_email)");
      }
    } else {
      UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] Fail to Read Registry(%hs). ulRet: %d. set empty e-mail",
             kGoogleEmail, static_cast<int>(rc));
      const std::vector<uint8_t> zeroes(kEmptyEmailBytes, 0);
      key.SetValue(kGoogleEmail, kRegSz, zeroes.data(), kEmptyEmailBytes);
    }

    LoadGoogleAccessToken();
    LoadDword(key, kGoogleAutoLogin, 0, &m_UserSetting.GoogleAutoLogin);

    // The Run value decides, not the stored auto_start: that one is not read by the load but
    // overwritten with what the Run key says.
    m_UserSetting.AutoStart = IsRegAutoStart() ? 1 : 0;
    key.SetValue(kAutoStart, kRegDword, std::vector<uint8_t>{m_UserSetting.AutoStart, 0, 0, 0}.data(), 4);
  } else {
    UI_LOG(DBG_TRACE, kFn, L"[LoadUserSetting] registry key not found, create it and set default value");
    // A first run has starting values of its own, not the fallbacks above: ScreenMode starts at 1
    // here, while a missing value in an existing key becomes 2.
    core.AutoConnect = 0;
    core.AutoConnectCodeLength = 0;
    std::fill(std::begin(core.AutoConnectCode), std::end(core.AutoConnectCode), u'\0');
    core.AutoTilt = 0;
    core.ZelnorVirtualExtend = 1;
    core.CursorOption = 1;
    core.Hidpi = 0;
    core.ScreenMode = 1;
    m_UserSetting.AutoStart = IsRegAutoStart() ? 1 : 0;
    m_UserSetting.AutoUpdate = 1;
    m_UserSetting.Language = 1;

    const uint8_t zeroes[kAutoCodeBytes] = {};
    key.SetValue(kAutoCode, kRegSz, zeroes, sizeof zeroes);
    // The Google values are not among these. The next load finds the key in place and then writes
    // defaults for the e-mail and the auto-login; a missing token is just skipped.
    const std::pair<const char*, uint8_t> defaults[] = {
        {kAutoConnect, core.AutoConnect},       {kTilt, core.AutoTilt},
        {kCursorFix, core.CursorOption},        {kVirtualExtend, core.ZelnorVirtualExtend},
        {kScreenMode, core.ScreenMode},         {kAutoStart, m_UserSetting.AutoStart},
        {kLanguage, m_UserSetting.Language},    {kAutoUpdate, m_UserSetting.AutoUpdate},
    };
    for (const auto& [name, value] : defaults) {
      if (long rc = key.SetValue(name, kRegDword, std::vector<uint8_t>{value, 0, 0, 0}.data(), 4); rc != 0) {
        UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] RegSetValueLey, %hs, value: %d, ulRet: %d", name, value,
               static_cast<int>(rc));
      }
    }
  }
  key.Close();
}

// Fills the token from the registry. Unlike the other settings, a missing one gets no default
// written back: the field just stays empty.
void CUserSetting::LoadGoogleAccessToken() {
  static constexpr char kFn[] = "CUserSetting::LoadGoogleAccessToken";
  std::fill(std::begin(m_UserSetting.GoogleAccessTokenInfo), std::end(m_UserSetting.GoogleAccessTokenInfo), '\0');
  RegKey key;
  std::vector<uint8_t> stored;
  uint32_t type = 0;
  long rc = key.Open(RegRoot::CurrentUser, kUserSettingKey);
  // Sized from the value: a token of up to 4095 characters comes back whole.
  if (rc == kErrorSuccess) rc = ReadWhole(key, kGoogleToken, &type, &stored);
  if (rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[LoadUserSetting] Fail to Read Registry(google_access_token_info). skip it");
    return;
  }
  std::vector<char16_t> scrambled = UnitsFromBytes(stored);
  // Zero-filled, so that units DecryptStrBuff does not write read as the end of the text.
  std::vector<char16_t> plain(scrambled.size(), u'\0');
  DecryptStrBuff(plain.data(), scrambled.data(), static_cast<int>(std::min<size_t>(scrambled.size(), kTokenUnits)));
  for (size_t i = 0; i < static_cast<size_t>(kTokenUnits) && plain[i]; ++i) {
    // Keeps the low byte, as the record's token is 8-bit: 0x0041 becomes 0x41.
    m_UserSetting.GoogleAccessTokenInfo[i] = static_cast<char>(plain[i] & 0xFF);
  }
}

// Type 0 turns automatic connection off; 1 turns it on and needs a code. A rejected call returns
// before the record, the registry or the core has changed. With type 0 a null code clears the
// stored one, while a code that is given is kept.
void CUserSetting::UpdateAutoConnect(uint8_t type, const char16_t* code, int codeLength) {
  static constexpr char kFn[] = "CUserSetting::UpdateAutoConnect";
  if (type > 1) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoConnect] Unknown CERTIFICATION_TYPE : %d", type);
    return;
  }
  if (type == 1 && (!code || codeLength <= 0)) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoConnect] Error. ConnectCode : %s, codeLength : %d",
           Wide(code, kCodeUnits).c_str(), codeLength);
    return;
  }
  ZELNOR_USER_SETTING& core = m_UserSetting.Core;
  core.AutoConnect = type;
  std::fill(std::begin(core.AutoConnectCode), std::end(core.AutoConnectCode), u'\0');
  // The core compares as many units as the length says: never more than the field holds.
  const int units = code ? std::clamp(codeLength, 0, kCodeUnits) : 0;
  // Copies exactly this many units and does not stop at a zero, so the code must have them to
  // read: a codeLength of 6 needs 6, one of 20 is cut to 15. With a count of 0 nothing is copied
  // and the empty literal is just a valid pointer.
  std::copy_n(code ? code : u"", units, core.AutoConnectCode);
  core.AutoConnectCodeLength = static_cast<uint32_t>(units);
  UI_LOG(DBG_TRACE, kFn, L"[UpdateAutoConnect] onOff %d,  ConnectCode : %s, codeLength : %d", type,
         Wide(core.AutoConnectCode, kCodeUnits).c_str(), codeLength);

  // The whole field goes out in a fixed form, low byte first: the digit 1 (0x0031) becomes 31 00.
  // Units past the code are zero, and so is byte 30, which the load passes over.
  uint8_t stored[kAutoCodeBytes] = {};
  for (int i = 0; i < kCodeUnits; ++i) {
    stored[2 * i] = static_cast<uint8_t>(core.AutoConnectCode[i]);
    stored[2 * i + 1] = static_cast<uint8_t>(core.AutoConnectCode[i] >> 8);
  }
  if (long rc = WriteSetting(kAutoCode, kRegSz, stored, sizeof stored); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoConnect] RegSetValueLey, keyname_auto_code, ulRet: %d", static_cast<int>(rc));
  }
  // The code is written before the switch, so an auto_connect of 1 follows its code into the
  // registry. A failure of one write does not hold back the other.
  if (long rc = WriteSettingDword(kAutoConnect, type); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoConnect] RegSetValueLey, keyname_auto_connect, value: %d, ulRet: %d", type,
           static_cast<int>(rc));
  }
  // Last, when the switch, the code and its length in Core agree. It is sent even if a registry
  // write failed.
  SendNotiToCore();
}

namespace {

// The on/off setters differ only in their field, value name and log words.
struct SwitchSetter {
  const char* function;    // for the log's function column
  const wchar_t* op;       // "UpdateAutoTilt"
  const char* valueName;   // "tilt"
  const wchar_t* keyTag;   // "keyname_tilt"
};

// True means the value was accepted, even if the registry write then failed; false means nothing
// was changed. The callers with a Core field use it to decide whether to tell the core.
bool ApplySwitch(const SwitchSetter& s, uint8_t onOff, uint8_t* field) {
  if (onOff > 1) {
    // op and keyTag become part of the format string, so a percent sign in them would be taken as
    // a conversion. The joined string lives until the call ends.
    DbgOut(DBG_UI, DBG_ERR, s.function, __LINE__, 0, (std::wstring(L"[") + s.op + L"] Unknown OPTION. onOff : %d").c_str(),
           onOff);
    return false;
  }
  DbgOut(DBG_UI, DBG_TRACE, s.function, __LINE__, 0, (std::wstring(L"[") + s.op + L"] onOff %d").c_str(), onOff);
  *field = onOff;
  if (long rc = WriteSettingDword(s.valueName, onOff); rc != kErrorSuccess) {
    DbgOut(DBG_UI, DBG_ERR, s.function, __LINE__, 0,
           (std::wstring(L"[") + s.op + L"] RegSetValueLey, " + s.keyTag + L", value: %d, ulRet: %d").c_str(), onOff,
           static_cast<int>(rc));
  }
  return true;
}

}  // namespace

void CUserSetting::UpdateAutoTilt(uint8_t onOff) {
  static constexpr SwitchSetter kSetter{"CUserSetting::UpdateAutoTilt", L"UpdateAutoTilt", kTilt, L"keyname_tilt"};
  // A refused value leaves Core as it was, so there is nothing new to send.
  if (ApplySwitch(kSetter, onOff, &m_UserSetting.Core.AutoTilt)) SendNotiToCore();
}

void CUserSetting::UpdateVirtualExtend(uint8_t onOff) {
  static constexpr SwitchSetter kSetter{"CUserSetting::UpdateVirtualExtend", L"UpdateVirtualExtend", kVirtualExtend,
                                        L"keyname_virtual_extend"};
  if (ApplySwitch(kSetter, onOff, &m_UserSetting.Core.ZelnorVirtualExtend)) SendNotiToCore();
}

void CUserSetting::UpdateCursorOption(uint8_t onOff) {
  static constexpr SwitchSetter kSetter{"CUserSetting::UpdateCursorOption", L"UpdateCursorOption", kCursorFix,
                                        L"keyname_adv_cursor_fix"};
  if (ApplySwitch(kSetter, onOff, &m_UserSetting.Core.CursorOption)) SendNotiToCore();
}

void CUserSetting::UpdateGoogleAutoLogin(uint8_t onOff) {
  static constexpr SwitchSetter kSetter{"CUserSetting::UpdateGoogleAutoLogin", L"UpdateGoogleAutoLogin",
                                        kGoogleAutoLogin, L"keyname_google_autologin"};
  // No SendNotiToCore here: GoogleAutoLogin is at offset 51, past the 48 bytes the core reads.
  ApplySwitch(kSetter, onOff, &m_UserSetting.GoogleAutoLogin);
}

void CUserSetting::UpdateScreenMode(uint8_t mode) {
  static constexpr char kFn[] = "CUserSetting::UpdateScreenMode";
  // Modes run from 1 to 3; 0 or 4 is refused before anything changes.
  if (mode < 1 || mode > 3) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateScreenMode] Unknown OPTION. mode : %d", mode);
    return;
  }
  UI_LOG(DBG_TRACE, kFn, L"[UpdateScreenMode] mode %d", mode);
  m_UserSetting.Core.ScreenMode = mode;
  if (long rc = WriteSettingDword(kScreenMode, mode); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateScreenMode] RegSetValueLey, keyname_screen_mode, value: %d, ulRet: %d", mode,
           static_cast<int>(rc));
  }
  SendNotiToCore();
}

void CUserSetting::UpdateAutoStart(uint8_t onOff) {
  static constexpr char kFn[] = "CUserSetting::UpdateAutoStart";
  // The Run value is what makes Windows start the program, and the next load takes AutoStart from
  // it; the auto_start setting written below is a copy of the choice.
  if (onOff == 1) {
    RegistrationAutoStart();
  } else if (onOff == 0) {
    DeleteKeyAutoStart();
  } else {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoStart] onOff %d", onOff);
  }
  m_UserSetting.AutoStart = onOff;
  if (long rc = WriteSettingDword(kAutoStart, onOff); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoStart] RegSetValueLey, keyname_auto_start, value: %d, ulRet: %d", onOff,
           static_cast<int>(rc));
  }
}

// AutoUpdate lies past the part the core reads, as do AutoStart and Language, so these setters end
// with the registry write.
void CUserSetting::UpdateAutoUpdate(uint8_t onOff) {
  static constexpr char kFn[] = "CUserSetting::UpdateAutoUpdate";
  UI_LOG(DBG_TRACE, kFn, L"[UpdateAutoUpdate] onOff %d", onOff);
  m_UserSetting.AutoUpdate = onOff;
  if (long rc = WriteSettingDword(kAutoUpdate, onOff); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateAutoUpdate] RegSetValueLey, keyname_auto_update, value: %d, ulRet: %d", onOff,
           static_cast<int>(rc));
  }
}

void CUserSetting::UpdateLanguage(uint8_t code) {
  static constexpr char kFn[] = "CUserSetting::UpdateLanguage";
  // The record and the registry take the code whatever the string table said of it.
  GetAppStringTable().SetLanguage(code);
  UI_LOG(DBG_TRACE, kFn, L"[UpdateLanguage] language %d", code);
  m_UserSetting.Language = code;
  if (long rc = WriteSettingDword(kLanguage, code); rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateLanguage] RegSetValueLey, keyname_language, value: %d, ulRet: %d", code,
           static_cast<int>(rc));
  }
}

// Null or a length of 0 or less is refused and keeps the old e-mail; clearing by null works for
// the token, not here.
void CUserSetting::UpdateGoogleEmail(const char16_t* email, int length) {
  static constexpr char kFn[] = "CUserSetting::UpdateGoogleEmail";
  if (!email || length <= 0) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateGoogleEmail] Error. idLength : %d", length);
    return;
  }
  std::fill(std::begin(m_UserSetting.GoogleEmail), std::end(m_UserSetting.GoogleEmail), u'\0');
  // Stops at the first zero, at length or at 999 units, whichever comes first, so it does no harm
  // if length counts a terminator.
  std::copy_n(email, UnitsOf(email, std::min(length, kEmailUnits)), m_UserSetting.GoogleEmail);
  m_UserSetting.GoogleEmailLength = length;
  UI_LOG(DBG_TRACE, kFn, L"[UpdateGoogleEmail]  idLength : %d", length);

  char16_t scrambled[1024] = {};
  EncryptStrBuff(scrambled, m_UserSetting.GoogleEmail, kEmailUnits);
  // Stored up to the first zero unit and without a terminator; UnitsFromBytes adds one again at
  // load.
  const std::vector<uint8_t> bytes = BytesFromUnits(scrambled, UnitsOf(scrambled, kEmailUnits));
  const uint8_t empty[2] = {};
  // The value is emptied before the new text is written. If the second write fails, an empty
  // e-mail is left behind, not the previous one.
  long rc = WriteSetting(kGoogleEmail, kRegSz, empty, sizeof empty);
  if (rc == kErrorSuccess) rc = WriteSetting(kGoogleEmail, kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateGoogleEmail] RegSetValueLey, keyname_google_email, ulRet: %d", static_cast<int>(rc));
  }
}

// Keeps the token in two forms: 8-bit characters in the record and scrambled 16-bit units in the
// registry, which LoadGoogleAccessToken narrows in the same way.
void CUserSetting::UpdateGoogleAccessToken(const char16_t* tokenInfo) {
  static constexpr char kFn[] = "CUserSetting::UpdateGoogleAccessToken";
  char* token = m_UserSetting.GoogleAccessTokenInfo;
  std::fill(token, token + sizeof m_UserSetting.GoogleAccessTokenInfo, '\0');
  // A longer text than the record holds is cut there, as it would be read back.
  const size_t units = tokenInfo ? UnitsOf(tokenInfo, kTokenUnits) : 0;
  if (units == 0) {
    UI_LOG(DBG_WARN, kFn, L"accessTokenInfo is NULL. update GoogleAccessTokenInfo UserSetting to NULL");
  }
  for (size_t i = 0; i < units; ++i) token[i] = static_cast<char>(tokenInfo[i] & 0xFF);

  const uint8_t empty[2] = {};
  // Written in either case: for a null or empty token this is the whole job and clears the stored
  // one, otherwise it precedes the new text.
  long rc = WriteSetting(kGoogleToken, kRegMultiSz, empty, sizeof empty);
  if (rc == kErrorSuccess && units > 0) {
    std::vector<char16_t> plain(tokenInfo, tokenInfo + units);
    plain.push_back(u'\0');
    std::vector<char16_t> scrambled(kTokenUnits + 1, u'\0');
    EncryptStrBuff(scrambled.data(), plain.data(), kTokenUnits);
    // The plain text's length sets the stored size, so 100 units give 200 bytes and no terminator.
    const std::vector<uint8_t> bytes = BytesFromUnits(scrambled.data(), units);
    rc = WriteSetting(kGoogleToken, kRegMultiSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  if (rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[UpdateGoogleAccessInfo] RegSetValueLey, keyname_google_access_token_info, ulRet: %d",
           static_cast<int>(rc));
  }
}

// Tells whether the Run value can be read; a Run key that cannot be opened counts as off.
bool CUserSetting::IsRegAutoStart() {
  static constexpr char kFn[] = "CUserSetting::IsRegAutoStart";
  RegKey key;
  UI_LOG(DBG_TRACE, kFn, L"Open Registry [SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run].");
  if (key.Open(RegRoot::CurrentUser, zelnor::platform::kRunKey) != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[IsRegAutoStart] Fail to Open Registry.");
    return false;
  }
  const long rc = zelnor::platform::QueryRunValue(key);
  key.Close();
  if (rc == kErrorSuccess) {
    UI_LOG(DBG_TRACE, kFn, L"[IsRegAutoStart] AutoStart mode.");
    return true;
  }
  UI_LOG(DBG_TRACE, kFn, L"[IsRegAutoStart] This is not AutoStart mode.");
  return false;
}

void CUserSetting::RegistrationAutoStart() {
  static constexpr char kFn[] = "CUserSetting::RegistrationAutoStart";
  // Fetched first, so that without a path the Run key is neither created nor changed.
  const std::string path = zelnor::platform::process::SelfExePath();
  if (path.empty()) {
    UI_LOG(DBG_ERR, kFn, L"[RegistrationAutoStart] error: fail to get the program path");
    return;
  }
  RegKey key;
  // The Run key always exists on Windows; here a fresh home has none yet.
  if (key.Create(RegRoot::CurrentUser, zelnor::platform::kRunKey) != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[RegistrationAutoStart] error: fail to open registry");
    return;
  }
  // The desktop's start-up list shows the program's name, not the value's.
  zelnor::platform::SetAutostartEntryName("Zelnor PC Program");
  const std::vector<uint8_t> bytes = zelnor::platform::RunValueData(path);
  if (long rc = key.SetValue(zelnor::platform::kAutostartValueName, kRegSz, bytes.data(),
                             static_cast<uint32_t>(bytes.size()));
      rc != kErrorSuccess) {
    UI_LOG(DBG_ERR, kFn, L"[RegistrationAutoStart] error: fail set registry key, lastError: 0x%08x",
           static_cast<unsigned>(rc));
  }
  key.Close();
}

void CUserSetting::DeleteKeyAutoStart() {
  static constexpr char kFn[] = "CUserSetting::DeleteKeyAutoStart";
  RegKey key;
  // Open rather than Create, so that removing the entry does not make a Run key that was not
  // there. A failure to open skips the delete and is reported by the same log lines.
  long rc = key.Open(RegRoot::CurrentUser, zelnor::platform::kRunKey);
  if (rc == kErrorSuccess) rc = key.DeleteValue(zelnor::platform::kAutostartValueName);
  if (rc == kErrorSuccess) {
    UI_LOG(DBG_TRACE, kFn, L"[DeleteKeyAutoStart] Success delete.");
  } else {
    const char* text = zelnor::platform::RegErrorText(rc);
    UI_LOG(DBG_ERR, kFn, L"[DeleteKeyAutoStart] Fail delete.");
    // The null test covers a code for which there is no text.
    UI_LOG(DBG_ERR, kFn, L"[DeleteKeyAutoStart] ERROR : %hs.", text ? text : "Unkown Error");
  }
  key.Close();
}
