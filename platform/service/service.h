// Service control manager stand-in: the core sends user control codes to the helper
// service nxvdrsvc (tools/nxvdrsvc).
//
// Real backend: every service is a daemon listening on <RuntimeDir>/svc/<name>.sock; a
// present socket means "installed", an answering one "running". Sim backend: an in-process
// recorder of every control with its time.
// Error codes are the Windows ones, so the core logs what it would log there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::platform {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidData = 13;                // the service's answer was unreadable
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;    // no answer within 2 s
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceRunning = 4;

struct ServiceControlResult {
  bool ok = false;
  uint32_t currentState = kServiceStopped;
  uint32_t lastError = 0;  // when !ok
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenSCManager: 0, or a Windows error code.
  virtual uint32_t Connect() = 0;
  // OpenService: 0, or kErrorServiceDoesNotExist.
  virtual uint32_t OpenService(std::string_view name) = 0;
  // ControlService with a user control code (128..255). Blocks at most about 2 s.
  // ok and kServiceRunning; or !ok with kErrorServiceNotActive (nobody answers, state
  // stopped), kErrorServiceRequestTimeout or kErrorInvalidData (state running), or the
  // service's own error (kErrorInvalidServiceControl for a code it doesn't know).
  virtual ServiceControlResult Control(std::string_view name, uint32_t code) = 0;
};

// A new manager of the backend chosen by ZELNOR_SERVICE=real|sim.
std::unique_ptr<ServiceManager> CreateServiceManager();

// Socket path of a service of the real backend; empty for a name that can't be a file name
// or when there is no runtime folder.
std::string ServiceSocketPath(std::string_view name);

// The sim backend's recorder (tests), shared by all sim managers of the process. It records
// every Control call, whatever its result, and answers like nxvdrsvc (128, 129, 132, 133).
struct RecordedControl {
  std::string service;
  uint32_t code;
  std::chrono::steady_clock::time_point when;
};
struct SimServiceState {
  bool installed = true;  // OpenService fails when false
  bool running = true;    // Control fails with kErrorServiceNotActive when false
};
void SimServiceConfigure(const SimServiceState& state);
std::vector<RecordedControl> SimServiceHistory();
void SimServiceReset();

}  // namespace zelnor::platform
