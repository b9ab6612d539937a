// USB device notifications: the one udev monitor of the process (subsystem "usb", devtype
// "usb_device") and the subscribers it feeds. Nothing else opens a monitor of its own.
//
// Backends (ZELNOR_USB=real|sim, read when the first subscriber arrives):
//   real: a libudev netlink monitor served by one thread of its own;
//   sim:  no monitor; InjectSim() delivers events as the monitor would.
// Subscribers are called on the monitor's thread (sim: the injecting thread), one event at a
// time, never while another subscriber runs; they must return quickly (hand work to another
// thread). Every function may be called from any thread, also from inside a subscriber.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace zelnor::platform::usb
