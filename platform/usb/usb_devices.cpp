// The present USB device nodes with the IDs Windows gives them: from a udev enumeration, or
// the list a test scripted.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/platform_env.h"
#include "usb/usb.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::usb {
namespace {

// Builds the list of present USB device nodes with the IDs Windows would show. For the real
// backend, ListReal collects devices and interfaces from a udev enumeration, joins them by
// syspath, and lets DeviceNodesOf turn each device into one node, or into a parent and its
// interface nodes. That last step works on plain structs and needs no udev. For the simulation,
// ListPresentDevices copies the list that SetSimDeviceList stored, under that list's mutex.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string Str(const char* s) { return s ? s : ""; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Longer text would be cut off. An ID such as "USB\Class_ff&SubClass_42&Prot_01" takes 32
  // characters.
  char buf[96];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Windows writes VID, PID, REV and MI in upper-case hex, the class IDs in lower case.
std::vector<std::string> HardwareIds(const UsbDeviceInfo& d, int interfaceNumber) {
  // A negative number stands for the whole device and adds nothing; interface 10 adds "&MI_0A".
  std::string mi = interfaceNumber < 0 ? "" : Format("&MI_%02X", interfaceNumber);
  return {Format("USB\\VID_%04X&PID_%04X&REV_%04X", d.vid, d.pid, d.rev) + mi,
          Format("USB\\VID_%04X&PID_%04X", d.vid, d.pid) + mi};
}

std::vector<std::string> ClassIds(uint8_t cls, uint8_t subClass, uint8_t protocol) {
  return {Format("USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, subClass, protocol),
          Format("USB\\Class_%02x&SubClass_%02x", cls, subClass), Format("USB\\Class_%02x", cls)};
}

bool IsAdb(uint8_t cls, uint8_t subClass, uint8_t protocol) {
  return cls == kAdbClass && subClass == kAdbSubClass && protocol == kAdbProtocol;
}

struct SimList {
  std::mutex mu;
  std::vector<UsbDeviceNode> nodes;
};

SimList& TheSimList() {
  static zelnor::NoDestructor<SimList> list;
  return list.Get();
}

bool AttrHex8(udev_device* dev, const char* name, uint8_t* out) {
  // A missing attribute comes as "", which ParseHex8 refuses, so *out keeps its earlier value.
  return ParseHex8(Str(udev_device_get_sysattr_value(dev, name)), out);
}

// adb talks to the device through usbfs: it needs the node read-write.
bool NodeOpensReadWrite(const std::string& devnode) {
  if (devnode.empty()) return false;
  // Really opening the node lets the kernel apply its permissions and access lists to this
  // process; the descriptor is not kept.
  int fd = open(devnode.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    DBGOUT(DBG_USB, DBG_VERB, L"%S does not open read-write: %S", devnode.c_str(), std::strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

std::string DevnodeOf(udev_device* dev) {
  std::string node = Str(udev_device_get_devnode(dev));
  if (!node.empty()) return node;
  unsigned bus = 0, num = 0;
  std::string b = Str(udev_device_get_sysattr_value(dev, "busnum"));
  std::string n = Str(udev_device_get_sysattr_value(dev, "devnum"));
  // When udev names no devnode, busnum "1" and devnum "4" give "/dev/bus/usb/001/004". An absent
  // number gives "", which NodeOpensReadWrite answers with false.
  if (std::from_chars(b.data(), b.data() + b.size(), bus).ec != std::errc() ||
      std::from_chars(n.data(), n.data() + n.size(), num).ec != std::errc()) {
    return "";
  }
  return Format("/dev/bus/usb/%03u/%03u", bus, num);
}

int ListReal(std::vector<UsbDeviceNode>* out) {
  UdevPtr<udev> u(udev_new());
  if (!u) {
    DBGOUT(DBG_USB, DBG_ERR, L"udev_new failed; no USB device list");
    return -ENODEV;
  }
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "usb") < 0) {
    DBGOUT(DBG_USB, DBG_ERR, L"cannot enumerate USB devices");
    return -ENODEV;
  }
  int r = udev_enumerate_scan_devices(en.get());
  if (r < 0 && r != -ENOENT) {  // no /sys/bus/usb: no USB here
    DBGOUT(DBG_USB, DBG_ERR, L"USB enumeration failed: %S", std::strerror(-r));
    return -ENODEV;
  }

  std::vector<UsbDeviceInfo> devices;
  std::vector<std::string> devnodes;
  std::map<std::string, size_t> bySyspath;
  // Interfaces wait here until the scan is over, so the result does not depend on a device being
  // listed before its interfaces.
  std::vector<std::pair<std::string, UsbInterfaceInfo>> interfaces;  // parent syspath, interface
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
    if (!dev) continue;  // gone meanwhile
    std::string type = Str(udev_device_get_devtype(dev.get()));
    // Borrowed from dev, not to be released.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (type == "usb_device") {
      if (!parent) continue;  // a root hub
      UsbDeviceInfo d;
      d.syspath = Str(udev_device_get_syspath(dev.get()));
      if (!ParseHex16(Str(udev_device_get_sysattr_value(dev.get(), "idVendor")), &d.vid) ||
          !ParseHex16(Str(udev_device_get_sysattr_value(dev.get(), "idProduct")), &d.pid)) {
        DBGOUT(DBG_USB, DBG_VERB, L"%S has no readable IDs; left out", d.syspath.c_str());
        continue;
      }
      // From here on an unreadable value leaves its field at 0 instead of dropping the device.
      ParseHex16(Str(udev_device_get_sysattr_value(dev.get(), "bcdDevice")), &d.rev);
      AttrHex8(dev.get(), "bDeviceClass", &d.cls);
      AttrHex8(dev.get(), "bDeviceSubClass", &d.subClass);
      AttrHex8(dev.get(), "bDeviceProtocol", &d.protocol);
      ParseNumInterfaces(Str(udev_device_get_sysattr_value(dev.get(), "bNumInterfaces")), &d.numInterfaces);
      d.usbmuxSupported = Str(udev_device_get_property_value(dev.get(), "USBMUX_SUPPORTED")) == "1";
      // The index is taken before push_back. It stays right when the vector grows, which a pointer
      // would not, and it also fits devnodes, which is filled in step.
      bySyspath[d.syspath] = devices.size();
      devnodes.push_back(DevnodeOf(dev.get()));
      devices.push_back(std::move(d));
    } else if (type == "usb_interface" && parent) {
      UsbInterfaceInfo i;
      i.syspath = Str(udev_device_get_syspath(dev.get()));
      if (!AttrHex8(dev.get(), "bInterfaceNumber", &i.number)) continue;
      AttrHex8(dev.get(), "bInterfaceClass", &i.cls);
      AttrHex8(dev.get(), "bInterfaceSubClass", &i.subClass);
      AttrHex8(dev.get(), "bInterfaceProtocol", &i.protocol);
      i.driverBound = udev_device_get_driver(dev.get()) != nullptr;
      // The parent's path is copied now because parent goes away with dev.
      interfaces.emplace_back(Str(udev_device_get_syspath(parent)), std::move(i));
    }
  }
  for (auto& [parentPath, i] : interfaces) {
    auto at = bySyspath.find(parentPath);
    // No match means that the parent was left out above, for example a root hub; its interfaces
    // are left out with it.
    if (at != bySyspath.end()) devices[at->second].interfaces.push_back(std::move(i));
  }

  // Cleared only here, so a failed enumeration leaves the caller's list as it was.
  out->clear();
  for (size_t k = 0; k < devices.size(); ++k) {
    UsbDeviceInfo& d = devices[k];
    std::sort(d.interfaces.begin(), d.interfaces.end(),
              [](const UsbInterfaceInfo& a, const UsbInterfaceInfo& b) { return a.number < b.number; });
    bool adb = IsAdb(d.cls, d.subClass, d.protocol);
    for (const UsbInterfaceInfo& i : d.interfaces) adb = adb || IsAdb(i.cls, i.subClass, i.protocol);
    // Only a device with an ADB triple, its own or an interface's, has its node opened. For the
    // others the flag stays false and DeviceNodesOf does not read it.
    if (adb) d.nodeOpensReadWrite = NodeOpensReadWrite(devnodes[k]);
    for (UsbDeviceNode& n : DeviceNodesOf(d)) out->push_back(std::move(n));
  }
  DBGOUT(DBG_USB, DBG_VERB, L"%u USB devices, %u device nodes", static_cast<unsigned>(devices.size()),
         static_cast<unsigned>(out->size()));
  return 0;
}

}  // namespace

