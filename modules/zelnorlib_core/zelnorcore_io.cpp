// The two asynchronous I/O services and their threads.
#include <exception>
#include <new>

#include "zelnorcore.h"
#include "zelnorcore_error.h"

namespace {

// Runs the service's handlers with run() or poll(). A handler's exception must not end the
// process nor the service: log it and go on.
void RunHandlers(boost::asio::io_context& service, const char* name, bool pollOnly) {
  for (;;) {
    try {
      if (pollOnly)
        service.poll();
      else
        service.run();
      return;
    } catch (const std::exception& e) {
      DbgOut(DBG_SOCKET, DBG_ERR, name, __LINE__, 0, L"exception in a completion handler: %S", e.what());
    } catch (...) {
      DbgOut(DBG_SOCKET, DBG_ERR, name, __LINE__, 0, L"unknown exception in a completion handler");
    }
  }
}

}  // namespace

void ZelnorCore_RunIoService(boost::asio::io_context& service, const char* name) {
  DbgOut(DBG_SOCKET, DBG_VERB, name, __LINE__, 0, L"Begin");
  RunHandlers(service, name, false);
  DbgOut(DBG_SOCKET, DBG_VERB, name, __LINE__, 0, L"Ends");
}

int ZelnorCore_StartPortIoThread() {
  try {
    Global.IoVelmarPortServiceWork.emplace(boost::asio::make_work_guard(Global.IoVelmarPortService));
  } catch (const std::bad_alloc&) {
    return ZELNOR_ERROR_GENERAL;
  }
  // Reset here rather than on the new thread, so a stop that follows at once cannot be undone.
  Global.IoVelmarPortService.restart();
  ++Global.IoVelmarPortThreadCount;
  Global.IoThreadGroup.Create("ZelnorPortIo", [] {
    ZelnorCore_RunIoService(Global.IoVelmarPortService, "ZelnorCore_PortIoThread");
    --Global.IoVelmarPortThreadCount;
  });
  return 0;
}

namespace {

// Completions still queued when a service stopped (reads of sockets just closed, sends) would
// otherwise run at the next start-up, against that session's clients. Run them now, with the
// core stopped: they only release what they hold.
void Drain(boost::asio::io_context& service, const char* name) {
  service.restart();
  RunHandlers(service, name, true);
  service.stop();
}

}  // namespace

void ZelnorCore_StopIoServices() {
  Global.IoVelmarPortService.stop();
  Global.IoVelmarPortServiceWork.reset();
  Global.IoUSBCService.stop();
  Global.IoUSBCServiceWork.reset();
  Global.IoThreadGroup.JoinAll();
  Drain(Global.IoVelmarPortService, "ZelnorCore_StopIoServices");
  Drain(Global.IoUSBCService, "ZelnorCore_StopIoServices");
}
