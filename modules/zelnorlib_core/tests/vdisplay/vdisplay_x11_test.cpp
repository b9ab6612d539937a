// The extra monitor on Xorg with the dummy driver: the extend topology switches a monitorless
// DUMMY output on right of the primary and off again, and the configuration reports it as a
// forcible target without EDID; with the display-port host in this process and the core
// started, enabling gives the virtual display, a resolution change completes once the hidden
// window has handled the display change, and a change that changes nothing ends at the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "display/display.h"
#include "displayport_host.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "xorg_dummy.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_event.h"
#include "zelnorcore_vdisplay.h"

namespace plat = zelnor::platform;
using core_test::Eventually;
using zelnor::testing::XorgDummy;

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

std::vector<DispInfoPtr> List() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  return Global.DisplayList;
}

std::optional<plat::DisplayAdapter> OnServer(const std::string& output) {
  auto provider = plat::CreateRandrDisplayProvider();
  plat::DisplaySnapshot s;
  if (!provider || provider->Snapshot(&s) != 0) return std::nullopt;
  for (const auto& a : s.adapters)
    if (a.outputName == output) return a;
  return std::nullopt;
}

void SetVirtualExtend(uint8_t value) {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  Global.UserSetting.ZelnorVirtualExtend = value;
}

class ExtraMonitorOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    Global.bVExtDisplayEnabled = 0;
    SetVirtualExtend(0);
  }
  void TearDown() override {
    ZelnorCore_Cleanup();
    ZelnorCore_Display_ListCleanup();
  }
  // The core keeps its X connections for the process's life; close them before the server goes.
  static void TearDownTestSuite() {
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }
};

TEST_F(ExtraMonitorOnX, ExtendSwitchesTheLowestFreeOutputOnAndInternalOff) {
  Global.DisplayChangeEvent = std::make_unique<ZELNOR_EVENT>();
  ZelnorCore_Display_DispChanged(0);
  int32_t count = 0, mode = -1;
  ASSERT_EQ(QVCCDCheckTopologyMode(&count, &mode), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mode, 0);

  ASSERT_EQ(ZelnorCore_Display_ProcessVExtDisplay(1), 1);
  const auto dummy1 = OnServer("DUMMY1");
  ASSERT_TRUE(dummy1);
  EXPECT_EQ(dummy1->mode.x, 2048);  // right of the primary
  EXPECT_EQ(dummy1->mode.y, 0);
  EXPECT_FALSE(dummy1->monitorAttached);
  EXPECT_TRUE(OnServer("DUMMY0")->monitorAttached);

  // Another provider (another process would do the same) tells it from a monitor too.
  auto other = plat::CreateRandrDisplayProvider();
  ASSERT_TRUE(other);
  std::vector<plat::DisplayConfigPath> paths;
  ASSERT_EQ(other->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  for (const plat::DisplayConfigPath& p : paths) {
    SCOPED_TRACE(p.outputName);
    const bool ours = p.outputName == "DUMMY1";
    EXPECT_EQ((p.targetStatusFlags & plat::kTargetForcible) != 0, ours);
    EXPECT_EQ((p.targetNameFlags & plat::kTargetNameEdidIdsValid) != 0, !ours);
    EXPECT_EQ(p.edidManufactureId == 0 && p.edidProductCodeId == 0, ours);
  }
  EXPECT_NE(paths[0].sourceId, paths[1].sourceId);
  ASSERT_EQ(QVCCDCheckTopologyMode(&count, &mode), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mode, 2);

  // The core's list names it the extend-mode display, and only it.
  ZelnorCore_Display_DispChanged(0);
  const std::vector<DispInfoPtr> listed = List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(ZelnorCore_Display_IsVext(listed[0], 2));
  EXPECT_TRUE(ZelnorCore_Display_IsVext(listed[1], 2));
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(listed[1]->DeviceName), 1);
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(listed[0]->DeviceName), 0);
  EXPECT_TRUE(ZelnorCore_Display_IsPossibleUseVExtDisplay());

  // Back to the internal topology: only the primary stays.
  ASSERT_EQ(ZelnorCore_Display_ProcessVExtDisplay(0), 1);
  EXPECT_FALSE(OnServer("DUMMY1"));
  ASSERT_EQ(QVCCDCheckTopologyMode(&count, &mode), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mode, 0);
  // Nothing is left marked as ours: a monitor later on DUMMY1 is a monitor.
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, zelnor::testing::Place::RightOf), 0);
  EXPECT_TRUE(OnServer("DUMMY1")->monitorAttached);
}

