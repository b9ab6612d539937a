// Calls into pieces of the tray program that are not built yet: each keeps its real name and
// signature and gives a neutral result until its piece replaces it here.
#include "app/pc_program_app.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/information_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "main_dlg/main_dlg.h"

// HOOK: CHomeFormDlg::StartThread_IpChangeCheck — no watcher of address changes yet: the PC
// text is refreshed only when UM_NETWORK_CHANGED reaches the form by other means.
void CHomeFormDlg::StartThread_IpChangeCheck() {}

// HOOK: CHomeFormDlg::StopThread_IpChangeCheck — no watcher to stop.
void CHomeFormDlg::StopThread_IpChangeCheck() {}

// HOOK: NewOptionPage — the automatic-connection, auto-tilt, cursor-fix, start-with-Windows,
// automatic-update and language pages (dialogs 190, 192, 196, 191, 193, 195) are not there
// yet: the option form holds the screen-mode page alone.
CDialogSK* NewOptionPage(UINT) { return nullptr; }

// HOOK: CGoogleOAuthDlg::DoModal — no sign-in browser yet: ends as cancelled at once.
int CGoogleOAuthDlg::DoModal() { return IDCANCEL; }

// HOOK: CGoogleFormDlg::doGoogleLogin — no token refresh or e-mail look-up yet: nothing is
// handed to the core.
bool CGoogleFormDlg::doGoogleLogin() { return false; }

// HOOK: CGoogleFormDlg::OnBnClickedButtonGoogleCreateaccount — the sign-up page is not opened.
void CGoogleFormDlg::OnBnClickedButtonGoogleCreateaccount() {}

// HOOK: CGoogleFormDlg::OnBnClickedButtonGoogleAutocheck — the automatic sign-in switch is not
// changed from the form yet.
void CGoogleFormDlg::OnBnClickedButtonGoogleAutocheck() {}

// HOOK: CInformationFormDlg::UpdateTexts — the program line, buttons and status line are not
// there yet.
void CInformationFormDlg::UpdateTexts() {}

// HOOK: CInformationFormDlg::UpdateVersionState — no update button or status line to refresh.
void CInformationFormDlg::UpdateVersionState() {}

// HOOK: CEngineerDlg::OnInitDialog — the graphs, meter and tuning values are not there yet.
BOOL CEngineerDlg::OnInitDialog() { return TRUE; }
