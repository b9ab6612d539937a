// The streaming threads: screen, cursor and sound encoding, and the hand-back of their sockets.
#include "display/display.h"
#include "net/net.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_screen.h"

// What the screen thread reads of the dialog: the shown area, the flags, the secure desktop and
// the encoder settings (read again at every rebuild) through the members that are atomics; the
// rest from a snapshot the window thread takes before each start.
class CSrvScreenHost : public SrvScreenHost {
 public:
  explicit CSrvScreenHost(CVelmar_SrvDlg* dlg) : dlg_(dlg) {}

  // The streamed area; while its size is not set, the first display's, written back.
  SrvScreenArea Area() override {
    SrvScreenArea area{dlg_->m_DevicePosX.load(), dlg_->m_DevicePosY.load(), dlg_->m_DeviceWidth.load(),
                       dlg_->m_DeviceHeight.load()};
    if (area.width != 0 && area.height != 0) return area;
    {
      std::lock_guard<std::mutex> lock(mu_);
      area = firstDisplay_;
    }
    WriteLog(L"[DataThread] m_DeviceWidth: %d, m_DeviceHeight: %d, use first enumerated one\n", dlg_->m_DeviceWidth.load(),
             dlg_->m_DeviceHeight.load());
    dlg_->m_DevicePosX = area.x;
    dlg_->m_DevicePosY = area.y;
    dlg_->m_DeviceWidth = area.width;
    dlg_->m_DeviceHeight = area.height;
    return area;
  }
  bool TakeResetRequest() override { return dlg_->m_bReset_DispPosition.exchange(0) != 0; }
  bool IsVirtualScreen() override { return dlg_->m_bIsVirtualScreen.load() != 0; }
  bool SecureDesktop() override { return dlg_->m_bSecureDesktop->load() != 0; }
  bool ScreenEx() override { return screenEx_; }
  int Qmin() override { return dlg_->m_qmin; }
  int GopSize() override { return dlg_->m_gop_size; }
  bool CursorFix() override { return cursorFix_; }
  int ClientQueueCount() override { return dlg_->m_nClientQueueCount.load(); }
  bool TakeDataReconnect() override { return dlg_->m_bDataReconnect.exchange(false); }
  bool UsbDeviceConnected() override { return usb_; }
  int ActiveDeviceType() override { return dlg_->m_active_device_type.load(); }
  int ActiveDeviceId() override { return static_cast<int>(dlg_->m_active_device_id.load()); }
  int GetUSBMUXDDeviceRecord(int deviceId) override { return dlg_->GetUSBMUXDDeviceRecord(deviceId); }
  int ConnectUsbmuxdDataPort(int deviceId) override {
    return usbmuxd_connect(kSrvUsbmuxdDataPort, static_cast<uint32_t>(deviceId));
  }
  bool Online() override { return zelnor::platform::net::InternetGetConnectedState(); }
  // Called at a rebuild only, behind the frame gate the window closes while it changes the driver.
  const uint8_t* ScreenBuffXpdm() override { return dlg_->GetScreenBuff_XPDM(); }
  const uint8_t* ScreenBuffKmdod() override { return dlg_->GetScreenBuff_KMDOD(); }
  void RootOrigin(int32_t* x, int32_t* y) override {
    std::lock_guard<std::mutex> lock(mu_);
    *x = rootX_;
    *y = rootY_;
  }

