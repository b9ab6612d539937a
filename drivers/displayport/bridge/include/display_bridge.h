// The display bridge: shows the virtual monitor the display port reports as a real monitor
// on the X server, named NXVDRWDDM (or after another virtual display driver, BridgeOptions)
// so that the display service recognises it.
//
// Two ways to show it, picked at Connected:
//   output:  the highest free output DUMMYn that can be switched on (Xorg's dummy driver,
//            from DUMMY15 down), placed right of the rightmost output, with the mode added
//            and set through RandR, and a RandR 1.5 monitor NXVDRWDDM over that output;
//   monitor: on a server with no such output (a desktop on a real graphics driver), the
//            screen grows by the monitor's width and a RandR 1.5 monitor NXVDRWDDM without
//            an output covers the new area; Disconnected deletes it and gives the width back.
// Portrait comes from the port with the rotation applied (800x1280, Rotate90) and is shown as a
// RandR mode of that size with no CRTC rotation, so the display service reports the portrait
// size and a screen copy of that rectangle covers it.
//
// Mode requests: a user who sets another mode on the bridge's output (the display library's
// resolution change) is passed to the port's ModeRequester with the size set; the port answers
// with a commit, which comes back as ModeChanged. A size the port refuses is undone (the
// committed mode is set again). Changes the bridge makes itself are never reported.
//
// From its creation until Stop the bridge owns the adapter's X selection (VirtualAdapterSelection
// of the monitor's name), so that the display service lists the adapter, detached, while the
// monitor is off.
//
// Without an X server (no $DISPLAY, or it cannot be reached) the bridge shows nothing and
// says so in the log; every call then succeeds and does nothing.
//
// Threads: the MonitorSink calls may come from any thread (they serialise on the bridge's
// mutex, taken inside the port's). The ModeRequester is called on the bridge's own watcher
// thread ("DispBridge") with no bridge lock held, so its commit may end in ModeChanged.
// Ownership: the caller owns the bridge; it owns its two X connections and its thread.
// Stop (or destruction) joins the thread and takes a monitor still shown off the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitor_sink.h"

namespace zelnor::displayport {

enum class BridgeMethod {
  kAuto,         // an output when one is free, else a monitor without an output
  kOutput,       // only an output (Connected fails when none is free)
  kMonitorOnly,  // always a monitor without an output
};

// What became of a user's mode request.
struct ModeRequestOutcome {
  uint32_t requestedWidth = 0, requestedHeight = 0;
  int result = 0;                  // the requester's answer; kBridgeError when there was none
  uint32_t width = 0, height = 0;  // what the output shows now: the new mode or the committed one
};

struct BridgeOptions {
  std::string display;  // X display name; empty: $DISPLAY
  BridgeMethod method = BridgeMethod::kAuto;
  // The RandR monitor's name, after the driver whose monitor the bridge shows; empty:
  // kBridgeMonitorName. The display service knows NXVDRWDDM, NXVDRKDOD and NXVDRXDisp.
  std::string monitorName;
  // Called on the watcher thread, with no bridge lock held, for every request the bridge
  // handled, once the server shows its outcome (a refused size already set back). Optional.
  std::function<void(const ModeRequestOutcome&)> requestDone;
};

// How the monitor is shown right now.
struct BridgeState {
  bool shown = false;
  bool withOutput = false;    // false: a monitor without an output
  std::string output;         // "DUMMY15"; empty for a monitor without an output
  int32_t x = 0, y = 0;       // on the root window
  uint32_t width = 0, height = 0;  // shown size (portrait: taller than wide)
};

inline constexpr int kBridgeError = -1;
inline constexpr int kBridgeNoOutput = -2;    // kOutput asked, no free output
inline constexpr int kBridgeBadArgument = -3;

// MonitorSink: Connected shows the monitor (called again while shown, it changes the mode),
// ModeChanged changes it (shows it when not shown yet), Disconnected takes it off. Failures are
// logged and kept in LastResult.
class DisplayBridge : public MonitorSink {
 public:
  // False when there is no X server: the bridge does nothing.
  virtual bool HasDisplay() const = 0;

  // Where user mode requests go (null: nowhere; they are then undone). The requester must
  // stay valid until it is replaced or the bridge stops; this returns once a call to the old
  // one is over, so it must not be called from inside ModeRequest.
  virtual void SetModeRequester(ModeRequester* requester) = 0;

  virtual BridgeState State() const = 0;
  // The result of the last MonitorSink call: 0 or one of the kBridge* codes.
  virtual int LastResult() const = 0;

  // Stops watching and takes the monitor off the server. Idempotent.
  virtual void Stop() = 0;
};

// Never null: without an X server the bridge logs it and does nothing.
std::unique_ptr<DisplayBridge> CreateDisplayBridge(const BridgeOptions& options = {});

// The name of the RandR monitor (and of the adapter the display service reports) by default.
inline constexpr const char* kBridgeMonitorName = "NXVDRWDDM";

}  // namespace zelnor::displayport
