// The bus's devices in the device tree and the monitors the touch collection binds to.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "devio/devio.h"
#include "devtree/devtree.h"
#include "display/display.h"
#include "hidbus/hidbus.h"

namespace zelnor::platform::hidbus {
namespace {

constexpr char kTouchCollection[] = "vid_1d02&pid_1002&col01";
constexpr char kApMouseHardware[] = "HID\\VID_1D02&PID_1003";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string* Property(const devtree::DevNode& node, const char* name) {
  const auto it = node.properties.find(name);
  return it == node.properties.end() ? nullptr : &it->second;
}

}  // namespace

int BusInterfacePath(std::string* out) {
  std::vector<devtree::DevNode> nodes;
  if (const int r = devtree::List(&nodes); r != 0) return r;
  for (const devtree::DevNode& node : nodes) {
    const std::string* cls = Property(node, "InterfaceClass");
    const std::string* path = Property(node, "InterfacePath");
    if (!node.present || !cls || !path || Upper(*cls) != kBusInterfaceClass) continue;
    *out = *path;
    return 0;
  }
  return -ENOENT;
}

bool ApMouseFilterPresent() {
  std::vector<devtree::DevNode> nodes;
  if (devtree::List(&nodes) != 0) return false;
  for (const devtree::DevNode& node : nodes) {
    const std::string* cls = Property(node, "ClassGuid");
    if (!node.present || !cls || Upper(*cls) != kMouseClass) continue;
    if (node.instanceId.empty()) return false;
    if (Upper(node.instanceId).find(kApMouseHardware) == std::string::npos) continue;
    const std::string* description = Property(node, "DeviceDesc");
    if (!description || description->find(kApMouseDescription) != std::string::npos) return true;
  }
  return false;
}

int TouchInterfaceText(std::string* out) {
  std::vector<devtree::DevNode> nodes;
  if (const int r = devtree::List(&nodes); r != 0) return r;
  for (const devtree::DevNode& node : nodes) {
    const std::string* path = Property(node, "InterfacePath");
    if (!node.present || !path) continue;
    const std::string lower = Lower(*path);
    if (lower.find(kTouchCollection) == std::string::npos) continue;
    *out = "20-" + lower;
    return 0;
  }
  return -ENOENT;
}

uint64_t TouchRawInputHandle() {
  std::vector<devtree::DevNode> nodes;
  std::string touch;
  if (devtree::List(&nodes) != 0 || TouchInterfaceText(&touch) != 0) return 0;
  const std::string wanted = Upper(touch);
  uint64_t handle = 0;
  for (const devtree::DevNode& node : nodes) {
    const std::string* name = Property(node, "InterfacePath");
    const std::string* raw = Property(node, "RawInputHandle");
    if (!node.present || !raw) continue;
    if (!name || name->empty()) break;
    if (wanted.find(Upper(*name)) != std::string::npos) handle = std::strtoull(raw->c_str(), nullptr, 0);
  }
  return handle;
}

bool DisplayMonitorInterfacePath(const DisplaySnapshot& snapshot, const std::string& deviceName,
                                 std::u16string* out) {
  for (const DisplayAdapter& adapter : snapshot.adapters) {
    if (Upper(adapter.deviceName) != Upper(deviceName)) continue;
    if (adapter.outputName.empty() || !adapter.monitorAttached || !(adapter.stateFlags & kDisplayAttachedToDesktop))
      return false;
    *out = MonitorInterfacePath(adapter.outputName);
    return true;
  }
  return false;
}

intptr_t MonitorFromPoint(const DisplaySnapshot& snapshot, int32_t x, int32_t y) {
  intptr_t nearest = 0;
  int64_t best = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < snapshot.adapters.size(); ++i) {
    const DisplayAdapter& a = snapshot.adapters[i];
    if (!(a.stateFlags & kDisplayAttachedToDesktop)) continue;
    const DisplayRect& r = a.mode;
    // Distance from the point to the rectangle, 0 inside.
    const int64_t dx = x < r.x ? int64_t{r.x} - x : (x >= r.x + r.width ? int64_t{x} - (r.x + r.width - 1) : 0);
    const int64_t dy = y < r.y ? int64_t{r.y} - y : (y >= r.y + r.height ? int64_t{y} - (r.y + r.height - 1) : 0);
    const int64_t distance = dx * dx + dy * dy;
    if (distance < best) {
      best = distance;
      nearest = static_cast<intptr_t>(i + 1);
    }
  }
  return nearest;
}

int MapTouchToMonitor(intptr_t bus, uint64_t rawInputHandle, intptr_t monitor, const NXVDRBUS_TOUCH_DEVICE& record) {
  if (rawInputHandle == 0 || monitor == 0) return 0;
  return NXVDRBusSetTouchDevice(bus, &record) < 0 ? 0 : 1;
}

}  // namespace zelnor::platform::hidbus
