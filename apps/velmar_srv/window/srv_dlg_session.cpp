// Session and power events (platform/power's source, as the window's session and power
// messages), the streaming threads' pause, the program's version, FFmpeg's log relay and the
// Google login's time-out.
#include <condition_variable>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "power/power.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_options.h"
#include "srv_os_version.h"

namespace power = zelnor::platform::power;

namespace {

// How long the system's suspend waits for the window to have told the tablet.
constexpr std::chrono::milliseconds kSuspendWait{5000};
// The Google login's time-out in ticks of the login timer.
constexpr int kLoginWaitTicks = 30;

}  // namespace

// What the source's thread waits on while the window handles a suspend.
struct SrvPowerGate {
  // Guards running and the done flag of each suspend. Both are changed under it, so a waiter that
  // has just tested them cannot miss the notify and sleep on.
  std::mutex mu;
  std::condition_variable cv;
  bool running = true;  // cleared before the source is stopped
};

namespace {

// Goes with the suspend's message: freed once the window has handled it (or dropped it).
struct SuspendHandled : SrvPosted {
  // The message shares ownership of the gate and the flag with the waiting callback. If the wait
  // times out first, the callback returns and drops its references, and the late handling still
  // writes to live memory.
  explicit SuspendHandled(std::shared_ptr<SrvPowerGate> g, std::shared_ptr<bool> d)
      : gate(std::move(g)), done(std::move(d)) {}
  ~SuspendHandled() override;
  std::shared_ptr<SrvPowerGate> gate;
  std::shared_ptr<bool> done;
};

}  // namespace

// The release of the message is itself the signal, so the handler of the suspend needs no code to
// wake the waiter, and a message dropped unhandled wakes it too.
SuspendHandled::~SuspendHandled() {
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    *done = true;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  gate->cv.notify_all();
}

// Turns each event of the power source into a message for the window, so the handling runs on the
// window's thread. Suspend is the one event whose callback waits for that handling.
void CVelmar_SrvDlg::StartSessionEvents() {
  m_pPower = power::Create();
  m_pPowerGate = std::make_shared<SrvPowerGate>();
  // The callback gets its own copies of the poster and the gate and does not capture the window,
  // so it reads none of the window's members from the source's thread.
  CSrvWindowPoster poster = m_poster;
  std::shared_ptr<SrvPowerGate> gate = m_pPowerGate;
  const int started = m_pPower->Start([poster, gate](power::PowerEvent event) mutable {
    switch (event) {
      case power::PowerEvent::SessionActive:
        poster.PostMessage(WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 0);
        break;
      case power::PowerEvent::SessionInactive:
        poster.PostMessage(WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, 0);
        break;
      case power::PowerEvent::SessionLock:
        poster.PostMessage(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
        break;
      case power::PowerEvent::SessionUnlock:
        poster.PostMessage(WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
        break;
      case power::PowerEvent::LogOff:
        poster.PostMessage(WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, 0);
        break;
      case power::PowerEvent::Suspend: {
        // The system sleeps once this returns: the tablet is told first.
        auto done = std::make_shared<bool>(false);
        // With no message queued there is no handling to wait for, so a failed post lets the
        // suspend go on at once.
        if (!poster.PostMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0, std::make_unique<SuspendHandled>(gate, done))) {
          break;
        }
        std::unique_lock<std::mutex> lock(gate->mu);
        // The predicate is tested before sleeping, so a suspend handled before the lock was taken
        // returns immediately. False comes back when 5000 ms pass with neither flag changed; that
        // is logged and the system sleeps anyway.
        if (!gate->cv.wait_for(lock, kSuspendWait, [&] { return *done || !gate->running; })) {
          WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] PBT_APMSUSPEND not handled in %d ms\n",
                   static_cast<int>(kSuspendWait.count()));
        }
        break;
      }
      case power::PowerEvent::Resume:
        poster.PostMessage(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
        break;
      case power::PowerEvent::Shutdown:
        // The 1 is WM_ENDSESSION's wParam: the session really is ending.
        poster.PostMessage(WM_ENDSESSION, 1, 0);
        break;
      case power::PowerEvent::ShutdownCancelled:
        // Nothing was done before the program's end: nothing to undo.
        WriteLog(L"[CVelmar_SrvDlg::StartSessionEvents] shutdown cancelled\n");
        break;
    }
  });
  // A failed start is not fatal: the program runs on without these events, and m_pPower stays set,
  // so StopSessionEvents still goes through its steps.
  if (started < 0) {
    WriteLog(L"[CVelmar_SrvDlg::StartSessionEvents] session and power events are not followed, error: %d\n", started);
  }
}

