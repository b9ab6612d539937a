// The streaming threads: screen, cursor and sound encoding, and the hand-back of their sockets.
#include "srv_dlg.h"
#include "srv_log.h"

namespace {

// HOOK DataThread: the screen thread's body. Until it comes, a started thread holds its socket
// and idles, paused while the tablet is off its display page, until it is stopped.
void IdleStreamThread(SrvThreadRun& run) {
  while (run.KeepRunning()) {
    run.PassGate();
    run.Sleep(std::chrono::milliseconds(200));
  }
}

}  // namespace

void CVelmar_SrvDlg::StartThread_Data() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Data] ==>\n");
  if (m_DataThread.HasThread()) m_DataThread.Stop();
  m_DataThread.Start(IdleStreamThread);
}

void CVelmar_SrvDlg::StopThread_Data() {
  m_DataThread.Stop();
  TakeSocketBack(m_DataThread, m_Socket_Data, m_bDataSocketDetached);
  DetachDevice();
}

void CVelmar_SrvDlg::TakeSocketBack(SrvThread& thread, TilvoSocket& socket, uint8_t& detached) {
  // A thread that was let go still holds its socket: it stays with it.
  if (thread.Running()) return;
  const int fd = thread.Param()->hSocket.exchange(-1);
  if (fd < 0) return;
  socket.Attach(fd);
  detached = 0;
}
