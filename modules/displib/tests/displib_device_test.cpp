// The control-device exports, run once per version profile. Older profiles open
// "\\.\NXVDRWDDM", served by the virtual display driver itself in the display-port host;
// 6.2 and later open "\\.\NXVDRKDOD", the display-only driver from outside the system, which
// the fake device host stands in for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "adapter_node.h"
#include "devtree/devtree.h"
#include "displayport_host.h"
#include "displib_log.h"
#include "fake_devhost.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "port_harness.h"
#include "sysinfo/sysinfo.h"

namespace {

using displib_test::LogMark;
using zelnor::displayport::DisplayPortHost;
using zelnor::testing::FakeDevHost;
using zelnor::testing::FakeDevHostOptions;
namespace devtree = zelnor::platform::devtree;
namespace km = zelnor::displayport::kernel;

bool Win8() {
  zelnor::platform::WinVersionProfile p;
  const char* v = std::getenv("ZELNOR_WINVER");
  EXPECT_TRUE(zelnor::platform::ProfileForVersion(v ? v : "6.1", &p));
  return p.major > 6 || (p.major == 6 && p.minor >= 2);
}

FakeDevHost::Device Expected() { return Win8() ? FakeDevHost::kKdod : FakeDevHost::kWddm; }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The virtual monitor as the display-port host publishes it: "1" plugged in, "0" not.
std::string WddmMonitorProperty() {
  devtree::DevNode node;
  if (devtree::Get(zelnor::displayport::kAdapterInstanceId, &node) != 0) return "absent";
  return node.properties["display_enabled"];
}

// Both control devices: the driver in the display-port host for NXVDRWDDM, the fake for
// NXVDRKDOD. Stopping the host runs its end-of-run checks.
class Devices {
 public:
  ~Devices() { Stop(); }

  int Start(const FakeDevHostOptions& serve = {}) {
    if (serve.wddm) {
      int rc = host_.Start();
      if (rc != 0) return rc;
    }
    if (serve.kdod) return fake_.Start(FakeDevHostOptions{false, true});
    return 0;
  }

  void Stop() {
    fake_.Stop();
    if (host_.Running()) {
      EXPECT_EQ(host_.Stop(), 0) << host_.CheckText();
    }
  }

  // Whether the device this profile opens has the monitor plugged in, once it settled: the
  // driver's hot-plug reaches the host after the request has returned.
  bool MonitorSettlesAt(bool on) {
    if (Win8()) return fake_.Enabled(FakeDevHost::kKdod) == on;
    return WaitFor([&] { return WddmMonitorProperty() == (on ? "1" : "0"); });
  }

  FakeDevHost& Fake() { return fake_; }

 private:
  DisplayPortHost host_;
  FakeDevHost fake_;
};

class Displib : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<devtree::DevNode> nodes;
    ASSERT_EQ(devtree::List(&nodes), 0);
    for (const auto& n : nodes) devtree::Remove(n.instanceId);
  }
};

struct OpenCase {
  const char* name;
  FakeDevHostOptions serve;
};

