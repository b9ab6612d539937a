// Input injection on the window thread: the bus device, the tablet's input messages handed to
// velmar_srv_input's routines with the window's display records, the touch binding, and the
// lock keys' state the tablet is told.
#include "devio/devio.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "msgloop/lockkeys.h"
#include "net/net.h"
#include "srv_dlg.h"
#include "srv_log.h"

namespace {

namespace msgloop = zelnor::platform::msgloop;

}  // namespace

BOOL CVelmar_SrvDlg::Check_Driver() {
  if (isMinimized()) showNormal();
  if (!Open_BusDev()) {
    WriteLog(L"[CVelmar_SrvDlg::Check_Driver] error: failed to open bus driver (nxvdrbus)\n");
    return TRUE;
  }
  if (!zelnor::platform::hidbus::ApMouseFilterPresent()) {
    WriteLog(L"[CVelmar_SrvDlg::Check_Driver] error: AP Mouse Driver (nxvdrmflt) not found\n");
    return TRUE;
  }
  if (IsStarterEdition()) m_SrvFlags |= kSrvFlagNoVirtualDisplay;
  if (CreateMiniHandle()) {
    WriteLog(L"[CVelmar_SrvDlg::Check_Driver] display driver is available\n");
    m_fDisplayDriverAvailable = 1;
  } else {
    WriteLog(L"[CVelmar_SrvDlg::Check_Driver] error: display driver is not available\n");
    m_fDisplayDriverAvailable = 0;
  }
  return TRUE;
}

BOOL CVelmar_SrvDlg::Open_BusDev() {
  m_hBusDev = SrvOpenBusDevice();
  return m_hBusDev != -1 ? TRUE : FALSE;
}

void CVelmar_SrvDlg::CloseInputDevices() {
  if (m_pLockKeyEvents) {
    m_pLockKeyEvents->Close();
    m_pLockKeyEvents.reset();
  }
  if (m_hBusDev != -1) {
    zelnor::platform::devio::Close(m_hBusDev);
    m_hBusDev = -1;
  }
}

SrvInputView CVelmar_SrvDlg::InputView() {
  SrvInputView view{*this};
  view.deviceMonitorIndex = m_DeviceMonitorIndex;
  view.ourMonitorIndex = GetOurMonitorIndex();
  view.osMajor = m_OS_Ver_major;
  view.osMinor = m_OS_Ver_minor;
  return view;
}

void CVelmar_SrvDlg::AP_Mouse_Input(std::vector<uint8_t> payload) {
  SrvInputView view = InputView();
  SrvApMouseInput(m_hBusDev, view, payload);
}

void CVelmar_SrvDlg::RP_Mouse_Input(std::vector<uint8_t> payload) { SrvRpMouseInput(m_hBusDev, payload); }

void CVelmar_SrvDlg::Keyboard_Input(std::vector<uint8_t> payload) { SrvKeyboardInput(m_hBusDev, payload); }

void CVelmar_SrvDlg::Multi_Touch_Input(std::vector<uint8_t> payload) {
  SrvInputView view = InputView();
  SrvMultiTouchInput(m_hBusDev, view, payload, &m_nTouchScreenIndex,
                     [this](const VelmarTouchInput& touch) { return Set_Touch_Disp(touch); });
}

void CVelmar_SrvDlg::SetNull_Keyboard_Input() { SrvKeysUp(m_hBusDev); }

