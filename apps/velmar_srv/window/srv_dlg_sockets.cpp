// Listening, accepting and closing the tablet's five connections; the IP-change watch and the
// network state.
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <string>

#include "http/http.h"
#include "net/net.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "sysinfo/sysinfo.h"

#ifndef ZELNOR_SRV_CHECK_URL_DEFAULT
#define ZELNOR_SRV_CHECK_URL_DEFAULT ""
#endif

namespace {

// The five ports are consecutive, 5112 to 5116, so port minus kFirstPort is the index used for
// kNames, m_bSocketOpen, m_bPortAccepted and the local socket arrays. ListenSocketOfPort spells
// the same numbers out and has to change with these two constants.
constexpr uint16_t kFirstPort = 5112;
constexpr int kPorts = 5;

// How the log lines name each port's sockets.
struct PortNames {
  const wchar_t* accepted;   // "control", ... as the accept lines name the connection
  const wchar_t* listening;  // the listening socket's member
  const wchar_t* closed;     // Close_Socket's line for the connection
  const wchar_t* notClosed;
  const wchar_t* area;       // "Control", ... as Close_ListenSocket's lines name the port
};

// Rows stand in port order: a connection on 5114 gives index 2, the sound row. Moving a row
// without the socket arrays below would only mislabel the log, but the index itself also picks the
// socket and its flags.
constexpr PortNames kNames[kPorts] = {
    {L"control", L"m_Socket_Listen_Con", L"Closed Constrol Socket.", L"Do not Close Constrol Socket.", L"Control"},
    {L"data", L"m_Socket_Listen_Data", L"Closed Data Socket.", L"Do not Close Data Socket.", L"Data"},
    {L"sound", L"m_Socket_Listen_Sound", L"Close Sound Socket.", L"Do not Close Sound Socket.", L"Sound"},
    {L"hid", L"m_Socket_Listen_HID", L"Close HID Socket.", L"Do not Close HID Socket.", L"HID"},
    {L"cursor", L"m_Socket_Listen_Cursor", L"Close Cursor Socket.", L"Do not Close Cursor Socket.", L"Cursor"},
};

// The address the reachability test fetches: $ZELNOR_SRV_CHECK_URL, else the build's; empty:
// the connected test alone decides.
std::string CheckUrl() {
  // A variable that is set but empty still wins over the build's value, and so switches the fetch
  // off.
  if (const char* url = std::getenv("ZELNOR_SRV_CHECK_URL")) return url;
  return ZELNOR_SRV_CHECK_URL_DEFAULT;
}

}  // namespace

// Gives nullptr for a port outside the set, so the caller has to test the result before using it.
TilvoSocket* CVelmar_SrvDlg::ListenSocketOfPort(uint16_t port) {
  switch (port) {
    case 5112: return &m_Socket_Listen_Con;
    case 5113: return &m_Socket_Listen_Data;
    case 5114: return &m_Socket_Listen_Sound;
    case 5115: return &m_Socket_Listen_HID;
    case 5116: return &m_Socket_Listen_Cursor;
    default: return nullptr;
  }
}

