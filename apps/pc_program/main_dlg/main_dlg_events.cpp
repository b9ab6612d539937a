#include "main_dlg/main_dlg.h"

// STUB: filled in by the engine work.

struct CZelnorPCProgramDlg::SystemEvents {};

void CZelnorPCProgramDlg::SystemEventsDeleter::operator()(SystemEvents* events) const { delete events; }

LRESULT CZelnorPCProgramDlg::OnWtsSessionChange(WPARAM, LPARAM) {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnPowerEvent(WPARAM) {
  return 0;
}

void CZelnorPCProgramDlg::OnEndSession(BOOL) {
}

BOOL CZelnorPCProgramDlg::OnDeviceChange(UINT) {
  return 0;
}

void CZelnorPCProgramDlg::StartSystemEvents() {
}

void CZelnorPCProgramDlg::StopSystemEvents() {
}
