#include "forms/home_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CHomeFormDlg::CHomeFormDlg(QWidget*) : CDialogSK(IDD_HOME_FORM, nullptr), m_SelectPopup(nullptr) {}

CHomeFormDlg::~CHomeFormDlg() = default;

void CHomeFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
}

BOOL CHomeFormDlg::OnInitDialog() {
  return CDialogSK::OnInitDialog();
}

LRESULT CHomeFormDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

LRESULT CHomeFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}

void CHomeFormDlg::SetDeviceName(QString) {
}

void CHomeFormDlg::SetConnectedTime(QString) {
}

void CHomeFormDlg::SetDataUse(QString) {
}

void CHomeFormDlg::UpdateConnectionImage() {
}

void CHomeFormDlg::OnBnClickedButtonDisconnect() {
}

void CHomeFormDlg::SetIpChange() {
}