// Returns TRUE only when all five sockets listen in the same round. Up to ten rounds follow each
// other without a pause, and the first complete one ends the loop.
BOOL CVelmar_SrvDlg::Listen_Socket() {
  WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] ==>\n");
  TilvoSocket* listening[kPorts] = {&m_Socket_Listen_Con, &m_Socket_Listen_Data, &m_Socket_Listen_Sound,
                                    &m_Socket_Listen_HID, &m_Socket_Listen_Cursor};
  bool created[kPorts] = {};
  bool listens[kPorts] = {};
  int lastError = 0;
  bool all = false;
  for (int attempt = 0; attempt < 10 && !all; ++attempt) {
    all = true;
    for (int i = 0; i < kPorts; ++i) {
      created[i] = listening[i]->Create(static_cast<uint16_t>(kFirstPort + i));
      // Listen is tried only after a successful Create. The two arrays therefore tell the failures
      // apart, and the closing log lines choose their text by them.
      listens[i] = created[i] && listening[i]->Listen(5);
      if (!listens[i]) {
        // The error is read before Close, which could otherwise replace it. A later failure
        // overwrites it, so the log shows the last one.
        lastError = listening[i]->LastError();
        listening[i]->Close();
        all = false;
      }
    }
    if (!all && attempt == 9) {
      WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] ERROR: count_Listen: %d, cn: %d, d: %d, s: %d, h: %d, cs\n", 10,
               listens[0] ? 1 : 0, listens[1] ? 1 : 0, listens[2] ? 1 : 0, listens[3] ? 1 : 0, listens[4] ? 1 : 0);
    }
  }
  // Both arrays hold the result of the last round run. One socket that could not be created is
  // enough for the first message; the "Failed to Listen" text means that all were created but at
  // least one did not listen.
  bool anyNotCreated = false;
  for (bool c : created) anyNotCreated |= !c;
  if (anyNotCreated) {
    WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] [Listen_Socket]Error : Listening Socket Is not Created.\n");
    WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] [Listen_Socket]GetLastError : %d.\n", lastError);
  } else if (!all) {
    WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] [Listen_Socket]Error : Failed to Listen.\n\n");
    WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] [Listen_Socket]GetLastError : %d.\n", lastError);
  } else {
    WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] [Listen_Socket]Listening Socket Open.\n");
  }
  WriteLog(L"[CVelmar_SrvDlg::Listen_Socket] <==\n");
  return all ? TRUE : FALSE;
}

// Takes one waiting connection from the given listening socket, finds its place in the set by the
// local port, checks it against the connections already held and passes it to TakeConnection.
// While a tunnel client or a USB device is connected nothing is accepted, though the balloon is
// hidden even then.
void CVelmar_SrvDlg::OnAccept(TilvoSocket* listening) {
  HideBalloon();
  if (m_fGoogleConnected || m_fUSBDeviceConnected) return;
  CloseOkPopup();

  std::string address;
  uint16_t port = 0;
  const bool named = listening->GetSockName(&address, &port);
  WriteLog(L"[CVelmar_SrvDlg::OnAccept] GetSockName, fRet: %d, SocketAddress: %S, SocketPort: %d, lastError: 0x%08x\n",
           named ? 1 : 0, address.c_str(), static_cast<int>(port), named ? 0 : listening->LastError());

  bool allOpen = true;
  for (uint8_t open : m_bSocketOpen) allOpen &= open != 0;
  if (allOpen) {
    WriteLog(L"[CVelmar_SrvDlg::OnAccept] All Ports are already Opend. Accept Deny.\n");
    return;
  }
  // The index below goes straight into fixed arrays, so this test must come first. It also ends
  // the call when the port is still the 0 it started with.
  if (port < kFirstPort || port >= kFirstPort + kPorts) return;
  const int i = port - kFirstPort;
  // One connection per port: the test stands before Accept, so a second one is not taken off the
  // listening socket here. Close_ListenSocket clears the flag for the next round.
  if (m_bPortAccepted[i]) {
    WriteLog(L"[CVelmar_SrvDlg::OnAccept] %s socket already accepted. do not accept again\n", kNames[i].accepted);
    return;
  }
  TilvoSocket candidate;
  if (!listening->Accept(candidate)) {
    WriteLog(L"[CVelmar_SrvDlg::OnAccept] error: %s.Accept, fRet: %d, lastError: 0x%08x\n", kNames[i].listening, 0,
             listening->LastError());
    return;
  }
  std::string peer;
  uint16_t peerPort = 0;
  const bool peerNamed = candidate.GetPeerName(&peer, &peerPort);
  WriteLog(L"[CVelmar_SrvDlg::OnAccept] GetPeerName, fRet: %d, SocketAddress: %S, SocketPort: %d, lastError: 0x%08x\n",
           peerNamed ? 1 : 0, peer.c_str(), static_cast<int>(peerPort), peerNamed ? 0 : candidate.LastError());
  // The five connections of a tablet come from one address: another host cannot take a port
  // of the set (the screen, the input) while the tablet holds the others.
  if (!m_strPeerAddress.empty() && peer != m_strPeerAddress) {
    WriteLog(L"[CVelmar_SrvDlg::OnAccept] %s socket from %S, not from %S: closed\n", kNames[i].accepted, peer.c_str(),
             m_strPeerAddress.c_str());
    candidate.Close();
    return;
  }
  // The first connection accepted sets the address that the others have to match. It holds until
  // Close_ListenSocket clears it.
  if (m_strPeerAddress.empty()) m_strPeerAddress = peer;
  m_bPortAccepted[i] = 1;
  // Detach makes the local candidate give up the descriptor, so that the member socket of this
  // port becomes its only holder.
  TakeConnection(i, candidate.Detach());
  WriteLog(L"[CVelmar_SrvDlg::OnAccept] %s socket accepted\n", kNames[i].accepted);

  // Tested again because this connection may have been the fifth. Closing the listening sockets
  // then also resets the accepted flags and the peer address, while the five connections stay
  // open.
  allOpen = true;
  for (uint8_t open : m_bSocketOpen) allOpen &= open != 0;
  if (allOpen) {
    WriteLog(L"[CVelmar_SrvDlg::OnAccept] all ports are opened. calling close listen Socket\n");
    Close_ListenSocket();
  }
}

