#include "forms/engineer_dlg.h"

// STUB: filled in by the forms work.

CEngineerDlg::CEngineerDlg(QWidget* parent) : QDialog(parent) {}

CEngineerDlg::~CEngineerDlg() = default;

BOOL CEngineerDlg::Create() {
  return 0;
}
