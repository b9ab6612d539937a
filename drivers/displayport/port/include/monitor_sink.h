// What the display port tells the display bridge, and the way back for a user's mode change.
//
// The port calls a MonitorSink when the driver's monitor is plugged in, when a VidPN with a new mode
// is committed, and when it is unplugged. The bridge turns that into an output (or a RandR monitor)
// on the X server. A mode change the user makes on that output comes back through ModeRequester,
// and the port runs it as a VidPN mode change, which ends in ModeChanged again.
#pragma once

#include <stdint.h>

namespace zelnor::displayport {

// Rotation of the one present path; values as the VidPN path's rotation uses them.
enum class Rotation : uint32_t {
  Identity = 1,
  Rotate90 = 2,
  Rotate180 = 3,
  Rotate270 = 4,
};

inline bool IsPortrait(Rotation r) { return r == Rotation::Rotate90 || r == Rotation::Rotate270; }

// Sizes are what the desktop shows on the virtual monitor, rotation already applied: a portrait
// 800x1280 arrives as width 800, height 1280, Rotate90 (the driver itself only knows landscape
// modes; the port pinned 1280x800 with the path rotated by 90 degrees).
//
// Threading: the port calls these on the thread that runs its sequence (a test thread, or the
// host's thread), one at a time, with the port's mutex held. A sink must not call back into the
// port from inside them (ModeRequest from a callback is refused); it posts such work to its own
// thread instead. Calls are always in the order Connected, ModeChanged*, Disconnected; a
// ModeChanged or Disconnected never comes without a Connected before it.
class MonitorSink {
 public:
  virtual ~MonitorSink() = default;

  // The monitor is plugged in and the first VidPN with a mode is committed.
  virtual void Connected(uint32_t width, uint32_t height, Rotation rotation) = 0;

  // A VidPN with another mode or rotation was committed while connected.
  virtual void ModeChanged(uint32_t width, uint32_t height, Rotation rotation) = 0;

  // The monitor was unplugged (or the adapter stopped): nothing is shown any more.
  virtual void Disconnected() = 0;
};

// Offered by the port to the sink's owner. A width smaller than the height asks for portrait:
// the landscape mode height x width pinned with Rotate90.
class ModeRequester {
 public:
  virtual ~ModeRequester() = default;

  // Runs the mode change (cofunctional enumeration, pin, new primary, commit) and returns 0,
  // or a negative value: -EINVAL for a size the monitor does not offer, -ENODEV when no
  // monitor is connected, -EDEADLK when called from inside a MonitorSink callback, -EIO when
  // the driver refused. Blocks until the change is committed (and ModeChanged has been called).
  virtual int ModeRequest(uint32_t width, uint32_t height) = 0;
};

}  // namespace zelnor::displayport
