// The server's options: the members the main dialog keeps them in, and their moves between
// those members and HKEY_CURRENT_USER "SOFTWARE\Zelnor Windows Server", the key the tray
// program shares. Also the Run value "Velmar" that starts the server with the session.
//
// The main dialog inherits SrvOptionMembers and runs these operations on its window thread; its
// own CheckReg_Option and SetReg_Option add the refresh of its texts and option buttons.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "velmar/velmar_srv_records.h"

inline constexpr char kSrvOptionKey[] = "SOFTWARE\\Zelnor Windows Server";

inline constexpr uint32_t VELMAR_LANGUAGE_KOREAN = 0;
inline constexpr uint32_t VELMAR_LANGUAGE_ENGLISH = 1;
inline constexpr uint32_t VELMAR_LANGUAGE_JAPANESE = 5;
inline constexpr uint8_t OPTION_AUTOSTART_OFF = 0;
inline constexpr uint8_t OPTION_AUTOSTART_ON = 1;

namespace zelnor::platform {
class RegKey;
}

// A REG_DWORD of an open key; nullopt when it is missing or of another type or size.
std::optional<uint32_t> SrvReadDword(const zelnor::platform::RegKey& key, const char* name);
// Writes a REG_DWORD; false when the write failed.
bool SrvWriteDword(const zelnor::platform::RegKey& key, const char* name, uint32_t value);

// The tester's "testupdate" (REG_MULTI_SZ) of the option key, read into a cleared buffer of
// 2048 bytes: 1 with its first string (UTF-8) in *path; 0 when the value cannot be queried or
// is of another type (*type and *result tell, for the log); -1 when the key cannot be opened.
int SrvReadTestUpdate(std::string* path, uint32_t* type, long* result);

// Non-zero: FFmpeg's log level and the switch of its log relay. Read by FFmpeg's threads.
extern std::atomic<uint32_t> g_nFFmpegLog;

// An encoder setting: the window thread changes it, the screen thread reads it at every
// encoder rebuild. Copies take the value.
class SrvEncoderValue {
 public:
  SrvEncoderValue(int value = 0) : value_(value) {}
  SrvEncoderValue(const SrvEncoderValue& other) : value_(other.value_.load()) {}
  SrvEncoderValue& operator=(const SrvEncoderValue& other) {
    value_.store(other.value_.load());
    return *this;
  }
  SrvEncoderValue& operator=(int value) {
    value_.store(value);
    return *this;
  }
  operator int() const { return value_.load(); }

 private:
  std::atomic<int> value_;
};

// The members hold the new-key defaults until the options are read.
struct SrvOptionMembers {
  uint32_t m_Opt_CertType = 0;      // "auto_connect": 0 the user admits, 1 by connection code
  char16_t m_szAutoCode[16] = {};   // "auto_code": at most 15 characters, terminated
  uint8_t m_Opt_Tilt = 1;           // "tilt"
  uint8_t m_Opt_AutoUpdate = 1;     // "touch": the update check at start-up
  uint32_t m_Opt_Language = VELMAR_LANGUAGE_ENGLISH;  // "language": 0, 1 or 5
  uint8_t m_Opt_AutoStart = OPTION_AUTOSTART_OFF;     // "auto_start", always from the Run value
  uint8_t m_Opt_UseExtend2 = 1;     // "use_extend2": Windows' extend topology, not the virtual display
  uint8_t m_Opt_DispMode = OPTION_DISP_NATIVE;        // "resolution": 0..3
  uint8_t m_Opt_ImgQuality = 2;     // "img_Quality": 1, 2 or 3
  uint32_t m_nVerboseLog = 0;       // "verbose_log": the packet dumps write their bytes
  uint32_t m_Opt_GoogleAutoLogin = 0;  // "gaccount_autologin"
  std::u16string m_strGoogleUser;      // "gaccount_username", stored scrambled
  std::u16string m_strGooglePassword;  // "gaccount_password", stored scrambled (only)
  uint32_t m_reg_reset_primary = 1;    // "reset_primary"
  uint32_t m_Opt_CursorFix = 1;        // "adv_cursor_fix"; read and written by the option window
  std::u16string m_TestUpdate_Path;    // "testupdate"; read by the update check
  uint8_t m_bDispModeUnset = 0;        // no "resolution" was stored
  SrvEncoderValue m_qmin = 5;          // the encoder's quantiser floor, from the image quality
  SrvEncoderValue m_gop_size = 260;

  // Reads every option; a missing one gets its default and, as the option's rules say, is
  // written back. A new key gets the full default set. False when the key cannot be opened or
  // created: nothing is read or written and the members keep their values.
  bool CheckReg_Option();
  // Writes the options the option window and the Google dialog change. False (logged) when the
  // key cannot be opened: the caller then reads the options again (CheckReg_Option).
  bool SetReg_Option();
  // Writes "resolution" and "img_Quality"; false (logged) when the key cannot be had, after
  // reading every option again.
  bool SetReg_Resolution();
  // Whether the Run value "Velmar" exists, whatever its length.
  bool CheckAutoStart();
  // Writes the Run value: the program's path followed by " -startup".
  void AutoStart_RegistrationKey();
  void AutoStart_DeleteKey();
  // One of the two above, as m_Opt_AutoStart says.
  void AutoStart();
  // m_qmin and m_gop_size for m_Opt_ImgQuality 1, 2 or 3; another value changes neither. The
  // dialog sets m_bReset_DispPosition afterwards, so that the rebuild it asks for opens the
  // encoder with them.
  void ApplyImgQuality();
};
