// The virtual display drivers, the placement and the tablet's extend requests:
// SrvDisplayMembers does the work, the window adds the response, the device handles and the
// display changes of its event loop.
#include <cstring>

#include "srv_dlg.h"
#include "srv_display_dialog.h"
#include "srv_frame_gate.h"
#include "srv_log.h"
#include "srv_packets.h"

// The links of the extend requests to the window: the screen thread, the tablet's notice and
// the window's own messages.
void CVelmar_SrvDlg::LinkExtendRequests() {
  m_links.dataThreadRunning = [this] { return m_DataThread.Running(); };
  m_links.sendNotiChangeDisp = [this] { return SendNoti_ChangeDisp(); };
  m_links.postExtend2Fallback = [this] { PostMessage(UM_SRV_EXTEND2_FALLBACK, 0, 0); };
}

VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetResolution(const uint8_t* payload, size_t length) {
  RESOLUTION_INFO request{};
  std::memcpy(&request, payload, std::min(length, sizeof request));
  return SrvDisplayMembers::SetResolution(request);
}

VELMAR_RESPONSE_RESULT CVelmar_SrvDlg::SetExtendScreen(const uint8_t* payload, size_t length) {
  DISP_EXTEND request{};
  std::memcpy(&request, payload, std::min(length, sizeof request));
  return SrvDisplayMembers::SetExtendScreen(request);
}

void CVelmar_SrvDlg::AdmissionDisplaySteps() { AdmissionExtendStep(); }

LRESULT CVelmar_SrvDlg::OnChangeDisplay(WPARAM, LPARAM) {
  ScreenDisplaysChanged();
  if (m_pDlgDisplaySet && m_pDlgDisplaySet->isVisible()) m_pDlgDisplaySet->OnDisplayChange();
  return SrvDisplayMembers::OnChangeDisplay();
}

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
