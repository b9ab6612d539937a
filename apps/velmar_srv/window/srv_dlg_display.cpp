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
// HOOK CVelmar_SrvDlg::ShowExtend2Fallback: the extend-mode notice that fits.
void CVelmar_SrvDlg::ShowExtend2Fallback() {}
// HOOK CVelmar_SrvDlg::LeaveExtend2: leaves Windows' extend mode at a disconnect.
void CVelmar_SrvDlg::LeaveExtend2() {}
