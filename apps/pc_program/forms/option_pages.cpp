#include "forms/option_pages.h"

#include "skin/dialog_templates.h"

// STUB: filled in by the forms work.

CScreenModeOptionDlg::CScreenModeOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_SCREENMODE, nullptr) {}

CScreenModeOptionDlg::~CScreenModeOptionDlg() = default;

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeLow() {
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeNormal() {
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeHigh() {
}

void CScreenModeOptionDlg::SelectMode(int) {
}

CVirtualExtendOptionDlg::CVirtualExtendOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_VIRTUAL_EXTEND, nullptr) {}

CVirtualExtendOptionDlg::~CVirtualExtendOptionDlg() = default;

void CVirtualExtendOptionDlg::ApplyVirtualExtend() {
}

void CVirtualExtendOptionDlg::OnBnClickedButtonOptionVirtualextendOnoff() {
}

void CVirtualExtendOptionDlg::EnableSwitch(bool) {
}
