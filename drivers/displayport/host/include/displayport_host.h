// The display-port host: the virtual display driver running in this process on the user-mode
// kernel runtime (real-time clock, DPC thread), behind the display port, with its control
// device served as "\\.\NXVDRWDDM" and its monitor shown on the X server by the bridge. The
// adapter is published in the device tree while it lives.
//
// In-process form for tests; the program nxvdr_displayport runs one until SIGTERM/SIGINT.
// The kernel runtime is one per process, so one host at a time.
//
// Threads: Start and Stop from one thread (not from inside a bridge or port callback).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "display_bridge.h"

namespace zelnor::displayport {

struct HostOptions {
  BridgeOptions bridge;
  // Plug the monitor in at start, as the display library's enable does (through the control
  // device), and, when non-zero, ask for this mode once it is shown.
  bool connect = false;
  uint32_t width = 0, height = 0;
};

inline constexpr int kHostError = -1;
inline constexpr int kHostAlreadyRunning = -2;
inline constexpr int kHostDriverFailed = -3;   // the driver refused to load, add or start
inline constexpr int kHostChecksFailed = -4;   // Stop: the end-of-run checks found something

class DisplayPortHost {
 public:
  DisplayPortHost();
  ~DisplayPortHost();  // stops
  DisplayPortHost(const DisplayPortHost&) = delete;
  DisplayPortHost& operator=(const DisplayPortHost&) = delete;

  // Starts the kernel runtime, loads the driver, adds and starts its adapter, and serves the
  // control device. 0 or a kHost* code (everything started is undone then).
  int Start(const HostOptions& options = {});
  // Unplugs the monitor, stops and removes the adapter, unloads the driver, stops the runtime
  // and runs the end-of-run checks (pool left per tag, timers and DPCs, devices and links,
  // IRPs completed once). 0, or kHostChecksFailed with the findings in CheckText. Idempotent.
  int Stop();
  bool Running() const;
  std::string CheckText() const;

  // Null before Start and after Stop.
  DisplayBridge* Bridge();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnor::displayport
