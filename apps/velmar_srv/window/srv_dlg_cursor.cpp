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
  links.secureDesktop = m_bSecureDesktop;
  links.send.takeReconnect = [this] { return m_bCursorReconnect.exchange(false); };
  links.send.usbDeviceConnected = [this] { return m_fUSBDeviceConnected.load() != FALSE; };
  links.send.activeDeviceType = [this] { return m_active_device_type.load(); };
  links.send.activeDeviceId = [this] { return static_cast<int>(m_active_device_id.load()); };
  links.send.getUSBMUXDDeviceRecord = [this](int deviceId) { return GetUSBMUXDDeviceRecord(deviceId); };
  links.send.connectUsbmuxdPort = [](int deviceId) {
    return usbmuxd_connect(kSrvUsbmuxdCursorPort, static_cast<uint32_t>(deviceId));
  };
  links.send.online = [] { return zelnor::platform::net::InternetGetConnectedState(); };
  // A tunnel client's cursor packets go to stream 0, through the stream's one writer lock.
  if (m_fGoogleConnected) links.streamWrite = TunnelStreamWriter(0);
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

void CVelmar_SrvDlg::ProcessCursorStateChanged(WPARAM, LPARAM) {
  // CURSOR_ENTERED is a control packet: stream 0 for a tunnel client.
  if (SendCursorEntered(*m_pControlWriter) == SrvConnectionWriter::Result::kBroken) {
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }
}
