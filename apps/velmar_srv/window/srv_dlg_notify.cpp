// The tablet's notifications and its own connection check, the server's notifications, the
// keep-alive and the stop-watch.
#include "net/net.h"
#include "srv_dlg.h"
#include "srv_dump.h"
#include "srv_log.h"
#include "srv_packets.h"

// Acts on what the tablet reports over the control connection, answers its connection checks and
// tells it of display changes. A notification may pause or resume the data, cursor and sound
// threads, and the server's own connection check runs while they are paused. Answers go through
// the shared m_pControlWriter; when a write breaks, the window is posted a close message instead
// of closing on the spot.
int CVelmar_SrvDlg::PacketParser_Noti(std::unique_ptr<SrvPacket> packet) {
  const VELMAR_HEADER* header = packet ? &packet->header : nullptr;
  const uint8_t* payload = packet && !packet->payload.empty() ? packet->payload.data() : nullptr;
  // Both threads must be running to count as streaming; the sound thread has no say.
  const bool streaming = m_DataThread.Running() && m_CursorThread.Running();
  const SrvNotiOutcome outcome = ReadNotification(header, payload, streaming);
  // Applied before the result is tested, so a page change takes effect even when the outcome
  // carries an error.
  ApplyPageChange(outcome.page);
  if (outcome.result != 0) return outcome.result;
  DumpPacketBytes(static_cast<int>(m_nVerboseLog), header, payload, packet->payload.size());
  return 0;
}

void CVelmar_SrvDlg::ApplyPageChange(const SrvPageChange& change) {
  if (change.suspend) {
    // The Running test keeps a repeated suspend from starting the check twice. If both flags are
    // set, the threads are suspended and then resumed.
    if (!m_pCheckConnection->Running()) StartThread_CheckConnection();
    m_DataThread.Suspend();
    m_CursorThread.Suspend();
    m_SoundThread.Suspend();
  }
  if (change.resume) {
    if (m_pCheckConnection->Running()) StopThread_CheckConnection();
    m_DataThread.Resume();
    m_CursorThread.Resume();
    m_SoundThread.Resume();
  }
}

int CVelmar_SrvDlg::CheckConnection_Req(std::unique_ptr<SrvPacket> packet) {
  const VELMAR_HEADER* header = packet ? &packet->header : nullptr;
  if (!header) {
    WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] error: packetHeader_rev: %p, ignored\n", nullptr);
    return 3;
  }
  int error = 0;
  const SrvConnectionWriter::Result sent = m_pControlWriter->Send(SrvCheckConnectionAnswer(), &error);
  if (sent != SrvConnectionWriter::Result::kSent) {
    if (m_pControlWriter->Streaming()) {
      WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] error in StreamWrite, result: %d\n", error);
    }
    WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] ERROR : Fail to Send CheckConnection.\n");
    // A packet cut part way leaves the stream unreadable: the connection ends.
    if (sent == SrvConnectionWriter::Result::kBroken) PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }
  // The versions are compared whether or not the answer went out, and the method still returns 0
  // after a failed send.
  switch (CheckConnectionVersion(header)) {
    case SrvClientVersion::ClientNewer:
      ShowPopup_ClientProtocolHigh();
      break;
    case SrvClientVersion::ClientOlder:
      ShowPopup_ServerProtocolHigh();
      break;
    default:
      break;
  }
  return 0;
}

int CVelmar_SrvDlg::SendNoti_ChangeDisp() {
  WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] ==>\n");
  // Set before sending, so the touch index is reset even if the tablet never gets the notice.
  m_nTouchScreenIndex = 200;
  int error = 0;
  const SrvConnectionWriter::Result sent = m_pControlWriter->Send(SrvDisplayChangedPacket(), &error);
  if (sent == SrvConnectionWriter::Result::kSent) {
    WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] Success Send Notification\n");
    WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] <==\n");
    return 0;
  }
  if (m_pControlWriter->Streaming()) {
    WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] error in StreamWrite, result: %d\n", error);
  }
  // A broken write always ends the connection. Other failures do so only below, when no USB device
  // is connected and the network is down; otherwise the connection stays and only the result 3
  // reports the failure.
  if (sent == SrvConnectionWriter::Result::kBroken) {
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
    return 3;
  }
  WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] error: m_Socket_Control.Send, ret: %d, lastError: 0x%08x\n", -1,
           error);
  if (!m_fUSBDeviceConnected && !zelnor::platform::net::InternetGetConnectedState()) {
    PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }
  WriteLog(L"[CVelmar_SrvDlg::SendNoti_ChangeDisp] <==\n");
  return 3;
}

void CVelmar_SrvDlg::StartThread_CheckConnection() { m_pCheckConnection->StartThread_CheckConnection(); }
void CVelmar_SrvDlg::StopThread_CheckConnection() { m_pCheckConnection->StopThread_CheckConnection(); }

void CVelmar_SrvDlg::StartThread_StopWatch() {
  m_pStopWatch->StartThread_StopWatch();
}

void CVelmar_SrvDlg::StopThread_StopWatch() {
  m_pStopWatch->StopThread_StopWatch();
  // Leaves ShowStatusTexts an empty time to show instead of the last connection's.
  m_strElapsedTime.clear();
}
