// NXVDRDispChangeRes on Xorg with the dummy driver against the real virtual monitor: the
// virtual display driver runs in the display-port host, whose bridge shows its monitor as the
// RandR monitor NXVDRWDDM. A mode set on it reaches the driver as a VidPN commit.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "devtree/devtree.h"
#include "display/display.h"
#include "displayport_host.h"
#include "displib_log.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "xorg_dummy.h"

namespace {

using displib_test::LogMark;
using zelnor::displayport::BridgeMethod;
using zelnor::displayport::BridgeState;
using zelnor::displayport::DisplayPortHost;
using zelnor::displayport::HostOptions;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;
namespace disp = zelnor::platform;
namespace devtree = zelnor::platform::devtree;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class DisplibMode : public zelnor::testing::XorgDummyTest {
 protected:
  disp::DisplayAdapter Virtual() {
    auto provider = disp::CreateRandrDisplayProvider();
    disp::DisplaySnapshot s;
    EXPECT_NE(provider, nullptr);
    if (provider) {
      EXPECT_EQ(provider->Snapshot(&s), 0);
    }
    for (const auto& a : s.adapters) {
      if (a.isVirtual) return a;
    }
    ADD_FAILURE() << "no virtual adapter";
    return {};
  }

  // The host with its monitor plugged in, shown as the bridge's method makes it.
  void Plug(BridgeMethod method) {
    HostOptions o;
    o.connect = true;
    o.bridge.method = method;
    ASSERT_EQ(host_.Start(o), 0);
    ASSERT_TRUE(WaitFor([&] { return host_.Bridge()->State().shown; }));
  }
  BridgeState Shown() { return host_.Bridge()->State(); }
  std::string NodeProperty(const std::string& name) {
    devtree::DevNode node;
    EXPECT_EQ(devtree::Get("ACPI\\NXVDRWDDM\\0", &node), 0);
    return node.properties[name];
  }

  void TearDown() override {
    if (host_.Running()) {
      EXPECT_EQ(host_.Stop(), 0) << host_.CheckText();
    }
  }

  DisplayPortHost host_;
};

struct ResCase {
  const char* name;
  uint32_t width, height;
  const char* orientation;
  bool driverMode;  // one of the driver's modes (portrait: rotated)
};

class DisplibModeChange : public DisplibMode, public ::testing::WithParamInterface<ResCase> {};

TEST_P(DisplibModeChange, VirtualAdapterTakesTheDriversSizesAndKeepsItsPlace) {
  const ResCase& c = GetParam();
  Plug(BridgeMethod::kOutput);
  const BridgeState before = Shown();
  ASSERT_EQ(Virtual().mode, (disp::DisplayRect{2048, 0, static_cast<int32_t>(before.width),
                                               static_cast<int32_t>(before.height)}));

  LogMark mark;
  auto started = std::chrono::steady_clock::now();
  const int rc = NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, c.width, c.height, 1);
  SCOPED_TRACE("NXVDRDispChangeRes returned " + std::to_string(rc));
  // Even a change that takes at once waits a second first.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  std::string log = mark.Since();
  EXPECT_TRUE(Contains(log, c.orientation)) << log;

  if (c.driverMode) {
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(Contains(log, "retry..")) << log;
    // The driver committed it: the bridge shows what the port reported.
    EXPECT_TRUE(WaitFor([&] { return Shown().width == c.width && Shown().height == c.height; }));
    disp::DisplayAdapter v = Virtual();
    EXPECT_EQ(v.mode, (disp::DisplayRect{2048, 0, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)}));
    EXPECT_EQ(v.outputName, "DUMMY15");
  } else {
    // The driver has no such mode: every try reads back the committed one, never the size the
    // output showed for a moment before it went back.
    EXPECT_EQ(rc, NXVDRDISP_ERR_GENERAL);
    for (int retry = 1; retry <= 4; ++retry) {
      EXPECT_TRUE(Contains(log, "[retry : " + std::to_string(retry) + "] display is not changed yet. retry..")) << log;
    }
    EXPECT_FALSE(Contains(log, "display is changed successfully")) << log;
    EXPECT_EQ(Shown().width, before.width);
    EXPECT_EQ(Shown().height, before.height);
    EXPECT_EQ(Virtual().mode, (disp::DisplayRect{2048, 0, static_cast<int32_t>(before.width),
                                                 static_cast<int32_t>(before.height)}));
  }
  // Each try waited for the driver's decision, none ran out of time.
  EXPECT_FALSE(Contains(log, "has not answered")) << log;
  const std::string committed = std::to_string(Shown().width) + "x" + std::to_string(Shown().height);
  EXPECT_EQ(NodeProperty("mode"), committed);
  EXPECT_EQ(NodeProperty("mode_serial"), std::to_string(c.driverMode ? 1 : 4));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DisplibModeChange,
    ::testing::Values(ResCase{"landscape", 1280, 800, "orientation DMDO_DEFAULT for 1280x800", true},
                      // The driver's landscape mode, rotated.
                      ResCase{"portrait", 800, 1280, "orientation DMDO_90 for 800x1280", true},
                      // Square counts as portrait, as on Windows; the driver offers none.
                      ResCase{"square_is_portrait_and_refused", 900, 900, "orientation DMDO_90 for 900x900", false}),
    [](const ::testing::TestParamInfo<ResCase>& info) { return std::string(info.param.name); });

TEST_F(DisplibMode, WithoutAVirtualAdapterFailsAtOnce) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  LogMark mark;
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, 1024, 768, 0), NXVDRDISP_ERR_GENERAL);
  // Two adapters walked, the third index is where the walk ended.
  EXPECT_TRUE(Contains(mark.Since(), "EnumDisplayDevices(idx 2) failed.")) << mark.Since();
}

// The host serves the adapter with its monitor unplugged: listed off the desktop, it gets no
// mode (there is no place to keep), and every try says why.
TEST_F(DisplibMode, AdapterOffTheDesktopGetsNoMode) {
  ASSERT_EQ(host_.Start(), 0);
  LogMark mark;
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, 1024, 768, 0), NXVDRDISP_ERR_GENERAL);
  const std::string log = mark.Since();
  for (int retry = 1; retry <= 4; ++retry) {
    const std::string line = "[retry : " + std::to_string(retry) + "] \\\\.\\DISPLAY2 is not attached to the desktop yet";
    EXPECT_TRUE(Contains(log, line)) << log;
  }
  EXPECT_FALSE(Contains(log, "ChangeDisplaySettingsEx")) << log;
  EXPECT_FALSE(host_.Bridge()->State().shown);
  EXPECT_EQ(NodeProperty("mode_serial"), "0");
}

TEST_F(DisplibMode, ModeThatNeverTakesFailsAfterFourTries) {
  // The monitor without an output (as on a desktop with no free output): no mode can be set on it.
  Plug(BridgeMethod::kMonitorOnly);
  ASSERT_FALSE(Shown().withOutput);
  LogMark mark;
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, 1024, 768, 0), NXVDRDISP_ERR_GENERAL);
  std::string log = mark.Since();
  for (int retry = 1; retry <= 4; ++retry) {
    EXPECT_TRUE(Contains(log, "[retry : " + std::to_string(retry) + "] display is not changed yet. retry..")) << log;
  }
  EXPECT_FALSE(Contains(log, "[retry : 5]")) << log;
}

}  // namespace
