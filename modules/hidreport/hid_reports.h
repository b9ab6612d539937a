// The tablet's input payloads (little-endian, packed) and the virtual HID bus reports they
// become where the core and the standalone server build them alike: the keyboard and relative
// mouse reports whole, the button rule and frame of the absolute mouse, and the touch report
// around a mapping each program makes its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <nxvdrbus/nxvdrbus.h>

inline constexpr size_t kVelmarApMouseInputSize = 6;
inline constexpr size_t kVelmarRpMouseInputSize = 5;
inline constexpr size_t kVelmarKeyboardInputSize = 10;
inline constexpr size_t kVelmarTouchInputSize = 15;

// A touch payload (15 bytes on the wire), unpacked.
struct VelmarTouchContact {
  uint8_t pass0 = 0, pass1 = 0;
  uint16_t x = 0, y = 0;
};
struct VelmarTouchInput {
  uint16_t screen_index = 0;
  uint8_t count = 0;
  VelmarTouchContact contact[2];
};
VelmarTouchInput VelmarReadTouchInput(const uint8_t* payload /* 15 bytes */);

// The mouse buttons of a payload's left and right bytes: left 1 is the left button alone (the
// right byte is then ignored), else right 1 the right button (2), else none. *undefined is set
// when neither is 1 but one is not 0.
uint8_t VelmarMouseButtons(uint8_t left, uint8_t right, bool* undefined);

// The keyboard report of a 10-byte payload (ctrl, shift, alt, command, six usages). Four
// modifier bytes adding up to more than 4 are not a key state: every key is released and
// *invalid is set.
NXVDRBUS_KEYBOARD_DATA VelmarKeyboardReport(const uint8_t* payload, bool* invalid);
// The report that releases every key.
NXVDRBUS_KEYBOARD_DATA VelmarKeysUpReport();

// The relative mouse report of a 5-byte payload: its buttons and three movement bytes as sent.
NXVDRBUS_RPMOUSE_DATA VelmarRpMouseReport(const uint8_t* payload, bool* undefinedButtons);

// The absolute mouse report of buttons and a point already in 0..32767.
NXVDRBUS_APMOUSE_DATA VelmarApMouseReport(uint8_t buttons, uint16_t x, uint16_t y);

// Which slots of a touch hold a contact, judged on the tablet's own values before anything
// moves them: empty when all four values are 0, placed when x and y are both non-zero (a
// contact on the left or top edge is not sent).
struct VelmarTouchSlots {
  bool empty[2] = {true, true};
  bool placed[2] = {false, false};
};
VelmarTouchSlots VelmarJudgeTouchSlots(const VelmarTouchInput& touch);

// Moves the contacts that are not empty from a width x height frame into a newWidth x
// newHeight frame around the same centre (floor, single precision), kept in 0..65535. An empty
// slot stays empty: moved, it would become a contact nobody made.
void VelmarRecenterTouchPoints(VelmarTouchInput* touch, int32_t width, int32_t height, int32_t newWidth,
                               int32_t newHeight);

// The touch report: a one-contact touch whose first slot is empty sends its second slot
// first; each placed contact goes through map (pixels in, 0..32767 out) into its slot with its
// two bytes as sent; the other slots stay zero; the count as sent.
using VelmarTouchMap = std::function<void(uint16_t* x, uint16_t* y)>;
NXVDRBUS_TOUCH_DATA VelmarTouchReport(VelmarTouchInput touch, VelmarTouchSlots slots, const VelmarTouchMap& map);