// Does nothing without a source, so a second call is harmless. The gate must be opened before
// Stop: a callback may be waiting for the window to handle a suspend while the window is busy
// here, and would otherwise sit out its time-out.
void CVelmar_SrvDlg::StopSessionEvents() {
  if (!m_pPower) return;
  {
    std::lock_guard<std::mutex> lock(m_pPowerGate->mu);
    m_pPowerGate->running = false;
  }
  m_pPowerGate->cv.notify_all();
  // The program's end is done: a shutdown need not wait for it any more.
  m_pPower->ShutdownHandled();
  m_pPower->Stop();
  m_pPower.reset();
}

namespace {

const wchar_t* SessionEventName(WPARAM event) {
  switch (event) {
    case WTS_CONSOLE_CONNECT: return L"WTS_CONSOLE_CONNECT";
    case WTS_CONSOLE_DISCONNECT: return L"WTS_CONSOLE_DISCONNECT";
    case WTS_SESSION_LOGON: return L"WTS_SESSION_LOGON";
    case WTS_SESSION_LOGOFF: return L"WTS_SESSION_LOGOFF";
    case WTS_SESSION_LOCK: return L"WTS_SESSION_LOCK";
    case WTS_SESSION_UNLOCK: return L"WTS_SESSION_UNLOCK";
    default: return L"unknown";
  }
}

}  // namespace

// Stops the USB transports when the console goes away and starts them when it returns. Lock and
// unlock instead maintain the secure desktop flag, and an unlock without a connection restarts the
// transports.
void CVelmar_SrvDlg::OnWtsSessionChange(WPARAM event) {
  WriteLog(L"[CVelmar_SrvDlg::OnWtsSessionChange] %s\n", SessionEventName(event));
  switch (event) {
    case WTS_CONSOLE_CONNECT:
      PostMessage(UM_SRV_USBMUXD_SERVICE_RUNNING, 0, 0);
      PostMessage(UM_SRV_USBADB_START, 0, 0);
      break;
    case WTS_CONSOLE_DISCONNECT:
      PostMessage(UM_SRV_USBMUXD_SERVICE_STOPPED, 0, 0);
      PostMessage(UM_SRV_USBADB_STOP, 0, 0);
      if (m_bConnected) OnClose();
      break;
    case WTS_SESSION_LOGOFF:
      // CloseProgram is skipped if the program's end has already begun; WM_DESTROY is posted
      // either way.
      if (!m_fCloseProgram) CloseProgram();
      PostMessage(WM_DESTROY, 0, 0);
      break;
    case WTS_SESSION_LOCK:
      // Set and cleared behind the same version check, so a flag raised by a lock is lowered by
      // the next unlock.
      if (!CheckOSVersion_Win7()) m_bSecureDesktop->store(1);
      break;
    case WTS_SESSION_UNLOCK:
      ResetDisplay();
      if (!CheckOSVersion_Win7()) {
        if (m_bConnected) ResumeStreamThreads();
        m_bSecureDesktop->store(0);
        if (!m_bConnected) DetachDevice();
        // Left by a suspend that found a tablet connected. The user learns of the lost connection
        // at the unlock, and clearing the flag keeps the next unlock from showing the balloon
        // again.
        if (m_bEndSession) {
          m_bEndSession = FALSE;
          ShowDisconnectedBalloon();
        }
      }
      // Leaving here skips the two restarts below, which could cut a tablet that is still
      // connected.
      if (m_bConnected) {
        WriteLog(L"[CVelmar_SrvDlg::OnWtsSessionChange] m_bConnected: %d, still connected, disconnect not required\n",
                 1);
        break;
      }
      // The service's disable and enable of the Apple devices is the usbmuxd restart here.
      PostMessage(UM_SRV_USBMUXD_RESTART, 0, 0);
      PostMessage(UM_SRV_USBADB_RESTART, 0, 0);
      break;
    default:
      break;
  }
}

