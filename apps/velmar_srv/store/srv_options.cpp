// The options in the registry: reading them with their defaults and write-back rules, writing
// what the option window changed, and the image-quality table.
#include "srv_options.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "registry/reg_api.h"
#include "srv_log.h"
#include "srv_os_version.h"
#include "zelnor/str_scramble.h"
#include "zelnor/utf16.h"

using zelnor::platform::kErrorSuccess;
using zelnor::platform::kRegDword;
using zelnor::platform::kRegOpenedExistingKey;
using zelnor::platform::kRegSz;
using zelnor::platform::RegKey;
using zelnor::platform::RegRoot;

std::atomic<uint32_t> g_nFFmpegLog{0};

// A value of another type or length is refused, not converted, so callers treat it like a missing
// one.
std::optional<uint32_t> SrvReadDword(const RegKey& key, const char* name) {
  uint8_t bytes[4] = {};
  uint32_t type = 0;
  uint32_t size = sizeof bytes;
  if (key.QueryValue(name, &type, bytes, &size) != kErrorSuccess || type != kRegDword || size != sizeof bytes) {
    return std::nullopt;
  }
  // Little-endian: 04 01 00 00 gives 260. The top byte is widened to unsigned first, since
  // shifting 0x80 or more by 24 as an int would reach the sign bit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool SrvWriteDword(const RegKey& key, const char* name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return key.SetValue(name, kRegDword, bytes, sizeof bytes) == kErrorSuccess;
}

// On -1 none of the outputs is touched, and *path is written only with result 1, so callers have
// to look at the result first.
int SrvReadTestUpdate(std::string* path, uint32_t* type, long* result) {
  RegKey key;
  if (key.Open(RegRoot::CurrentUser, kSrvOptionKey) != kErrorSuccess) return -1;
  uint8_t buffer[2048] = {};
  uint32_t size = sizeof buffer;
  *type = 0;
  *result = key.QueryValue("testupdate", type, buffer, &size);
  if (*result != kErrorSuccess || *type != zelnor::platform::kRegMultiSz) return 0;
  // The first string: up to its terminator, or the whole buffer.
  std::u16string units = zelnor::Utf16FromLeBytes(buffer, size);
  // A value that is empty or begins with a terminator still yields 1, with an empty path.
  const size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  *path = zelnor::Utf16ToUtf8(units);
  return 1;
}

