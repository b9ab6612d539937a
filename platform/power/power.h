// Power and session events: the system is about to suspend, it has resumed, and this user's
// session became the active one on its seat or stopped being it (another user switched in,
// the console was locked away). The tray turns them into the core's sleep and wake. Also:
// the session was locked or unlocked, our session is being logged off, and the system is
// about to shut down (or the shutdown was cancelled).
//
// Backends (ZELNOR_POWER=real|sim, read by Create):
//   real: logind over D-Bus. Its PrepareForSleep and PrepareForShutdown signals (only from
//         the owner of org.freedesktop.login1), and of our own session (found from
//         $XDG_SESSION_ID, else from our pid) the Active property, the Lock and Unlock
//         signals, the State property turning "closing" and the Manager's SessionRemoved.
//         While running it holds two "delay" inhibitors:
//           "sleep":    the system waits for the Suspend handler before it sleeps; released
//                       right after that handler returns, taken again on resume;
//           "shutdown": the system waits for the program's orderly exit; on Shutdown it stays
//                       held until ShutdownHandled (or Stop), and is taken again when the
//                       shutdown is cancelled.
//         The bus is $ZELNOR_POWER_BUS when set, else the system bus. Without a session for
//         this process the session events are off (logged); power events still come.
//   sim:  no bus; tests inject events, which go through the same inhibitor bookkeeping.
//
// Events come on the source's own thread, one at a time, in the order they happened.
// Session events are sent on changes only: the state at Start is not an event. LogOff comes
// once per Start, from whichever of "closing" and SessionRemoved is seen first.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zelnor::platform::power {

enum class PowerEvent {
  Suspend,
  Resume,
  SessionActive,
  SessionInactive,
  SessionLock,        // logind's Lock of our session
  SessionUnlock,      // logind's Unlock of our session
  LogOff,             // our session is closing
  Shutdown,           // PrepareForShutdown(true)
  ShutdownCancelled,  // PrepareForShutdown(false)
};

// "Suspend", "Resume", "SessionActive", "SessionInactive", "SessionLock", "SessionUnlock",
// "LogOff", "Shutdown", "ShutdownCancelled".
const char* EventName(PowerEvent event);

// The delay inhibitors a running source holds.
enum class Inhibitor { Sleep, Shutdown };

// Runs on the source's thread. For Suspend, the system does not sleep before it returns
// (as long as logind's delay allows). It must not call Stop of its own source.
using PowerCallback = std::function<void(PowerEvent)>;

// Results besides 0 and -errno values.
inline constexpr int kPowerErrNoBus = -1001;     // the bus cannot be reached; retry later
inline constexpr int kPowerErrNoLogind = -1002;  // the bus has no logind; give up on power events
inline constexpr int kPowerErrStarted = -1003;   // Start on a running source
inline constexpr int kPowerErrNotSim = -1004;    // Inject on a real source
inline constexpr int kPowerErrFromCallback = -1005;  // Stop from the source's own callback

class PowerSource {
 public:
  virtual ~PowerSource() = default;  // stops first

  // Connects and subscribes, then starts the thread that calls cb. 0, or negative
  // (kPowerErrNoBus, kPowerErrNoLogind, kPowerErrStarted), logged; nothing runs then.
  virtual int Start(PowerCallback cb) = 0;

  // Ends the thread and releases the inhibitors. Bounded: it waits only for a callback that
  // is running to return. No callback comes after it returns. Safe to call twice; not from
  // the callback (returns kPowerErrFromCallback and does nothing).
  virtual int Stop() = 0;

  // Whether that delay inhibitor is held now (any thread); without an argument the sleep one.
  virtual bool InhibitorHeld(Inhibitor kind) const = 0;
  bool InhibitorHeld() const { return InhibitorHeld(Inhibitor::Sleep); }
  // The program has finished its orderly exit: the system need not wait for it any more, so
  // the shutdown inhibitor is let go (also when no shutdown was announced). It is taken
  // again only when a shutdown is cancelled. Any thread, also the callback; harmless when
  // not running.
  virtual void ShutdownHandled() = 0;
  // Whether session events are watched (false before Start and without a session).
  virtual bool SessionWatched() const = 0;

  // Simulation: delivers event on the source's thread as if the system had sent it.
  // 0, or kPowerErrNotSim / -ESRCH (not started).
  virtual int Inject(PowerEvent event) = 0;
};

// The backend of ZELNOR_POWER (default real); never null.
std::unique_ptr<PowerSource> Create();
// The logind backend on this bus address (empty: $ZELNOR_POWER_BUS, else the system bus).
std::unique_ptr<PowerSource> CreateLogind(const std::string& busAddress = {});
std::unique_ptr<PowerSource> CreateSim();

}  // namespace zelnor::platform::power
