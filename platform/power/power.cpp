// Backend choice and the event names.
#include "power/power.h"

#include <dbgout/dbgout.h>

#include "common/platform_env.h"

namespace zelnor::platform::power {

// Gives each power event a fixed printable name and picks the event source: Create returns either
// the simulated or the logind one, not yet started.
const char* EventName(PowerEvent event) {
  switch (event) {
    case PowerEvent::Suspend:
      return "Suspend";
    case PowerEvent::Resume:
      return "Resume";
    case PowerEvent::SessionActive:
      return "SessionActive";
    case PowerEvent::SessionInactive:
      return "SessionInactive";
    case PowerEvent::SessionLock:
      return "SessionLock";
    case PowerEvent::SessionUnlock:
      return "SessionUnlock";
    case PowerEvent::LogOff:
      return "LogOff";
    case PowerEvent::Shutdown:
      return "Shutdown";
    case PowerEvent::ShutdownCancelled:
      return "ShutdownCancelled";
  }
  // Reached only by a value outside the enum, such as a cast integer; the caller still gets
  // printable text, not null.
  return "?";
}

std::unique_ptr<PowerSource> Create() {
  // Anything but Sim falls through to logind.
  if (ChooseBackend("POWER") == Backend::Sim) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"power events: simulated source");
    return CreateSim();
  }
  DBGOUT(DBG_GENERAL, DBG_INFO, L"power events: logind");
  return CreateLogind();
}

}  // namespace zelnor::platform::power
