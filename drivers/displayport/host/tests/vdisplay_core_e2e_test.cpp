// The virtual display end to end on Xorg with the dummy driver: the host runs the driver in
// this process, the core runs on the X server, and the display control library drives the
// monitor. Enable makes a RandR monitor NXVDRWDDM of the driver's mode that the core's display
// list takes in; a resolution change (portrait and back) goes through the driver's VidPN and
// the list follows; disable takes it off the server and out of the list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "display/display.h"
#include "displayport_host.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "xorg_dummy.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"

// The core's notices to tablets and bindings by request are not part of this test.
int ZelnorCore_Socket_SendNoti_SrvStatusChanged() { return 0; }
int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO&, const ClientPtr&) { return -1; }

namespace zelnor::displayport {
namespace {

using core_test::Eventually;
namespace platform = zelnor::platform;

struct Listed {
  std::string name;  // MonitorName, narrowed
  int32_t x, y;
  uint16_t w, h;
};

std::vector<Listed> List() {
  std::vector<Listed> out;
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const auto& d : Global.DisplayList) {
    std::string name;
    for (uint16_t i = 0; i < ZELNOR_MONITOR_NAME_CHARS && d->MonitorName[i]; ++i)
      name += static_cast<char>(d->MonitorName[i] < 0x80 ? d->MonitorName[i] : '?');
    out.push_back({name, d->PositionX, d->PositionY, d->Width, d->Height});
  }
  return out;
}

// The core's record of the virtual display, if it lists one.
std::optional<Listed> VirtualInList() {
  for (const Listed& l : List())
    if (l.name.find("NXVDRWDDM") != std::string::npos) return l;
  return std::nullopt;
}

// The virtual display on the server's desktop (its adapter is listed off the desktop while the
// monitor is off).
std::optional<platform::DisplayAdapter> VirtualOnServer() {
  auto provider = platform::CreateRandrDisplayProvider();
  platform::DisplaySnapshot s;
  if (!provider || provider->Snapshot(&s) != 0) return std::nullopt;
  for (const auto& a : s.adapters)
    if (a.isVirtual && (a.stateFlags & platform::kDisplayAttachedToDesktop)) return a;
  return std::nullopt;
}

class VirtualDisplayOnX : public testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
  }
  void TearDown() override { ZelnorCore_Cleanup(); }
  // The core keeps its X connections for the process's life; close them before the server goes.
  static void TearDownTestSuite() {
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }
};

TEST_F(VirtualDisplayOnX, EnableChangeAndDisableReachRandrAndTheCoresList) {
  DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  // The core opens the control device at start-up: the host serves it by now.
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  // The adapter is listed off the desktop: the core's list leaves it out.
  EXPECT_FALSE(VirtualOnServer());
  EXPECT_FALSE(VirtualInList());
  const size_t before = List().size();

  intptr_t h = NXVDRDispOpenDevice();
  ASSERT_NE(h, NXVDRDISP_INVALID_HANDLE);
  ASSERT_EQ(NXVDRDispEnable(h), 0);
  ASSERT_TRUE(Eventually([] { return VirtualOnServer().has_value(); }, std::chrono::seconds(20)));
  auto shown = VirtualOnServer();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->mode.x, 2048);  // right of the primary
  const BridgeState bridge = host.Bridge()->State();
  ASSERT_TRUE(bridge.shown);
  // The server shows the size the driver committed, and the core lists it there.
  EXPECT_EQ(shown->mode.width, static_cast<int32_t>(bridge.width));
  EXPECT_EQ(shown->mode.height, static_cast<int32_t>(bridge.height));
  // The list is rebuilt on every display change: read it whole, once it has settled.
  ASSERT_TRUE(Eventually([&] {
    auto v = VirtualInList();
    return v && v->x == 2048 && v->y == 0 && v->w == bridge.width && v->h == bridge.height &&
           List().size() == before + 1;
  }, std::chrono::seconds(20)));

  // Portrait and back: the library sets the output's mode, the bridge asks the driver, the
  // commit comes back, and the core's list follows.
  struct Step {
    uint32_t w, h;
  };
  for (Step s : {Step{800, 1280}, Step{1280, 800}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    EXPECT_EQ(NXVDRDispChangeRes(h, s.w, s.h, 1), 0);
    EXPECT_TRUE(Eventually([&] {
      BridgeState st = host.Bridge()->State();
      return st.width == s.w && st.height == s.h;
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(Eventually([&] {
      auto v = VirtualInList();
      return v && v->x == 2048 && v->w == s.w && v->h == s.h;
    }, std::chrono::seconds(20)));
  }

  ASSERT_EQ(NXVDRDispDisable(h), 0);
  EXPECT_TRUE(Eventually([] { return !VirtualOnServer().has_value(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(Eventually([&] { return !VirtualInList() && List().size() == before; }, std::chrono::seconds(20)));
  EXPECT_EQ(NXVDRDispCloseDevice(h), 0);

  ZelnorCore_Cleanup();
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

}  // namespace
}  // namespace zelnor::displayport
