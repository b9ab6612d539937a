// Input injection. Hooks until it comes.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::Check_Driver: the virtual HID bus check; reports success.
BOOL CVelmar_SrvDlg::Check_Driver() { return TRUE; }
// HOOK CVelmar_SrvDlg::SetNull_Keyboard_Input: releases every pressed key.
void CVelmar_SrvDlg::SetNull_Keyboard_Input() {}
// HOOK CVelmar_SrvDlg::ProcessLockKeyInput: the lock keys' state to the tablet.
void CVelmar_SrvDlg::ProcessLockKeyInput(WPARAM, LPARAM) {}
