// Helpers around the virtual HID bus (include/nxvdrbus/nxvdrbus.h) for its host, its tests and
// the platform look-ups: the names the bus's devices go by, the monitor paths of the
// touch-device record, and reading back what the bus host recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nxvdrbus/nxvdrbus.h>

namespace zelnor::platform {
struct DisplaySnapshot;
}

namespace zelnor::platform::hidbus {

// The touch collection of the bus as the device tree knows it.
inline constexpr const char* kTouchInstanceId = "HID\\VID_1D02&PID_1002&COL01\\1&1D021002&0&0000";
// Its HID interface path (lower case, as the look-up compares it).
inline constexpr const char* kTouchInterfacePath =
    "\\\\?\\hid#vid_1d02&pid_1002&col01#1&1d021002&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The raw-input handle the touch collection is published with.
inline constexpr uint64_t kTouchRawInputHandle = 0x1d021002;

// The bus device as the device tree knows it: its node publishes the bus's device interface
// (class kBusInterfaceClass) with the path to open.
inline constexpr const char* kBusInstanceId = "ROOT\\NXVDRBUS\\0000";
inline constexpr const char* kBusInterfaceClass = "{5AF9C787-14FC-471E-8D77-A3C83A476ED8}";
// The absolute mouse's filter device: a device of the Mouse setup class.
inline constexpr const char* kApMouseInstanceId = "HID\\VID_1D02&PID_1003\\1&1D021003&0&0000";
inline constexpr const char* kMouseClass = "{4D36E96F-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kApMouseDescription = "Quorvel Virtual HID-complaint mouse (AP)";

// The device path of the first present bus interface. 0, or -ENOENT when there is none, or
// the device tree's error.
int BusInterfacePath(std::string* out);
// Whether the absolute mouse's filter is present: a present Mouse-class device whose instance
// id (upper case) contains "HID\VID_1D02&PID_1003" and whose description contains
// kApMouseDescription; a device without a description counts, a device without an instance id
// ends the search.
bool ApMouseFilterPresent();
// "20-" and the touch collection's interface path, lower case: the first present node whose
// interface path (lower case) contains "vid_1d02&pid_1002&col01". 0, -ENOENT when no node
// matches, or the device tree's error.
int TouchInterfaceText(std::string* out);
// The raw-input handle of the touch collection (the last present node whose interface path,
// upper case, occurs in the upper-cased touch text; a node without a path ends the scan), or 0.
uint64_t TouchRawInputHandle();

// The monitor interface path of the display whose GDI device name is deviceName (case is not
// significant), when it is attached to the desktop and has a monitor on an output.
bool DisplayMonitorInterfacePath(const DisplaySnapshot& snapshot, const std::string& deviceName,
                                 std::u16string* out);
// A monitor handle (never 0) for the display at a point of the desktop (relative to the
// primary's top-left), or for the nearest one when no display holds it; 0 without displays.
intptr_t MonitorFromPoint(const DisplaySnapshot& snapshot, int32_t x, int32_t y);
// Binds the touch collection to a monitor the way Windows 8 does it (by raw-input handle and
// monitor handle): the bus host takes the monitor from record. 1 when bound, else 0.
int MapTouchToMonitor(intptr_t bus, uint64_t rawInputHandle, intptr_t monitor, const NXVDRBUS_TOUCH_DEVICE& record);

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
