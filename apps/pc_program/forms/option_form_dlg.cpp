#include "forms/option_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

COptionFormDlg::COptionFormDlg(QWidget*) : CDialogSK(IDD_OPTION_FORM, nullptr) {}

COptionFormDlg::~COptionFormDlg() = default;

BOOL COptionFormDlg::OnInitDialog() {
  return CDialogSK::OnInitDialog();
}

void COptionFormDlg::LayoutForm() {
}

void COptionFormDlg::OnFormActivate() {
}

void COptionFormDlg::OnFormDeactivate() {
}

LRESULT COptionFormDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

LRESULT COptionFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}
