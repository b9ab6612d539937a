// Calls into pieces of the tray program that are not built yet: each keeps its real name and
// signature and gives a neutral result until its piece replaces it here.
#include "forms/engineer_dlg.h"

// HOOK: CEngineerDlg::OnInitDialog — the graphs, meter and tuning values are not there yet.
BOOL CEngineerDlg::OnInitDialog() { return TRUE; }
