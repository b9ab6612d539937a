// The Run value "Velmar" that starts the server with the session (platform/registry mirrors it
// to the desktop's autostart entry).
#include <string>
#include <vector>

#include "process/process.h"
#include "registry/reg_api.h"
#include "registry/registry.h"
#include "srv_log.h"
#include "srv_options.h"
#include "srv_text_util.h"
#include "zelnor/utf16.h"

using zelnor::platform::kAutostartValueName;
using zelnor::platform::kErrorSuccess;
using zelnor::platform::kRegSz;
using zelnor::platform::kRunKey;
using zelnor::platform::RegKey;
using zelnor::platform::RegRoot;

bool SrvOptionMembers::CheckAutoStart() {
  RegKey key;
  if (key.Open(RegRoot::CurrentUser, kRunKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] Fail to Open Registry.\n");
    return false;
  }
  // Its presence counts, not its text: a program path of more than 91 characters, longer than
  // the 200 bytes a query once read, still starts the program.
  if (zelnor::platform::QueryRunValue(key) == kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] AutoStart mode.\n");
    return true;
  }
  WriteLog(L"[CVelmar_SrvDlg::CheckAutoStart] This is not AutoStart mode.\n");
  return false;
}

void SrvOptionMembers::AutoStart_RegistrationKey() {
  RegKey key;
  // The Run key always exists on Windows; a fresh home here has none yet.
  if (key.Create(RegRoot::CurrentUser, kRunKey) != kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::AutoStart_RegistrationKey] error: fail to open registry\n");
    return;
  }
  // The desktop's start-up list shows the program's name, not the value's.
  zelnor::platform::SetAutostartEntryName("Zelnor Windows Server");
  const std::vector<uint8_t> bytes = zelnor::platform::RunValueData(zelnor::platform::process::SelfExePath());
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
