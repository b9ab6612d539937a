// The main window's look: the fonts A to G of each language. Qt-free.
#pragma once

#include <cstdint>

// A font as the window asks for it: the cell height in pixels and the weight.
struct SrvFontSpec {
  int height;
  int weight;
  bool operator==(const SrvFontSpec&) const = default;
};

// Font `letter` ('A' to 'G') of the language value as stored (0 Korean, 1 English, 5 Japanese):
// 5 takes the smaller sizes, 1 the heavier weights, any other value neither.
SrvFontSpec SrvMainFontSpec(char letter, uint32_t language);
