// A tablet's connection on the window thread: what it sends, and its end.
#include "srv_dlg.h"
#include "srv_log.h"

void CVelmar_SrvDlg::OnClose() {
  WriteLog(L"[CVelmar_SrvDlg::OnClose] ==>\n");
  if (m_fCloseProgram) {
    WriteLog(L"[CVelmar_SrvDlg::OnClose] m_fCloseProgram: %d\n", m_fCloseProgram);
    WriteLog(L"[CVelmar_SrvDlg::OnClose] <==\n");
    return;
  }
  SetNull_Keyboard_Input();
  // The "disconnected" notice stays.
  if (!MessagePopupShows(Text(SrvText::T00014))) HideMessagePopup();
  Stop_Thread(FALSE);
  if (m_fGoogleConnected) {
    CloseGoogleConnection();
  } else {
    Close_Socket();
    Listen_Socket();
  }
  UpdateExtend2Controls();
  LeaveExtend2();
  m_pStopWatch->SetConnectStartTick(0);
  m_strDeviceName.clear();
  m_strElapsedTime = QStringLiteral("00 : 00 : 00");
  m_strDataSize = QStringLiteral("0 Bytes");
  EnableDisconnectButton(FALSE);
  if (m_bClientRefused) {
    m_bClientRefused = false;
  } else {
    WriteLog(L"[CVelmar_SrvDlg::OnClose] m_bEndSession = %d, m_bConnected = %d\n\n", m_bEndSession,
             m_bConnected ? 1 : 0);
    EndOpenQuestions();
    if (!m_bEndSession && m_bConnected) {
      WriteLog(L"[CVelmar_SrvDlg::OnClose] m_bEndSession = %d, m_bConnected = %d\n\n", m_bEndSession, 1);
      m_bConnected = false;
      ShowDisconnectedBalloon();
    }
  }
  // The admission ends, and an answer to a question still open is stale from now on.
  ConnectionClosed();
  UpdateLanguageTexts();
  UpdateTrayIcon();
  UpdateOptionButtons();
  m_nTouchScreenIndex = 200;
  Enable_dwm();
  m_bBlock_WM_ChangeDisp = TRUE;
  WriteLog(L"[CVelmar_SrvDlg::OnClose] usbmuxd client is about to close\n");
  if (m_bConnectionAccepted) {
    m_bConnectionAccepted = false;
    PostMessage(UM_SRV_USBMUXD_RESTART, 0, 0);
    PostMessage(UM_SRV_USBADB_RESTART, 0, 0);
  }
  WriteLog(L"[CVelmar_SrvDlg::OnClose] <==\n");
}
