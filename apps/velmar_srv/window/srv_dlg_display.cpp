// The virtual display drivers and the display placement: SrvDisplayMembers does the work, the
// window adds the response and the device handles. The extend requests are hooks until they
// come.
#include "srv_dlg.h"
#include "srv_packets.h"

// HOOK CVelmar_SrvDlg::ProcessExtend2: enters or leaves Windows' extend mode.
void CVelmar_SrvDlg::ProcessExtend2(int) {}
// HOOK CVelmar_SrvDlg::ShowExtend2Fallback: the extend-mode notice that fits.
void CVelmar_SrvDlg::ShowExtend2Fallback() {}
// HOOK CVelmar_SrvDlg::LeaveExtend2: leaves Windows' extend mode at a disconnect.
void CVelmar_SrvDlg::LeaveExtend2() {}
// HOOK CVelmar_SrvDlg::SetResolution: the tablet's resolution and monitor; answers success.
VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetResolution(const uint8_t*, size_t) { return kSrvResultSuccess; }
// HOOK CVelmar_SrvDlg::SetExtendScreen: the extended display on or off; answers success.
VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetExtendScreen(const uint8_t*, size_t) { return kSrvResultSuccess; }
// HOOK CVelmar_SrvDlg::AdmissionDisplaySteps: the driver check, extend mode and virtual display
// of an admitted tablet.
void CVelmar_SrvDlg::AdmissionDisplaySteps() {}
// HOOK CVelmar_SrvDlg::OpenScreenGate: g_Screen_Encode_Event set.
void CVelmar_SrvDlg::OpenScreenGate() {}

std::vector<uint8_t> CVelmar_SrvDlg::ServerInfoResponse(const VELMAR_HEADER& request) {
  // The records stay as built; only the copy that is sent gets the "[VEXT]" marks.
  __SRV_SETTING_INFO body = GetServerSetting(m_nStreamingMode);
  ChangeDispDeviceID(body);
  return SrvServerInfoResponse(request, body);
}

void CVelmar_SrvDlg::CloseDriverHandles() {
  CloseDispDev();
  // The bus device is closed by the input code.
}
