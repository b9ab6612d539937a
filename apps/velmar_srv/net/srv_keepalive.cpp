/*
 * Sends a header-only notification at intervals to find out whether the connection still takes
 * data. SrvCheckConnection runs CheckConnectionThread, which calls the given send function until a
 * stop or the first nonzero result. SendNoti_CheckConnection supplies such a result and, on
 * failure, can ask the window by message to close the socket.
 */
#include "srv_keepalive.h"

#include "srv_log.h"
#include "velmar/velmar_srv_records.h"

int SendNoti_CheckConnection(SrvConnectionWriter& writer, SrvWindowPoster& poster) {
  uint8_t packet[VELMAR_HEADER_SIZE];
  VelmarWriteHeader(packet, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION, 0);
  int error = 0;
  const SrvConnectionWriter::Result sent = writer.Send(packet, &error);
  if (sent == SrvConnectionWriter::Result::kSent) return 0;
  // On a plain connection each failure posts the close request. On a stream, kFailed returns 3
  // without posting, while other failures still post.
  const bool streaming = writer.Streaming();
  if (streaming) WriteLog(L"[CVelmar_SrvDlg::SendNoti_CheckConnection] error in StreamWrite, result: %d\n", error);
  WriteLog(L"[CVelmar_SrvDlg::SendNoti_CheckConnection] error: Send Notification, lastError: 0x%08x\n", error);
  // A tunnel stream refuses sends after the write that broke it: that sender asked already.
  if (!streaming || sent != SrvConnectionWriter::Result::kFailed) poster.PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  return 3;
}

void CheckConnectionThread(SrvThreadRun& run, const std::function<int()>& send, std::chrono::milliseconds period) {
  WriteLog(L"[CheckConnectionThread] ==>\n");
  // The sleep comes before the send, and a false from it ends the loop with nothing sent. The
  // period is the pause between sends: with 1000 ms and a send that takes 200 ms, sends begin
  // about 1200 ms apart.
  while (run.KeepRunning() && run.Sleep(period)) {
    const int ret = send();
    if (ret != 0) {
      WriteLog(L"[CheckConnectionThread] ERROR: SendNoti_CheckConnection, ret: %d\n", ret);
      break;
    }
  }
  WriteLog(L"[CheckConnectionThread] <==\n");
}

SrvCheckConnection::SrvCheckConnection(std::function<int()> send, CVelmar_SrvDlg* owner,
                                       std::chrono::milliseconds period, std::chrono::milliseconds stopTimeout)
    : send_(std::move(send)),
      period_(period),
      thread_({L"CVelmar_SrvDlg::StopThread_CheckConnection", L"m_pThread_CheckConnection", "CheckConnection"},
              stopTimeout, owner) {}

void SrvCheckConnection::StartThread_CheckConnection() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_CheckConnection] ==>\n");
  // The old thread is stopped first, so that two threads do not send side by side.
  StopThread_CheckConnection();
  thread_.Start([send = send_, period = period_](SrvThreadRun& run) { CheckConnectionThread(run, send, period); });
  WriteLog(L"[CVelmar_SrvDlg::StartThread_CheckConnection] <==\n");
}

SrvThread::StopResult SrvCheckConnection::StopThread_CheckConnection() { return thread_.Stop(); }
