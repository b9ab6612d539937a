// The virtual display drivers and the display placement. Hooks until they come.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::CheckAttachedDevice: which virtual display is attached.
void CVelmar_SrvDlg::CheckAttachedDevice() {}
// HOOK CVelmar_SrvDlg::DetachDevice: switches the virtual monitor off.
void CVelmar_SrvDlg::DetachDevice() {}
// HOOK CVelmar_SrvDlg::CloseDriverHandles: closes the display and bus devices when open.
void CVelmar_SrvDlg::CloseDriverHandles() {}
// HOOK CVelmar_SrvDlg::Enable_dwm: desktop composition back on.
void CVelmar_SrvDlg::Enable_dwm() {}
// HOOK CVelmar_SrvDlg::ResetDisplay: the display settings reset.
void CVelmar_SrvDlg::ResetDisplay() {}
// HOOK CVelmar_SrvDlg::ProcessExtend2: enters or leaves Windows' extend mode.
void CVelmar_SrvDlg::ProcessExtend2(int) {}
// HOOK CVelmar_SrvDlg::GetOurMonitorIndex: the record of the virtual display; none yet.
int CVelmar_SrvDlg::GetOurMonitorIndex() { return -1; }
// HOOK CVelmar_SrvDlg::ShowExtend2Fallback: the extend-mode notice that fits.
void CVelmar_SrvDlg::ShowExtend2Fallback() {}
// HOOK CVelmar_SrvDlg::LeaveExtend2: leaves Windows' extend mode at a disconnect.
void CVelmar_SrvDlg::LeaveExtend2() {}
// HOOK CVelmar_SrvDlg::SetResolution: the tablet's resolution and monitor; answers success.
VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetResolution(const uint8_t*, size_t) { return kSrvResultSuccess; }
// HOOK CVelmar_SrvDlg::SetExtendScreen: the extended display on or off; answers success.
VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetExtendScreen(const uint8_t*, size_t) { return kSrvResultSuccess; }
// HOOK CVelmar_SrvDlg::ChangeDispDeviceID: the display records' device ids in the response.
void CVelmar_SrvDlg::ChangeDispDeviceID(std::vector<uint8_t>&) {}
// HOOK CVelmar_SrvDlg::AdmissionDisplaySteps: the driver check, extend mode and virtual display
// of an admitted tablet.
void CVelmar_SrvDlg::AdmissionDisplaySteps() {}
// HOOK CVelmar_SrvDlg::OpenScreenGate: g_Screen_Encode_Event set.
void CVelmar_SrvDlg::OpenScreenGate() {}
// HOOK CVelmar_SrvDlg::SetReg_Resolution: saves the display mode.
void CVelmar_SrvDlg::SetReg_Resolution() {}

// The server information; its display records come with the display placement. Until then:
// the options, the Windows version and the flags, no display.
__SRV_SETTING_INFO CVelmar_SrvDlg::GetServerSetting() {
  __SRV_SETTING_INFO info{};
  info.tilt = m_Opt_Tilt;
  info.touch = m_Opt_AutoUpdate;
  info.displayMode = m_Opt_DispMode;
  info.streamingMode = m_nStreamingMode;
  info.imgQuality = m_Opt_ImgQuality;
  info.OS_type = VELMAR_OS_TYPE_WINDOWS;
  info.OS_ver_major = static_cast<uint8_t>(m_OS_Ver_major);
  info.OS_ver_minor = static_cast<uint8_t>(m_OS_Ver_minor);
  m_SrvFlags |= kSrvFlagServerInfo;
  info.srvFlags = m_SrvFlags;
  return info;
}
