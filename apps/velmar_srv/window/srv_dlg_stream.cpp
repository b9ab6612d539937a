// The streaming threads: screen, cursor and sound encoding, and the hand-back of their sockets.
#include "srv_dlg.h"
#include "srv_log.h"

namespace {

// HOOK DataThread, CursorThread: the screen and cursor threads' bodies. Until they
// come, a started thread holds its socket and idles, paused while the tablet is off its display
// page, until it is stopped.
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

void CVelmar_SrvDlg::StartThread_Cursor() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Cursor] ==>\n");
  if (m_CursorThread.HasThread()) m_CursorThread.Stop();
  m_CursorThread.Start(IdleStreamThread);
}

void CVelmar_SrvDlg::StopThread_Data() {
  m_DataThread.Stop();
  TakeSocketBack(m_DataThread, m_Socket_Data, m_bDataSocketDetached);
  DetachDevice();
}

void CVelmar_SrvDlg::StopThread_Cursor() {
  m_CursorThread.Stop();
  TakeSocketBack(m_CursorThread, m_Socket_Cursor, m_bCursorSocketDetached);
}

void CVelmar_SrvDlg::TakeSocketBack(SrvThread& thread, TilvoSocket& socket, uint8_t& detached) {
  // A thread that was let go still holds its socket: it stays with it.
  if (thread.Running()) return;
  const int fd = thread.Param()->hSocket.exchange(-1);
  if (fd < 0) return;
  socket.Attach(fd);
  detached = 0;
}

// HOOK CVelmar_SrvDlg::LoadSystemCursors: the table of the fourteen system cursors.
void CVelmar_SrvDlg::LoadSystemCursors() {}
