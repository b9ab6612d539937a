// The Google tunnel on the window thread: the tunnel library's four messages, the login state
// and the peer's presence, the two streams and the bytes that arrive on them.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "srv_dlg.h"
#include "srv_google_dialog.h"
#include "srv_log.h"
#include "srv_tunnel_link.h"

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
    // Logged out: a stream that was open without a whole connection is gone with the login.
    if (!m_fGoogleConnected) {
      m_so0 = FALSE;
      m_so1 = FALSE;
      DropTunnelLink();
    }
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

namespace {

constexpr wchar_t kSeparator[] = L"==================================================\n";

// The record's JID, terminated within its field.
std::string JidOf(const char (&jid)[QVXMPP_JID_SIZE]) { return std::string(jid, strnlen(jid, QVXMPP_JID_SIZE)); }

}  // namespace

void CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent(const __QVXMPP_STREAM_EVENT_INFO& info) {
  const std::string jid = JidOf(info.szJid);
  const int index = info.streamIndex;
  if (info.flags & QVXMPP_STREAM_EVENT_OPEN) {
    WriteLog(kSeparator);
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] QVXMPP_STREAM_EVENT_OPEN, streamIndex: %d, szSelfJid: "
             L"%S\n",
             index, QVXmppMaskJid(jid).c_str());
    WriteLog(kSeparator);
    if (m_bConnected) {
      WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] m_bConnected: %d, do not process google stream\n",
               m_bConnected ? 1 : 0);
      return;
    }
    if (index != 0 && index != 1) return;
    // A new connection's stream starts with nothing carried over.
    (index == 0 ? m_RecvGoogle0 : m_RecvGoogle1).Reset();
    (index == 0 ? m_so0 : m_so1) = TRUE;
    // Answers go to stream 0 from its opening on, unless another transport's tablet holds the
    // control connection.
    if (index == 0 && m_pQVXmppSocket && (m_pControlWriter->Streaming() || !m_pControlWriter->Attached())) {
      m_pTunnelLink = std::make_shared<SrvTunnelLink>(m_pQVXmppSocket);
      m_pControlWriter->AttachStream(TunnelStreamWriter(0));
    }
    if (!m_so0 || !m_so1) return;
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] all streams are opened\n");
    const size_t n = std::min(jid.size(), QVXMPP_JID_SIZE - 1);
    std::memcpy(m_szGooglePeerJid, jid.data(), n);
    m_szGooglePeerJid[n] = '\0';
    m_fGoogleConnected = TRUE;
    HideMessagePopup();
    if (m_bOkPopupOpen) {
      CloseOkPopup();
      WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] OK PopupDlg is opened. Close it\n");
    }
    return;
  }
  if (info.flags & QVXMPP_STREAM_EVENT_CLOSE) {
    WriteLog(kSeparator);
    WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] QVXMPP_STREAM_EVENT_CLOSE, streamIndex: %d, szSelfJid: "
             L"%S\n",
             index, QVXmppMaskJid(jid).c_str());
    WriteLog(kSeparator);
    if (index == 0) m_so0 = FALSE;
    if (index == 1) m_so1 = FALSE;
    // The connection's peer is forgotten once its disconnect was asked for (here, or by its
    // presence): the other stream's close asks no second time.
    if (m_fGoogleConnected && m_szGooglePeerJid[0]) {
      m_szGooglePeerJid[0] = '\0';
      WriteLog(kSeparator);
      WriteLog(L"[CVelmar_SrvDlg::ProcessGoogleSignalStreamEvent] m_fGoogleConnected: %d, start disconnect job\n",
               m_fGoogleConnected.load());
      WriteLog(kSeparator);
      PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
    } else if (index == 0) {
      // Stream 0 went before the connection was whole: nothing is written to it any more.
      DropTunnelLink();
    }
  }
}

