#include "forms/engineer_dlg.h"

#include "skin/dialog_templates.h"

CEngineerDlg::CEngineerDlg(QWidget* parent) : QDialog(parent) {}

CEngineerDlg::~CEngineerDlg() = default;

BOOL CEngineerDlg::Create() {
  const DlgTemplate* t = FindDialogTemplate(IDD_ENGINEER);
  if (!t) return FALSE;
  setWindowTitle(QStringLiteral("Engineer Window"));
  setModal(false);
  resize(t->clientSize);
  m_bWindow = true;
  OnInitDialog();
  hide();
  return TRUE;
}
