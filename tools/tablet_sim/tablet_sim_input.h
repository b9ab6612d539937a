// The tablet's input as bytes: the four input payloads it sends, what a tap, a word or a key
// is in them, and the lock-key notification it receives. Pure functions, no sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tablet_sim_wire.h"

namespace tablet_sim {

// Payload sizes of the input packets.
inline constexpr size_t kKeyboardInputSize = 10;
inline constexpr size_t kApMouseInputSize = 6;
inline constexpr size_t kRpMouseInputSize = 5;
inline constexpr size_t kTouchInputSize = 15;
inline constexpr size_t kKeyLockStateSize = 4;

// Modifier bits of SendKeyboard; each becomes one 0/1 byte of the payload.
enum : uint8_t {
  kModCtrl = 0x01,
  kModShift = 0x02,
  kModAlt = 0x04,
  kModGui = 0x08,  // Command
};
// Buttons of the mouse payloads.
enum : uint8_t {
  kButtonLeft = 0x01,
  kButtonRight = 0x02,
};

using KeyUsages = std::array<uint8_t, 6>;  // USB HID keyboard usages, 0 = none

// One contact slot of the touch payload. The two pass-through bytes are the digitizer's: the
// simulator sends tip switch 1 and the contact number.
struct TouchContact {
  uint8_t pass0 = 0;
  uint8_t pass1 = 0;
  uint16_t x = 0;  // pixels of the display named by the payload's screen index
  uint16_t y = 0;
};

std::vector<uint8_t> KeyboardPayload(uint8_t modifiers, const KeyUsages& keys);
std::vector<uint8_t> ApMousePayload(uint8_t buttons, uint16_t x, uint16_t y);
// The three movement bytes are signed: dx, dy, wheel (positive: up).
std::vector<uint8_t> RpMousePayload(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel);
std::vector<uint8_t> TouchPayload(uint16_t screenIndex, uint8_t count, const TouchContact& first,
                                  const TouchContact& second = {});

// A character as a US keyboard types it: the usage and whether Shift is held.
struct TypedKey {
  uint8_t usage = 0;
  bool shift = false;
};
// nullopt for a character a US keyboard has no key for.
std::optional<TypedKey> KeyForCharacter(char c);
// Usages by name for the key: step: "capslock", "enter", "a", "f5", or a number 1..255.
std::optional<uint8_t> UsageByName(std::string_view name);
inline constexpr uint8_t kUsageCapsLock = 0x39;
inline constexpr uint8_t kUsageNumLock = 0x53;
inline constexpr uint8_t kUsageScrollLock = 0x47;

// Where a tap on the tablet's picture lands in the payload: the screen index of the display
// under the point and the point in that display's pixels.
struct TouchTarget {
  uint16_t screenIndex = 0;
  uint16_t x = 0;
  uint16_t y = 0;
};
// The tablet shows display `monitor` (VELMAR_TOTAL_SCREEN_INDEX: the whole desktop, whose
// left-top is that of the bounding box of the displays). (x, y) are pixels of what it shows.
// nullopt when no display of `displays` is under the point or the display is not known.
std::optional<TouchTarget> TargetForTap(const std::vector<ServerDisplay>& displays, uint16_t monitor, int32_t x,
                                        int32_t y);

// SRV_KEY_CHANGED as the tablet saw it.
struct KeyLockChange {
  uint64_t sequence = 0;                       // 0 for the first one received
  std::chrono::steady_clock::time_point arrival;  // when its last byte was read
  std::array<uint8_t, VELMAR_HEADER_SIZE + kKeyLockStateSize> bytes{};  // the whole packet
  uint8_t caps = 0;
  uint8_t num = 0;
  uint8_t scroll = 0;
};
// Problems of a SRV_KEY_CHANGED payload: its size, a state other than 0 or 1, the fourth byte.
std::vector<std::string> CheckKeyLockState(std::span<const uint8_t> payload);
// "tablet_sim: key-changed caps=1 num=0 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 01 00 00 00"
std::string KeyLockChangeLine(const KeyLockChange& change);

}  // namespace tablet_sim
