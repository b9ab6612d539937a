// The main window: the PC line, the Windows version, the helper service's procedure.
#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "net/net.h"
#include "service/service.h"
#include "shell/single_instance.h"
#include "service/service_wire.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_option_dialog.h"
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

// Returns the first usable IPv4 address as text and fills the network page's list with all usable
// ones on the way. Without the option dialog the list is skipped and the result is the same. An
// empty address table gives an empty string.
QString CVelmar_SrvDlg::GetPCInfo_IP() {
  CDlgOptNetwork* addresses = m_pDlgOptMain ? m_pDlgOptMain->Network() : nullptr;
  // Cleared before the table is read, so repeated calls do not pile up entries and an empty table
  // leaves an empty list.
  if (addresses) addresses->ClearIPAddresses();
  const std::vector<zelnor::platform::net::IpAddrRow> table = zelnor::platform::net::GetIpAddrTable();
  if (table.empty()) {
    // Both numbers in this log line are constants, not results of the call.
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
    if (row.addr == 0 || row.addr == loopback) continue;
    if (first.isEmpty()) first = AddressText(row.addr);
    if (addresses) addresses->AddIPAddress(AddressText(row.addr));
  }
  if (first.isEmpty()) {
    first = AddressText(table.front().addr);
    WriteLog(L"[CVelmar_SrvDlg::GetPCInfo_IP] network not available, show first one: %s\n",
             first.toStdWString().c_str());
  }
  return first;
}

namespace {

// GetProductInfo's editions by their product type.
const wchar_t* EditionName(uint32_t type) {
  // Types without an entry, such as 0x05, give null, and the caller then records no edition. The
  // names are literals, so the pointer stays valid and is not freed.
  switch (type) {
    case 0x01: return L"Ultimate Edition";
    case 0x02: return L"Home Basic Edition";
    case 0x03: return L"Home Premium Edition";
    case 0x04: return L"Enterprise Edition";
    case 0x06: return L"Business Edition";
    case 0x07: return L"Standard Edition";
    case 0x08: return L"Datacenter Edition";
    case 0x09: return L"Small Business Server";
    case 0x0A: return L"Enterprise Edition";
    case 0x0B: return L"Starter Edition";
    case 0x0C: return L"Datacenter Edition (core installation)";
    case 0x0D: return L"Standard Edition (core installation)";
    case 0x0E: return L"Enterprise Edition (core installation)";
    case 0x0F: return L"Enterprise Edition for Itanium-based Systems";
    case 0x11: return L"Web Server Edition";
    case 0x12: return L"Cluster Server Edition";
    case 0x19: return L"Small Business Server Premium Edition";
    case 0x30: return L"Professional";
    default: return nullptr;
  }
}

}  // namespace

// Stores the reported Windows version and edition in the m_OS_Ver fields. A major version other
// than 5 or 6 ends the program instead: 6.1 is accepted, 4.0 and 10.0 are not.
void CVelmar_SrvDlg::Get_OS_Version() {
  const zelnor::platform::WinVersionProfile profile = zelnor::platform::GetSysInfo().Version();
  const uint32_t major = profile.reportedMajor;
  const uint32_t minor = profile.reportedMinor;
  if (major < 5 || major > 6) {
    WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] [Get_OS_Version] : This is not supported OS version.\n");
    WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] major: %d, minor: %d\n", static_cast<int>(major),
             static_cast<int>(minor));
    // Open popups are closed before the program is. The return leaves the m_OS_Ver fields as they
    // were.
    CloseOpenPopups();
    CloseProgram();
    PostMessage(WM_DESTROY, 0, 0);
    return;
  }
  // 0 stands for an unknown edition and remains when there is no product information or
  // EditionName has no name for it. Type 0x30 is stored as it is and logged as 48.
  m_OS_Ver_edition = 0;
  if (profile.hasProductInfo) {
    if (const wchar_t* name = EditionName(profile.productInfo)) {
      WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] %s\n", name);
      m_OS_Ver_edition = profile.productInfo;
    } else {
      WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] pfnGetProductInfo error\n");
    }
  }
  m_OS_Ver_major = major;
  m_OS_Ver_minor = minor;
  WriteLog(L"[CVelmar_SrvDlg::Get_OS_Version] major: %d, minor: %d, edition: %d\n", static_cast<int>(m_OS_Ver_major),
           static_cast<int>(m_OS_Ver_minor), static_cast<int>(m_OS_Ver_edition));
}

namespace {

// The service manager with the helper service opened; null (logged under `function`) when
// either cannot be had.
std::unique_ptr<zelnor::platform::ServiceManager> OpenHelperService(const wchar_t* function) {
  std::unique_ptr<zelnor::platform::ServiceManager> scm = zelnor::platform::CreateServiceManager();
  // Connect and OpenService return 0 on success and an error code otherwise. On either failure the
  // manager is released here and the caller gets null.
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
  // The caller gets no result, so a refused code does not stop the sequence it belongs to.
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
  // A stop that fails, for instance because nothing was running, is only logged; the start below
  // is still sent.
  ControlHelperService(*scm, zelnor::platform::svcwire::kStopProcedure, kFn);
  // Leaves the service half a second between the two codes. The calling thread is blocked for that
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ControlHelperService(*scm, zelnor::platform::svcwire::kStartProcedure, kFn);
  // Written whatever the two controls returned; a refused one shows as a ControlService line
  // before it.
  WriteLog(L"[CVelmar_SrvDlg::StartNXVdrProc] Procedure started\n");
}

// Sends only the stop code, and does nothing more if the service cannot be opened. The half-second
// pause holds up the caller, so the service has that time before the program's end goes on.
void CVelmar_SrvDlg::StopNXVdrProc() {
  static constexpr wchar_t kFn[] = L"CVelmar_SrvDlg::StopNXVdrProc";
  std::unique_ptr<zelnor::platform::ServiceManager> scm = OpenHelperService(kFn);
  if (!scm) return;
  ControlHelperService(*scm, zelnor::platform::svcwire::kStopProcedure, kFn);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  WriteLog(L"[CVelmar_SrvDlg::StopNXVdrProc] Procedure stopped\n");
}
