// The streaming threads: screen and cursor. Hooks until they come.
#include "srv_dlg.h"

// HOOK CVelmar_SrvDlg::StopThread_Data: stops the screen thread and takes its socket back.
void CVelmar_SrvDlg::StopThread_Data() {}
// HOOK CVelmar_SrvDlg::StopThread_Cursor: stops the cursor thread and takes its socket back.
void CVelmar_SrvDlg::StopThread_Cursor() {}
// HOOK CVelmar_SrvDlg::BuildSystemCursorTable: the table of the fourteen system cursors.
void CVelmar_SrvDlg::BuildSystemCursorTable() {}
