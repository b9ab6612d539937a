// The Run value "Velmar" that starts the server with the session (platform/registry mirrors it
// to the desktop's autostart entry).
#include <string>
#include <vector>

#include "process/process.h"
#include "registry/reg_api.h"
#include "srv_log.h"
#include "srv_options.h"
#include "srv_text_util.h"
#include "zelnor/utf16.h"

using zelnor::platform::kAutostartValueName;
using zelnor::platform::kErrorMoreData;
using zelnor::platform::kErrorSuccess;
using zelnor::platform::kRegSz;
using zelnor::platform::kRunKey;
using zelnor::platform::RegKey;
using zelnor::platform::RegRoot;

namespace {

constexpr uint32_t kRunValueBufferBytes = 200;
constexpr size_t kModulePathUnits = 1024;

}  // namespace

bool SrvOptionMembers::CheckAutoStart() {
  RegKey key;
  if (key.Open(RegRoot::CurrentUser, kRunKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] Fail to Open Registry.\n");
    return false;
  }
  uint8_t buffer[kRunValueBufferBytes];
  uint32_t size = sizeof buffer;
  const long rc = key.QueryValue(kAutostartValueName, nullptr, buffer, &size);
  // Its presence counts, not its text: a program path of more than 91 characters does not fit
  // the buffer and still starts the program.
  if (rc == kErrorSuccess || rc == kErrorMoreData) {
    WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] AutoStart mode.\n");
    return true;
  }
  WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] This is not AutoStart mode.\n");
  return false;
}

void SrvOptionMembers::AutoStart_RegistrationKey() {
  std::u16string command =
      zelnor::Utf8ToUtf16(zelnor::platform::process::SelfExePath()).substr(0, kModulePathUnits);
  command += u" -startup";
  RegKey key;
  // The Run key always exists on Windows; a fresh home here has none yet.
  if (key.Create(RegRoot::CurrentUser, kRunKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart_RegistrationKey] error: fail to open registry\n");
    return;
  }
  // Stored without a terminator.
  const std::vector<uint8_t> bytes = zelnor::Utf16LeBytes(command);
  if (const long rc = key.SetValue(kAutostartValueName, kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
      rc != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart_RegistrationKey] error: fail set registry key, lastError: 0x%08x\n",
             static_cast<unsigned>(rc));
  }
}

void SrvOptionMembers::AutoStart_DeleteKey() {
  RegKey key;
  if (key.Open(RegRoot::CurrentUser, kRunKey) != kErrorSuccess) return;
  if (const long rc = key.DeleteValue(kAutostartValueName); rc != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart_DeleteKey] [AutoStart_DeleteKey]Fail Registry.\n");
    WriteLog(L"[CVelmar_SrvDlg::AutoStart_DeleteKey] [AutoStart_DeleteKey]ERROR : %s.\n",
             GetLastErrorText(static_cast<uint32_t>(rc)).c_str());
  }
}

void SrvOptionMembers::AutoStart() {
  if (m_Opt_AutoStart == OPTION_AUTOSTART_ON) {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart] m_Opt_AutoStart == OPTION_AUTOSTART_ON.\n");
    WriteLog(L"[CVelmar_SrvDlg::AutoStart] Call AutoStart_RegistrationKey().\n");
    AutoStart_RegistrationKey();
  } else {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart] m_Opt_AutoStart == OPTION_AUTOSTART_OFF.\n");
    WriteLog(L"[CVelmar_SrvDlg::AutoStart] Call AutoStart_DeleteKey().\n");
    AutoStart_DeleteKey();
  }
}
