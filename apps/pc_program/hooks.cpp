// Calls into pieces of the tray program that are not built yet: each keeps its real name and
// signature and gives a neutral result until its piece replaces it here.
#include "app/pc_program_app.h"
#include "forms/agreement_form_dlg.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "main_dlg/main_dlg.h"

// HOOK: CDisplaySettingFormDlg::OnBnClickedButtonDisplaySetting — the system's display
// settings (ShellExecuteW "control desk.cpl") are not opened yet.
void CDisplaySettingFormDlg::OnBnClickedButtonDisplaySetting() {}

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

// HOOK: CAgreementFormDlg::NavigateLicense — the licence page is not loaded yet.
void CAgreementFormDlg::NavigateLicense() {}

// HOOK: CEngineerDlg::OnInitDialog — the graphs, meter and tuning values are not there yet.
BOOL CEngineerDlg::OnInitDialog() { return TRUE; }
