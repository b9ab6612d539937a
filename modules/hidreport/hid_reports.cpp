/*
 * Turns raw tablet input bytes into the structs sent to the virtual HID bus. Keyboard and mouse
 * reports are built in one call each, while touch goes through stages: unpack, judge the slots,
 * optionally recentre, then build the report. The slots must be judged before recentring, because
 * clamping can turn a real coordinate into 0, which would then read as no contact. The functions
 * share no state, and callers must supply payloads of full length.
 */
#include "hid_reports.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Assembling from bytes works at odd addresses and on any host byte order: 0x34, 0x12 gives
// 0x1234.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

VelmarTouchInput VelmarReadTouchInput(const uint8_t* payload) {
  VelmarTouchInput t;
  t.screen_index = ReadU16(payload);
  t.count = payload[2];
  for (int i = 0; i < 2; ++i) {
    // Contacts start at offsets 3 and 9, so the last byte read is 14.
    const uint8_t* c = payload + 3 + 6 * i;
    t.contact[i].pass0 = c[0];
    t.contact[i].pass1 = c[1];
    t.contact[i].x = ReadU16(c + 2);
    t.contact[i].y = ReadU16(c + 4);
  }
  return t;
}

uint8_t VelmarMouseButtons(uint8_t left, uint8_t right, bool* undefined) {
  *undefined = false;
  if (left == 1) return 1;
  if (right == 1) return 2;
  *undefined = left != 0 || right != 0;
  return 0;
}

NXVDRBUS_KEYBOARD_DATA VelmarKeyboardReport(const uint8_t* payload, bool* invalid) {
  uint8_t in[kVelmarKeyboardInputSize] = {};
  // Works on a copy, so clearing an invalid state leaves the caller's payload intact.
  std::memcpy(in, payload, sizeof in);
  *invalid = unsigned{in[0]} + in[1] + in[2] + in[3] > 4;
  if (*invalid) std::memset(in, 0, sizeof in);
  NXVDRBUS_KEYBOARD_DATA report = VelmarKeysUpReport();
  // Only the low bit of each byte counts: 1, 0, 1, 0 gives 5.
  report.Modifiers = static_cast<uint8_t>((in[0] & 1) | ((in[1] & 1) << 1) | ((in[2] & 1) << 2) | ((in[3] & 1) << 3));
  std::memcpy(report.Keys, in + 4, sizeof report.Keys);
  return report;
}

NXVDRBUS_KEYBOARD_DATA VelmarKeysUpReport() {
  NXVDRBUS_KEYBOARD_DATA report{};
  report.Kind = NXVDRBUS_KIND_KEYBOARD;
  return report;
}

NXVDRBUS_RPMOUSE_DATA VelmarRpMouseReport(const uint8_t* payload, bool* undefinedButtons) {
  NXVDRBUS_RPMOUSE_DATA report{};
  report.Kind = NXVDRBUS_KIND_RPMOUSE;
  report.Buttons = VelmarMouseButtons(payload[0], payload[1], undefinedButtons);
  std::memcpy(&report.Dx, payload + 2, 3);
  return report;
}

NXVDRBUS_APMOUSE_DATA VelmarApMouseReport(uint8_t buttons, uint16_t x, uint16_t y) {
  NXVDRBUS_APMOUSE_DATA report{};
  report.Kind = NXVDRBUS_KIND_APMOUSE;
  report.ReportId = 3;
  report.Buttons = buttons;
  report.X = x;
  report.Y = y;
  return report;
}

VelmarTouchSlots VelmarJudgeTouchSlots(const VelmarTouchInput& touch) {
  VelmarTouchSlots s;
  for (int i = 0; i < 2; ++i) {
    const VelmarTouchContact& c = touch.contact[i];
    // A slot can be neither empty nor placed: x 0 with y 500 is not sent, yet still counts as
    // occupied.
    s.empty[i] = c.pass0 == 0 && c.pass1 == 0 && c.x == 0 && c.y == 0;
    s.placed[i] = c.x != 0 && c.y != 0;
  }
  return s;
}

void VelmarRecenterTouchPoints(VelmarTouchInput* touch, int32_t width, int32_t height, int32_t newWidth,
                               int32_t newHeight) {
  for (VelmarTouchContact& c : touch->contact) {
    if (c.pass0 == 0 && c.pass1 == 0 && c.x == 0 && c.y == 0) continue;
    // Width 1001 to 1200 moves x 100 to 199.5, floored to 199.
    const float x = std::floor(static_cast<float>(c.x) - static_cast<float>(width) * 0.5f +
                               static_cast<float>(newWidth) * 0.5f);
    const float y = std::floor(static_cast<float>(c.y) - static_cast<float>(height) * 0.5f +
                               static_cast<float>(newHeight) * 0.5f);
    // Clamp before the cast, since converting an out-of-range float to an integer is undefined.
    c.x = static_cast<uint16_t>(std::clamp(x, 0.0f, 65535.0f));
    c.y = static_cast<uint16_t>(std::clamp(y, 0.0f, 65535.0f));
  }
}

NXVDRBUS_TOUCH_DATA VelmarTouchReport(VelmarTouchInput touch, VelmarTouchSlots slots, const VelmarTouchMap& map) {
  if (touch.count == 1 && slots.empty[0]) {
    touch.contact[0] = touch.contact[1];
    touch.contact[1] = VelmarTouchContact{};
    // The flags move with the contact because they are not judged again here.
    slots.empty[0] = slots.empty[1];
    slots.placed[0] = slots.placed[1];
    slots.empty[1] = true;
    slots.placed[1] = false;
  }
  NXVDRBUS_TOUCH_DATA report{};
  report.Kind = NXVDRBUS_KIND_TOUCH;
  report.ReportId = 1;
  for (int i = 0; i < 2; ++i) {
    if (!slots.placed[i]) continue;
    uint16_t x = touch.contact[i].x, y = touch.contact[i].y;
    map(&x, &y);
    report.Contact[i].Pass0 = touch.contact[i].pass0;
    report.Contact[i].Pass1 = touch.contact[i].pass1;
    report.Contact[i].X = x;
    report.Contact[i].Y = y;
  }
  report.ContactCount = touch.count;
  return report;
}
