// The present-device list: Windows' IDs from sysfs values, the scripted list, and the real
// enumeration (this binary runs with ZELNOR_USB=sim).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "usb/usb.h"

namespace zelnor::platform::usb {
namespace {

using Ids = std::vector<std::string>;

// The expected content of one device node. The ID lists are compared as vectors, so their order
// counts: the most specific ID comes first.
struct NodeWant {
  Ids hardwareIds;
  Ids compatibleIds;
  bool hasDriverKey;
  bool driverInstalled;
  const char* syspath;
};

UsbInterfaceInfo If(const char* syspath, uint8_t number, uint8_t cls, uint8_t sub, uint8_t prot, bool bound) {
  UsbInterfaceInfo i;
  i.syspath = syspath;
  i.number = number;
  i.cls = cls;
  i.subClass = sub;
  i.protocol = prot;
  i.driverBound = bound;
  return i;
}

// Builds a device at one fixed path, under which the cases place their interfaces. usbmuxSupported
// and nodeOpensReadWrite keep their defaults, and cases that need them set them afterwards.
UsbDeviceInfo Dev(uint16_t vid, uint16_t pid, uint16_t rev, uint8_t cls, uint8_t sub, uint8_t prot,
                  std::vector<UsbInterfaceInfo> ifs) {
  UsbDeviceInfo d;
  d.syspath = "/sys/u/1-2";
  d.vid = vid;
  d.pid = pid;
  d.rev = rev;
  d.cls = cls;
  d.subClass = sub;
  d.protocol = prot;
  // The count must be taken before the next line moves the vector away.
  d.numInterfaces = static_cast<uint8_t>(ifs.size());
  d.interfaces = std::move(ifs);
  return d;
}

// The class IDs of a composite device that declares class 0. USB\COMPOSITE comes last, as the
// least specific match.
const Ids kComposite00 = {"USB\\Class_00&SubClass_00&Prot_00", "USB\\Class_00&SubClass_00", "USB\\Class_00",
                          "USB\\COMPOSITE"};
// Used both for an ADB interface inside a composite device and for a device whose single interface
// is ADB, since the latter takes over its interface's class.
const Ids kAdbClass = {"USB\\Class_ff&SubClass_42&Prot_01", "USB\\Class_ff&SubClass_42", "USB\\Class_ff"};

struct IdCase {
  const char* name;
  UsbDeviceInfo dev;
  std::vector<NodeWant> want;
};

// Each case pairs a device with the nodes expected from it, in order: the device node first, then
// one node per interface if the device is composite. SimListRoundTrip takes the first case as its
// Apple device, so that one should stay in front.
std::vector<IdCase> IdCases() {
  std::vector<IdCase> cases;
  {
    // An iPhone: composite, hex digits above 9 in upper case, REV kept; usbmuxd's rule marks it.
    UsbDeviceInfo d = Dev(0x05ac, 0x12a8, 0x1401, 0, 0, 0,
                          {If("/sys/u/1-2:1.0", 0, 0x06, 0x01, 0x01, false),
                           If("/sys/u/1-2:1.1", 1, 0xff, 0xfe, 0x02, false)});
    // This flag gives the device node both its driver key and driverInstalled, although no
    // interface has a kernel driver. The interface nodes get neither.
    d.usbmuxSupported = true;
    // Vendor and product digits are in upper case (0x05ac becomes VID_05AC), but class digits are
    // in lower case (0xff becomes Class_ff). The interface number goes last as two digits, so
    // interface 1 adds &MI_01 to both hardware IDs.
    cases.push_back({"Apple composite",
                     d,
                     {{{"USB\\VID_05AC&PID_12A8&REV_1401", "USB\\VID_05AC&PID_12A8"}, kComposite00, true, true,
                       "/sys/u/1-2"},
                      {{"USB\\VID_05AC&PID_12A8&REV_1401&MI_00", "USB\\VID_05AC&PID_12A8&MI_00"},
                       {"USB\\Class_06&SubClass_01&Prot_01", "USB\\Class_06&SubClass_01", "USB\\Class_06"},
                       false,
                       false,
                       "/sys/u/1-2:1.0"},
                      {{"USB\\VID_05AC&PID_12A8&REV_1401&MI_01", "USB\\VID_05AC&PID_12A8&MI_01"},
                       {"USB\\Class_ff&SubClass_fe&Prot_02", "USB\\Class_ff&SubClass_fe", "USB\\Class_ff"},
                       false,
                       false,
                       "/sys/u/1-2:1.1"}}});
  }
  // Both runs expect three nodes, the device and its two interfaces. Only the driver key of the
  // ADB interface follows rw; the device node and the MTP interface keep theirs.
  for (bool rw : {true, false}) {
    // An Android tablet with MTP and ADB: the ADB interface has its driver when adb can open
    // the device; the MTP one when a kernel driver is bound.
    UsbDeviceInfo d = Dev(0x18d1, 0x4ee2, 0x0440, 0, 0, 0,
                          {If("/sys/u/1-2:1.0", 0, 0xff, 0xff, 0x00, true),
                           If("/sys/u/1-2:1.1", 1, 0xff, 0x42, 0x01, false)});
    d.nodeOpensReadWrite = rw;
    cases.push_back({rw ? "Android composite, node read-write" : "Android composite, node not ours",
                     d,
                     {{{"USB\\VID_18D1&PID_4EE2&REV_0440", "USB\\VID_18D1&PID_4EE2"}, kComposite00, true, false,
                       "/sys/u/1-2"},
                      {{"USB\\VID_18D1&PID_4EE2&REV_0440&MI_00", "USB\\VID_18D1&PID_4EE2&MI_00"},
                       {"USB\\Class_ff&SubClass_ff&Prot_00", "USB\\Class_ff&SubClass_ff", "USB\\Class_ff"},
                       true,
                       false,
                       "/sys/u/1-2:1.0"},
                      {{"USB\\VID_18D1&PID_4EE2&REV_0440&MI_01", "USB\\VID_18D1&PID_4EE2&MI_01"},
                       kAdbClass,
                       rw,
                       false,
                       "/sys/u/1-2:1.1"}}});
  }
  // A class 0 device with one interface is not split, so the read-write test that decides for an
  // ADB interface here decides for the device node itself.
  for (bool rw : {true, false}) {
    // ADB alone: one node named by its interface's class, no MI.
    UsbDeviceInfo d = Dev(0x0bb4, 0x0c02, 0x0100, 0, 0, 0, {If("/sys/u/1-2:1.0", 0, 0xff, 0x42, 0x01, false)});
    d.nodeOpensReadWrite = rw;
    cases.push_back({rw ? "ADB only, node read-write" : "ADB only, node not ours",
                     d,
                     {{{"USB\\VID_0BB4&PID_0C02&REV_0100", "USB\\VID_0BB4&PID_0C02"}, kAdbClass, rw, false,
                       "/sys/u/1-2"}}});
  }
  // The device declares 00/00/00, so the IDs use the interface's 03/01/02. The kernel driver bound
  // to the interface counts as the driver of the single node.
  cases.push_back({"mouse: class 0 takes its interface's class",
                   Dev(0x046d, 0xc077, 0x7200, 0, 0, 0, {If("/sys/u/1-2:1.0", 0, 0x03, 0x01, 0x02, true)}),
                   {{{"USB\\VID_046D&PID_C077&REV_7200", "USB\\VID_046D&PID_C077"},
                     {"USB\\Class_03&SubClass_01&Prot_02", "USB\\Class_03&SubClass_01", "USB\\Class_03"},
                     true,
                     false,
                     "/sys/u/1-2"}}});
  // The device and its interface differ in protocol, 02 against 01. Prot_02 in the result shows
  // that a device class other than 0 is not replaced by the interface's.
  cases.push_back({"hub: its own class wins",
                   Dev(0x05e3, 0x0610, 0x9226, 0x09, 0x00, 0x02, {If("/sys/u/1-2:1.0", 0, 0x09, 0x00, 0x01, true)}),
                   {{{"USB\\VID_05E3&PID_0610&REV_9226", "USB\\VID_05E3&PID_0610"},
                     {"USB\\Class_09&SubClass_00&Prot_02", "USB\\Class_09&SubClass_00", "USB\\Class_09"},
                     true,
                     false,
                     "/sys/u/1-2"}}});
  // Class ef/02/01 marks a device that groups its interfaces into functions, so it is split as
  // class 0 with several interfaces is. The device node keeps its own class IDs and gets
  // USB\COMPOSITE added.
  cases.push_back({"webcam with interface association: composite",
                   Dev(0x046d, 0x0825, 0x0012, 0xef, 0x02, 0x01,
                       {If("/sys/u/1-2:1.0", 0, 0x0e, 0x01, 0x00, true),
                        If("/sys/u/1-2:1.1", 1, 0x0e, 0x02, 0x00, true)}),
                   {{{"USB\\VID_046D&PID_0825&REV_0012", "USB\\VID_046D&PID_0825"},
                     {"USB\\Class_ef&SubClass_02&Prot_01", "USB\\Class_ef&SubClass_02", "USB\\Class_ef",
                      "USB\\COMPOSITE"},
                     true,
                     false,
                     "/sys/u/1-2"},
                    {{"USB\\VID_046D&PID_0825&REV_0012&MI_00", "USB\\VID_046D&PID_0825&MI_00"},
                     {"USB\\Class_0e&SubClass_01&Prot_00", "USB\\Class_0e&SubClass_01", "USB\\Class_0e"},
                     true,
                     false,
                     "/sys/u/1-2:1.0"},
                    {{"USB\\VID_046D&PID_0825&REV_0012&MI_01", "USB\\VID_046D&PID_0825&MI_01"},
                     {"USB\\Class_0e&SubClass_02&Prot_00", "USB\\Class_0e&SubClass_02", "USB\\Class_0e"},
                     true,
                     false,
                     "/sys/u/1-2:1.1"}}});
  // Having two interfaces is not enough to be composite: a device class of ff keeps this a single
  // node without MI numbers or USB\COMPOSITE. Interface 0 has no driver, but the one bound to
  // interface 1 is enough for the driver key.
  cases.push_back({"vendor class with two interfaces: one node, driver from any interface",
                   Dev(0x0403, 0x6010, 0x0700, 0xff, 0x00, 0x00,
                       {If("/sys/u/1-2:1.0", 0, 0xff, 0xff, 0xff, false),
                        If("/sys/u/1-2:1.1", 1, 0xff, 0xff, 0xff, true)}),
                   {{{"USB\\VID_0403&PID_6010&REV_0700", "USB\\VID_0403&PID_6010"},
                     {"USB\\Class_ff&SubClass_00&Prot_00", "USB\\Class_ff&SubClass_00", "USB\\Class_ff"},
                     true,
                     false,
                     "/sys/u/1-2"}}});
  // There is no interface to take a class from, so the IDs keep class 00. USB\COMPOSITE must not
  // appear, as nothing is there to split.
  cases.push_back({"unconfigured: no interfaces, no driver",
                   Dev(0x1234, 0xabcd, 0x0001, 0, 0, 0, {}),
                   {{{"USB\\VID_1234&PID_ABCD&REV_0001", "USB\\VID_1234&PID_ABCD"},
                     {"USB\\Class_00&SubClass_00&Prot_00", "USB\\Class_00&SubClass_00", "USB\\Class_00"},
                     false,
                     false,
                     "/sys/u/1-2"}}});
  return cases;
}

TEST(UsbDeviceNodes, IdsAsWindowsWritesThem) {
  for (const IdCase& c : IdCases()) {
    SCOPED_TRACE(c.name);
    std::vector<UsbDeviceNode> got = DeviceNodesOf(c.dev);
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(got[k].hardwareIds, c.want[k].hardwareIds);
      EXPECT_EQ(got[k].compatibleIds, c.want[k].compatibleIds);
      EXPECT_EQ(got[k].hasDriverKey, c.want[k].hasDriverKey);
      EXPECT_EQ(got[k].driverInstalled, c.want[k].driverInstalled);
      EXPECT_EQ(got[k].syspath, c.want[k].syspath);
    }
  }
}

TEST(UsbDeviceNodes, SysfsValues) {
  // One or two hex digits in either case are accepted. "100" is above 8 bits, and the leading
  // space and the minus sign, which the strtoul family would accept, are refused.
  struct Hex8 {
    const char* value;
    bool ok;
    uint8_t v;
  } hex[] = {{"00", true, 0}, {"ff", true, 0xff}, {"42", true, 0x42}, {"e", true, 0x0e}, {"EF", true, 0xef},
             {"", false, 0},  {"100", false, 0},  {"g0", false, 0},   {" 1", false, 0}, {"-1", false, 0}};
  for (const Hex8& c : hex) {
    // 7 is not a value in either table, so finding it afterwards proves that a failed parse left
    // the output alone.
    uint8_t v = 7;
    EXPECT_EQ(ParseHex8(c.value, &v), c.ok) << c.value;
    EXPECT_EQ(v, c.ok ? c.v : 7) << c.value;
  }
  // bNumInterfaces is decimal, printed two wide.
  struct Num {
    const char* value;
    bool ok;
    uint8_t v;
  } num[] = {{" 1", true, 1}, {" 4", true, 4}, {"12", true, 12}, {"10", true, 10}, {"", false, 0},
             {"  ", false, 0}, {"1a", false, 0}, {"256", false, 0}, {"-1", false, 0}, {" 2 ", false, 0}};
  // A leading space is padding and is accepted, but a trailing space or blanks alone are not. "10"
  // must give ten and not sixteen, "1a" is no decimal number, and "256" does not fit in 8 bits.
  for (const Num& c : num) {
    uint8_t v = 7;
    EXPECT_EQ(ParseNumInterfaces(c.value, &v), c.ok) << '"' << c.value << '"';
    EXPECT_EQ(v, c.ok ? c.v : 7) << '"' << c.value << '"';
  }
}

// Expects an empty scripted list at the start and leaves one at the end. The list is shared by the
// tests in this process, so one that scripts nodes must clear them again.
TEST(UsbDeviceList, SimListRoundTrip) {
  std::vector<UsbDeviceNode> list;
  EXPECT_EQ(ListPresentDevices(nullptr), -EINVAL);
  ASSERT_EQ(ListPresentDevices(&list), 0);
  EXPECT_TRUE(list.empty()) << "nothing scripted yet";

  UsbDeviceInfo apple = IdCases().front().dev;
  std::vector<UsbDeviceNode> scripted = DeviceNodesOf(apple);
  // A lone interface node whose device is not in the list. The scripted list must come back as it
  // was given, without being completed or sorted.
  UsbDeviceNode extra;
  extra.hardwareIds = {"USB\\VID_18D1&PID_4EE2&REV_0440&MI_01", "USB\\VID_18D1&PID_4EE2&MI_01"};
  extra.compatibleIds = kAdbClass;
  extra.syspath = "/sys/u/3-1:1.1";
  scripted.push_back(extra);
  SetSimDeviceList(scripted);
  ASSERT_EQ(ListPresentDevices(&list), 0);
  // The sizes must match before both lists are read with one index.
  ASSERT_EQ(list.size(), scripted.size());
  for (size_t k = 0; k < list.size(); ++k) {
    EXPECT_EQ(list[k].hardwareIds, scripted[k].hardwareIds);
    EXPECT_EQ(list[k].compatibleIds, scripted[k].compatibleIds);
    EXPECT_EQ(list[k].hasDriverKey, scripted[k].hasDriverKey);
    EXPECT_EQ(list[k].driverInstalled, scripted[k].driverInstalled);
    EXPECT_EQ(list[k].syspath, scripted[k].syspath);
  }

  // Arrivals still come through InjectSim while a list is scripted.
  int arrivals = 0;
  uint64_t token = 0;
  // The callback holds a reference to arrivals, so it has to be unsubscribed before the test
  // returns. Other actions would leave the count at zero.
  ASSERT_EQ(Subscribe([&](const UsbEvent& e) { arrivals += e.action == Action::Add; }, &token), 0);
  UsbEvent add;
  add.action = Action::Add;
  add.actionName = "add";
  add.syspath = "/sys/u/3-1";
  EXPECT_EQ(InjectSim(add), 0);
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(Unsubscribe(token), 0);

  SetSimDeviceList({});
  ASSERT_EQ(ListPresentDevices(&list), 0);
  EXPECT_TRUE(list.empty());
}

TEST(UsbDeviceList, RealEnumerationWorksHere) {
  // The container may have no USB at all: then the list is empty and that is no error.
  UsbDeviceNode marker;
  // The marker is both scripted and already in the output list. If it is still there afterwards,
  // either the real enumeration used the script or the call kept old content.
  marker.syspath = "/sys/scripted";
  SetSimDeviceList({marker});
  // The backend is chosen from the variable at the time of the call. It is set back before the
  // first check, so a failing ASSERT can't leave later tests on real hardware.
  setenv("ZELNOR_USB", "real", 1);
  std::vector<UsbDeviceNode> list = {marker};
  int rc = ListPresentDevices(&list);
  setenv("ZELNOR_USB", "sim", 1);
  SetSimDeviceList({});
  ASSERT_EQ(rc, 0);
  for (const UsbDeviceNode& n : list) {
    SCOPED_TRACE(n.syspath);
    EXPECT_NE(n.syspath, "/sys/scripted");
    // Two hardware IDs, with and without the revision. Compatible IDs are at least three, since a
    // composite device has USB\COMPOSITE as a fourth. What is plugged in is unknown, so beyond
    // this only the prefixes are checked; rfind from position 0 gives 0 when the string starts
    // with the prefix.
    ASSERT_EQ(n.hardwareIds.size(), 2u);
    EXPECT_EQ(n.hardwareIds[0].rfind("USB\\VID_", 0), 0u);
    ASSERT_GE(n.compatibleIds.size(), 3u);
    EXPECT_EQ(n.compatibleIds[0].rfind("USB\\Class_", 0), 0u);
  }
}

}  // namespace
}  // namespace zelnor::platform::usb
