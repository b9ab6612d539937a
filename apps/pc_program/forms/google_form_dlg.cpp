#include "forms/google_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CGoogleFormDlg::CGoogleFormDlg(QWidget*) : CDialogSK(IDD_GOOGLE_FORM, nullptr) {}

CGoogleFormDlg::~CGoogleFormDlg() = default;

BOOL CGoogleFormDlg::OnInitDialog() {
  return CDialogSK::OnInitDialog();
}

void CGoogleFormDlg::OnFormActivate() {
}

LRESULT CGoogleFormDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

LRESULT CGoogleFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}

LRESULT CGoogleFormDlg::OnUmNetworkChanged(WPARAM, LPARAM) {
  return 0;
}

void CGoogleFormDlg::StartAutoLogin() {
}

void CGoogleFormDlg::OnBnClickedButtonGoogleLogin() {
}

void CGoogleFormDlg::GoogleLoginSuccess() {
}

void CGoogleFormDlg::GoogleLoginError() {
}

void CGoogleFormDlg::GoogleLogoutSuccess() {
}

void CGoogleFormDlg::GoogleLogoutError() {
}