  // On the window thread, before a start: the first display's area (the fallback of an unset
  // size) and the tablet's layout.
  void Snapshot() {
    SrvScreenArea area;
    if (!dlg_->m_arrDispInfo.empty()) {
      const _DISP_INFO& first = *dlg_->m_arrDispInfo.front();
      area = {first.x, first.y, static_cast<uint16_t>(first.width), static_cast<uint16_t>(first.height)};
    }
    zelnor::platform::DisplaySnapshot snapshot;
    const bool read = ReadDisplays(&snapshot);
    if (read && area.width == 0 && !snapshot.adapters.empty()) {
      const zelnor::platform::DisplayRect& r = snapshot.adapters.front().mode;
      area = {r.x, r.y, static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height)};
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      firstDisplay_ = area;
    }
    screenEx_ = (dlg_->m_client_extra & VELMAR_CLIENT_EXTRA_SCREEN_EX) != 0;
    cursorFix_ = dlg_->m_Opt_CursorFix == 1;
    usb_ = dlg_->m_fUSBDeviceConnected != 0;
  }

  // On the window thread, when the displays changed: the areas are relative to the primary,
  // which may have moved on the X root.
  void DisplaysChanged() {
    zelnor::platform::DisplaySnapshot snapshot;
    ReadDisplays(&snapshot);
  }

 private:
  // The displays as they are now, and the primary's place on the root taken from them.
  bool ReadDisplays(zelnor::platform::DisplaySnapshot* snapshot) {
    zelnor::platform::DisplayProvider* display = dlg_->Display();
    if (!display || display->Snapshot(snapshot) != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    rootX_ = snapshot->primaryRootX;
    rootY_ = snapshot->primaryRootY;
    return true;
  }

  CVelmar_SrvDlg* const dlg_;
  std::mutex mu_;  // a leaf lock; guards firstDisplay_ and the root origin (read together)
  SrvScreenArea firstDisplay_;
  int32_t rootX_ = 0, rootY_ = 0;
  std::atomic<bool> screenEx_{false}, cursorFix_{true}, usb_{false};
};

void CVelmar_SrvDlg::StartThread_Data() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Data] ==>\n");
  if (m_DataThread.HasThread()) m_DataThread.Stop();
  if (!m_pScreenHost) m_pScreenHost = std::make_shared<CSrvScreenHost>(this);
  m_pScreenHost->Snapshot();
  SrvScreenThreadSetup setup;
  setup.host = m_pScreenHost;
  setup.state = m_pScreenState;
  // A tunnel client's screen goes to stream 1; the link keeps the tunnel object for the thread.
  if (m_fGoogleConnected) setup.streamWrite = TunnelStreamWriter(1);
  setup.poster = m_pPoster;
  m_DataThread.Start([setup](SrvThreadRun& run) { SrvDataThread(run, setup); });
}

void CVelmar_SrvDlg::ScreenDisplaysChanged() {
  if (m_pScreenHost) m_pScreenHost->DisplaysChanged();
}

void CVelmar_SrvDlg::StopThread_Data() {
  WriteLog(L"[CVelmar_SrvDlg::StopThread_Data] ==>\n");
  m_DataThread.Stop();
  // A thread that already ended left its socket in the record: it goes back all the same.
  const bool wasOpen = m_Socket_Data.IsOpen();
  TakeSocketBack(m_DataThread, m_Socket_Data, m_bDataSocketDetached);
  if (!wasOpen && m_Socket_Data.IsOpen()) WriteLog(L"[CVelmar_SrvDlg::StopThread_Data] m_Socket_Data is attached back\n");
  if (DetachDevice()) {
    WriteLog(L"[CVelmar_SrvDlg::StopThread_Data] DetachDevice success\n");
  } else {
    WriteLog(L"[CVelmar_SrvDlg::StopThread_Data] DetachDevice failed\n");
  }
  m_strDataSize.clear();
  m_pScreenState->SetDataSize({});
  WriteLog(L"[CVelmar_SrvDlg::StopThread_Data] <==\n");
}

void CVelmar_SrvDlg::TakeSocketBack(SrvThread& thread, TilvoSocket& socket, uint8_t& detached) {
  // A thread that was let go still holds its socket: it stays with it.
  if (thread.Running()) return;
  const int fd = thread.Param()->hSocket.exchange(-1);
  if (fd < 0) return;
  socket.Attach(fd);
  detached = 0;
}