// Acts on PBT_APMSUSPEND and just logs the other events it knows. During a suspend the source's
// thread is waiting for this to finish, so long work here delays the system's sleep.
LRESULT CVelmar_SrvDlg::OnPowerEvent(WPARAM event) {
  switch (event) {
    case PBT_APMQUERYSUSPEND:
      WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] PBT_APMQUERYSUSPEND\n");
      break;
    case PBT_APMRESUMESUSPEND:
      WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] PBT_APMRESUMESUSPEND\n");
      break;
    case PBT_APMBATTERYLOW:
      WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] PBT_APMBATTERYLOW\n");
      break;
    case PBT_APMSUSPEND:
      WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] PBT_APMSUSPEND\n");
      // Must be taken before OnClose below, which ends the connection this remembers for the next
      // unlock.
      m_bEndSession = m_bConnected ? TRUE : FALSE;
      PostMessage(UM_SRV_USBMUXD_SERVICE_STOPPED, 0, 0);
      PostMessage(UM_SRV_USBADB_STOP, 0, 0);
      if (m_bConnected) {
        WriteLog(L"[CVelmar_SrvDlg::OnPowerEvent] Device is Connected. Call OnClose()\n");
        OnClose();
      }
      break;
    default:
      break;
  }
  return 0;
}

// The data thread stands for all three: if it is not running, the cursor and sound threads are
// left alone. ResumeStreamThreads uses the same test.
void CVelmar_SrvDlg::SuspendStreamThreads() {
  if (!m_DataThread.Running()) return;
  m_DataThread.Suspend();
  m_CursorThread.Suspend();
  m_SoundThread.Suspend();
}

void CVelmar_SrvDlg::ResumeStreamThreads() {
  if (!m_DataThread.Running()) return;
  m_DataThread.Resume();
  m_CursorThread.Resume();
  m_SoundThread.Resume();
}

void CVelmar_SrvDlg::Get_FileVer() {
  m_SrvVerMajor = ZELNOR_SRV_VERSION_MAJOR;
  m_SrvVerMinor = ZELNOR_SRV_VERSION_MINOR;
  m_SrvVerBuild = ZELNOR_SRV_VERSION_BUILD;
  m_strSrvVer = QStringLiteral("%1.%2.%3").arg(m_SrvVerMajor).arg(m_SrvVerMinor).arg(m_SrvVerBuild);
  WriteLog(L"[CVelmar_SrvDlg::Get_FileVer] Server Ver: %d.%d.%d, Server Protocol Ver : %d.%d\n",
           static_cast<int>(m_SrvVerMajor), static_cast<int>(m_SrvVerMinor), static_cast<int>(m_SrvVerBuild), 2, 1);
}

void CVelmar_SrvDlg::AvLogCallBack(void*, int, const char* format, va_list args) {
  // Read again for each line, so setting it to 0 silences the relay without unregistering, and
  // before any formatting is done.
  if (g_nFFmpegLog.load() == 0) return;
  char line[1024];
  // A longer line is cut to 1023 characters and stays terminated.
  std::vsnprintf(line, sizeof(line), format, args);
  WriteLog(L"[CVelmar_SrvDlg::AvLogCallBack] %S\n", line);
}

// The callback is installed even at level 0, which keeps FFmpeg's default output off stderr; its
// level is then left unchanged.
void CVelmar_SrvDlg::RegisterFFmpegLog() {
  const uint32_t level = g_nFFmpegLog.load();
  if (level != 0) av_log_set_level(static_cast<int>(level));
  av_log_set_callback(&CVelmar_SrvDlg::AvLogCallBack);
}

// The count restarts with each login, so ticks from an earlier attempt do not shorten this one.
void CVelmar_SrvDlg::StartLoginTimer() {
  m_nLoginElapsedTime = 0;
  m_LoginTimer.start();
}

void CVelmar_SrvDlg::StopLoginTimer() { m_LoginTimer.stop(); }

void CVelmar_SrvDlg::OnTimer(int nIDEvent) {
  if (nIDEvent != 0) return;
  ++m_nLoginElapsedTime;
  WriteLog(L"[CVelmar_SrvDlg::OnTimer] m_nLoginElapsedTime: %d, wait time: %d\n", m_nLoginElapsedTime,
           kLoginWaitTicks);
  // Ticks 1 to 30 pass; the 31st posts the state and stops the timer, so a time-out is reported
  // once.
  if (m_nLoginElapsedTime > kLoginWaitTicks) {
    PostGoogleLoginState(5);
    m_LoginTimer.stop();
  }
}
