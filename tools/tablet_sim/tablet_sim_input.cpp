// The tablet's input packets and the lock-key notification it collects.
#include "tablet_sim_input.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tablet_sim.h"

namespace tablet_sim {

namespace {

// Low byte first: 0x1234 is appended as 0x34, 0x12.
void PutU16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

// Adds six bytes for one contact: the two pass bytes, then x and y.
void PutContact(std::vector<uint8_t>* out, const TouchContact& contact) {
  out->push_back(contact.pass0);
  out->push_back(contact.pass1);
  PutU16(out, contact.x);
  PutU16(out, contact.y);
}

// The US layout's keys of the usages 0x1e..0x38 row by row: unshifted and shifted.
struct Printable {
  uint8_t usage;
  char plain;
  // 0 where the table gives no shifted character, as for enter, tab and space.
  char shifted;
};
constexpr Printable kPrintable[] = {
    {0x1e, '1', '!'},  {0x1f, '2', '@'}, {0x20, '3', '#'},  {0x21, '4', '$'},  {0x22, '5', '%'},
    {0x23, '6', '^'},  {0x24, '7', '&'}, {0x25, '8', '*'},  {0x26, '9', '('},  {0x27, '0', ')'},
    {0x28, '\n', 0},   {0x2b, '\t', 0},  {0x2c, ' ', 0},    {0x2d, '-', '_'},  {0x2e, '=', '+'},
    {0x2f, '[', '{'},  {0x30, ']', '}'}, {0x31, '\\', '|'}, {0x33, ';', ':'},  {0x34, '\'', '"'},
    {0x35, '`', '~'},  {0x36, ',', '<'}, {0x37, '.', '>'},  {0x38, '/', '?'},
};

struct NamedUsage {
  // Must be in lower case, because UsageByName lowers its input before comparing.
  const char* name;
  uint8_t usage;
};
// Two names may share a usage, as esc and escape do. The function keys are not here, since
// UsageByName computes them.
constexpr NamedUsage kNamed[] = {
    {"enter", 0x28},    {"escape", 0x29},     {"esc", 0x29},       {"backspace", 0x2a}, {"tab", 0x2b},
    {"space", 0x2c},    {"capslock", 0x39},   {"caps", 0x39},      {"printscreen", 0x46},
    {"scrolllock", 0x47}, {"pause", 0x48},    {"insert", 0x49},    {"home", 0x4a},      {"pageup", 0x4b},
    {"delete", 0x4c},   {"end", 0x4d},        {"pagedown", 0x4e},  {"right", 0x4f},     {"left", 0x50},
    {"down", 0x51},     {"up", 0x52},         {"numlock", 0x53},   {"menu", 0x65},
};

}  // namespace

// Each modifier gets a byte of its own, 0 or 1, in the order of the loop, and the key usages
// follow. Ctrl with Alt gives 1, 0, 1, 0.
std::vector<uint8_t> KeyboardPayload(uint8_t modifiers, const KeyUsages& keys) {
  std::vector<uint8_t> out;
  out.reserve(kKeyboardInputSize);
  for (uint8_t bit : {kModCtrl, kModShift, kModAlt, kModGui}) out.push_back((modifiers & bit) ? 1 : 0);
  out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

// Six bytes: left button, right button, then x and y as unsigned 16-bit values.
std::vector<uint8_t> ApMousePayload(uint8_t buttons, uint16_t x, uint16_t y) {
  std::vector<uint8_t> out{static_cast<uint8_t>((buttons & kButtonLeft) ? 1 : 0),
                           static_cast<uint8_t>((buttons & kButtonRight) ? 1 : 0)};
  PutU16(&out, x);
  PutU16(&out, y);
  return out;
}

// Five bytes, with the signed moves sent in two's complement: a dx of -1 goes out as 0xFF.
std::vector<uint8_t> RpMousePayload(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel) {
  return {static_cast<uint8_t>((buttons & kButtonLeft) ? 1 : 0), static_cast<uint8_t>((buttons & kButtonRight) ? 1 : 0),
          static_cast<uint8_t>(dx), static_cast<uint8_t>(dy), static_cast<uint8_t>(wheel)};
}

// Both contacts are written whatever the count says, so the payload is always 2 + 1 + 6 + 6 = 15
// bytes.
std::vector<uint8_t> TouchPayload(uint16_t screenIndex, uint8_t count, const TouchContact& first,
                                  const TouchContact& second) {
  std::vector<uint8_t> out;
  out.reserve(kTouchInputSize);
  PutU16(&out, screenIndex);
  out.push_back(count);
  PutContact(&out, first);
  PutContact(&out, second);
  return out;
}

// Letters are computed from 0x04 up, so 'c' and 'C' both give 0x06 and differ only in the shift
// flag. Other characters go through the table, where '!' gives 0x1e with shift.
std::optional<TypedKey> KeyForCharacter(char c) {
  if (c >= 'a' && c <= 'z') return TypedKey{static_cast<uint8_t>(0x04 + (c - 'a')), false};
  if (c >= 'A' && c <= 'Z') return TypedKey{static_cast<uint8_t>(0x04 + (c - 'A')), true};
  for (const Printable& key : kPrintable) {
    if (key.plain == c) return TypedKey{key.usage, false};
    // The test against 0 keeps a NUL character from matching the rows that have no shifted
    // character.
    if (key.shifted != 0 && key.shifted == c) return TypedKey{key.usage, true};
  }
  return std::nullopt;
}

// Tries a listed name, then a function key, a single character and last a number. The order
// matters for digits: "7" is the key with that digit, usage 0x24, while usage 7 has to be written
// as "0x07".
std::optional<uint8_t> UsageByName(std::string_view name) {
  std::string lower(name);
  // The lambda takes an unsigned char because tolower is undefined for negative values. Lowering
  // also means that "A" and "a" name the same key.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty()) return std::nullopt;
  for (const NamedUsage& named : kNamed) {
    if (lower == named.name) return named.usage;
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1]))) {
    const int n = std::atoi(lower.c_str() + 1);
    // f1 gives 0x3a and f12 gives 0x45.
    if (n >= 1 && n <= 12) return static_cast<uint8_t>(0x3a + n - 1);
    return std::nullopt;
  }
  if (lower.size() == 1) {
    // A usage cannot express shift, so a character that needs it, such as "!", yields nothing.
    if (const std::optional<TypedKey> key = KeyForCharacter(lower[0]); key && !key->shift) return key->usage;
    return std::nullopt;
  }
  char* end = nullptr;
  // Base 0 accepts decimal, hexadecimal and octal. Text left after the number, as in "12ab", or no
  // number at all leaves *end nonzero and is refused, as are 0 and values above 255.
  const long number = std::strtol(lower.c_str(), &end, 0);
  if (*end == '\0' && number >= 1 && number <= 255) return static_cast<uint8_t>(number);
  return std::nullopt;
}

