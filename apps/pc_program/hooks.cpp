// Calls into pieces of the tray program that are not built yet: each keeps its real name and
// signature and gives a neutral result until its piece replaces it here.
#include "forms/google_form_dlg.h"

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

