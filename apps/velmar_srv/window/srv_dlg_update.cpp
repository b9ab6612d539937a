// The program update. Hooks until it comes.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::Check_ProgramVer: the version file read and compared; fails until it comes.
int CVelmar_SrvDlg::Check_ProgramVer() { return -1; }
// HOOK CVelmar_SrvDlg::CheckUpdate: posts the update check when automatic update is on.
void CVelmar_SrvDlg::CheckUpdate() {}
// HOOK CVelmar_SrvDlg::CloseUpdateHandles: closes the download's connections.
void CVelmar_SrvDlg::CloseUpdateHandles() {}