// For a single monitor, x and y are already relative to it and are only checked. For the whole
// desktop, they are moved to the display they fall on and made relative to that one.
std::optional<TouchTarget> TargetForTap(const std::vector<ServerDisplay>& displays, uint16_t monitor, int32_t x,
                                        int32_t y) {
  if (monitor != VELMAR_TOTAL_SCREEN_INDEX) {
    for (const ServerDisplay& d : displays) {
      if (d.monitorIndex != monitor) continue;
      // The far edges are exclusive: a width of 1920 takes x from 0 to 1919.
      if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= d.width || static_cast<uint32_t>(y) >= d.height) {
        return std::nullopt;
      }
      return TouchTarget{monitor, static_cast<uint16_t>(x), static_cast<uint16_t>(y)};
    }
    return std::nullopt;
  }
  // The whole desktop starts at the left-top of the displays' bounding box.
  bool any = false;
  int32_t left = 0, top = 0;
  for (const ServerDisplay& d : displays) {
    if (d.monitorIndex == VELMAR_TOTAL_SCREEN_INDEX) continue;
    // The first display sets the corner instead of being compared with 0; otherwise displays at x
    // 100 and 2020 would give 0 and not 100.
    left = any ? std::min(left, d.x) : d.x;
    top = any ? std::min(top, d.y) : d.y;
    any = true;
  }
  if (!any) return std::nullopt;
  // With displays 1920 wide at x -1920 and 0, a tap at x 2000 becomes 80 and lands on the second
  // display at its x 80. The 64-bit sum cannot overflow.
  const int64_t dx = int64_t(left) + x;
  const int64_t dy = int64_t(top) + y;
  for (const ServerDisplay& d : displays) {
    if (d.monitorIndex == VELMAR_TOTAL_SCREEN_INDEX) continue;
    // The first display that contains the point wins if displays overlap. A point in a gap of the
    // bounding box matches none and gives no target.
    if (dx >= d.x && dy >= d.y && dx < int64_t(d.x) + d.width && dy < int64_t(d.y) + d.height) {
      return TouchTarget{static_cast<uint16_t>(d.monitorIndex), static_cast<uint16_t>(dx - d.x),
                         static_cast<uint16_t>(dy - d.y)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> CheckKeyLockState(std::span<const uint8_t> payload) {
  std::vector<std::string> problems;
  if (payload.size() != kKeyLockStateSize) {
    problems.push_back("SRV_KEY_CHANGED has " + std::to_string(payload.size()) + " payload bytes, expected " +
                       std::to_string(kKeyLockStateSize));
    // Stops here because the checks below index the payload bytes directly.
    return problems;
  }
  static constexpr const char* kNames[] = {"Caps Lock", "Num Lock", "Scroll Lock"};
  for (size_t i = 0; i < 3; ++i) {
    if (payload[i] > 1) {
      problems.push_back(std::string("SRV_KEY_CHANGED: ") + kNames[i] + " state " + std::to_string(payload[i]) +
                         ", expected 0 or 1");
    }
  }
  if (payload[3] != 0) problems.push_back("SRV_KEY_CHANGED: fourth byte " + std::to_string(payload[3]) + ", expected 0");
  return problems;
}

std::string KeyLockChangeLine(const KeyLockChange& change) {
  // Three states at 255 make 58 characters, which fits with the closing NUL.
  char text[64];
  std::snprintf(text, sizeof text, "tablet_sim: key-changed caps=%u num=%u scroll=%u bytes=", change.caps, change.num,
                change.scroll);
  return text + HexBytes(change.bytes, change.bytes.size());
}

// ---------------------------------------------------------------------------------------------
// TabletSim

int TabletSim::SendKeyboard(uint8_t modifiers, const KeyUsages& keys) {
  return SendRaw(VELMAR_DATA_KEYBOARD_INPUT, KeyboardPayload(modifiers, keys));
}

int TabletSim::SendApMouse(uint8_t buttons, uint16_t x, uint16_t y) {
  return SendRaw(VELMAR_DATA_AP_MOUSE_INPUT, ApMousePayload(buttons, x, y));
}

int TabletSim::SendRpMouse(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel) {
  return SendRaw(VELMAR_DATA_RP_MOUSE_INPUT, RpMousePayload(buttons, dx, dy, wheel));
}

int TabletSim::SendTouch(uint16_t screenIndex, uint8_t count, const TouchContact& first, const TouchContact& second) {
  return SendRaw(VELMAR_DATA_PC_TOUCH_INPUT, TouchPayload(screenIndex, count, first, second));
}

// The senders above all pass through here, so inputConnection_ settles for all of them which
// connection carries the input.
int TabletSim::SendRaw(uint16_t minor, std::span<const uint8_t> payload) {
  return Send(inputConnection_, VELMAR_MAJOR_DATA, minor, payload);
}

// A faulty notification is reported but still recorded, so it counts for Start and wakes the
// waiters like a good one.
void TabletSim::OnKeyLockChange(const Packet& packet, SteadyTime arrival) {
  for (const std::string& problem : CheckKeyLockState(packet.payload)) Violation(problem);
  KeyLockChange change;
  change.arrival = arrival;
  // The header as it came, then as much of the payload as the record holds.
  VelmarWriteHeader(change.bytes.data(), packet.header.major_type, packet.header.minor_type,
                    packet.header.message_length);
  std::copy_n(packet.payload.begin(), std::min(packet.payload.size(), kKeyLockStateSize),
              change.bytes.begin() + VELMAR_HEADER_SIZE);
  // States missing from a short payload read as 0: a single byte 1 gives caps 1, num 0 and scroll
  // 0.
  change.caps = packet.payload.size() > 0 ? packet.payload[0] : 0;
  change.num = packet.payload.size() > 1 ? packet.payload[1] : 0;
  change.scroll = packet.payload.size() > 2 ? packet.payload[2] : 0;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the append, so the sequence is the entry's index in the list.
    change.sequence = keyLockChanges_.size();
    keyLockChanges_.push_back(change);
  }
  changed_.notify_all();
}

// Returns a copy made under the lock, so the caller can walk it while further changes arrive.
std::vector<KeyLockChange> TabletSim::KeyLockChanges() const {
  std::lock_guard lock(mutex_);
  return keyLockChanges_;
}

size_t TabletSim::KeyLockChangeCount() const {
  std::lock_guard lock(mutex_);
  return keyLockChanges_.size();
}

// The seen argument is the index of the first change that counts. Take KeyLockChangeCount before
// the action and pass it here: with 2, the third change satisfies the wait, even if it came before
// this call.
int TabletSim::WaitKeyLockChange(size_t seen, int timeoutMs, KeyLockChange* out) {
  return WaitKeyLock("TabletSim::WaitKeyLockChange", seen, nullptr, timeoutMs, out);
}

// The first recorded change from that index on with these states is enough, even if a later one
// has already replaced it.
int TabletSim::WaitKeyLockState(size_t from, uint8_t caps, uint8_t num, uint8_t scroll, int timeoutMs,
                                KeyLockChange* out) {
  const uint8_t wanted[3] = {caps, num, scroll};
  return WaitKeyLock("TabletSim::WaitKeyLockState", from, wanted, timeoutMs, out);
}

// A null wanted accepts any change; otherwise it points to three bytes in the order caps, num,
// scroll.
int TabletSim::WaitKeyLock(const char* function, size_t from, const uint8_t* wanted, int timeoutMs,
                           KeyLockChange* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock lock(mutex_);
  size_t next = from;
  for (;;) {
    // Runs before the connection check and before any waiting, so a change that is already
    // recorded is found even after a close or with a timeout of 0. The position is kept between
    // rounds, so no entry is examined twice.
    for (; next < keyLockChanges_.size(); ++next) {
      const KeyLockChange& change = keyLockChanges_[next];
      if (wanted == nullptr ||
          (change.caps == wanted[0] && change.num == wanted[1] && change.scroll == wanted[2])) {
        if (out != nullptr) *out = change;
        return TSIM_OK;
      }
    }
    const PortState& control = ports_[VELMAR_PORT_TYPE_CONTROL];
    if (!control.opened || control.closed) {
      lock.unlock();
      return Fail(function, control.opened ? TSIM_ERROR_CLOSED : TSIM_ERROR_ARGUMENT,
                  "the control connection is not open");
    }
    // A timeout only ends the wait when nothing unexamined is left. A change that slipped in at
    // the last moment gets one more scan, and a spurious wakeup just goes round again.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= keyLockChanges_.size()) {
      lock.unlock();
      std::string what = "a key-lock change";
      if (wanted != nullptr) {
        what += " to caps=" + std::to_string(wanted[0]) + " num=" + std::to_string(wanted[1]) +
                " scroll=" + std::to_string(wanted[2]);
      }
      return Fail(function, TSIM_ERROR_TIMEOUT, "no " + what + " within " + std::to_string(timeoutMs) + " ms");
    }
  }
}

}  // namespace tablet_sim