TEST_F(ExtraMonitorOnX, ExtendLeavesTheVirtualDisplaysOutputsAlone) {
  // A monitor that is not ours holds DUMMY1: extend takes DUMMY2; internal leaves only the primary.
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, zelnor::testing::Place::RightOf), 0);
  auto provider = plat::CreateRandrDisplayProvider();
  ASSERT_TRUE(provider);
  ASSERT_EQ(provider->SetConfigTopology(plat::kSdcTopologyExtend | plat::kSdcApply), 0);
  const auto dummy2 = OnServer("DUMMY2");
  ASSERT_TRUE(dummy2);
  EXPECT_FALSE(dummy2->monitorAttached);
  EXPECT_TRUE(OnServer("DUMMY1")->monitorAttached);
  ASSERT_EQ(provider->SetConfigTopology(plat::kSdcTopologyInternal | plat::kSdcApply), 0);
  EXPECT_FALSE(OnServer("DUMMY1"));
  EXPECT_FALSE(OnServer("DUMMY2"));
  EXPECT_TRUE(OnServer("DUMMY0"));
}

TEST_F(ExtraMonitorOnX, VirtualDisplayEnableResolutionChangeAndBoundedWait) {
  zelnor::displayport::DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  ASSERT_TRUE(Eventually([] {
    const intptr_t h = Global.DeviceHandle;
    return h != 0 && h != NXVDRDISP_INVALID_HANDLE;
  }));
  EXPECT_TRUE(ZelnorCore_Display_IsDisplayDriverAvailable());
  SetVirtualExtend(1);

  ASSERT_EQ(ZelnorCore_Display_EnableVirtualDisplay(1280, 800), 0);
  EXPECT_EQ(Global.bVExtDisplayEnabled, 0);
  ASSERT_EQ(ZelnorCore_Display_FindVirtualDisplay(), 0);
  DispInfoPtr vddm;
  ASSERT_TRUE(Eventually([&] {
    vddm = ZelnorCore_Display_FindVddm();
    return vddm && vddm->Width == 1280 && vddm->Height == 800;
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(ZelnorCore_Display_IsVddm(vddm));
  EXPECT_NE(Narrow(vddm->MonitorName).find("NXVDRWDDM"), std::string::npos);

  // The change completes through the hidden window, which signals the display change.
  EXPECT_EQ(ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(vddm, 0, 1024, 768), 0);
  EXPECT_TRUE(Eventually([] {
    const DispInfoPtr now = ZelnorCore_Display_FindVddm();
    return now && now->Width == 1024 && now->Height == 768;
  }, std::chrono::seconds(20)));

  // The size shown already: nothing changes, the wait ends at its bound. The last change may
  // still be reported in several bursts: first let the display changes settle.
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Event_WaitSignalFor(Global.DisplayChangeEvent.get(), 1500) == -1; },
                         std::chrono::seconds(30)));
  vddm = ZelnorCore_Display_FindVddm();
  ASSERT_TRUE(vddm);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(vddm, 0, 1024, 768), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDisplayChangeWaitMs));

  EXPECT_EQ(ZelnorCore_Display_DisableVirtualDisplay(), 0);
  EXPECT_TRUE(Eventually([] { return !ZelnorCore_Display_FindVddm(); }, std::chrono::seconds(20)));
  ZelnorCore_Cleanup();
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

}  // namespace
