// skingen: draws one table of images (skin.h) at build time.
//   <generator> <folder of the symbol SVGs> <output folder>
// Writes every image of the table under <output folder> (PNG/, BITMAP/, ICON/) and, last,
// images.qrc, which lists them for rcc. Runs on the offscreen platform; no image carries text,
// so no font is needed. Each table's generator is skingen_main.cpp built with that table.
#pragma once

#include <span>

#include "skin.h"

namespace skingen {

// The generator's main for `table`: 0 when every image is written, else non-zero.
int Main(int argc, char** argv, std::span<const Art> table);

}  // namespace skingen