bool ParseHex8(const std::string& value, uint8_t* out) {
  // Two hex digits fit a uint8_t, so v cannot overflow. " 2" fails here because from_chars skips
  // no blanks, which is why the interface count has its own parser.
  if (value.empty() || value.size() > 2) return false;
  uint8_t v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
  *out = v;
  return true;
}

bool ParseNumInterfaces(const std::string& value, uint8_t* out) {
  // " 2" starts at index 1 and gives 2. Blanks alone or "" are refused, as are trailing characters
  // and a count above 255.
  size_t start = value.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  uint8_t v = 0;
  const char* end = value.data() + value.size();
  auto r = std::from_chars(value.data() + start, end, v, 10);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out = v;
  return true;
}

bool IsComposite(const UsbDeviceInfo& dev) {
  // The larger count is used: a configuration that names 2 interfaces counts as 2 even if fewer
  // were read. numInterfaces is 0 when its attribute was unreadable, and the list then decides.
  size_t count = std::max<size_t>(dev.numInterfaces, dev.interfaces.size());
  bool iad = dev.cls == 0xef && dev.subClass == 0x02 && dev.protocol == 0x01;
  return count > 1 && (dev.cls == 0 || iad);
}

std::vector<UsbDeviceNode> DeviceNodesOf(const UsbDeviceInfo& dev) {
  std::vector<UsbDeviceNode> nodes;
  UsbDeviceNode self;
  self.hardwareIds = HardwareIds(dev, -1);
  self.syspath = dev.syspath;
  self.driverInstalled = dev.usbmuxSupported;
  if (IsComposite(dev)) {
    self.compatibleIds = ClassIds(dev.cls, dev.subClass, dev.protocol);
    self.compatibleIds.push_back("USB\\COMPOSITE");
    self.hasDriverKey = true;  // the composite driver serves the parent
    nodes.push_back(std::move(self));
    for (const UsbInterfaceInfo& i : dev.interfaces) {
      UsbDeviceNode n;
      n.hardwareIds = HardwareIds(dev, i.number);
      n.compatibleIds = ClassIds(i.cls, i.subClass, i.protocol);
      // An ADB interface is used through usbfs, so what counts is whether the device node opens;
      // other interfaces need a bound kernel driver.
      n.hasDriverKey = IsAdb(i.cls, i.subClass, i.protocol) ? dev.nodeOpensReadWrite : i.driverBound;
      n.syspath = i.syspath;
      nodes.push_back(std::move(n));
    }
    return nodes;
  }
  // One node for the whole device; with device class 0 its one interface names the class.
  uint8_t cls = dev.cls, subClass = dev.subClass, protocol = dev.protocol;
  // A class 0 device with a single ff/42/01 interface thus gets "USB\Class_ff&SubClass_42&Prot_01"
  // and is treated as ADB below. If no interface was read, the class stays 0.
  if (dev.cls == 0 && dev.interfaces.size() == 1) {
    cls = dev.interfaces[0].cls;
    subClass = dev.interfaces[0].subClass;
    protocol = dev.interfaces[0].protocol;
  }
  self.compatibleIds = ClassIds(cls, subClass, protocol);
  if (IsAdb(cls, subClass, protocol)) {
    self.hasDriverKey = dev.nodeOpensReadWrite;
  } else {
    // One bound interface is enough; with no interfaces the flag stays false.
    for (const UsbInterfaceInfo& i : dev.interfaces) self.hasDriverKey = self.hasDriverKey || i.driverBound;
  }
  nodes.push_back(std::move(self));
  return nodes;
}

int ListPresentDevices(std::vector<UsbDeviceNode>* out) {
  if (!out) return -EINVAL;
  if (ChooseBackend("USB") == Backend::Sim) {
    SimList& sim = TheSimList();
    // The copy is made under the lock so that a concurrent SetSimDeviceList cannot replace the
    // list halfway through.
    std::lock_guard<std::mutex> lock(sim.mu);
    *out = sim.nodes;
    return 0;
  }
  return ListReal(out);
}

void SetSimDeviceList(std::vector<UsbDeviceNode> nodes) {
  SimList& sim = TheSimList();
  std::lock_guard<std::mutex> lock(sim.mu);
  // The new list replaces the old one as a whole and is stored whichever backend is in use.
  sim.nodes = std::move(nodes);
}

}  // namespace zelnor::platform::usb
