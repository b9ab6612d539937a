// The main window, the tray and the session: the PC line, the Windows version, the helper
// service's procedure. The window's own look, the tray and the popups come later; their
// functions are hooks here.
#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "net/net.h"
#include "process/process.h"
#include "service/service.h"
#include "shell/single_instance.h"
#include "service/service_wire.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "sysinfo/sysinfo.h"

namespace {

QString AddressText(uint32_t addr) {
  const uint32_t host = ntohl(addr);
  return QStringLiteral("%1.%2.%3.%4")
      .arg(host >> 24)
      .arg((host >> 16) & 0xFF)
      .arg((host >> 8) & 0xFF)
      .arg(host & 0xFF);
}

}  // namespace

QString CVelmar_SrvDlg::GetPCInfo_IP() {
  const std::vector<zelnor::platform::net::IpAddrRow> table = zelnor::platform::net::GetIpAddrTable();
  if (table.empty()) {
    WriteLog(L"[CVelmar_SrvDlg::GetPCInfo_IP] ERROR: GetIpAddrTable, dwRet: %d, lastError: 0x%08x\n", 232, 0);
    return {};
  }
  const uint32_t loopback = htonl(0x7F000001u);
  QString first;
  for (size_t i = 0; i < table.size(); ++i) {
    const zelnor::platform::net::IpAddrRow& row = table[i];
    WriteLog(L"[CVelmar_SrvDlg::GetPCInfo_IP] index: %d, interface: %d, type: %d, address: %s, mask: %s\n",
             static_cast<int>(i), static_cast<int>(row.index), 1, AddressText(row.addr).toStdWString().c_str(),
             AddressText(row.mask).toStdWString().c_str());
    if (row.addr != 0 && row.addr != loopback && first.isEmpty()) first = AddressText(row.addr);
  }
  if (first.isEmpty()) {
    first = AddressText(table.front().addr);
    WriteLog(L"[CVelmar_SrvDlg::GetPCInfo_IP] network not available, show first one: %s\n",
             first.toStdWString().c_str());
  }
  return first;
}

void CVelmar_SrvDlg::Get_OS_Version() {
  const zelnor::platform::WinVersionProfile profile = zelnor::platform::GetSysInfo().Version();
  m_OS_Ver_major = profile.reportedMajor;
  m_OS_Ver_minor = profile.reportedMinor;
  m_OS_Ver_edition = profile.hasProductInfo ? profile.productInfo : 0;
  WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] major: %d, minor: %d, edition: %d\n", static_cast<int>(m_OS_Ver_major),
           static_cast<int>(m_OS_Ver_minor), static_cast<int>(m_OS_Ver_edition));
}

namespace {

// The service manager with the helper service opened; null (logged under `function`) when
// either cannot be had.
std::unique_ptr<zelnor::platform::ServiceManager> OpenHelperService(const wchar_t* function) {
  std::unique_ptr<zelnor::platform::ServiceManager> scm = zelnor::platform::CreateServiceManager();
  if (const uint32_t error = scm->Connect()) {
    WriteLog(L"[%s] OpenSCManager failed, lastError: %d\n", function, static_cast<int>(error));
    return nullptr;
  }
  if (const uint32_t error = scm->OpenService("nxvdrsvc")) {
    WriteLog(L"[%s] OpenService failed, lastError: %d\n", function, static_cast<int>(error));
    return nullptr;
  }
  return scm;
}

// Sends a control code; a failure is logged with the service's state.
void ControlHelperService(zelnor::platform::ServiceManager& scm, uint32_t code, const wchar_t* function) {
  const zelnor::platform::ServiceControlResult result = scm.Control("nxvdrsvc", code);
  if (!result.ok) {
    WriteLog(L"[%s] ControlService(%d) failed, error: %d, state: %d\n", function, static_cast<int>(code),
             static_cast<int>(result.lastError), static_cast<int>(result.currentState));
  }
}

}  // namespace

// The helper service's procedure is restarted at start (stop, a pause, start) and stopped at
// the end.
void CVelmar_SrvDlg::StartNXVdrProc() {
  static constexpr wchar_t kFn[] = L"CVelmar_SrvDlg::StartNXVdrProc";
  std::unique_ptr<zelnor::platform::ServiceManager> scm = OpenHelperService(kFn);
  if (!scm) return;
  ControlHelperService(*scm, zelnor::platform::svcwire::kStopProcedure, kFn);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ControlHelperService(*scm, zelnor::platform::svcwire::kStartProcedure, kFn);
  WriteLog(L"[CVelmar_SrvDlg::StartNXVdrProc] Procedure started\n");
}