class DisplibOpen : public Displib, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DisplibOpen, OpensTheDeviceOfThisWindowsVersion) {
  const OpenCase& c = GetParam();
  Devices devices;
  ASSERT_EQ(devices.Start(c.serve), 0);
  const bool served = Expected() == FakeDevHost::kKdod ? c.serve.kdod : c.serve.wddm;
  intptr_t h = NXVDRDispOpenDevice();
  if (!served) {
    EXPECT_EQ(h, NXVDRDISP_INVALID_HANDLE);
    return;
  }
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  ASSERT_NE(h, 0);
  ASSERT_EQ(NXVDRDispEnable(h), 0);
  EXPECT_TRUE(devices.MonitorSettlesAt(true));
  // The other device saw nothing.
  if (Win8()) {
    ASSERT_EQ(devices.Fake().Calls().size(), 1u);
    if (c.serve.wddm) {
      EXPECT_EQ(WddmMonitorProperty(), "0");
    }
  } else {
    EXPECT_TRUE(devices.Fake().Calls().empty());
  }
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, DisplibOpen,
                         ::testing::Values(OpenCase{"both", {true, true}}, OpenCase{"wddm_only", {true, false}},
                                           OpenCase{"kdod_only", {false, true}}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(Displib, EnableAndDisableReachTheDevice) {
  Devices devices;
  ASSERT_EQ(devices.Start(), 0);
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);

  ASSERT_EQ(NXVDRDispEnable(h), 0);
  EXPECT_TRUE(devices.MonitorSettlesAt(true));
  ASSERT_EQ(NXVDRDispDisable(h), 0);
  EXPECT_TRUE(devices.MonitorSettlesAt(false));
  // Plugged in again on the same handle.
  ASSERT_EQ(NXVDRDispEnable(h), 0);
  EXPECT_TRUE(devices.MonitorSettlesAt(true));

  if (Win8()) {
    // The state travels as four bytes.
    auto calls = devices.Fake().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, NXVDRWDDM_IOCTL_ENABLE_DISPLAY);
    EXPECT_EQ(calls[0].in, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(calls[0].outLen, 0u);
    EXPECT_EQ(calls[1].code, NXVDRWDDM_IOCTL_DISABLE_DISPLAY);
    EXPECT_EQ(calls[1].in, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
}

// Two handles of one process: closing either first leaves the other working.
TEST_F(Displib, TwoHandlesClosedInEitherOrder) {
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first closed first" : "second closed first");
    Devices devices;
    ASSERT_EQ(devices.Start(), 0);
    intptr_t a = NXVDRDispOpenDevice();
    intptr_t b = NXVDRDispOpenDevice();
    ASSERT_NE(a, NXVDRDISP_INVALID_HANDLE);
    ASSERT_NE(b, NXVDRDISP_INVALID_HANDLE);
    ASSERT_NE(a, b);
    intptr_t closed = firstGoesFirst ? a : b;
    intptr_t kept = firstGoesFirst ? b : a;
    EXPECT_EQ(NXVDRDispCloseDevice(closed), 0);
    EXPECT_EQ(NXVDRDispEnable(kept), 0);
    EXPECT_TRUE(devices.MonitorSettlesAt(true));
    EXPECT_EQ(NXVDRDispDisable(kept), 0);
    EXPECT_TRUE(devices.MonitorSettlesAt(false));
    EXPECT_EQ(NXVDRDispCloseDevice(kept), 0);
    // Once both are closed the device still opens.
    intptr_t again = NXVDRDispOpenDevice();
    EXPECT_NE(again, NXVDRDISP_INVALID_HANDLE);
    EXPECT_EQ(NXVDRDispCloseDevice(again), 0);
  }
}

struct FailCase {
  const char* name;
  int (*call)(intptr_t);
  const char* function;
  uint32_t code;
  const char* line;
};

class DisplibCodeFails : public Displib, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DisplibCodeFails, ReportsMinusThreeAndLogsTheError) {
  if (!Win8()) GTEST_SKIP() << "the driver's own refusals are in DisplibWddmDriver";
  const FailCase& c = GetParam();
  Devices devices;
  ASSERT_EQ(devices.Start(), 0);
  devices.Fake().FailCode(c.code, 21);  // ERROR_NOT_READY
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  LogMark mark;
  EXPECT_EQ(c.call(h), NXVDRDISP_ERR_IOCTL);
  std::string log = mark.Since();
  EXPECT_TRUE(Contains(log, c.line)) << log;
  // Under the export's own name, in the general area, as an error.
  EXPECT_TRUE(Contains(log, std::string("[DBG_GENERAL:DBG_ERR][NXVDRDisp:")) && Contains(log, c.function)) << log;
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DisplibCodeFails,
    ::testing::Values(FailCase{"enable", NXVDRDispEnable, "[NXVDRDispEnable:", NXVDRWDDM_IOCTL_ENABLE_DISPLAY,
                               "IOCTL (EnableDisp) failed. lastError 21"},
                      FailCase{"disable", NXVDRDispDisable, "[NXVDRDispDisable:", NXVDRWDDM_IOCTL_DISABLE_DISPLAY,
                               "IOCTL (DisableDisp) failed. lastError 21"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The virtual display driver refuses its control device while no adapter of it is started:
// the open before the start, and requests once the adapter stopped under an open handle. The
// adapter's life is driven step by step here, as Windows drives it.
class DisplibWddmDriver : public Displib {
 protected:
  void SetUp() override {
    if (Win8()) GTEST_SKIP() << "this profile opens NXVDRKDOD";
    Displib::SetUp();
    Fresh();
  }
  void TearDown() override { harness_.reset(); }

  // A new kernel runtime on the real clock, serving the control device to callers, and a port.
  void Fresh() {
    harness_.reset();
    zelnor::displayport::testing::HarnessOptions o;
    o.kernel.clock = km::Clock::kReal;
    o.kernel.dpcThread = true;
    o.kernel.serveDevio = true;
    harness_ = std::make_unique<zelnor::displayport::testing::Harness>(o);
  }

  std::unique_ptr<zelnor::displayport::testing::Harness> harness_;
};

TEST_F(DisplibWddmDriver, OpenIsRefusedUntilTheAdapterIsStarted) {
  auto& port = *harness_->port;
  ASSERT_EQ(harness_->Load(), STATUS_SUCCESS);
  ASSERT_EQ(port.AddAdapter(), STATUS_SUCCESS);  // the control device exists from here on
  {
    LogMark mark;
    EXPECT_EQ(NXVDRDispOpenDevice(), NXVDRDISP_INVALID_HANDLE);
    // The driver's STATUS_UNSUCCESSFUL, as a caller sees it.
    EXPECT_TRUE(Contains(mark.Since(), "CreateFile failed. lastError 31")) << mark.Since();
  }
  ASSERT_EQ(port.StartAdapter(), STATUS_SUCCESS);
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  EXPECT_EQ(NXVDRDispEnable(h), 0);
  EXPECT_TRUE(WaitFor([&] { return port.State().connected; }));
  EXPECT_EQ(NXVDRDispDisable(h), 0);
  EXPECT_TRUE(WaitFor([&] { return !port.State().connected; }));
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
  harness_->TearDown();
  harness_->ExpectClean();
}

// Requests on a handle whose adapter stopped are refused; the handle still closes, before or
// after the adapter is removed, and nothing is left once it has.
TEST_F(DisplibWddmDriver, AdapterStoppedUnderAnOpenHandle) {
  for (bool closeAfterRemove : {false, true}) {
    SCOPED_TRACE(closeAfterRemove ? "closed after the removal" : "closed before the removal");
    if (closeAfterRemove) Fresh();
    auto& port = *harness_->port;
    harness_->Bring();
    intptr_t h = NXVDRDispOpenDevice();
    ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
    ASSERT_EQ(NXVDRDispEnable(h), 0);
    ASSERT_TRUE(WaitFor([&] { return port.State().connected; }));

    ASSERT_EQ(port.StopAdapter(0), STATUS_SUCCESS);
    EXPECT_FALSE(port.State().connected);
    {
      LogMark mark;
      EXPECT_EQ(NXVDRDispEnable(h), NXVDRDISP_ERR_IOCTL);
      EXPECT_EQ(NXVDRDispDisable(h), NXVDRDISP_ERR_IOCTL);
      EXPECT_TRUE(Contains(mark.Since(), "IOCTL (EnableDisp) failed. lastError 31")) << mark.Since();
      EXPECT_TRUE(Contains(mark.Since(), "IOCTL (DisableDisp) failed. lastError 31")) << mark.Since();
    }
    port.WaitIdle();
    EXPECT_FALSE(port.State().connected);  // the refused enable plugged nothing in

    if (!closeAfterRemove) {
      EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
    }
    EXPECT_EQ(port.RemoveAdapter(0), STATUS_SUCCESS);
    if (closeAfterRemove) {
      // The driver keeps its control device for the open handle, and lets it go at the close.
      EXPECT_NE(km::FindDevice(zelnor::displayport::testing::kControlDevice), nullptr);
      EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
      EXPECT_EQ(km::FindDevice(zelnor::displayport::testing::kControlDevice), nullptr);
    }
    EXPECT_EQ(port.Unload(), STATUS_SUCCESS);
    harness_->ExpectClean();
    // Nothing serves the name any more.
    EXPECT_TRUE(WaitFor([] {
      intptr_t again = NXVDRDispOpenDevice();
      if (again == NXVDRDISP_INVALID_HANDLE) return true;
      NXVDRDispCloseDevice(again);
      return false;
    }));
  }
}

TEST_F(Displib, HandlesThatAreNotOpen) {
  Devices devices;
  ASSERT_EQ(devices.Start(), 0);
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);

  LogMark mark;
  EXPECT_EQ(NXVDRDispCloseDevice(NXVDRDISP_INVALID_HANDLE), NXVDRDISP_ERR_INVALID_HANDLE);
  EXPECT_TRUE(Contains(mark.Since(), "hDevice is INVALID HANDLE")) << mark.Since();
  // Nothing was closed: the open handle still works.
  EXPECT_EQ(NXVDRDispEnable(h), 0);
  EXPECT_TRUE(devices.MonitorSettlesAt(true));

  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
  LogMark again;
  EXPECT_EQ(NXVDRDispCloseDevice(h), NXVDRDISP_ERR_GENERAL);
  EXPECT_TRUE(Contains(again.Since(), "Close Handle(" + std::to_string(h) + ") failed.")) << again.Since();
  EXPECT_EQ(NXVDRDispEnable(h), NXVDRDISP_ERR_IOCTL);
  EXPECT_EQ(NXVDRDispDisable(0x7654), NXVDRDISP_ERR_IOCTL);
  // Only the one enable reached a device: the monitor is still plugged in.
  if (Win8()) {
    EXPECT_EQ(devices.Fake().Calls().size(), 1u);
  } else {
    EXPECT_EQ(WddmMonitorProperty(), "1");
  }
}

struct NodeCase {
  const char* name;
  std::vector<devtree::DevNode> nodes;  // ids are completed with the device-node name
  std::vector<std::string> lines;       // expected, with %N for the upper-cased id of node 0
  std::vector<std::string> absent;
};

devtree::DevNode NodeOf(const std::string& suffix, uint32_t status, uint32_t problem, bool present) {
  devtree::DevNode n;
  n.instanceId = suffix;
  n.status = status;
  n.problem = problem;
  n.present = present;
  return n;
}

class DisplibOpenFails : public Displib, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(DisplibOpenFails, LogsTheDeviceNodesStatus) {
  const NodeCase& c = GetParam();
  const std::string nodeName = Win8() ? "ACPI\\NXVDRKDOD" : "ACPI\\NXVDRWDDM";
  for (devtree::DevNode n : c.nodes) {
    // "@" stands for the device-node name, lower-cased to show the match ignores case.
    if (n.instanceId.rfind("@", 0) == 0) {
      std::string lower = nodeName;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      n.instanceId = lower + n.instanceId.substr(1);
    }
    ASSERT_EQ(devtree::Publish(n), 0) << n.instanceId;
  }
  LogMark mark;
  EXPECT_EQ(NXVDRDispOpenDevice(), NXVDRDISP_INVALID_HANDLE);
  std::string log = mark.Since();
  EXPECT_TRUE(Contains(log, "CreateFile failed. lastError 2")) << log;
  for (std::string line : c.lines) {
    size_t at = line.find('@');
    if (at != std::string::npos) line.replace(at, 1, nodeName);
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
  for (const std::string& part : c.absent) EXPECT_FALSE(Contains(log, part)) << part << "\n" << log;
  // The status comes before the open's own error line.
  if (!c.lines.empty()) {
    EXPECT_LT(log.find("Get DevNode("), log.find("CreateFile failed."));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, DisplibOpenFails,
    ::testing::Values(
        NodeCase{"no_node", {}, {}, {"Get DevNode("}},
        NodeCase{"running", {NodeOf("@\\0", devtree::kDnRunning, 0, true)}, {"Get DevNode(@\\0) status 0x0180200a."}, {"prob num"}},
        NodeCase{"failed_to_start",
                 {NodeOf("@\\0", devtree::kDnHasProblem | devtree::kDnNtEnumerator | devtree::kDnNtDriver, 10, true)},
                 {"Get DevNode(@\\0) status 0x01800400, prob num 10 (CM_PROB_FAILED_START(10))."}, {}},
        NodeCase{"unknown_problem",
                 {NodeOf("@\\0", devtree::kDnHasProblem, 77, true)},
                 {"Get DevNode(@\\0) status 0x00000400, prob num 77 (INVALID_DN_HAS_PROBLEM_TYPE (77))."}, {}},
        NodeCase{"not_present", {NodeOf("@\\0", devtree::kDnRunning, 0, false)},
                 {"Get DevNode(@\\0) status failed. CR-Error 13"}, {}},
        NodeCase{"every_match_and_only_those",
                 {NodeOf("@\\0", devtree::kDnRunning, 0, true), NodeOf("@\\1", devtree::kDnHasProblem, 22, true),
                  NodeOf("ACPI\\OTHERDEV\\0", devtree::kDnRunning, 0, true)},
                 {"Get DevNode(@\\0) status 0x0180200a.",
                  "Get DevNode(@\\1) status 0x00000400, prob num 22 (CM_PROB_DISABLED(22))."},
                 {"OTHERDEV"}}),
    [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

TEST_F(Displib, StoppedHostLeavesANodeThatIsNotPresent) {
  {
    Devices devices;
    ASSERT_EQ(devices.Start(), 0);
  }
  LogMark mark;
  EXPECT_EQ(NXVDRDispOpenDevice(), NXVDRDISP_INVALID_HANDLE);
  std::string id = Win8() ? FakeDevHost::InstanceId(FakeDevHost::kKdod) : zelnor::displayport::kAdapterInstanceId;
  EXPECT_TRUE(Contains(mark.Since(), "Get DevNode(" + id + ") status failed. CR-Error 13")) << mark.Since();
}

// The cached address is process-wide, so its whole life is one test: a failure caches
// nothing, the first success is kept, and it never dangles.
TEST_F(Displib, FrameBufferAddressIsKeptForTheLibrarysLife) {
  Devices devices;
  ASSERT_EQ(devices.Start(), 0);
  FakeDevHost& host = devices.Fake();
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  if (!Win8()) {
    // The WDDM driver has no frame buffer to map: it refuses the code as unknown.
    LogMark mark;
    EXPECT_EQ(NXVDRDispMapScreenBuff_KDOD(h), 0u);
    EXPECT_TRUE(Contains(mark.Since(), "IOCTL (BuffMap) failed. lastError 31")) << mark.Since();
    NXVDRDispCloseDevice(h);
    return;
  }
  {
    host.FailCode(NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, 21);
    LogMark mark;
    EXPECT_EQ(NXVDRDispMapScreenBuff_KDOD(h), 0u);
    EXPECT_TRUE(Contains(mark.Since(), "IOCTL (BuffMap) failed. lastError 21")) << mark.Since();
    host.FailCode(NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF, 0);
  }
  // A known picture, painted by the host.
  uint32_t* fb = reinterpret_cast<uint32_t*>(host.FrameBuffer());
  for (uint32_t i = 0; i < NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT; i += 4099) fb[i] = 0xFF000000u | i;
  fb[NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT - 1] = 0xFFABCDEFu;

  host.ClearCalls();
  uintptr_t addr = NXVDRDispMapScreenBuff_KDOD(h);
  ASSERT_NE(addr, 0u);
  // A full pointer: mappings sit above 4 GiB here, where half an address points elsewhere.
  if (sizeof(void*) == 8) {
    EXPECT_GT(static_cast<uint64_t>(addr), 0xFFFFFFFFull);
  }
  auto* seen = reinterpret_cast<const uint32_t*>(addr);
  EXPECT_NE(reinterpret_cast<const void*>(seen), reinterpret_cast<const void*>(fb));  // the caller's own mapping
  for (uint32_t i = 0; i < NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT; i += 4099) {
    ASSERT_EQ(seen[i], 0xFF000000u | i) << i;
  }
  EXPECT_EQ(seen[NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT - 1], 0xFFABCDEFu);
  EXPECT_EQ(host.Calls().size(), 1u);

  // Another handle, and after close and reopen: the same address, without asking the device.
  intptr_t h2 = NXVDRDispOpenDevice();
  EXPECT_EQ(NXVDRDispMapScreenBuff_KDOD(h2), addr);
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
  EXPECT_EQ(NXVDRDispCloseDevice(h2), 0);
  h = NXVDRDispOpenDevice();
  EXPECT_EQ(NXVDRDispMapScreenBuff_KDOD(h), addr);
  EXPECT_EQ(NXVDRDispMapScreenBuff_KDOD(NXVDRDISP_INVALID_HANDLE), addr);
  EXPECT_EQ(host.Calls().size(), 1u);
  NXVDRDispCloseDevice(h);

  // The host goes away: the cached address still reads the last picture.
  host.Stop();
  EXPECT_EQ(seen[NXVDRKDOD_FRAME_WIDTH * NXVDRKDOD_FRAME_HEIGHT - 1], 0xFFABCDEFu);
}

TEST(DisplibAdapterId, WddmAdapterIsRecognisedWithoutCase) {
  struct Case {
    const char* id;
    bool wddm;
  } cases[] = {
      {"ACPI\\NXVDRWDDM", true},      {"acpi\\nxvdrwddm\\0", true}, {"ROOT\\NxVdrWddm", true},
      {"ACPI\\NXVDRKDOD", false},     {"ACPI\\NXVDRXDISP", false},  {"RANDR\\DUMMY1", false},
      {"", false},                    {"NXVDRWDD", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWddmExtendDisplay(c.id), c.wddm) << c.id;
  EXPECT_FALSE(IsWddmExtendDisplay(nullptr));
}

}  // namespace
