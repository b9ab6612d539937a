// The Google tunnel on the window thread: the tunnel library's four messages, the login state
// and the peer's presence, the two streams and the bytes that arrive on them.
#include <cstring>
#include <string>

#include "srv_dlg.h"
#include "srv_google_dialog.h"
#include "srv_log.h"

namespace {

// The name the library gives a state or a presence value, for the log; empty once the object
// of the login is gone (a message that arrived after the logout).
std::string NameOf(QVXmppSocket* socket, int value, void (QVXmppSocket::*name)(int, wchar_t*)) {
  if (!socket) return {};
  wchar_t buffer[1024] = {};
  (socket->*name)(value, buffer);
  std::string out;
  for (const wchar_t* c = buffer; *c; ++c) out += static_cast<char>(*c < 0x80 ? *c : '?');
  return out;
}

}  // namespace

LRESULT CVelmar_SrvDlg::ProcessQVXmppMessage(UINT message, WPARAM wParam, LPARAM, std::unique_ptr<SrvPosted> record) {
  // The record goes with the message whatever happens to it: freed once, when this returns.
  if (!wParam || !record) return 1;
  switch (message) {
    case UM_QVXMPP_STATE_CHANGE:
      if (auto* info = dynamic_cast<__QVXMPP_SIGNAL_INFO*>(record.get())) ProcessGoogleSignalStateChange(*info);
      break;
    case UM_QVXMPP_STATUS_UPDATE:
      if (auto* info = dynamic_cast<__QVXMPP_SIGNAL_INFO*>(record.get())) ProcessGoogleSignalStatusUpdate(*info);
      break;
    case UM_QVXMPP_STREAM_EVENT:
      if (auto* info = dynamic_cast<__QVXMPP_STREAM_EVENT_INFO*>(record.get())) ProcessGoogleSignalStreamEvent(*info);
      break;
    case UM_QVXMPP_STREAM_RECEIVE:
      if (auto* info = dynamic_cast<__QVXMPP_STREAM_DATA_INFO*>(record.get())) ProcessGoogleStreamReceive(*info);
      break;
    default:
      break;
  }
  return 1;
}

void CVelmar_SrvDlg::ProcessGoogleSignalStateChange(const __QVXMPP_SIGNAL_INFO& info) {
  const std::string masked = QVXmppMaskJid(info.szJid);
  const std::string name = NameOf(m_pQVXmppSocket.get(), info.value, &QVXmppSocket::GetXmppStateStr);
  if (m_pQVXmppSocket) {
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStateChange] szJid: %S, state: %d (%S)\n", masked.c_str(),
             info.value, name.c_str());
  } else {
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStateChange] szJid: %S, state: %d\n", masked.c_str(), info.value);
  }
  if (info.value == QVXMPP_STATE_OPEN) {
    StopLoginTimer();
    const size_t n = strnlen(info.szJid, QVXMPP_JID_SIZE - 1);
    std::memcpy(m_szGoogleSelfJid, info.szJid, n);
    m_szGoogleSelfJid[n] = '\0';
    if (m_pDlgGoogle) PostGoogleLoginState(kGoogleLoggedIn);
  } else if (info.value == QVXMPP_STATE_NONE || info.value == QVXMPP_STATE_CLOSED) {
    StopLoginTimer();
    if (m_pDlgGoogle) PostGoogleLoginState(m_szGoogleSelfJid[0] ? kGoogleLoggedOut : kGoogleLoginFailed);
    m_szGoogleSelfJid[0] = '\0';
  }
}

void CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate(const __QVXMPP_SIGNAL_INFO& info) {
  const std::string masked = QVXmppMaskJid(info.szJid);
  const std::string name = NameOf(m_pQVXmppSocket.get(), info.value, &QVXmppSocket::GetXmppShowStr);
  if (m_pQVXmppSocket) {
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] szJid: %S, show: %d (%S)\n\n", masked.c_str(),
             info.value, name.c_str());
  } else {
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] szJid: %S, show: %d\n\n", masked.c_str(), info.value);
  }
  const bool gone = info.value == QVXMPP_SHOW_UNAVAILABLE || info.value == QVXMPP_SHOW_ERROR;
  if (!gone || !m_szGooglePeerJid[0] || std::strncmp(info.szJid, m_szGooglePeerJid, QVXMPP_JID_SIZE) != 0) return;
  WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] %S is our peer, start disconnect job\n",
           masked.c_str());
  WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStatusUpdate] m_fgc: %d, m_so0: %d, m_so1: %d\n",
           m_fGoogleConnected.load(), m_so0, m_so1);
  PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  m_szGooglePeerJid[0] = '\0';
}

// In progress: the streams (below) come with the tunnel's senders.
void CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent(const __QVXMPP_STREAM_EVENT_INFO&) {}
void CVelmar_SrvDlg::ProcessGoogleStreamReceive(const __QVXMPP_STREAM_DATA_INFO&) {}
void CVelmar_SrvDlg::OnGoogleReceive(int, int, const uint8_t*) {}
void CVelmar_SrvDlg::CloseGoogle() {}
void CVelmar_SrvDlg::CloseGoogleConnection() {}
