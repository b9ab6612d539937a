#include "srv_streaming.h"

#include "srv_log.h"

namespace {

// One socket of the streaming start. A socket still with a thread is never taken back here:
// the thread that holds it either streams on with it or has ended without giving it back.
SrvStreamStep PlanSocket(const SrvStreamSocket& socket, const wchar_t* name) {
  if (!socket.detached) return {true, true};
  if (socket.threadRunning)
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] %s already streams, skipped\n", name);
  else
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] ERROR: Didn't Detach %s.\n", name);
  return {false, false};
}

}  // namespace

SrvStreamingStartPlan PlanStreamingStart(const SrvStreamingStartInput& input) {
  SrvStreamingStartPlan plan;
  if (input.googleTunnel) {
    // The threads write to the tunnel.
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] google stream does not uses thread socket\n");
    plan.data.start = !input.data.threadRunning;
    plan.cursor.start = !input.cursor.threadRunning;
    plan.sound.start = input.soundOn && !input.sound.threadRunning;
    return plan;
  }
  plan.data = PlanSocket(input.data, L"m_Socket_Data");
  if (input.usbConnected) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] ignore sound socket on usb\n");
  } else if (input.sound.detached) {
    PlanSocket(input.sound, L"m_Socket_Sound");
  } else {
    plan.sound.handOver = input.soundSocketOpen;
  }
  // A sound socket held by an encoding thread that ended cannot stream.
  plan.sound.start = input.soundOn && !input.sound.threadRunning && (input.usbConnected || !input.sound.detached);
  plan.cursor = PlanSocket(input.cursor, L"m_Socket_Cursor");
  return plan;
}
