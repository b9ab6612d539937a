#include "forms/agreement_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CAgreementFormDlg::CAgreementFormDlg(QWidget*) : CDialogSK(IDD_AGREEMENT_FORM, nullptr) {}

CAgreementFormDlg::~CAgreementFormDlg() = default;

void CAgreementFormDlg::LayoutForm() {
}

void CAgreementFormDlg::OnFormActivate() {
}
