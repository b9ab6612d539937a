// USB device notifications: the one udev monitor of the process (subsystem "usb", devtype
// "usb_device") and the subscribers it feeds. Nothing else opens a monitor of its own.
// Also the list of present USB device nodes as Windows shows them, for the driver check.
//
// Backends (ZELNOR_USB=real|sim, read when the first subscriber arrives, and by each
// ListPresentDevices):
//   real: a libudev netlink monitor served by one thread of its own; the list from a udev
//         enumeration;
//   sim:  no monitor; InjectSim() delivers events as the monitor would; the list is the one
//         SetSimDeviceList() set (empty at first).
// Subscribers are called on the monitor's thread (sim: the injecting thread), one event at a
// time, never while another subscriber runs; they must return quickly (hand work to another
// thread). Every function may be called from any thread, also from inside a subscriber.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelnor::platform::usb {

enum class Action { Add, Remove, Other };

struct UsbEvent {
  Action action = Action::Other;
  std::string actionName;  // udev's word: "add", "remove", "bind", "change", ...
  std::string syspath;     // "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
  std::string devnode;     // "/dev/bus/usb/001/004"; may be empty
  uint16_t vid = 0;        // 0 when the event does not name it
  uint16_t pid = 0;
  std::string serial;      // may be empty
  std::string product;     // product string; may be empty
};

using Subscriber = std::function<void(const UsbEvent&)>;

// Adds a subscriber; starts the monitor with the first one. 0 with *token set, or negative:
// -EINVAL (no callback), -ENODEV (no udev monitor here; logged).
int Subscribe(Subscriber cb, uint64_t* token);
// Removes a subscriber: once this returns it is not called again (unless this is called from
// inside that subscriber, which then just finishes). The monitor stops with the last one.
// 0, or -ENOENT for an unknown token.
int Unsubscribe(uint64_t token);

// Sim backend: delivers ev to every subscriber on the calling thread. 0, or -EPERM when the
// backend in use is not the simulation.
int InjectSim(const UsbEvent& ev);

// udev's PRODUCT value "vid/pid/bcdDevice" (hex, no padding). False on anything else.
bool ParseProductValue(const std::string& value, uint16_t* vid, uint16_t* pid);
// A 4-digit hex sysfs value such as idVendor "1d02". False on anything else.
bool ParseHex16(const std::string& value, uint16_t* out);
// "add" -> Add, "remove" -> Remove, anything else -> Other.
Action ActionFromName(const std::string& name);

// --- Present devices, as Windows' USB enumerator lists them -------------------------------

// One device node: a USB device, or one interface of a composite device.
struct UsbDeviceNode {
  // "USB\VID_05AC&PID_12A8&REV_1401", "USB\VID_05AC&PID_12A8" (interfaces of composite
  // devices: both with "&MI_01" appended).
  std::vector<std::string> hardwareIds;
  // "USB\Class_ff&SubClass_42&Prot_01", "USB\Class_ff&SubClass_42", "USB\Class_ff"; a
  // composite parent ends with "USB\COMPOSITE".
  std::vector<std::string> compatibleIds;
  bool hasDriverKey = false;     // a driver serves the node (ADB: adb can open the device)
  bool driverInstalled = false;  // counts as an installed driver package (usbmuxd's Apple devices)
  std::string syspath;
};

// An interface of the active configuration, as sysfs tells it.
struct UsbInterfaceInfo {
  std::string syspath;
  uint8_t number = 0;  // bInterfaceNumber
  uint8_t cls = 0, subClass = 0, protocol = 0;
  bool driverBound = false;  // a kernel driver is bound to it
};

// A USB device as sysfs tells it, with what the nodes' flags are made of.
struct UsbDeviceInfo {
  std::string syspath;
  uint16_t vid = 0, pid = 0, rev = 0;  // idVendor, idProduct, bcdDevice
  uint8_t cls = 0, subClass = 0, protocol = 0;
  uint8_t numInterfaces = 0;  // bNumInterfaces of the active configuration
  bool nodeOpensReadWrite = false;  // /dev/bus/usb/BBB/DDD opens read-write for this user
  bool usbmuxSupported = false;     // USBMUX_SUPPORTED=1 (Debian's usbmuxd rule)
  std::vector<UsbInterfaceInfo> interfaces;  // by interface number
};

// The class triple of the ADB interface: vendor class, subclass 0x42, protocol 1.
inline constexpr uint8_t kAdbClass = 0xff, kAdbSubClass = 0x42, kAdbProtocol = 0x01;

// Whether Windows loads its composite driver for dev: more than one interface, and device
// class 0 or the interface-association triple ef/02/01.
bool IsComposite(const UsbDeviceInfo& dev);
// dev's nodes: the device first, then (composite only) each interface in order.
std::vector<UsbDeviceNode> DeviceNodesOf(const UsbDeviceInfo& dev);

// sysfs values: hex "%02x"/"%04x" attributes and bNumInterfaces ("%2d", so " 2"). False on
// anything else; *out untouched then.
bool ParseHex8(const std::string& value, uint8_t* out);
bool ParseNumInterfaces(const std::string& value, uint8_t* out);

// The present USB device nodes, in enumeration order (root hubs left out: Windows names
// them after their host controller, and nobody here asks for them). 0, or -ENODEV when udev
// is not usable (logged), -EINVAL without out; no devices is an empty list and 0.
int ListPresentDevices(std::vector<UsbDeviceNode>* out);
// Sim backend: what ListPresentDevices gives from now on (any thread).
void SetSimDeviceList(std::vector<UsbDeviceNode> nodes);

}  // namespace zelnor::platform::usb