// Puts the descriptor into the member socket of index i, which owns it from here on. For the
// control connection the writer is detached before the socket changes and attached to the new
// handle only afterwards, so it never writes to a handle that is being replaced.
void CVelmar_SrvDlg::TakeConnection(int i, int fd) {
  TilvoSocket* accepted[kPorts] = {&m_Socket_Control, &m_Socket_Data, &m_Socket_Sound, &m_Socket_HID,
                                   &m_Socket_Cursor};
  if (i == 0) m_pControlWriter->Detach();
  accepted[i]->Attach(fd);
  m_bSocketOpen[i] = 1;
  // These flags say that a socket is with its thread. A new connection starts with the window, so
  // the flag falls, as it does when TakeSocketBack returns the data or sound socket.
  if (i == 1) m_bDataSocketDetached = 0;
  if (i == 2) m_bSoundSocketDetached = 0;
  if (i == 4) m_bCursorSocketDetached = 0;
  accepted[i]->SetNoDelay();
  if (i == 0) {
    // The receiver starts afresh, so that a message cut off on an earlier connection is not
    // continued with bytes of this one; the HID receiver below does the same.
    m_RecvControl.Reset();
    m_pControlWriter->Attach(accepted[i]->Handle());
  } else if (i == 3) {
    m_RecvHID.Reset();
  }
}

// Closes the connections the window holds itself, then the listening sockets. A socket still lent
// to a thread is not open here: it is only logged and its m_bSocketOpen flag stays set, so
// StopThread_Data and StopSound have to bring theirs back first.
void CVelmar_SrvDlg::Close_Socket() {
  WriteLog(L"[CVelmar_SrvDlg::Close_Socket] ==>\n");
  TilvoSocket* accepted[kPorts] = {&m_Socket_Control, &m_Socket_Data, &m_Socket_Sound, &m_Socket_HID,
                                   &m_Socket_Cursor};
  for (int i = 0; i < kPorts; ++i) {
    if (!m_bSocketOpen[i]) continue;
    if (accepted[i]->IsOpen()) {
      // The writer lets go after a send in progress (the keep-alive's) before the close.
      if (i == 0) m_pControlWriter->Detach();
      accepted[i]->Close();
      m_bSocketOpen[i] = 0;
      WriteLog(L"[CVelmar_SrvDlg::Close_Socket] %s\n", kNames[i].closed);
    } else {
      WriteLog(L"[CVelmar_SrvDlg::Close_Socket] %s\n", kNames[i].notClosed);
    }
  }
  Close_ListenSocket();
  WriteLog(L"[CVelmar_SrvDlg::Close_Socket] <==\n");
}

