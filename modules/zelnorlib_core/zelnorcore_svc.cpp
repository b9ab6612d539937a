// Control of the helper service nxvdrsvc: the core restarts its procedure at start-up and
// stops it at shutdown. Failures are logged and never passed on.
#include <chrono>
#include <thread>

#include "service/service.h"
#include "zelnorcore.h"

namespace {

constexpr uint32_t SERVICE_CONTROL_USER_START_PROC = 128;
constexpr uint32_t SERVICE_CONTROL_USER_STOP_PROC = 129;
constexpr const char* kServiceName = "nxvdrsvc";

// Runs the whole exchange on the caller's thread: connect, open, send stop, wait, then send start
// when restart is true. The stop goes out in both cases, so a restart first ends a procedure that
// may still be running. The function name is passed in so that log lines carry the caller's name.
void ControlProcedure(const char* function, bool restart) {
  auto manager = zelnor::platform::CreateServiceManager();
  // Connect and OpenService return 0 on success, so any other value is the error code to log, and
  // nothing is sent to the service.
  if (uint32_t err = manager->Connect()) {
    DbgOut(DBG_GENERAL, DBG_ERR, function, __LINE__, 0, L"OpenSCManager error, lastError: 0x%08x", err);
    return;
  }
  if (uint32_t err = manager->OpenService(kServiceName)) {
    DbgOut(DBG_GENERAL, DBG_ERR, function, __LINE__, 0, L"OpenService error, lastError: 0x%08x", err);
    return;
  }
  auto result = manager->Control(kServiceName, SERVICE_CONTROL_USER_STOP_PROC);
  // A refused stop is only logged; the wait and the start still follow.
  if (!result.ok)
    DbgOut(DBG_GENERAL, DBG_ERR, function, __LINE__, 0,
           L"ControlService, SERVICE_CONTROL_USER_STOP_PROC, fRet: %d, serviceStatus.dwCurrentState: 0x%08x", 0,
           result.currentState);
  // Gives the stop half a second to take effect before a start may follow. Both callers block for
  // at least this long, also when only stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (restart) {
    result = manager->Control(kServiceName, SERVICE_CONTROL_USER_START_PROC);
    if (!result.ok)
      DbgOut(DBG_GENERAL, DBG_ERR, function, __LINE__, 0,
             L"ControlService, SERVICE_CONTROL_USER_START_PROC, fRet: %d, serviceStatus.dwCurrentState: 0x%08x", 0,
             result.currentState);
    DbgOut(DBG_GENERAL, DBG_TRACE, function, __LINE__, 0, L"Procedure started");
  } else {
    DbgOut(DBG_GENERAL, DBG_TRACE, function, __LINE__, 0, L"Procedure stopped");
  }
}

}  // namespace

void ZelnorCore_StartNXVdrProc() { ControlProcedure("ZelnorCore_StartNXVdrProc", true); }

void ZelnorCore_StopNXVdrProc() { ControlProcedure("ZelnorCore_StopNXVdrProc", false); }
