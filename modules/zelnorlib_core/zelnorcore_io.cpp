// The two asynchronous I/O services and their threads; Global's construction and destruction,
// which make and release its I/O objects.
#include "zelnorcore_io.h"

#include <exception>
#include <new>

#include "zelnorcore.h"
#include "zelnorcore_error.h"

ZELNOR_GLOBAL::ZELNOR_GLOBAL() : Io(std::make_unique<ZELNOR_GLOBAL_IO>()) {}

// Members release themselves in reverse order, Io after the clients, connections and threads
// declared below it; a thread object still running joins in its own destructor.
ZELNOR_GLOBAL::~ZELNOR_GLOBAL() = default;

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
    Global.Io->IoVelmarPortServiceWork.emplace(boost::asio::make_work_guard(Global.Io->IoVelmarPortService));
  } catch (const std::bad_alloc&) {
    return ZELNOR_ERROR_GENERAL;
  }
  // Reset here rather than on the new thread, so a stop that follows at once cannot be undone.
  Global.Io->IoVelmarPortService.restart();
  ++Global.IoVelmarPortThreadCount;
  Global.IoThreadGroup.Create("ZelnorPortIo", [] {
    ZelnorCore_RunIoService(Global.Io->IoVelmarPortService, "ZelnorCore_PortIoThread");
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
  Global.Io->IoVelmarPortService.stop();
  Global.Io->IoVelmarPortServiceWork.reset();
  Global.Io->IoUSBCService.stop();
  Global.Io->IoUSBCServiceWork.reset();
  Global.IoThreadGroup.JoinAll();
  Drain(Global.Io->IoVelmarPortService, "ZelnorCore_StopIoServices");
  Drain(Global.Io->IoUSBCService, "ZelnorCore_StopIoServices");
}
