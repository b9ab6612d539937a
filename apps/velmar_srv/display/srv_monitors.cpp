#include "srv_monitors.h"

#include <algorithm>

SrvRect GetMonitorsBoundingRect(const __SRV_MONITOR_RECORD* records, int count) {
  SrvRect box;
  for (int i = 0; i < count; ++i) {
    // The records are packed: read the fields by value, never bind a reference to one.
    const int32_t x = records[i].x;
    const int32_t y = records[i].y;
    const int32_t right = x + static_cast<int32_t>(records[i].width);
    const int32_t bottom = y + static_cast<int32_t>(records[i].height);
    box.left = std::min(box.left, x);
    box.top = std::min(box.top, y);
    box.right = std::max(box.right, right);
    box.bottom = std::max(box.bottom, bottom);
  }
  return box;
}
