// The bus host: serves "\\.\NXVDRBUS" (platform/devio), records every report byte for byte
// with its CLOCK_MONOTONIC time in a bounded ring, and turns the reports into X input through
// XTEST. Without an X server it only records (and logs so once).
//
// Mapping:
//   keyboard   each report is the whole set of keys held; the difference with the previous
//              report is pressed and released. Usages go to evdev codes and X keycodes (+8);
//              the modifier bits are the left Ctrl, Shift, Alt and Super keys. A report with
//              usage 1 (roll-over: too many keys) leaves the held keys as they are.
//   abs mouse  0..32767 spans the bounding box of the active RandR monitors; bit 0 is
//              button 1, bit 1 button 3.
//   rel mouse  dx, dy move the pointer; buttons as above; the wheel clicks buttons 4 (up) and
//              5 (down) once per unit.
//   touch      0..32767 spans the output named by the last touch-device record; contact 1
//              there holds button 1 at its point, gone releases it. Before any binding touch
//              is recorded only.
// Keys and buttons are held per handle: closing a handle (or its process dying) releases
// what it held, and an X key or button stays down while any handle holds it.
//
// The host also publishes the digitizer's HID collection in platform/devtree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace nxvdrbus {

struct HostOptions {
  std::string display;     // X display; empty: $DISPLAY
  bool useX = true;        // false: record only
  size_t capacity = 4096;  // reports kept
};

class BusHost {
 public:
  // Null (logged) when the device cannot be served, e.g. another host serves it.
  static std::unique_ptr<BusHost> Start(const HostOptions& options);
  virtual ~BusHost() = default;
  // Stops serving, releases everything held and withdraws the device. Idempotent; owner only.
  virtual void Stop() = 0;
  virtual bool Injecting() const = 0;
};

}  // namespace nxvdrbus
