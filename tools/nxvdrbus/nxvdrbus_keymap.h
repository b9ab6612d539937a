// USB HID keyboard usages (page 7) to evdev key codes. A usage names a key position, not a
// character, so it goes to the key code of that position; the X keycode is the evdev code + 8
// and the server's keymap decides the symbol, as for a real keyboard.
#pragma once

#include <cstdint>

namespace nxvdrbus {

// The evdev code of a usage; 0 for none (0..3 and usages with no key).
uint16_t UsageToEvdev(uint8_t usage);
// The evdev code of the left modifier of a modifier bit (0..3: Ctrl, Shift, Alt, GUI); 0 beyond.
uint16_t ModifierToEvdev(unsigned bit);
// Whether an evdev code is one of the eight modifier keys.
bool IsModifierEvdev(uint16_t code);

inline constexpr uint16_t kXKeycodeOffset = 8;

}  // namespace nxvdrbus
