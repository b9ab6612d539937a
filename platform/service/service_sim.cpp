// Sim backend of the service manager: records every control and answers like nxvdrsvc.
#include <dbgout/dbgout.h>

#include <mutex>

#include "service/service.h"
#include "service/service_internal.h"
#include "service/service_wire.h"

#include "zelnor/no_destructor.h"

namespace zelnor::platform {
namespace {

// One instance serves the whole process, so a state set by a test reaches managers that already
// exist at their next call.
struct Recorder {
  std::mutex mu;  // guards everything below; takes no other lock
  SimServiceState state;
  std::vector<RecordedControl> history;
};

// Never destroyed: the core's unload stops the service's procedure after other statics are gone.
Recorder& TheRecorder() {
  static NoDestructor<Recorder> recorder;
  return recorder.Get();
}

// Accepts 128, 129, 132 and 133; a code such as 130 makes Control answer 1052.
bool KnownControl(uint32_t code) {
  return code == svcwire::kStartProcedure || code == svcwire::kStopProcedure ||
         code == svcwire::kDisableAppleDevices || code == svcwire::kEnableAppleDevices;
}

class SimServiceManager final : public ServiceManager {
 public:
  uint32_t Connect() override { return 0; }

  uint32_t OpenService(std::string_view name) override {
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.state.installed) return 0;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"sim service \"%S\" is not installed", std::string(name).c_str());
    return kErrorServiceDoesNotExist;
  }

  // The call is recorded before the state is looked at. The checks then run from the outside in:
  // not installed beats not running, which beats an unknown code. With installed true and running
  // false, code 130 gives 1062, not 1052.
  ServiceControlResult Control(std::string_view name, uint32_t code) override {
    Recorder& r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    // The time is taken under the lock, so history stays in time order even when several threads
    // send controls.
    r.history.push_back(RecordedControl{std::string(name), code, std::chrono::steady_clock::now()});
    ServiceControlResult result{true, kServiceRunning, 0};
    if (!r.state.installed) {
      result = ServiceControlResult{false, kServiceStopped, kErrorServiceDoesNotExist};
    } else if (!r.state.running) {
      result = ServiceControlResult{false, kServiceStopped, kErrorServiceNotActive};
    } else if (!KnownControl(code)) {
      // The state remains running here, since the service is up and only the code was refused.
      result = ServiceControlResult{false, kServiceRunning, kErrorInvalidServiceControl};
    }
    if (!result.ok) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"sim service \"%S\", control %u: error %u", std::string(name).c_str(), code,
             result.lastError);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> CreateSimServiceManager() { return std::make_unique<SimServiceManager>(); }

void SimServiceConfigure(const SimServiceState& state) {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // Replaces both flags at once and leaves the history alone.
  r.state = state;
}

std::vector<RecordedControl> SimServiceHistory() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // The copy is made before the lock is released, so later controls don't change what the caller
  // holds.
  return r.history;
}

void SimServiceReset() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // Back to installed and running, the defaults of SimServiceState. State and history change under
  // one lock, so no control can fall between the two.
  r.state = SimServiceState{};
  r.history.clear();
}

}  // namespace zelnor::platform
