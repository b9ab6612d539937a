/*
 * Shifts each non-zero unit by a key derived from its position, modulo 65535, and back again, so 0
 * still marks the end.
 */
#include "zelnor/str_scramble.h"

#include <cstdint>

namespace {

constexpr uint32_t kUnits = 65535;  // the non-zero units

// Any fixed sequence works; this one differs for neighbouring positions.
uint32_t KeyAt(int position) {
  return (static_cast<uint32_t>(position) * 40503u + 0x5A3Cu) % kUnits;
}

}  // namespace

// No terminating 0 is written; the caller provides a zeroed destination.
int EncryptStrBuff(char16_t* destination, const char16_t* source, int maximum) {
  if (!destination || !source) return 0;
  for (int i = 0; i < maximum && source[i] != 0; ++i) {
    // Working on 0..65534 keeps 0 out of the result: 'a' at position 0 gives 96 + 23100 + 1 =
    // 0x5A9D.
    destination[i] = static_cast<char16_t>((source[i] - 1u + KeyAt(i)) % kUnits + 1u);
  }
  return 1;
}

int DecryptStrBuff(char16_t* destination, const char16_t* source, int maximum) {
  if (!destination || !source) return 0;
  for (int i = 0; i < maximum && source[i] != 0; ++i) {
    // Adding kUnits before subtracting keeps the unsigned value from wrapping, which would put the
    // result off by one.
    destination[i] = static_cast<char16_t>((source[i] - 1u + kUnits - KeyAt(i)) % kUnits + 1u);
  }
  return 1;
}