int CVelmar_SrvDlg::Set_Touch_Disp(const VelmarTouchInput& touch) {
  // The device entry of the touch's screen names its display.
  std::string gdiName;
  for (const char16_t c : m_arrMonitorDevice[touch.screen_index].deviceName) {
    if (c == 0) break;
    gdiName.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  zelnor::platform::DisplaySnapshot displays;
  const auto provider = zelnor::platform::CreateDisplayProvider();
  if (!provider || provider->Snapshot(&displays) != 0) return 0;
  return SrvSetTouchDisp(m_hBusDev, displays, gdiName, SrvIsWin8OrLater(m_OS_Ver_major, m_OS_Ver_minor));
}

// Input goes to its routine only from an admitted tablet; each routine owns its payload.
void CVelmar_SrvDlg::CallPacketParser_HID_Data(std::unique_ptr<SrvPacket> packet) {
  if (!packet || !AdmitInput(packet->header)) return;
  switch (packet->header.minor_type) {
    case VELMAR_DATA_KEYBOARD_INPUT: Keyboard_Input(std::move(packet->payload)); break;
    case VELMAR_DATA_RP_MOUSE_INPUT: RP_Mouse_Input(std::move(packet->payload)); break;
    case VELMAR_DATA_AP_MOUSE_INPUT: AP_Mouse_Input(std::move(packet->payload)); break;
    case VELMAR_DATA_PC_TOUCH_INPUT: Multi_Touch_Input(std::move(packet->payload)); break;
    default:
      WriteLog(L"[CVelmar_SrvDlg::CallPacketParser_HID_Data] error: minor_type: %d, unknown\n",
               static_cast<int>(packet->header.minor_type));
  }
}

// The keyboard's lock indicators (platform/msgloop's WM_INPUT) and the display changes
// (WM_DISPLAYCHANGE) reach the window from START on.
void CVelmar_SrvDlg::Register_InputDevice() {
  if (m_pLockKeyEvents) return;
  msgloop::Options options;
  options.watchUsb = false;
  options.watchDevTree = false;
  auto loop = msgloop::CreateMessageLoop(options);
  const int started = loop->Start([poster = m_pPoster](uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
    // The lock indicators, and the display changes (RandR) the window handles from START on.
    if (msg == msgloop::WM_INPUT || msg == msgloop::WM_DISPLAYCHANGE) poster->PostMessage(msg, wParam, lParam);
    return 0;
  });
  if (started != 0) {
    WriteLog(L"[CVelmar_SrvDlg::Register_InputDevice] RegisterRawInputDevices Error %d\n", started);
    return;
  }
  m_pLockKeyEvents = std::move(loop);
}

// WM_INPUT: wParam the lock bits that changed, lParam those now on.
void CVelmar_SrvDlg::ProcessLockKeyInput(WPARAM wParam, LPARAM lParam) {
  if (!(wParam & (msgloop::kLockCaps | msgloop::kLockNum | msgloop::kLockScroll))) return;
  SendLockKeyState(static_cast<uint32_t>(lParam), true);
}

int CVelmar_SrvDlg::SendNotification_HID() {
  uint32_t bits = 0;
  const bool read = msgloop::GetLockKeys(&bits) == 0;
  return SendLockKeyState(bits, read);
}

// SRV_KEY_CHANGED when the tablet has not heard this state yet, through the control
// connection's one writer.
int CVelmar_SrvDlg::SendLockKeyState(uint32_t lockBits, bool read) {
  WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] ret_getKeyState: %d\n", read ? 1 : 0);
  if (!SrvUpdateKeyLockState(m_KeyLockState, &m_bKeyLockSent, lockBits)) {
    WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] not changed, no need to send notification!\n");
    return 0;
  }
  int error = 0;
  const SrvConnectionWriter::Result sent = m_pControlWriter->Send(SrvKeyChangedPacket(m_KeyLockState), &error);
  if (sent == SrvConnectionWriter::Result::kSent) {
    WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] Success Send Notification.\n");
    return 0;
  }
  if (m_pControlWriter->Streaming()) {
    WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] error in StreamWrite, result: %d\n", error);
  }
  if (sent == SrvConnectionWriter::Result::kBroken) {
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
    return 3;
  }
  WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] ERR: m_Socket_Control.Send, ret: %d, lastError: 0x%08x\n", -1,
           error);
  if (!m_fUSBDeviceConnected && !zelnor::platform::net::InternetGetConnectedState()) {
    WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] ERR: network disconnected!\n");
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }
  return 3;
}
