#include "forms/information_form_dlg.h"

#include "app/pc_program_app.h"
#include "skin/dialog_templates.h"

namespace {
constexpr UINT kBmpBackground = 163;
}  // namespace

CInformationFormDlg::CInformationFormDlg(QWidget*) : CDialogSK(IDD_INFORMATION_FORM, nullptr) {}

CInformationFormDlg::~CInformationFormDlg() { DestroyWindow(); }

BOOL CInformationFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);
  UpdateTexts();
  return TRUE;
}

void CInformationFormDlg::OnFormActivate() {
  theApp.GatherUpdateXML();
  UpdateVersionState();
}

LRESULT CInformationFormDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) return OnUmChangeLanguage(message.WParam(), message.LParam());
  return CDialogSK::OnUserMessage(message);
}

LRESULT CInformationFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  UpdateTexts();
  return 0;
}
