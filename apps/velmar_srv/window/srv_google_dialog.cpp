// The Google account dialog. In progress.
#include "srv_google_dialog.h"

#include "srv_dlg.h"

CDlgGoogle::CDlgGoogle(CVelmar_SrvDlg* mainDlg) : QWidget(mainDlg, Qt::Dialog) {}
CDlgGoogle::~CDlgGoogle() = default;
void CDlgGoogle::PostMessage(UINT, WPARAM, LPARAM) {}
void CDlgGoogle::ProcessLogin(BOOL, BOOL) {}
void CDlgGoogle::UpdateLoginProcess(int) {}
void CDlgGoogle::UpdateTexts() {}
void CDlgGoogle::CenterOnParent() {}
bool CDlgGoogle::IsValidEmail(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1Char('@'));
  return at > 0 && text.count(QLatin1Char('@')) == 1 && at + 1 < text.size();
}
void CDlgGoogle::UpdateLoginButton() {}
