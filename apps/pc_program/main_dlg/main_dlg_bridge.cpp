#include "main_dlg/main_dlg.h"

// STUB: filled in by the engine work.

int CZelnorPCProgramDlg::ZelnorNotificationHandler(int32_t clientId, int32_t type, int32_t subType, intptr_t) {
  return 0;
}

int CZelnorPCProgramDlg::SetZelnorCoreNoti() {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnReceiveNoti_Initialize(WPARAM, LPARAM) {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnReceiveNoti_OptionChanged(WPARAM, GET_EXTEND_MODE*) {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnReceiveNoti_Google(WPARAM, LPARAM) {
  return 0;
}

void CZelnorPCProgramDlg::AskConfirmation(int32_t clientId) {
}
