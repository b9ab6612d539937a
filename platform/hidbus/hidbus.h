// Helpers around the virtual HID bus (include/nxvdrbus/nxvdrbus.h) for its host, its tests and
// the platform look-ups: the names the bus's devices go by, the monitor paths of the
// touch-device record, and reading back what the bus host recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nxvdrbus/nxvdrbus.h>

namespace zelnor::platform::hidbus {

// The touch collection of the bus as the device tree knows it.
inline constexpr const char* kTouchInstanceId = "HID\\VID_1D02&PID_1002&COL01\\1&1D021002&0&0000";
// Its HID interface path (lower case, as the look-up compares it).
inline constexpr const char* kTouchInterfacePath =
    "\\\\?\\hid#vid_1d02&pid_1002&col01#1&1d021002&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The raw-input handle the touch collection is published with.
inline constexpr uint64_t kTouchRawInputHandle = 0x1d021002;

// "\\?\DISPLAY#RANDR#<output>#{monitor interface class}" for a RandR output.
std::u16string MonitorInterfacePath(const std::string& outputName);
// The output a monitor path names (upper case), or empty when it is not one of ours.
std::string OutputFromMonitorInterfacePath(const std::u16string& path);

// A touch-device record for the monitor of outputName.
NXVDRBUS_TOUCH_DEVICE MakeTouchDevice(const std::string& outputName);
// The UTF-16 text of a record field (up to its first NUL, at most 256 characters).
std::u16string FieldText(const NXVDRBUS_WCHAR (&field)[512]);

struct RecordedReport {
  uint64_t sequence = 0;
  uint64_t timeNs = 0;
  uint32_t code = 0;
  std::vector<uint8_t> bytes;
};

// Every record the host keeps from sequence `from` on (several round trips when needed).
// 0, or minus the Windows error of the exchange.
int ReadReports(intptr_t handle, uint64_t from, std::vector<RecordedReport>* out);
int GetStatus(intptr_t handle, NXVDRBUS_STATUS* out);

// Splits a READ_REPORTS reply into records; false when it is malformed.
bool ParseRecords(const uint8_t* data, size_t len, std::vector<RecordedReport>* out);

}  // namespace zelnor::platform::hidbus
