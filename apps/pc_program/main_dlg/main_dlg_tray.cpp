#include "main_dlg/main_dlg.h"

// STUB: filled in by the engine work.

void CZelnorPCProgramDlg::OnBnClickedButtonExit() {
}

void CZelnorPCProgramDlg::AddTrayIcon() {
}

void CZelnorPCProgramDlg::SetTrayIconState(int, int) {
}

void CZelnorPCProgramDlg::SetTrayToolTip(const QString& text) {
}

void CZelnorPCProgramDlg::ShowTrayTipMessage(const QString& title, const QString& text) {
}

void CZelnorPCProgramDlg::HideTrayBalloon() {
}

void CZelnorPCProgramDlg::BuildTrayMenu() {
}

LRESULT CZelnorPCProgramDlg::OnTrayNotify(WPARAM, LPARAM) {
  return 0;
}

void CZelnorPCProgramDlg::OnTrayMenuExit() {
}

void CZelnorPCProgramDlg::OnTrayMenuDisconnect() {
}

void CZelnorPCProgramDlg::OnTrayMenuDispsetting() {
}

void CZelnorPCProgramDlg::OnMenuGoogleAccount() {
}

void CZelnorPCProgramDlg::OnMenuInfo() {
}

void CZelnorPCProgramDlg::OnTrayMenuOption() {
}

void CZelnorPCProgramDlg::SetTrayIcon(std::unique_ptr<TrayIcon> tray) {
  m_pTray = std::move(tray);
}
