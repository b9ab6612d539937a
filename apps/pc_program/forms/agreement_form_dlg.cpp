#include "forms/agreement_form_dlg.h"

#include <new>

#include "skin/dialog_templates.h"

CAgreementFormDlg::CAgreementFormDlg(QWidget*) : CDialogSK(IDD_AGREEMENT_FORM, nullptr) {}

CAgreementFormDlg::~CAgreementFormDlg() {
  delete m_pLicenseview;
  m_pLicenseview = nullptr;
  DestroyWindow();
}

BOOL CAgreementFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  if (!m_pLicenseview) m_pLicenseview = new (std::nothrow) CExplorer_ga_info(nullptr);
  if (m_pLicenseview) DDX_Control(IDC_EXPLORER_LICENSE, *m_pLicenseview);
  NavigateLicense();
  return TRUE;
}

void CAgreementFormDlg::LayoutForm() {
  if (!m_pLicenseview) return;
  m_pLicenseview->setGeometry(-3, -3, 547, 364);
  m_pLicenseview->update();
}

void CAgreementFormDlg::OnFormActivate() {
  if (m_pLicenseview) m_pLicenseview->setFocus(Qt::OtherFocusReason);
}