namespace {

// "auto_code" is read and written as the member's first 31 bytes: 15 characters and half a
// terminator. A fresh key gets 32 zero bytes.
constexpr uint32_t kAutoCodeBytes = 31;
// One byte more than ReadAutoCode's limit: the first read of a fresh key finds the 32 bytes too
// long, counts the code as missing and stores 31 zero bytes instead. The code is empty either way.
constexpr uint32_t kNewAutoCodeBytes = 32;
// Account values: read with a buffer of 1024 bytes, scrambled in one of 1024 units.
constexpr uint32_t kAccountReadBytes = 1024;
constexpr int kAccountUnits = 1024;
constexpr uint32_t kNewAccountBytes = 100;
constexpr int kGopSize = 260;

std::optional<uint32_t> ReadDword(const RegKey& key, const char* name) { return SrvReadDword(key, name); }

void WriteDword(const RegKey& key, const char* name, uint32_t value) { SrvWriteDword(key, name, value); }

void WriteZeroes(const RegKey& key, const char* name, uint32_t type, uint32_t count) {
  const std::vector<uint8_t> zeroes(count, 0);
  key.SetValue(name, type, zeroes.data(), count);
}

// The stored value, or the fallback, written back.
uint32_t ReadOrRepair(const RegKey& key, const char* name, uint32_t fallback) {
  // A value of the wrong type is overwritten as well, since ReadDword reports it as missing. The
  // range is not checked here, and a failed write-back still returns the fallback.
  if (std::optional<uint32_t> value = ReadDword(key, name)) return *value;
  WriteDword(key, name, fallback);
  return fallback;
}

// An account value unscrambled; empty when it cannot be read (missing, not a string, longer
// than the buffer).
std::u16string ReadAccountText(const RegKey& key, const char* name) {
  uint8_t stored[kAccountReadBytes] = {};
  uint32_t type = 0;
  uint32_t size = sizeof stored;
  if (key.QueryValue(name, &type, stored, &size) != kErrorSuccess || type != kRegSz) return {};
  // The scrambled text ends at its first 0 or at the end of what was read.
  const std::u16string scrambled = zelnor::Utf16FromLeBytes(stored, size);
  // One zeroed unit more than the count given to DecryptStrBuff, so the text below is terminated
  // even if all 1024 units are filled.
  std::vector<char16_t> plain(kAccountUnits + 1, u'\0');
  DecryptStrBuff(plain.data(), scrambled.c_str(), kAccountUnits);
  return std::u16string(plain.data());
}

// Scrambles the text and stores its units without a terminator. EncryptStrBuff's result.
int WriteAccountText(const RegKey& key, const char* name, const std::u16string& text) {
  std::vector<char16_t> scrambled(kAccountUnits, u'\0');
  const int ret = EncryptStrBuff(scrambled.data(), text.c_str(), kAccountUnits);
  // Leaves the value already in the registry unchanged.
  if (!ret) return ret;
  // The length comes from the plain text, up to its first NUL, because the scrambled buffer is a
  // fixed 1024 units: "abc" stores 3 units, 6 bytes.
  const size_t units = std::min<size_t>(std::char_traits<char16_t>::length(text.c_str()), kAccountUnits);
  const std::vector<uint8_t> bytes = zelnor::Utf16LeBytes(std::u16string_view(scrambled.data(), units));
  key.SetValue(name, kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return ret;
}

// The quantiser floor of image quality 1, 2 or 3; 0 for any other value.
int QminOfQuality(uint8_t quality) {
  // Zero doubles as the sign of an unknown quality, which ReadImgQuality and ApplyImgQuality test
  // for, so no real quality may map to it. A lower floor allows finer quantising, so 1 is the
  // sharpest setting.
  switch (quality) {
    case 1: return 1;
    case 2: return 5;
    case 3: return 14;
    default: return 0;
  }
}

// Windows' extend topology is the default before Windows 8, the virtual display from then on.
uint8_t DefaultUseExtend2() { return CheckOSVersion_Win8() ? 0 : 1; }

void WriteAutoCode(const RegKey& key, const char16_t (&code)[16]) {
  // All 16 units are converted to 32 bytes, of which 31 are stored. The temporary byte vector
  // lives until SetValue has returned.
  key.SetValue("auto_code", kRegSz, zelnor::Utf16LeBytes(std::u16string_view(code, 16)).data(), kAutoCodeBytes);
}

void ReadAutoCode(const RegKey& key, SrvOptionMembers& o) {
  uint8_t stored[kAutoCodeBytes + 1] = {};
  uint32_t type = 0;
  uint32_t size = kAutoCodeBytes;
  // Cleared first so that a shorter stored code leaves no old characters behind it, and so that
  // the repair at the end writes an empty code.
  std::fill(std::begin(o.m_szAutoCode), std::end(o.m_szAutoCode), u'\0');
  // A longer value, a code of 16 characters or more, does not fit and counts as missing.
  if (key.QueryValue("auto_code", &type, stored, &size) == kErrorSuccess && type == kRegSz) {
    // The 31 bytes hold 15 whole units, and copying at most 15 keeps the last slot for the
    // terminator.
    zelnor::Utf16FromLeBytes(stored, size).copy(o.m_szAutoCode, 15);
    o.m_szAutoCode[15] = u'\0';
    return;
  }
  WriteAutoCode(key, o.m_szAutoCode);
}

void ReadImgQuality(const RegKey& key, SrvOptionMembers& o) {
  // The test sees just the low byte: a stored 258 passes as 2, while 7 gets quality 2 and floor 5
  // below.
  o.m_Opt_ImgQuality = static_cast<uint8_t>(ReadOrRepair(key, "img_Quality", 2));
  int qmin = QminOfQuality(o.m_Opt_ImgQuality);
  // Another value stays in the registry; the member falls back to the middle quality.
  if (qmin == 0) {
    o.m_Opt_ImgQuality = 2;
    qmin = QminOfQuality(2);
  }
  o.m_qmin = qmin;
  o.m_gop_size = kGopSize;
}

// Fills the members value by value: those read through ReadOrRepair are also completed in the
// registry, those with value_or(0) are not. m_Opt_CursorFix is not read here and keeps its value.
void ReadExistingKey(const RegKey& key, SrvOptionMembers& o) {
  WriteLog(L"[CVelmar_SrvDlg::CheckReg_Option] Open Registry(Existing Key)\n");
  o.m_strGoogleUser = ReadAccountText(key, "gaccount_username");
  o.m_strGooglePassword = ReadAccountText(key, "gaccount_password");
  // Not written back when missing.
  o.m_Opt_GoogleAutoLogin = ReadDword(key, "gaccount_autologin").value_or(0);
  g_nFFmpegLog = ReadDword(key, "ffmpeg_log").value_or(0);
  o.m_nVerboseLog = ReadDword(key, "verbose_log").value_or(0);

  o.m_reg_reset_primary = ReadOrRepair(key, "reset_primary", 1);
  o.m_Opt_CertType = ReadOrRepair(key, "auto_connect", 0);
  ReadAutoCode(key, o);
  // 8-bit members take the stored value's low byte.
  o.m_Opt_Tilt = static_cast<uint8_t>(ReadOrRepair(key, "tilt", 1));
  o.m_Opt_AutoUpdate = static_cast<uint8_t>(ReadOrRepair(key, "touch", 1));
  // An existing key that lacks the value gets Korean, whereas WriteNewKey starts with English.
  o.m_Opt_Language = ReadOrRepair(key, "language", VELMAR_LANGUAGE_KOREAN);
  o.m_Opt_UseExtend2 = static_cast<uint8_t>(ReadOrRepair(key, "use_extend2", DefaultUseExtend2()));

  // The stored "auto_start" is not consulted but overwritten, so a Run value removed from outside
  // shows up as off at the next read.
  o.m_Opt_AutoStart = o.CheckAutoStart() ? OPTION_AUTOSTART_ON : OPTION_AUTOSTART_OFF;
  WriteDword(key, "auto_start", o.m_Opt_AutoStart);

  // Written out instead of using ReadOrRepair because a missing value must also set
  // m_bDispModeUnset. After the write-back the next read finds a value, and it leaves the flag as
  // it was.
  if (std::optional<uint32_t> mode = ReadDword(key, "resolution")) {
    o.m_Opt_DispMode = static_cast<uint8_t>(*mode);
  } else {
    o.m_Opt_DispMode = OPTION_DISP_NATIVE;
    WriteDword(key, "resolution", o.m_Opt_DispMode);
    o.m_bDispModeUnset = 1;
  }
  ReadImgQuality(key, o);
}

// Sets members and registry values in step, so that a later ReadExistingKey finds the same
// options. The two log settings are reset in memory only, and no values are created for them.
void WriteNewKey(const RegKey& key, SrvOptionMembers& o) {
  WriteLog(L"[CVelmar_SrvDlg::CheckReg_Option] registry key not found, create it and set default value\n");
  o.m_bDispModeUnset = 1;

  std::fill(std::begin(o.m_szAutoCode), std::end(o.m_szAutoCode), u'\0');
  WriteZeroes(key, "auto_code", kRegSz, kNewAutoCodeBytes);
  o.m_Opt_CertType = 0;
  WriteDword(key, "auto_connect", o.m_Opt_CertType);
  // The Run value lives outside this key and may exist already, so even a new key takes its state
  // from there.
  o.m_Opt_AutoStart = o.CheckAutoStart() ? OPTION_AUTOSTART_ON : OPTION_AUTOSTART_OFF;
  WriteDword(key, "auto_start", o.m_Opt_AutoStart);
  o.m_Opt_ImgQuality = 2;
  o.m_qmin = QminOfQuality(2);
  o.m_gop_size = kGopSize;
  WriteDword(key, "img_Quality", o.m_Opt_ImgQuality);
  o.m_Opt_Language = VELMAR_LANGUAGE_ENGLISH;
  WriteDword(key, "language", o.m_Opt_Language);
  o.m_Opt_DispMode = OPTION_DISP_NATIVE;
  WriteDword(key, "resolution", o.m_Opt_DispMode);
  o.m_Opt_Tilt = 1;
  WriteDword(key, "tilt", o.m_Opt_Tilt);
  o.m_Opt_AutoUpdate = 1;
  WriteDword(key, "touch", o.m_Opt_AutoUpdate);
  WriteDword(key, "xpos_attach", 0);
  WriteDword(key, "ypos_attach", 0);
  o.m_Opt_UseExtend2 = DefaultUseExtend2();
  WriteDword(key, "use_extend2", o.m_Opt_UseExtend2);
  o.m_Opt_GoogleAutoLogin = 0;
  WriteDword(key, "gaccount_autologin", o.m_Opt_GoogleAutoLogin);
  o.m_strGoogleUser.clear();
  WriteZeroes(key, "gaccount_username", kRegSz, kNewAccountBytes);
  o.m_strGooglePassword.clear();
  WriteZeroes(key, "gaccount_password", kRegSz, kNewAccountBytes);
  o.m_reg_reset_primary = 1;
  WriteDword(key, "reset_primary", o.m_reg_reset_primary);
  o.m_Opt_CursorFix = 1;
  WriteDword(key, "adv_cursor_fix", o.m_Opt_CursorFix);
  o.m_nVerboseLog = 0;
  g_nFFmpegLog = 0;
}

}  // namespace

bool SrvOptionMembers::CheckReg_Option() {
  RegKey key;
  uint32_t disposition = 0;
  if (key.Create(RegRoot::CurrentUser, kSrvOptionKey, &disposition) != kErrorSuccess) return false;
  // What Create reports decides the path, not the key's contents: a key that exists but is empty
  // is repaired value by value, with ReadExistingKey's defaults. SetReg_Option and
  // SetReg_Resolution can create the key too, and a later call then takes that path.
  if (disposition == kRegOpenedExistingKey) {
    ReadExistingKey(key, *this);
  } else {
    WriteNewKey(key, *this);
  }
  key.Close();
  return true;
}

// Leaves out "resolution" and "img_Quality", which SetReg_Resolution writes. True means that the
// key was opened; the results of the single writes do not change it.
bool SrvOptionMembers::SetReg_Option() {
  RegKey key;
  if (key.Create(RegRoot::CurrentUser, kSrvOptionKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::SetReg_Option] Fail Opened or Created Registry.\n");
    WriteLog(L"[CVelmar_SrvDlg::SetReg_Option] Call CheckReg_Option().\n");
    return false;
  }
  WriteDword(key, "auto_connect", m_Opt_CertType);
  WriteAutoCode(key, m_szAutoCode);
  WriteDword(key, "tilt", m_Opt_Tilt);
  WriteDword(key, "touch", m_Opt_AutoUpdate);
  WriteDword(key, "language", m_Opt_Language);
  WriteDword(key, "auto_start", m_Opt_AutoStart);
  WriteDword(key, "use_extend2", m_Opt_UseExtend2);
  WriteDword(key, "gaccount_autologin", m_Opt_GoogleAutoLogin);
  // A failure costs just the user name: its old registry value stays and the remaining options are
  // still saved.
  if (const int ret = WriteAccountText(key, "gaccount_username", m_strGoogleUser); !ret) {
    WriteLog(L"[CVelmar_SrvDlg::SetReg_Option] EncryptStrBuff, ret: %d, username will not be saved\n", ret);
  }
  WriteAccountText(key, "gaccount_password", m_strGooglePassword);
  key.Close();
  return true;
}

void SrvOptionMembers::ApplyImgQuality() {
  // Unlike ReadImgQuality, an unknown quality is not replaced here: the member and both encoder
  // values stay as they are. Quality 3 sets the floor to 14.
  if (const int qmin = QminOfQuality(m_Opt_ImgQuality)) {
    m_qmin = qmin;
    m_gop_size = kGopSize;
  }
}

bool SrvOptionMembers::SetReg_Resolution() {
  RegKey key;
  if (key.Create(RegRoot::CurrentUser, kSrvOptionKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::SetReg_Resolution] error: Fail Opened or Created Registry. Set Registry to "
             L"m_Opt_DispMode.\n");
    // If the key can be had this time, the unsaved display mode and quality are replaced by the
    // stored ones; otherwise the members keep the unsaved values. The result is false in both
    // cases.
    CheckReg_Option();
    return false;
  }
  SrvWriteDword(key, "resolution", m_Opt_DispMode);
  SrvWriteDword(key, "img_Quality", m_Opt_ImgQuality);
  key.Close();
  return true;
}
