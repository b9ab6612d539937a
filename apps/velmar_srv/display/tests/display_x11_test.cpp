// The server's virtual display on Xorg with the dummy driver, for each driver class: the
// display-port host in this process serving the Windows 7 driver's device, the fake device host
// showing the display-only and the mirror driver's monitors. The surface plugs the monitor in,
// the attach gives it the tablet's size right of the desktop, the records list it, and the
// detach takes it off. The tablet's extend requests bring the monitor and Windows' extend
// topology (the lowest free output from DUMMY1 up) on and off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "display/display.h"
#include "displayport_host.h"
#include "fake_devhost.h"
#include "registry/registry.h"
#include "srv_display.h"
#include "srv_log_capture.h"
#include "srv_options.h"
#include "srv_request_state.h"
#include "xorg_dummy.h"
#include "zelnor/utf16.h"

namespace plat = zelnor::platform;

namespace {

struct ServerDisplay : SrvOptionMembers, SrvRequestMembers, SrvDisplayMembers {
  ServerDisplay(uint32_t major, uint32_t minor) {
    m_OS_Ver_major = major;
    m_OS_Ver_minor = minor;
    m_links.options = this;
    m_links.tablet = this;
    m_links.usbConnected = [] { return false; };
    m_links.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    SetDisplayProvider(plat::CreateRandrDisplayProvider());
  }
};

// The adapter with this id as the X server shows it now, once cond holds for it (null: not
// listed) within the time.
template <typename Cond>
bool AdapterEventually(plat::DisplayProvider& display, const std::string& id, Cond cond,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    plat::DisplaySnapshot snap;
    const plat::DisplayAdapter* found = nullptr;
    if (display.Snapshot(&snap) == 0) {
      for (const plat::DisplayAdapter& a : snap.adapters) {
        if (a.deviceId == id) found = &a;
      }
    }
    if (cond(found)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class ServerDisplayOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    const char* backend = std::getenv("ZELNOR_REGISTRY");
    ASSERT_TRUE(backend && std::string(backend) == "sim") << "run with ZELNOR_REGISTRY=sim";
    plat::GetRegistry().DeleteKey(plat::RegRoot::CurrentUser, kSrvOptionKey);
    ClearCapturedLog();
  }
};

struct DriverCase {
  const char* name;
  uint32_t major, minor;
  const char* deviceId;
  int32_t width, height;  // the tablet's
};

class ServerDriverOnX : public ServerDisplayOnX, public ::testing::WithParamInterface<DriverCase> {};

// The Windows 7 driver's monitor comes from the display-port host, the others' from the fake
// device host; both show it through a display bridge named after the driver.
class DriverHost {
 public:
  explicit DriverHost(const DriverCase& c) : wddm_(std::string(c.deviceId) == kSrvWddmDeviceId) {}
  int Start() {
    if (wddm_) return port_.Start();
    zelnor::testing::FakeDevHostOptions options;
    options.wddm = false;
    options.showMonitors = true;
    return fake_.Start(options);
  }
  int Stop() {
    fake_.Stop();
    return port_.Stop();
  }
  std::string CheckText() const { return port_.CheckText(); }

