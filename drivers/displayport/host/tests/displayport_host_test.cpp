// The whole host on Xorg with the dummy driver, driven from user mode as the display control
// library drives it: enable shows a monitor NXVDRWDDM, a resolution change goes through the
// driver's VidPN (portrait and back), disable takes it off, and the host leaves nothing behind.
// The adapter stays in the display list while the host serves it, lit or not.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "devio/devio.h"
#include "devtree/devtree.h"
#include "display/display.h"
#include "displayport_host.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "xorg_dummy.h"

namespace zelnor::displayport {
namespace {

namespace devio = zelnor::platform::devio;
namespace devtree = zelnor::platform::devtree;
using platform::DisplayAdapter;
using platform::DisplayRect;

template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class HostTest : public testing::XorgDummyTest {
 protected:
  void SetUp() override {
    testing::XorgDummyTest::SetUp();
    provider_ = platform::CreateRandrDisplayProvider();
    ASSERT_NE(provider_, nullptr);
  }

  // The virtual adapters of the display list, lit or not.
  std::vector<DisplayAdapter> VirtualAdapters() {
    platform::DisplaySnapshot s;
    std::vector<DisplayAdapter> out;
    EXPECT_EQ(provider_->Snapshot(&s), 0);
    for (const DisplayAdapter& a : s.adapters) {
      if (a.isVirtual) out.push_back(a);
    }
    return out;
  }

  // The virtual display on the desktop; false while its monitor is off.
  bool Virtual(DisplayAdapter* out) {
    for (const DisplayAdapter& a : VirtualAdapters()) {
      if (!(a.stateFlags & platform::kDisplayAttachedToDesktop)) continue;
      *out = a;
      return true;
    }
    return false;
  }

  // The one virtual adapter, listed off the desktop, once it is; false otherwise.
  bool Detached(DisplayAdapter* out) {
    return WaitFor([&] {
      const std::vector<DisplayAdapter> all = VirtualAdapters();
      if (all.size() != 1 || (all[0].stateFlags & platform::kDisplayAttachedToDesktop)) return false;
      *out = all[0];
      return true;
    });
  }

  static bool Served() {
    devio::DevHandle h = devio::Open("\\\\.\\NXVDRWDDM");
    if (h == devio::kInvalidDevHandle) return false;
    devio::Close(h);
    return true;
  }

  static std::string MonitorProperty() {
    devtree::DevNode node;
    if (devtree::Get("ACPI\\NXVDRWDDM\\0", &node) != 0) return "absent";
    return node.properties["display_enabled"];
  }

  std::unique_ptr<platform::DisplayProvider> provider_;
};

TEST_F(HostTest, DisplibEnableShowsTheMonitorChangesItsModeAndDisableTakesItOff) {
  EXPECT_FALSE(Served());
  DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  ASSERT_TRUE(Served());
  devtree::DevNode node;
  ASSERT_EQ(devtree::Get("ACPI\\NXVDRWDDM\\0", &node), 0);
  EXPECT_EQ(node.status, devtree::kDnRunning);
  EXPECT_EQ(MonitorProperty(), "0");

  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  ASSERT_EQ(NXVDRDispEnable(h), 0);
  DisplayAdapter v;
  ASSERT_TRUE(WaitFor([&] { return Virtual(&v); }));
  EXPECT_EQ(v.outputName, "DUMMY15");
  EXPECT_EQ(v.mode.x, 2048);
  EXPECT_GT(v.mode.width, v.mode.height);  // the driver's modes are landscape
  const DisplayRect first = v.mode;
  EXPECT_EQ(MonitorProperty(), "1");

  // Portrait and back, through the output's mode, the bridge and the driver's VidPN.
  struct Step {
    uint32_t w, h;
  };
  for (Step s : {Step{static_cast<uint32_t>(first.height), static_cast<uint32_t>(first.width)},
                 Step{static_cast<uint32_t>(first.width), static_cast<uint32_t>(first.height)}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    EXPECT_EQ(NXVDRDispChangeRes(h, s.w, s.h, 1), 0);
    ASSERT_TRUE(Virtual(&v));
    EXPECT_EQ(v.mode, (DisplayRect{2048, 0, static_cast<int32_t>(s.w), static_cast<int32_t>(s.h)}));
    // The bridge sees the output's new mode and asks the port; its state follows only the
    // driver's commit, which comes after the library's call has returned.
    EXPECT_TRUE(WaitFor([&] {
      BridgeState st = host.Bridge()->State();
      return st.width == s.w && st.height == s.h;
    }));
  }

  ASSERT_EQ(NXVDRDispDisable(h), 0);
  EXPECT_TRUE(WaitFor([&] { return !Virtual(&v); }));
  EXPECT_EQ(MonitorProperty(), "0");
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);

  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
  EXPECT_FALSE(Served());
  ASSERT_EQ(devtree::Get("ACPI\\NXVDRWDDM\\0", &node), 0);
  EXPECT_FALSE(node.present);
}

TEST_F(HostTest, StoppingWithTheMonitorShownAndAHandleOpenLeavesNothing) {
  DisplayPortHost host;
  HostOptions options;
  options.connect = true;
  ASSERT_EQ(host.Start(options), 0);
  DisplayAdapter v;
  ASSERT_TRUE(WaitFor([&] { return Virtual(&v); }));
  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);

  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
  EXPECT_FALSE(Virtual(&v));
  EXPECT_FALSE(Served());
  NXVDRDispCloseDevice(h);  // the host is gone: the close fails or succeeds, it must not hang
}

TEST_F(HostTest, OneHostPerProcessAndARestartWorks) {
  DisplayPortHost first;
  ASSERT_EQ(first.Start(), 0);
  DisplayPortHost second;
  EXPECT_EQ(second.Start(), kHostAlreadyRunning);
  EXPECT_TRUE(Served());
  EXPECT_EQ(first.Stop(), 0) << first.CheckText();
  EXPECT_EQ(first.Stop(), 0);  // twice is harmless
  ASSERT_EQ(second.Start(), 0);
  EXPECT_TRUE(Served());
  EXPECT_EQ(second.Stop(), 0) << second.CheckText();
}

// As Windows lists every adapter with the attached flag telling which is on the desktop: the
// host's adapter is listed from its start, off the desktop with no mode, lit once the monitor is
// plugged in (under the same device name), off again after the disable, and gone with the host.
TEST_F(HostTest, AdapterIsListedLitOrDetachedWhileTheHostServesIt) {
  EXPECT_TRUE(VirtualAdapters().empty());
  DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);