void CVelmar_SrvDlg::ProcessGoogleStreamReceive(const __QVXMPP_STREAM_DATA_INFO& info) {
  // The record owns the data block: both go when the message is done with.
  if (info.length > 0 && info.data) OnGoogleReceive(info.length, info.streamIndex, info.data);
}

void CVelmar_SrvDlg::OnGoogleReceive(int length, int streamIndex, const uint8_t* data) {
  if (m_bConnected && !m_fGoogleConnected) {
    WriteLog(L"[CVelmar_SrvDlg::OnGoogleReceive] m_bConnected: %d, m_fGoogleConnected: %d\n", m_bConnected ? 1 : 0,
             m_fGoogleConnected.load());
    const int result = m_pQVXmppSocket ? m_pQVXmppSocket->StreamClose(nullptr, streamIndex) : QVXMPP_RESULT_FAIL;
    WriteLog(L"[CVelmar_SrvDlg::OnGoogleReceive] StreamClose, result: %d\n", result);
    return;
  }
  if (streamIndex != 0 && streamIndex != 1) {
    WriteLog(L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: streamIndex: %d\n", streamIndex);
    return;
  }
  // Each stream is cut on its own; what a chunk leaves unfinished waits for that stream's next.
  SrvReceiveState& state = streamIndex == 0 ? m_RecvGoogle0 : m_RecvGoogle1;
  state.FeedAndPost({data, static_cast<size_t>(length)}, m_poster);
}

std::function<int(std::span<const uint8_t>)> CVelmar_SrvDlg::TunnelStreamWriter(int stream) const {
  if (!m_pTunnelLink) return nullptr;
  return [link = m_pTunnelLink, stream](std::span<const uint8_t> packet) { return link->Write(stream, packet); };
}

void CVelmar_SrvDlg::DropTunnelLink() {
  if (m_pControlWriter->Streaming()) m_pControlWriter->Detach();
  m_pTunnelLink.reset();
}

void CVelmar_SrvDlg::PauseWindowThread(std::chrono::milliseconds pause) {
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

void CVelmar_SrvDlg::CloseGoogleConnection() {
  WriteLog(L"[CVelmar_SrvDlg::OnClose] google stream is about to close\n");
  // The threads are stopped: nothing writes to the streams any more.
  DropTunnelLink();
  if (m_pQVXmppSocket) {
    const int result = m_pQVXmppSocket->StreamCloseAll(m_szGooglePeerJid[0] ? m_szGooglePeerJid : nullptr);
    WriteLog(L"[CVelmar_SrvDlg::OnClose] StreamCloseAll, result: %d\n", result);
  }
  PauseWindowThread(m_timings.googleStreamCloseWait);
  m_fGoogleConnected = FALSE;
  m_so0 = FALSE;
  m_so1 = FALSE;
  // The peer's later presence is no one's disconnect.
  m_szGooglePeerJid[0] = '\0';
  if (!m_fGoogleLogoutTriggered) return;
  m_fGoogleLogoutTriggered = FALSE;
  if (m_pQVXmppSocket) {
    m_pQVXmppSocket->GoogleLogout(nullptr);
    m_pQVXmppSocket->Deinitialize();
  }
  PauseWindowThread(m_timings.googleLogoutWait);
  m_pQVXmppSocket.reset();
  if (m_pDlgGoogle) m_pDlgGoogle->UpdateLoginProcess(kGoogleLoggedOut);
}

void CVelmar_SrvDlg::CloseGoogle() {
  DropTunnelLink();
  if (!m_pQVXmppSocket) return;
  WriteLog(L"[CVelmar_SrvDlg::CloseGoogle] logout, deinitialize\n");
  m_pQVXmppSocket->GoogleLogout(nullptr);
  m_pQVXmppSocket->Deinitialize();
  PauseWindowThread(m_timings.googleLogoutWait);
  m_pQVXmppSocket.reset();
  m_fGoogleConnected = FALSE;
  m_so0 = FALSE;
  m_so1 = FALSE;
}
