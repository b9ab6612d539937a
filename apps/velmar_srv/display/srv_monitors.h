// The displays as the server knows them: the records it sends in the server information, the
// device entries beside them, their count and the size of the desktop they span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "srv_bool.h"
#include "velmar/velmar_srv_records.h"

struct SrvRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// The bounding box of the first `count` records; it always starts as the empty rectangle at
// (0, 0), so a desktop right of or below the origin still reaches back to it.
SrvRect GetMonitorsBoundingRect(const __SRV_MONITOR_RECORD* records, int count);

// A record's name (at most `most` units), read a byte at a time: inside the server information
// the records sit packed at odd offsets, where the field is no place for a char16_t pointer.
std::u16string SrvRecordNameUnits(const __SRV_MONITOR_RECORD& r, size_t most = 64);
// The record's name and the device entry's GDI name, as UTF-8.
std::string SrvRecordName(const __SRV_MONITOR_RECORD& r);
std::string SrvDeviceName(const __SRV_MONITOR_DEVICE& d);

struct SrvMonitorMembers {
  std::array<__SRV_MONITOR_RECORD, kSrvMaxMonitorRecords> m_arrMonitorRecord{};
  std::array<__SRV_MONITOR_DEVICE, kSrvMaxMonitorRecords> m_arrMonitorDevice{};
  uint16_t m_nMonitorCount = 0;
  uint16_t m_Srv_TotalWidth = 0;
  uint16_t m_Srv_TotalHeight = 0;
};
