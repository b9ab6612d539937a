// NXVDRDispChangeRes on Xorg with the dummy driver: the virtual adapter is the RandR monitor
// named NXVDRWDDM.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "display/display.h"
#include "displib_log.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "xorg_dummy.h"

namespace {

using displib_test::LogMark;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;
namespace disp = zelnor::platform;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DisplibMode : public zelnor::testing::XorgDummyTest {
 protected:
  disp::DisplayAdapter Virtual() {
    auto provider = disp::CreateRandrDisplayProvider();
    disp::DisplaySnapshot s;
    EXPECT_NE(provider, nullptr);
    if (provider) EXPECT_EQ(provider->Snapshot(&s), 0);
    for (const auto& a : s.adapters) {
      if (a.isVirtual) return a;
    }
    ADD_FAILURE() << "no virtual adapter";
    return {};
  }
};

struct ResCase {
  const char* name;
  uint32_t width, height;
  const char* orientation;
};

class DisplibModeChange : public DisplibMode, public ::testing::WithParamInterface<ResCase> {};

TEST_P(DisplibModeChange, VirtualAdapterTakesTheSizeAndKeepsItsPlace) {
  const ResCase& c = GetParam();
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", disp::kVirtualMonitorName, "auto", "DUMMY1"}), 0);
  ASSERT_EQ(Virtual().mode, (disp::DisplayRect{2048, 0, 800, 600}));

  LogMark mark;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, c.width, c.height, 1), 0);
  // Even a change that takes at once waits a second first.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

  disp::DisplayAdapter v = Virtual();
  EXPECT_EQ(v.mode, (disp::DisplayRect{2048, 0, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)}));
  EXPECT_EQ(v.outputName, "DUMMY1");
  std::string log = mark.Since();
  EXPECT_TRUE(Contains(log, c.orientation)) << log;
  EXPECT_FALSE(Contains(log, "retry..")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DisplibModeChange,
    ::testing::Values(ResCase{"landscape", 1280, 800, "orientation DMDO_DEFAULT for 1280x800"},
                      // Square counts as portrait, as on Windows.
                      ResCase{"square_is_portrait", 900, 900, "orientation DMDO_90 for 900x900"}),
    [](const ::testing::TestParamInfo<ResCase>& info) { return std::string(info.param.name); });

TEST_F(DisplibMode, WithoutAVirtualAdapterFailsAtOnce) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  LogMark mark;
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, 1024, 768, 0), NXVDRDISP_ERR_GENERAL);
  // Two adapters walked, the third index is where the walk ended.
  EXPECT_TRUE(Contains(mark.Since(), "EnumDisplayDevices(idx 2) failed.")) << mark.Since();
}

TEST_F(DisplibMode, ModeThatNeverTakesFailsAfterFourTries) {
  // A monitor without an output (as on a desktop with no free output): no mode can be set on it.
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", disp::kVirtualMonitorName, "800/200x600/150+2048+0", "none"}), 0);
  LogMark mark;
  EXPECT_EQ(NXVDRDispChangeRes(NXVDRDISP_INVALID_HANDLE, 1024, 768, 0), NXVDRDISP_ERR_GENERAL);
  std::string log = mark.Since();
  for (int retry = 1; retry <= 4; ++retry) {
    EXPECT_TRUE(Contains(log, "[retry : " + std::to_string(retry) + "] display is not changed yet. retry..")) << log;
  }
  EXPECT_FALSE(Contains(log, "[retry : 5]")) << log;
}

}  // namespace
