// What the host needs of the display port: the call sequences of Windows for one adapter of
// the virtual display driver, and the way back for the user's mode changes. The one file that
// knows the port's own API (host_port.cpp) implements it.
#pragma once

#include <memory>
#include <string>

#include "monitor_sink.h"

namespace zelnor::displayport {

class HostPort {
 public:
  virtual ~HostPort() = default;
  // DriverEntry (through DxgkInitialize), AddDevice, StartDevice with its queries and the
  // initial modeset. 0 or negative; on failure what was done is undone.
  virtual int LoadAndStart() = 0;
  // Unplug when the monitor is connected, then StopDevice, RemoveDevice and unload. While a
  // handle of the control device is open the driver stays loaded (Unloaded() is false); call
  // again once the handles are closed to unload it.
  virtual void StopAndUnload() = 0;
  virtual bool Unloaded() const = 0;
  // Returns once the port has handled every monitor indication the driver made so far.
  virtual void WaitIdle() = 0;
  // The port's side of user mode changes, valid between LoadAndStart and StopAndUnload.
  virtual ModeRequester* Requester() = 0;
  // What the port recorded against its rules (VidPN objects left acquired, stale handles, ...);
  // empty when nothing.
  virtual std::string Findings() = 0;
};

// The sink gets the monitor's changes; it must outlive the port.
std::unique_ptr<HostPort> CreateHostPort(MonitorSink* sink);

}  // namespace zelnor::displayport
