// Input injection. Hooks until it comes, but for the admission gate of input and the lock
// keys' state the tablet gets at START.
#include "msgloop/lockkeys.h"
#include "srv_dlg.h"
#include "srv_log.h"

// HOOK CVelmar_SrvDlg::Check_Driver: the virtual HID bus check; reports success.
BOOL CVelmar_SrvDlg::Check_Driver() { return TRUE; }
// HOOK CVelmar_SrvDlg::SetNull_Keyboard_Input: releases every pressed key.
void CVelmar_SrvDlg::SetNull_Keyboard_Input() {}
// HOOK CVelmar_SrvDlg::ProcessLockKeyInput: a lock key pressed on the PC.
void CVelmar_SrvDlg::ProcessLockKeyInput(WPARAM, LPARAM) {}
// HOOK CVelmar_SrvDlg::Register_InputDevice: binds the touch input device.
void CVelmar_SrvDlg::Register_InputDevice() {}
// HOOK CVelmar_SrvDlg::AP_Mouse_Input: the tablet's absolute mouse input.
void CVelmar_SrvDlg::AP_Mouse_Input(std::vector<uint8_t>) {}
// HOOK CVelmar_SrvDlg::RP_Mouse_Input: the tablet's relative mouse input.
void CVelmar_SrvDlg::RP_Mouse_Input(std::vector<uint8_t>) {}
// HOOK CVelmar_SrvDlg::Keyboard_Input: the tablet's keys.
void CVelmar_SrvDlg::Keyboard_Input(std::vector<uint8_t>) {}
// HOOK CVelmar_SrvDlg::Multi_Touch_Input: the tablet's touches.
void CVelmar_SrvDlg::Multi_Touch_Input(std::vector<uint8_t>) {}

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

// The lock keys' state (Caps, Num, Scroll and a zero byte) as SRV_KEY_CHANGED, through the
// control connection's one writer.
int CVelmar_SrvDlg::SendNotification_HID() {
  uint32_t bits = 0;
  zelnor::platform::msgloop::GetLockKeys(&bits);
  const uint8_t state[4] = {static_cast<uint8_t>((bits & zelnor::platform::msgloop::kLockCaps) ? 1 : 0),
                            static_cast<uint8_t>((bits & zelnor::platform::msgloop::kLockNum) ? 1 : 0),
                            static_cast<uint8_t>((bits & zelnor::platform::msgloop::kLockScroll) ? 1 : 0), 0};
  const std::vector<uint8_t> packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                                                        std::span<const uint8_t>(state));
  if (m_pControlWriter->Send(packet) != SrvConnectionWriter::Result::kSent) {
    WriteLog(L"[CVelmar_SrvDlg::SendNotification_HID] error: Send Notification failed\n");
    return 3;
  }
  m_bKeyLockSent = TRUE;
  return 0;
}
