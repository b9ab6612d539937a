// The server's virtual display on Xorg with the dummy driver, with the display-port host in
// this process serving the Windows 7 driver's device: the surface plugs the monitor in, the
// attach gives it the tablet's size right of the desktop, the records list it, and the detach
// takes it off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "display/display.h"
#include "displayport_host.h"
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
  ServerDisplay() {
    m_OS_Ver_major = 6;
    m_OS_Ver_minor = 1;
    m_links.options = this;
    m_links.tablet = this;
    m_links.usbConnected = [] { return false; };
    m_links.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    SetDisplayProvider(plat::CreateRandrDisplayProvider());
  }
};

// The virtual display's adapter as the X server shows it now, once cond holds for it (null:
// not listed) within the time.
template <typename Cond>
bool VirtualEventually(plat::DisplayProvider& display, Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    plat::DisplaySnapshot snap;
    const plat::DisplayAdapter* found = nullptr;
    if (display.Snapshot(&snap) == 0) {
      for (const plat::DisplayAdapter& a : snap.adapters) {
        if (a.deviceId == kSrvWddmDeviceId) found = &a;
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

TEST_F(ServerDisplayOnX, SurfaceAttachAndDetachOfTheVirtualMonitor) {
  zelnor::displayport::DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  {
    ServerDisplay dlg;
    ASSERT_NE(dlg.Display(), nullptr);
    plat::DisplayProvider& display = *dlg.Display();
    EXPECT_FALSE(dlg.IsDisplayDriverAvailable());

    ASSERT_EQ(dlg.CreateMiniHandle(), TRUE);
    ASSERT_EQ(dlg.SetSurface(), TRUE);
    EXPECT_TRUE(VirtualEventually(display, [](const plat::DisplayAdapter* a) {
      return a && (a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    EXPECT_TRUE(dlg.IsDisplayDriverAvailable());

    // The tablet's size, right of the desktop's right-most display.
    dlg.m_Extend_Width = 1024;
    dlg.m_Extend_Height = 768;
    const SrvExtendResult ready = dlg.ReadyToExtendDisp();
    EXPECT_EQ(ready.ok, 1) << CapturedLogText();
    EXPECT_TRUE(VirtualEventually(display, [](const plat::DisplayAdapter* a) {
      return a && a->mode.width == 1024 && a->mode.height == 768;
    }));
    const int index = dlg.GetOurMonitorIndex();
    ASSERT_GE(index, 1);
    EXPECT_EQ(dlg.m_arrMonitorRecord[index].width, 1024);
    EXPECT_EQ(dlg.m_arrMonitorRecord[index].x, dlg.m_nAttachPosX);
    const __SRV_SETTING_INFO body = dlg.GetServerSetting(2);
    EXPECT_EQ(body.monitorCount, dlg.m_nMonitorCount);
    EXPECT_EQ(zelnor::Utf16ToUtf8(std::u16string_view(body.monitors[index].name, body.monitors[index].nameLength)),
              kSrvWddmDeviceId);

    EXPECT_EQ(dlg.DetachDevice(), TRUE);
    EXPECT_TRUE(VirtualEventually(display, [](const plat::DisplayAdapter* a) {
      return !a || !(a->stateFlags & plat::kDisplayAttachedToDesktop);
    }));
    dlg.CloseDispDev();
  }
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

}  // namespace