void CVelmar_SrvDlg::Close_ListenSocket() {
  WriteLog(L"[CVelmar_SrvDlg::Close_ListenSocket] ==>\n");
  TilvoSocket* listening[kPorts] = {&m_Socket_Listen_Con, &m_Socket_Listen_Data, &m_Socket_Listen_Sound,
                                    &m_Socket_Listen_HID, &m_Socket_Listen_Cursor};
  for (int i = 0; i < kPorts; ++i) {
    if (listening[i]->IsOpen()) {
      listening[i]->Close();
      // Reset only together with a listening socket that was really open; the peer address below
      // is cleared in either case.
      m_bPortAccepted[i] = 0;
      WriteLog(L"[CVelmar_SrvDlg::Close_ListenSocket] [Close_ListenSocket]Close %s Listen Socket.\n",
               kNames[i].area);
    } else {
      WriteLog(L"[CVelmar_SrvDlg::Close_ListenSocket] [Close_ListenSocket]%s Listen Socket Handle is Null.\n",
               kNames[i].area);
    }
  }
  m_strPeerAddress.clear();
  WriteLog(L"[CVelmar_SrvDlg::Close_ListenSocket] <==\n");
}

// The network state is brought up to date before the login step and the watch start. The check
// runs on the calling thread and can hold it for as long as the fetch takes.
void CVelmar_SrvDlg::StartThread_IpChangeCheck() {
  CheckNetworkStatus();
  GoogleLoginIfWanted();
  m_pIpWatch->StartThread_IpChangeCheck();
}

void CVelmar_SrvDlg::StopThread_IpChangeCheck(BOOL signal) { m_pIpWatch->StopThread_IpChangeCheck(signal != 0); }

// Rebuilds the name and address texts first, in the form NAME(address) with at most 16 characters
// of the name, because StartThread_Broadcast passes the new name on. The last call tests the
// network again and restarts the watch.
void CVelmar_SrvDlg::OnIpChanged() {
  m_strComputerName = QString::fromStdString(zelnor::platform::GetSysInfo().ComputerName()).left(16);
  m_strIPAddress = GetPCInfo_IP();
  m_strPCInfo = m_strComputerName + QLatin1Char('(') + m_strIPAddress + QLatin1Char(')');
  UpdateLanguageTexts();
  StartThread_Broadcast();
  StartThread_IpChangeCheck();
}

// Decides in two steps: the connected test, then a fetch only if that test passed and an address
// is configured. When the first test fails, the log therefore shows "not reachable" with error 0.
void CVelmar_SrvDlg::CheckNetworkStatus() {
  bool reachable = zelnor::platform::net::InternetGetConnectedState();
  int lastError = 0;
  const std::string url = CheckUrl();
  if (reachable && !url.empty()) {
    zelnor::platform::http::Options options;
    // The fetch is bounded to 3 seconds for connecting, 5 seconds in total and 65536 bytes of
    // body, since the caller waits for it.
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.totalTimeout = std::chrono::milliseconds(5000);
    options.maxBodyBytes = 64 * 1024;
    std::unique_ptr<zelnor::platform::http::Client> client = zelnor::platform::http::Create(options);
    zelnor::platform::http::Response response;
    const int result = client ? client->Get(url, &response) : zelnor::platform::http::kHttpErrInit;
    // Only the result of Get counts; the response itself is not looked at. Without a client,
    // kHttpErrInit takes the place of that result.
    reachable = result == 0;
    lastError = result;
  }
  WriteLog(L"[CVelmar_SrvDlg::CheckNetworkStatus] InternetCheckConnection, fRet: %d, lastError: 0x%08x\n",
           reachable ? 1 : 0, lastError);
  m_fInternetConnectionAvailable = reachable ? TRUE : FALSE;
  PostGoogleLoginState(reachable ? 3 : 4);
  WriteLog(L"[CVelmar_SrvDlg::CheckNetworkStatus] m_fInternetConnectionAvailable: %d\n",
           m_fInternetConnectionAvailable);
}

// The discovery's own start logs the entry and exit lines.
void CVelmar_SrvDlg::StartThread_Broadcast() {
  // Set before each start, so that the discovery does not begin with the name from before a
  // change.
  m_pBroadcastInfo->SetComputerName(m_strComputerName.toStdU16String());
  m_pDiscovery->StartThread_Broadcast();
}

void CVelmar_SrvDlg::StopThread_Broadcast() { m_pDiscovery->StopThread_Broadcast(); }
