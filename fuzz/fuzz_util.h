// Shared by the fuzz targets.
#pragma once

#include <cstdint>

#include "dbgout/dbgout.h"

// Stops the run where a property fails: the fuzzer keeps the input that did it.
#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// The parsers log every bad input they meet; at fuzzing speed that only drowns the output.
inline void SilenceLog() { DlSetDebugParam(0, 0, 0); }

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
