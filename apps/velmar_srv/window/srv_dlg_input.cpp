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
// HOOK CVelmar_SrvDlg::ProcessHidData: the tablet's touch, mouse and keyboard input.
void CVelmar_SrvDlg::ProcessHidData(const SrvPacket&) {}

void CVelmar_SrvDlg::CallPacketParser_HID_Data(std::unique_ptr<SrvPacket> packet) {
  if (!packet || !AdmitInput(packet->header)) return;
  ProcessHidData(*packet);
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
