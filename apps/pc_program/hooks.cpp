// Calls into pieces of the tray program that are not built yet: each keeps its real name and
// signature and gives a neutral result until its piece replaces it here.
#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "main_dlg/main_dlg.h"

// HOOK: CZelnorPCProgramApp::GatherUpdateXML — no update information yet: the server version
// stays "0.0.0.0", so no updater is offered.
BOOL CZelnorPCProgramApp::GatherUpdateXML() { return FALSE; }

// HOOK: CZelnorPCProgramApp::GatherNoticeXML — no notices yet.
BOOL CZelnorPCProgramApp::GatherNoticeXML() { return FALSE; }

// HOOK: CZelnorPCProgramDlg::BuildNoticeBoard — the ticker stays empty.
void CZelnorPCProgramDlg::BuildNoticeBoard() {}

// HOOK: CUpdaterDlg::DoModal — no updater yet: the program runs on.
int CUpdaterDlg::DoModal() { return IDCANCEL; }
