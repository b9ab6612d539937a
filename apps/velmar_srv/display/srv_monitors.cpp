#include "srv_monitors.h"

#include <algorithm>

SrvRect GetMonitorsBoundingRect(const __SRV_MONITOR_RECORD* records, int count) {
  SrvRect box;
  for (int i = 0; i < count; ++i) {
    const __SRV_MONITOR_RECORD& r = records[i];
    box.left = std::min(box.left, r.x);
    box.top = std::min(box.top, r.y);
    box.right = std::max(box.right, r.x + static_cast<int32_t>(r.width));
    box.bottom = std::max(box.bottom, r.y + static_cast<int32_t>(r.height));
  }
  return box;
}
