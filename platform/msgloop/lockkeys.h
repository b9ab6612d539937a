// State of the keyboard's lock indicators, from any thread.
//
// Backends (ZELNOR_KEYBOARD=real|sim, read at each call):
//   real: the XKB indicators "Caps Lock", "Num Lock", "Scroll Lock" of $DISPLAY, read on a
//         connection of this module's own (opened on first use, reopened after a loss);
//   sim:  a value set by SetSimLockKeys.
#pragma once

#include <cstdint>

namespace zelnor::platform::msgloop {

inline constexpr uint32_t kLockCaps = 0x1;
inline constexpr uint32_t kLockNum = 0x2;
inline constexpr uint32_t kLockScroll = 0x4;

// *bits gets the kLock* bits now on. 0, or -ENODEV (no X display, no XKB; *bits is 0).
int GetLockKeys(uint32_t* bits);

// Sim backend: the state GetLockKeys reports.
void SetSimLockKeys(uint32_t bits);

}  // namespace zelnor::platform::msgloop
