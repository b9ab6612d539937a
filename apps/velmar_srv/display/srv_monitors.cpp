/*
 * Turns packed monitor records and device entries into forms the display code can work with: names
 * as UTF-8 and a bounding box that includes the origin. SrvRecordName goes through
 * SrvRecordNameUnits, which copies the bytes out.
 */
#include "srv_monitors.h"

#include <algorithm>
#include <cstring>

#include "zelnor/utf16.h"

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

std::u16string SrvRecordNameUnits(const __SRV_MONITOR_RECORD& r, size_t most) {
  // nameLength comes with the record, so the field's size and the caller's limit cap it as well,
  // and the copy stays within the field.
  const size_t n = std::min<size_t>({r.nameLength, sizeof r.name / sizeof(char16_t), most});
  std::u16string units(n, u'\0');
  std::memcpy(units.data(), reinterpret_cast<const char*>(&r) + offsetof(__SRV_MONITOR_RECORD, name),
              n * sizeof(char16_t));
  return units;
}

std::string SrvRecordName(const __SRV_MONITOR_RECORD& r) { return zelnor::Utf16ToUtf8(SrvRecordNameUnits(r)); }

std::string SrvDeviceName(const __SRV_MONITOR_DEVICE& d) {
  return zelnor::Utf16ToUtf8(std::u16string_view(d.deviceName));
}
