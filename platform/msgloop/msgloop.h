// The event loop of the core's hidden window: one thread that turns what the system reports
// into window messages and hands them, one at a time, to one window procedure.
//
// Sources, each off (and logged) when it cannot be had:
//   - the X connection ($DISPLAY, or Options::display): RandR screen, CRTC and output changes
//     become WM_DISPLAYCHANGE, one per burst; XKB indicator changes of "Caps Lock",
//     "Num Lock" and "Scroll Lock" become WM_INPUT (see below);
//   - platform/usb: a usb_device "add" is WM_DEVICECHANGE/DBT_DEVICEARRIVAL, "remove" is
//     DBT_DEVICEREMOVECOMPLETE, any other action DBT_DEVNODES_CHANGED;
//   - the device tree: any node published, changed or removed is WM_DEVICECHANGE/
//     DBT_DEVNODES_CHANGED, one per burst (real devtree: inotify on its folder; sim devtree:
//     its node list compared every 100 ms);
//   - Post() from any thread, delivered in the order posted.
// ZELNOR_MSGLOOP=sim switches every source but Post() off: tests inject what they need.
//
// WM_CLOSE (Close() or a posted WM_CLOSE) ends the loop in any state: messages still queued
// are dropped, the procedure sees WM_CLOSE and WM_DESTROY, and the thread ends.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "msgloop/lockkeys.h"

namespace zelnor::platform::msgloop {

inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_DISPLAYCHANGE = 0x007E;
inline constexpr uint32_t WM_INPUT = 0x00FF;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr uintptr_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Parameters the loop gives its own messages:
//   WM_DISPLAYCHANGE: wParam the screen's depth in bits, lParam width | height << 16 of the
//                     X screen after the burst.
//   WM_INPUT:         a lock indicator changed; wParam the LockKeys bits that changed, lParam
//                     the LockKeys bits now on. One message per change the server reports.
//   WM_DEVICECHANGE:  wParam a DBT_* code, lParam 0.
// Its return value is ignored.
using WndProc = std::function<intptr_t(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

struct Options {
  std::string display;         // X display; empty: $DISPLAY
  int burstMs = 50;            // events closer than this make one message
  bool watchUsb = true;        // off: no platform/usb subscription
  bool watchDevTree = true;
};

class MessageLoop {
 public:
  virtual ~MessageLoop() = default;  // closes and joins (unbounded: the procedure may be busy)

  // Opens the sources and starts the thread; once this returns, every source is watched and
  // Post() works. Only once per loop. 0, or negative (-EINVAL no procedure, -EALREADY, -EIO).
  virtual int Start(WndProc proc) = 0;
  // Queues a message for the procedure. 0, or -ESHUTDOWN when the loop is not running or
  // closing, -ENOMEM.
  virtual int Post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0) = 0;
  // Asks the loop to end; does not wait. 0, or -ESHUTDOWN when it was not running.
  virtual int Close() = 0;
  // Waits up to timeoutMs for the thread to end and joins it. 0, or -ETIMEDOUT (the
  // procedure is still busy; call again), -ESRCH when no thread was started.
  // Not from the loop's own thread.
  virtual int Wait(int timeoutMs) = 0;
  // True from Start() until the thread ended.
  virtual bool Running() const = 0;
  // Whether a source is being watched (for logs and tests).
  virtual bool WatchesX() const = 0;
  virtual bool WatchesUsb() const = 0;
  virtual bool WatchesDevTree() const = 0;
  // Switches the platform/usb feed on now (Options::watchUsb is that at Start). Also under
  // ZELNOR_MSGLOOP=sim: platform/usb's own backend (ZELNOR_USB) then says where events come
  // from. 0 when the feed is on (already or now), -ENODEV when no udev monitor can be had,
  // -ESHUTDOWN when the loop is not running. Any thread.
  virtual int WatchUsb() { return -ENOSYS; }
};

// The loop with the sources ZELNOR_MSGLOOP allows (never null; sources that cannot be opened
// are off).
std::unique_ptr<MessageLoop> CreateMessageLoop(const Options& options = {});

}  // namespace zelnor::platform::msgloop
