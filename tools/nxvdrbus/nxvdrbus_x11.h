// Where the bus host's input goes: the X server through XTEST.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nxvdrbus {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One X connection, used by one thread at a time (the bus host serialises its calls).
class XInput {
 public:
  // Null, with the reason in *why, when the server cannot be opened or has no XTEST.
  // An empty name means $DISPLAY.
  static std::unique_ptr<XInput> Open(const std::string& display, std::string* why);
  virtual ~XInput() = default;

  // keycode is the X keycode; one outside the server's range is skipped (false).
  virtual bool Key(unsigned keycode, bool down) = 0;
  virtual void Button(unsigned button, bool down) = 0;
  virtual void MoveTo(int x, int y) = 0;  // root coordinates
  virtual void MoveBy(int dx, int dy) = 0;
  // Waits until the server has handled everything sent so far.
  virtual void Sync() = 0;

  // The XKB name of the server's keycode set ("evdev+aliases(qwerty)"); empty when unknown.
  virtual std::string KeycodesName() = 0;

  // The bounding box of the active RandR monitors (the root window without RandR). This and
  // OutputArea answer from a cache the server's layout-change events drop, read without a round trip.
  virtual bool DesktopBox(Rect* out) = 0;
  // The area of an active output, named without case; false when there is none.
  virtual bool OutputArea(const std::string& output, Rect* out) = 0;
};

// The pixel of a 0..32767 axis value on a span starting at origin: origin + round(v * span /
// 32767), kept inside the span (32767 would be one past its last pixel).
int AxisToPixel(uint32_t value, int origin, int span);

}  // namespace nxvdrbus