void CVelmar_SrvDlg::StopNXVdrProc() {
  static constexpr wchar_t kFn[] = L"CVelmar_SrvDlg::StopNXVdrProc";
  std::unique_ptr<zelnor::platform::ServiceManager> scm = OpenHelperService(kFn);
  if (!scm) return;
  ControlHelperService(*scm, zelnor::platform::svcwire::kStopProcedure, kFn);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  WriteLog(L"[CVelmar_SrvDlg::StopNXVdrProc] Procedure stopped\n");
}

void CVelmar_SrvDlg::Set_MainDlgShow() {
  m_bStartInTray = FALSE;
  zelnor::shell::ShowAndActivate(this);
}

// HOOK CVelmar_SrvDlg::AddTrayIcon: the tray icon (id 274) comes with the tray.
void CVelmar_SrvDlg::AddTrayIcon() {}
// HOOK CVelmar_SrvDlg::RemoveTrayIcon: removes the tray icon when it was added.
void CVelmar_SrvDlg::RemoveTrayIcon() {}
// HOOK CVelmar_SrvDlg::UpdateTrayIcon: the icon and tip of the connection state.
void CVelmar_SrvDlg::UpdateTrayIcon() {}
// HOOK CVelmar_SrvDlg::ShowDisconnectedBalloon: the "disconnected" balloon.
void CVelmar_SrvDlg::ShowDisconnectedBalloon() {}
// HOOK CVelmar_SrvDlg::HideBalloon: empties the tray balloon and hides the message popup.
void CVelmar_SrvDlg::HideBalloon() {}
// HOOK CVelmar_SrvDlg::CloseOkPopup: ends an open OK popup.
void CVelmar_SrvDlg::CloseOkPopup() {}
// HOOK CVelmar_SrvDlg::UpdateOptionButtons: the option indicators.
void CVelmar_SrvDlg::UpdateOptionButtons() {}
// The texts of the current language; the window's controls that show them come with the
// window's look.
void CVelmar_SrvDlg::UpdateLanguageTexts() {
  const std::string exe = zelnor::platform::process::SelfExePath();
  m_Texts = LoadStringTable(exe.substr(0, exe.rfind('/') + 1), m_Opt_Language);
  UpdateTrayIcon();
  PostMessage(UM_SRV_UPDATE_STATUS, 0, 0);
}
// HOOK CVelmar_SrvDlg::LayoutControls: the controls, the background and the skins.
void CVelmar_SrvDlg::LayoutControls() {}
// HOOK CVelmar_SrvDlg::CreateFonts: the seven fonts of the language.
void CVelmar_SrvDlg::CreateFonts() {}
// HOOK CVelmar_SrvDlg::RegisterFFmpegLog: FFmpeg's log level and its relay into the log.
void CVelmar_SrvDlg::RegisterFFmpegLog() {}
// HOOK CVelmar_SrvDlg::CreateChildWindows: the message popup, the Google dialog and the option
// window, created hidden.
void CVelmar_SrvDlg::CreateChildWindows() {}
// HOOK CVelmar_SrvDlg::DestroyChildWindows: destroys them.
void CVelmar_SrvDlg::DestroyChildWindows() {}
// HOOK CVelmar_SrvDlg::ShowPopup_ClientProtocolHigh: the notice of a newer tablet protocol.
void CVelmar_SrvDlg::ShowPopup_ClientProtocolHigh() {}
// HOOK CVelmar_SrvDlg::ShowPopup_ServerProtocolHigh: the notice of an older tablet protocol.
void CVelmar_SrvDlg::ShowPopup_ServerProtocolHigh() {}
// HOOK CVelmar_SrvDlg::HideMessagePopup: hides the message popup unless it shows the
// "disconnected" notice.
void CVelmar_SrvDlg::HideMessagePopup() {}
// HOOK CVelmar_SrvDlg::UpdateExtend2Controls: the option window's extend-mode controls.
void CVelmar_SrvDlg::UpdateExtend2Controls() {}
// HOOK CVelmar_SrvDlg::ReloadOptionWindow: the option window reloads its pages.
void CVelmar_SrvDlg::ReloadOptionWindow() {}
// HOOK CVelmar_SrvDlg::EnableDisconnectButton: the disconnect button (1028).
void CVelmar_SrvDlg::EnableDisconnectButton(BOOL) {}