 private:
  const bool wddm_;
  zelnor::displayport::DisplayPortHost port_;
  zelnor::testing::FakeDevHost fake_;
};

TEST_P(ServerDriverOnX, SurfaceAttachAndDetachOfTheVirtualMonitor) {
  const DriverCase& c = GetParam();
  DriverHost host(c);
  ASSERT_EQ(host.Start(), 0);
  {
    ServerDisplay dlg(c.major, c.minor);
    ASSERT_NE(dlg.Display(), nullptr);
    plat::DisplayProvider& display = *dlg.Display();
    // The host serves the adapter: it is listed off the desktop before any surface.
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [](const plat::DisplayAdapter* a) {
      return a && !(a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    EXPECT_TRUE(dlg.IsDisplayDriverAvailable());

    ASSERT_EQ(dlg.CreateMiniHandle(), TRUE) << CapturedLogText();
    // The mirror driver's first surface; the other drivers take no size.
    dlg.m_SurfaceInfo = {800, 600, 32};
    ASSERT_EQ(dlg.SetSurface(), TRUE);
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    EXPECT_TRUE(dlg.IsDisplayDriverAvailable());

    // The tablet's size, right of the desktop's right-most display.
    dlg.m_Extend_Width = static_cast<uint16_t>(c.width);
    dlg.m_Extend_Height = static_cast<uint16_t>(c.height);
    const SrvExtendResult ready = dlg.ReadyToExtendDisp();
    EXPECT_EQ(ready.ok, 1) << CapturedLogText();
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [&c](const plat::DisplayAdapter* a) {
      return a && a->mode.width == c.width && a->mode.height == c.height;
    }));
    const int index = dlg.GetOurMonitorIndex();
    ASSERT_GE(index, 1);
    EXPECT_EQ(dlg.m_arrMonitorRecord[index].width, c.width);
    EXPECT_EQ(dlg.m_arrMonitorRecord[index].height, c.height);
    EXPECT_EQ(dlg.m_arrMonitorRecord[index].x, dlg.m_nAttachPosX);
    const __SRV_SETTING_INFO body = dlg.GetServerSetting(2);
    EXPECT_EQ(body.monitorCount, dlg.m_nMonitorCount);
    EXPECT_EQ(zelnor::Utf16ToUtf8(std::u16string_view(body.monitors[index].name, body.monitors[index].nameLength)),
              c.deviceId);

    EXPECT_EQ(dlg.DetachDevice(), TRUE);
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [](const plat::DisplayAdapter* a) {
      return !a || !(a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));

    // The tablet comes back: the same steps as at its first admission bring the monitor back.
    dlg.m_SurfaceInfo = {800, 600, 32};
    ASSERT_EQ(dlg.SetSurface(), TRUE);
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    EXPECT_EQ(dlg.ReadyToExtendDisp().ok, 1) << CapturedLogText();
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [&c](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop) && a->mode.width == c.width &&
             a->mode.height == c.height;
    }));
    EXPECT_EQ(dlg.DetachDevice(), TRUE);
    EXPECT_TRUE(AdapterEventually(display, c.deviceId, [](const plat::DisplayAdapter* a) {
      return a && !(a->stateFlags & plat::kDisplayAttachedToDesktop) && a->mode.width == 0;
    }));
    EXPECT_TRUE(dlg.IsDisplayDriverAvailable());
    dlg.CloseDispDev();
  }
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
  ServerDisplay after(c.major, c.minor);
  EXPECT_FALSE(after.IsDisplayDriverAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ServerDriverOnX,
    // The display-only driver plugs in at 1024x768: the attach's size is a mode request.
    ::testing::Values(DriverCase{"wddm", 6, 1, kSrvWddmDeviceId, 1024, 768},
                      DriverCase{"kdod", 6, 2, kSrvKdodDeviceId, 1280, 800},
                      DriverCase{"mirror", 5, 1, kSrvXddmDeviceId, 1280, 800}),
    [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

// The window's links of the extend requests: the screen thread runs, the notices counted.
struct ExtendingDisplay : ServerDisplay {
  ExtendingDisplay(uint32_t major, uint32_t minor) : ServerDisplay(major, minor) {
    m_links.dataThreadRunning = [this] { return streaming; };
    m_links.waitFrameDone = [](std::chrono::milliseconds) { return true; };
    m_links.sendNotiChangeDisp = [this] {
      ++notices;
      return 0;
    };
    m_links.postExtend2Fallback = [this] { ++fallbacks; };
  }
  bool streaming = false;
  int notices = 0;
  int fallbacks = 0;
};

// The output with this RandR name, or null.
const plat::DisplayAdapter* Output(const plat::DisplaySnapshot& snap, const std::string& name) {
  for (const plat::DisplayAdapter& a : snap.adapters) {
    if (a.outputName == name) return &a;
  }
  return nullptr;
}

// Windows 7 with the display-port host: DISP_EXTEND on makes the monitor appear at the tablet's
// size and streams it, SET_RESOLUTION while streaming gives it a new size, off takes it away
// and streams record 0.
TEST_F(ServerDisplayOnX, DispExtendAndResolutionOnTheDisplayPortHost) {
  zelnor::displayport::DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  {
    ExtendingDisplay dlg(6, 1);
    ASSERT_NE(dlg.Display(), nullptr);
    plat::DisplayProvider& display = *dlg.Display();
    dlg.m_Opt_UseExtend2 = 0;
    dlg.m_DeviceWidth_Native = 1024;
    dlg.m_DeviceHeight_Native = 768;
    dlg.AdmissionExtendStep();
    ASSERT_EQ(dlg.m_fDisplayDriverAvailable, 1) << CapturedLogText();
    // DISP_EXTEND plugs the driver's monitor in; the bridge shows it a moment later, and the
    // attach waits for it.
    dlg.GetServerSetting(2);

    ASSERT_EQ(dlg.SetExtendScreen({1, 1024, 768}).result, RESULT_SUCCESS) << CapturedLogText();
    EXPECT_TRUE(AdapterEventually(display, kSrvWddmDeviceId, [](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop) && a->mode.width == 1024 && a->mode.height == 768;
    }));
    const int ours = dlg.GetOurMonitorIndex();
    ASSERT_GE(ours, 1);
    EXPECT_EQ(dlg.m_DeviceMonitorIndex, ours);
    EXPECT_EQ(dlg.m_DevicePosX, dlg.m_arrMonitorRecord[ours].x);
    EXPECT_EQ(dlg.m_DeviceWidth, 1024);
    EXPECT_EQ(dlg.m_bIsVirtualScreen, 1);

    dlg.streaming = true;
    const RESOLUTION_INFO resize{800, 600, dlg.m_Opt_ImgQuality, static_cast<uint16_t>(ours)};
    ASSERT_EQ(dlg.SetResolution(resize).result, RESULT_SUCCESS) << CapturedLogText();
    EXPECT_TRUE(AdapterEventually(display, kSrvWddmDeviceId, [](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop) && a->mode.width == 800 && a->mode.height == 600;
    }));
    EXPECT_EQ(dlg.notices, 1);
    EXPECT_EQ(dlg.m_DeviceWidth, 800);
    EXPECT_EQ(dlg.m_DeviceHeight, 600);

    ASSERT_EQ(dlg.SetExtendScreen({0, 0, 0}).result, RESULT_SUCCESS) << CapturedLogText();
    EXPECT_TRUE(AdapterEventually(display, kSrvWddmDeviceId, [](const plat::DisplayAdapter* a) {
      return a && !(a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    EXPECT_EQ(dlg.m_DeviceMonitorIndex, 0);
    EXPECT_EQ(dlg.m_DevicePosX, 0);
    EXPECT_EQ(dlg.m_bIsVirtualScreen, 0);
    dlg.CloseDispDev();
  }
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

// Windows' extend topology on RandR: the admission with the option switches DUMMY1 on right of
// the primary; DISP_EXTEND off leaves only the primary on.
TEST_F(ServerDisplayOnX, Extend2TurnsTheNextOutputOnAndOff) {
  ExtendingDisplay dlg(6, 1);
  ASSERT_NE(dlg.Display(), nullptr);
  plat::DisplayProvider& display = *dlg.Display();
  dlg.m_Opt_UseExtend2 = 1;
  dlg.m_Extend_OnOff = 1;
  dlg.AdmissionExtendStep();
  EXPECT_EQ(dlg.m_fExtend2Enabled, 1) << CapturedLogText();
  EXPECT_EQ(dlg.fallbacks, 0);
  plat::DisplaySnapshot snap;
  ASSERT_EQ(display.Snapshot(&snap), 0);
  const plat::DisplayAdapter* primary = Output(snap, "DUMMY0");
  const plat::DisplayAdapter* next = Output(snap, "DUMMY1");
  ASSERT_TRUE(primary && next);
  ASSERT_TRUE(next->stateFlags & plat::kDisplayAttachedToDesktop);
  EXPECT_EQ(next->mode.x, primary->mode.x + primary->mode.width);
  EXPECT_EQ(next->mode.y, primary->mode.y);

  EXPECT_EQ(dlg.SetExtendScreen({0, 0, 0}).result, RESULT_SUCCESS);
  ASSERT_EQ(display.Snapshot(&snap), 0);
  int on = 0;
  for (const plat::DisplayAdapter& a : snap.adapters) on += (a.stateFlags & plat::kDisplayAttachedToDesktop) ? 1 : 0;
  EXPECT_EQ(on, 1);
  ASSERT_TRUE(Output(snap, "DUMMY0"));
  EXPECT_TRUE(Output(snap, "DUMMY0")->stateFlags & plat::kDisplayAttachedToDesktop);
}

}  // namespace