  DisplayAdapter off;
  ASSERT_TRUE(Detached(&off));
  EXPECT_EQ(off.deviceId, platform::kVirtualAdapterId);
  EXPECT_EQ(off.monitorName, platform::kVirtualMonitorName);
  EXPECT_EQ(off.deviceName, "\\\\.\\DISPLAY2");  // after the primary
  EXPECT_EQ(off.stateFlags, 0u);
  EXPECT_EQ(off.mode, DisplayRect{});
  EXPECT_EQ(off.outputName, "");
  EXPECT_FALSE(off.target.found);
  platform::DisplaySnapshot snap;
  ASSERT_EQ(provider_->Snapshot(&snap), 0);
  ASSERT_EQ(snap.adapters.size(), 2u);
  EXPECT_EQ(snap.adapters[0].outputName, "DUMMY0");
  EXPECT_EQ(snap.adapters[0].stateFlags, platform::kDisplayAttachedToDesktop | platform::kDisplayPrimaryDevice);

  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  ASSERT_EQ(NXVDRDispEnable(h), 0);
  DisplayAdapter lit;
  ASSERT_TRUE(WaitFor([&] { return Virtual(&lit); }));
  EXPECT_EQ(VirtualAdapters().size(), 1u);  // the same adapter, now on the desktop
  EXPECT_EQ(lit.deviceName, off.deviceName);
  EXPECT_EQ(lit.stateFlags, platform::kDisplayAttachedToDesktop);
  EXPECT_EQ(lit.outputName, "DUMMY15");
  EXPECT_EQ(lit.mode.x, 2048);
  EXPECT_GT(lit.mode.width, 0);

  ASSERT_EQ(NXVDRDispDisable(h), 0);
  DisplayAdapter again;
  ASSERT_TRUE(Detached(&again));
  EXPECT_EQ(again, off);
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);

  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
  EXPECT_TRUE(VirtualAdapters().empty());
}

// While the monitor comes and goes, every reading of the display list, from another X
// connection, shows the primary and the virtual adapter under its one name: never the virtual
// monitor's output as a display of its own (lit before the monitor names it, or after the name
// went), which would also number the adapter after it.
TEST_F(HostTest, NoReadingShowsTheVirtualOutputAsADisplayOfItsOwn) {
  DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  DisplayAdapter off;
  ASSERT_TRUE(Detached(&off));

  std::atomic<int> readings{0};
  std::atomic<const char*> step{""};
  std::vector<std::string> odd;
  std::jthread reader([&](std::stop_token stop) {
    std::unique_ptr<platform::DisplayProvider> provider = platform::CreateRandrDisplayProvider();
    while (!stop.stop_requested()) {
      platform::DisplaySnapshot s;
      if (!provider || provider->Snapshot(&s) != 0) {
        odd.push_back("no reading");
        return;
      }
      ++readings;
      std::string text = std::string(step.load()) + ": ";
      bool fine = s.adapters.size() == 2 && s.adapters[0].outputName == "DUMMY0" && s.adapters[1].isVirtual &&
                  s.adapters[1].deviceName == off.deviceName;
      for (const DisplayAdapter& a : s.adapters) text += a.deviceName + "=" + a.outputName + "/" + a.monitorName + " ";
      if (!fine && (odd.empty() || odd.back() != text)) odd.push_back(text);
    }
  });

  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    step = "coming";
    ASSERT_EQ(NXVDRDispEnable(h), 0);
    DisplayAdapter lit;
    ASSERT_TRUE(WaitFor([&] { return Virtual(&lit); }));
    step = "going";
    ASSERT_EQ(NXVDRDispDisable(h), 0);
    DisplayAdapter again;
    ASSERT_TRUE(Detached(&again));
  }
  reader.request_stop();  // on a failed step above, its destructor does
  reader.join();
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);
  EXPECT_EQ(odd, std::vector<std::string>{}) << readings << " readings";
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

// A host that dies without stopping leaves no adapter behind: the X server drops what its
// connection held.
TEST_F(HostTest, AdapterOfAKilledHostIsGone) {
  std::vector<char*> argv = {const_cast<char*>(ZELNOR_DISPLAYPORT_PROGRAM), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, ZELNOR_DISPLAYPORT_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
  DisplayAdapter off;
  const bool listed = Detached(&off);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(WaitFor([&] { return VirtualAdapters().empty(); }));
}

}  // namespace
}  // namespace zelnor::displayport
