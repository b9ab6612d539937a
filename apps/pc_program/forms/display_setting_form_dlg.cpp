#include "forms/display_setting_form_dlg.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CDisplaySettingFormDlg::CDisplaySettingFormDlg(QWidget*) : CDialogSK(IDD_DISPLAY_SETTING_FORM, nullptr) {}

CDisplaySettingFormDlg::~CDisplaySettingFormDlg() = default;

BOOL CDisplaySettingFormDlg::OnInitDialog() {
  return CDialogSK::OnInitDialog();
}

LRESULT CDisplaySettingFormDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

LRESULT CDisplaySettingFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}
