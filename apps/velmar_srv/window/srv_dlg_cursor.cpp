// The cursor thread's start and stop, and the report when the cursor enters the shown area.
#include <unistd.h>

#include "cursor/cursor.h"
#include "net/net.h"
#include "shm/shm.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_os_version.h"

SrvCursorArea CVelmar_SrvDlg::CursorArea() const {
  return {m_DevicePosX.load(), m_DevicePosY.load(), m_DeviceWidth.load(), m_DeviceHeight.load()};
}

SrvCursorLinks CVelmar_SrvDlg::CursorLinks() {
  SrvCursorLinks links;
  links.area = [this] { return CursorArea(); };
  links.repeatRateMs = [this] { return m_nCursorRepeatRate.load(); };
  links.win7OrLater = [] { return CheckOSVersion_Win7(); };
  links.online = [] { return zelnor::platform::net::InternetGetConnectedState(); };
  links.secureDesktop = m_bSecureDesktop;
  links.takeReconnect = [this] { return m_bCursorReconnect.exchange(false); };
  // The active device's record, then port 5116 of it; the usbmuxd connect comes with the USB
  // transports, and so does the active device (none until then).
  links.reconnectPort = [this] {
    const uint32_t deviceId = 0;
    const int ret = GetUSBMUXDDeviceRecord(deviceId);
    if (ret < 0) WriteLog(L"[CursorThread] GetUSBMUXDDeviceRecord, ret: %d, device_id: %d\n", ret, deviceId);
    return -1;
  };
  // HOOK QVXmppSocket::StreamWrite on stream 0: the tunnel client's cursor packets. Until the
  // tunnel comes, a packet counts as written.
  if (m_fGoogleConnected) links.streamWrite = [](std::span<const uint8_t>) { return 1; };
  links.poster = m_pPoster;
  links.makeSource = [] { return zelnor::platform::cursor::CreateCursorSource(); };
  links.objects = zelnor::platform::CreateSharedObjects();
  return links;
}

void CVelmar_SrvDlg::StartThread_Cursor() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Cursor] ==>\n");
  if (m_CursorThread.HasThread()) m_CursorThread.Stop();
  m_CursorThread.Start([links = CursorLinks()](SrvThreadRun& run) { CursorThread(run, links); });
}

void CVelmar_SrvDlg::StopThread_Cursor() {
  WriteLog(L"[CVelmar_SrvDlg::StopThread_Cursor] ==>\n");
  m_CursorThread.Stop();
  const bool wasOpen = m_Socket_Cursor.IsOpen();
  TakeSocketBack(m_CursorThread, m_Socket_Cursor, m_bCursorSocketDetached);
  if (!wasOpen && m_Socket_Cursor.IsOpen()) {
    WriteLog(L"[CVelmar_SrvDlg::StopThread_Cursor] m_Socket_Cursor is attached back\n");
  }
  WriteLog(L"[CVelmar_SrvDlg::StopThread_Cursor] <==\n");
}

// The standard cursors' handles are fixed values here (kStandardCursorHandles): nothing to load.
void CVelmar_SrvDlg::LoadSystemCursors() {}

void CVelmar_SrvDlg::ProcessCursorStateChanged(WPARAM, LPARAM) { SendCursorEntered(*m_pControlWriter); }
