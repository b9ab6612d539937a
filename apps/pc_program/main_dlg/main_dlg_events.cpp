// Session, power and device events. The platform's sources call us on their own threads; each
// event is handed to the GUI thread and handled there, in the order it came.
#include <QMetaObject>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/google_form_dlg.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "power/power.h"
#include "usb/usb.h"

namespace power = zelnor::platform::power;
namespace usb = zelnor::platform::usb;

namespace {

// How long the power thread holds the system's sleep for our SLEEP request: within logind's
// default delay (5 s), so a hung window never keeps the machine awake past it.
constexpr std::chrono::milliseconds kSuspendWait{4000};

// What the sources' threads share with the GUI thread; outlives both through shared_ptr.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool running = true;
};

}  // namespace

struct CZelnorPCProgramDlg::SystemEvents {
  std::unique_ptr<power::PowerSource> power;
  bool powerStarted = false;
  uint64_t usbToken = 0;
  bool usbSubscribed = false;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

void CZelnorPCProgramDlg::SystemEventsDeleter::operator()(SystemEvents* events) const {
  if (events == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(events->gate->mu);
    events->gate->running = false;
  }
  events->gate->cv.notify_all();
  if (events->usbSubscribed) usb::Unsubscribe(events->usbToken);
  if (events->power) events->power->Stop();
  delete events;
}

LRESULT CZelnorPCProgramDlg::OnWtsSessionChange(WPARAM event, LPARAM sessionId) {
  DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0,
         L"wParam: 0x%08x, lParam: 0x%08x", static_cast<unsigned>(event), static_cast<unsigned>(sessionId));
  switch (event) {
    case WTS_CONSOLE_CONNECT:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_CONSOLE_CONNECT");
      theApp.m_ReqCommunicator.SendReqWake();
      if (theApp.m_UserSetting.m_UserSetting.GoogleAutoLogin == 1) {
        if (CGoogleFormDlg* google = GoogleForm()) google->OnBnClickedButtonGoogleLogin();
      }
      break;
    case WTS_CONSOLE_DISCONNECT:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_CONSOLE_DISCONNECT");
      theApp.m_ReqCommunicator.SendReqSleep();
      break;
    case WTS_SESSION_LOGON:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_SESSION_LOGON");
      break;
    case WTS_SESSION_LOCK:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_SESSION_LOCK");
      break;
    case WTS_SESSION_UNLOCK:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_SESSION_UNLOCK");
      break;
    case WTS_SESSION_LOGOFF:
      DbgOut(DBG_GENERAL, DBG_ERR, "CZelnorPCProgramDlg::OnWtsSessionChange", __LINE__, 0, L"WTS_SESSION_LOGOFF");
      ExitProgram(FALSE);
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnPowerEvent(WPARAM event) {
  switch (event) {
    case PBT_APMQUERYSUSPEND:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnPowerEvent", __LINE__, 0, L"PBT_APMQUERYSUSPEND");
      break;
    case PBT_APMBATTERYLOW:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnPowerEvent", __LINE__, 0, L"PBT_APMBATTERYLOW");
      break;
    case PBT_APMSUSPEND:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnPowerEvent", __LINE__, 0, L"PBT_APMSUSPEND");
      theApp.m_ReqCommunicator.SendReqSleep();
      break;
    case PBT_APMRESUMESUSPEND:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnPowerEvent", __LINE__, 0, L"PBT_APMRESUMESUSPEND");
      theApp.m_ReqCommunicator.SendReqWake();
      break;
    default:
      break;
  }
  return 0;  // no suspend is refused
}

void CZelnorPCProgramDlg::OnEndSession(BOOL ending) {
  DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnEndSession", __LINE__, 0, L"OnEndSession with argument = %d",
         static_cast<int>(ending));
  // The session ends while the exit question of a log-off waits: ExitProgram answers it for
  // the user, so the exit under way goes on (and the core is stopped once).
  ExitProgram(ending);
}

BOOL CZelnorPCProgramDlg::OnDeviceChange(UINT event) {
  // Devices come in bursts (a composite device, a hub): one check after the last of them.
  if (event == DBT_DEVICEARRIVAL) SetTimer(TIMER_USB_DRIVER_CHECK, 500);
  return TRUE;
}

void CZelnorPCProgramDlg::StartSystemEvents() {
  if (m_pSystemEvents) return;
  m_pSystemEvents.reset(new SystemEvents);
  SystemEvents& events = *m_pSystemEvents;
  std::shared_ptr<Gate> gate = events.gate;
  CZelnorPCProgramDlg* wnd = this;

  // Runs fn on the GUI thread unless the events were stopped meanwhile; `done` (if any) is
  // told when it ran or was dropped. The sources stop before the window goes, and Qt drops a
  // queued call whose window is gone.
  auto post = [gate, wnd](std::function<void(CZelnorPCProgramDlg*)> fn, std::shared_ptr<bool> done) {
    return QMetaObject::invokeMethod(
        wnd,
        [gate, wnd, fn = std::move(fn), done] {
          bool run;
          {
            std::lock_guard<std::mutex> lock(gate->mu);
            run = gate->running;
          }
          if (run) fn(wnd);
          if (done) {
            {
              std::lock_guard<std::mutex> lock(gate->mu);
              *done = true;
            }
            gate->cv.notify_all();
          }
        },
        Qt::QueuedConnection);
  };

  events.power = power::Create();
  power::PowerSource* source = events.power.get();
  const int started = source->Start([post, gate, source](power::PowerEvent event) {
    // Session events as the window's session notifications.
    auto session = [&post](UINT code) {
      post([code](CZelnorPCProgramDlg* w) { w->OnWtsSessionChange(code, 0); }, nullptr);
    };
    switch (event) {
      case power::PowerEvent::SessionActive:
        session(WTS_CONSOLE_CONNECT);
        break;
      case power::PowerEvent::SessionInactive:
        session(WTS_CONSOLE_DISCONNECT);
        break;
      case power::PowerEvent::SessionLock:
        session(WTS_SESSION_LOCK);
        break;
      case power::PowerEvent::SessionUnlock:
        session(WTS_SESSION_UNLOCK);
        break;
      case power::PowerEvent::LogOff:
        session(WTS_SESSION_LOGOFF);
        break;
      case power::PowerEvent::Suspend: {
        // The system sleeps once we return: the tablet must have been told first.
        auto done = std::make_shared<bool>(false);
        if (!post([](CZelnorPCProgramDlg* w) { w->OnPowerEvent(PBT_APMSUSPEND); }, done)) break;
        std::unique_lock<std::mutex> lock(gate->mu);
        if (!gate->cv.wait_for(lock, kSuspendWait, [&] { return *done || !gate->running; })) {
          DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::StartSystemEvents", __LINE__, 0,
                 L"PBT_APMSUSPEND not handled in %d ms; the system goes to sleep.",
                 static_cast<int>(kSuspendWait.count()));
        }
        break;
      }
      case power::PowerEvent::Resume:
        post([](CZelnorPCProgramDlg* w) { w->OnPowerEvent(PBT_APMRESUMESUSPEND); }, nullptr);
        break;
      case power::PowerEvent::Shutdown:
        // The shutdown waits for the orderly exit; let it go once that has run.
        post([source, gate](CZelnorPCProgramDlg* w) {
               w->OnEndSession(TRUE);
               // An exit still unwinding (its question was just answered) stops the source
               // itself, which lets the shutdown go only then.
               bool exited;
               {
                 std::lock_guard<std::mutex> lock(gate->mu);
                 exited = !gate->running;
               }
               if (exited) source->ShutdownHandled();
             },
             nullptr);
        break;
      case power::PowerEvent::ShutdownCancelled:
        post([](CZelnorPCProgramDlg* w) { w->OnEndSession(FALSE); }, nullptr);
        break;
    }
  });
  if (started < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::StartSystemEvents", __LINE__, 0,
           L"Power and session events are not followed. ErrorCode : %d", started);
  } else {
    events.powerStarted = true;
  }

  const int subscribed = usb::Subscribe(
      [post](const usb::UsbEvent& ev) {
        if (ev.action != usb::Action::Add) return;
        post([](CZelnorPCProgramDlg* w) { w->OnDeviceChange(DBT_DEVICEARRIVAL); }, nullptr);
      },
      &events.usbToken);
  if (subscribed < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::StartSystemEvents", __LINE__, 0,
           L"USB device arrivals are not followed. ErrorCode : %d", subscribed);
  } else {
    events.usbSubscribed = true;
  }
}

void CZelnorPCProgramDlg::StopSystemEvents() {
  if (!m_pSystemEvents) return;
  SystemEvents& events = *m_pSystemEvents;
  {
    std::lock_guard<std::mutex> lock(events.gate->mu);
    events.gate->running = false;
  }
  // A suspend waiting for us goes on at once: Stop waits for that callback to return.
  events.gate->cv.notify_all();
  if (events.usbSubscribed) {
    usb::Unsubscribe(events.usbToken);
    events.usbSubscribed = false;
  }
  // Stopped, not destroyed: a shutdown handler still running on this thread's stack (it called
  // ExitProgram) tells the source afterwards that the exit is done.
  if (events.power) events.power->Stop();
}
