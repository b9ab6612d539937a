#include "forms/information_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CInformationFormDlg::CInformationFormDlg(QWidget*) : CDialogSK(IDD_INFORMATION_FORM, nullptr) {}

CInformationFormDlg::~CInformationFormDlg() = default;

void CInformationFormDlg::OnFormActivate() {
}

LRESULT CInformationFormDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

LRESULT CInformationFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}
