// The simulated display configuration: extend and internal topologies, rotation, and the
// switches for missing functions and failures that the core's checks meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "display/display.h"
#include "wait_until.h"

namespace zelnor::platform {
namespace {

// The snapshot's adapter and the path in Laptop() are both built from this one definition, so they
// describe the same display.
DisplayAdapter Panel() { return MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true); }

void Laptop() {
  // The simulated state belongs to the process, not to a provider, so missing functions and errors
  // set by an earlier test would carry over without this reset.
  ResetSimDisplayConfig();
  DisplaySnapshot s;
  s.adapters.push_back(Panel());
  SetSimDisplayModel(s);
  // Target 7 starts inactive: a query for active paths returns only the panel until a topology
  // switches this one on.
  SetSimDisplayConfig({MakeSimPath(Panel(), 0, 0), MakeSimMonitorlessPath(7, 1280, 800)});
}

using zelnor_test::WaitUntil;

TEST(DisplayConfigSim, ExtendActivatesTheMonitorlessTargetAndInternalTakesItBack) {
  Laptop();
  auto p = CreateSimDisplayProvider();
  // Atomic because WaitUntil polls the count while the callback may run on another thread.
  std::atomic<int> changes{0};
  ASSERT_EQ(p->OnChange([&] { ++changes; }), 0);

  std::vector<DisplayConfigPath> paths;
  // The first argument limits the query to active paths; with false the inactive target is listed
  // too, hence 1 and then 2.
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  EXPECT_EQ(paths.size(), 1u);
  ASSERT_EQ(p->QueryConfig(false, &paths), 0);
  EXPECT_EQ(paths.size(), 2u);

  ASSERT_EQ(p->SetConfigTopology(kSdcTopologyExtend | kSdcApply | kSdcPathPersistIfRequired), 0);
  EXPECT_TRUE(WaitUntil([&] { return changes == 1; }));
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].sourceId, paths[1].sourceId);
  EXPECT_EQ(paths[1].targetId, 7u);
  // These two flags tell a forced output from a real monitor: it is forcible and has no valid EDID
  // ids. Masking leaves other bits free.
  EXPECT_EQ(paths[1].targetStatusFlags & kTargetForcible, kTargetForcible);
  EXPECT_EQ(paths[1].targetNameFlags & kTargetNameEdidIdsValid, 0u);
  DisplaySnapshot snap;
  ASSERT_EQ(p->Snapshot(&snap), 0);
  ASSERT_EQ(snap.adapters.size(), 2u);
  // The path's source name is what links it to its adapter in the snapshot.
  EXPECT_EQ(snap.adapters[1].deviceName, paths[1].sourceName);
  EXPECT_EQ(snap.adapters[1].mode, (DisplayRect{1920, 0, 1280, 800}));  // right of the primary
  EXPECT_FALSE(snap.adapters[1].monitorAttached);
  EXPECT_TRUE(snap.adapters[0].monitorAttached);

  // No second monitorless target: a second extend has nothing to switch on.
  EXPECT_NE(p->SetConfigTopology(kSdcTopologyExtend | kSdcApply), 0);

  ASSERT_EQ(p->SetConfigTopology(kSdcTopologyInternal | kSdcApply | kSdcPathPersistIfRequired), 0);
  EXPECT_TRUE(WaitUntil([&] { return changes == 2; }));
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].sourceName, "\\\\.\\DISPLAY1");
  ASSERT_EQ(p->Snapshot(&snap), 0);
  EXPECT_EQ(snap.adapters.size(), 1u);
  // The callback holds a reference to changes, which is declared after p and so destroyed before
  // it. Reporting has to end while the counter still exists.
  p->StopChanges();
}

TEST(DisplayConfigSim, RotationTurnsThePathAndItsDisplay) {
  Laptop();
  auto p = CreateSimDisplayProvider();
  ASSERT_EQ(p->SetConfigTopology(kSdcTopologyExtend | kSdcApply), 0);
  struct Step {
    int32_t rotation;
    int32_t w, h;
  };
  // Rotations 2 and 4 turn 1280x800 into 800x1280, while 3 and 1 keep it. Going from 2 straight to
  // 4 shows that the size comes from the unrotated mode: swapping the sides at each change would
  // give 1280x800 again.
  for (Step s : {Step{2, 800, 1280}, Step{4, 800, 1280}, Step{3, 1280, 800}, Step{1, 1280, 800}}) {
    SCOPED_TRACE(s.rotation);
    std::vector<DisplayConfigPath> paths;
    ASSERT_EQ(p->QueryConfig(true, &paths), 0);
    paths[1].rotation = s.rotation;
    ASSERT_EQ(p->SetConfigPaths(paths, kSdcUseSuppliedDisplayConfig | kSdcApply), 0);
    ASSERT_EQ(p->QueryConfig(true, &paths), 0);
    EXPECT_EQ(paths[1].rotation, s.rotation);
    EXPECT_EQ(paths[0].rotation, 1);
    DisplaySnapshot snap;
    ASSERT_EQ(p->Snapshot(&snap), 0);
    EXPECT_EQ(snap.adapters[1].mode.width, s.w);
    EXPECT_EQ(snap.adapters[1].mode.height, s.h);
    EXPECT_EQ(snap.adapters[0].mode.width, 1920);
  }
  std::vector<DisplayConfigPath> bad;
  ASSERT_EQ(p->QueryConfig(true, &bad), 0);
  bad[1].rotation = 5;
  EXPECT_NE(p->SetConfigPaths(bad, kSdcUseSuppliedDisplayConfig | kSdcApply), 0);
  // A valid rotation is put back so that the unknown target id alone causes the next refusal.
  bad[1].rotation = 2;
  bad[1].targetId = 99;
  EXPECT_NE(p->SetConfigPaths(bad, kSdcUseSuppliedDisplayConfig | kSdcApply), 0);
}

TEST(DisplayConfigSim, SwitchesForMissingFunctionsAndErrors) {
  Laptop();
  auto p = CreateSimDisplayProvider();
  for (DisplayConfigFunction fn : {DisplayConfigFunction::GetBufferSizes, DisplayConfigFunction::Query,
                                   DisplayConfigFunction::Set, DisplayConfigFunction::GetDeviceInfo,
                                   DisplayConfigFunction::Dwm}) {
    EXPECT_TRUE(p->HasConfigFunction(fn));
    // The functions stay missing after the loop, yet the query below still returns 0: the switch
    // changes what HasConfigFunction() answers, not whether that call works.
    SetSimConfigFunctionMissing(fn, true);
    EXPECT_FALSE(p->HasConfigFunction(fn));
  }
  SetSimConfigError(DisplayConfigFunction::Set, 31);
  EXPECT_EQ(p->SetConfigTopology(kSdcTopologyExtend | kSdcApply), 31);
  std::vector<DisplayConfigPath> paths;
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  EXPECT_EQ(paths.size(), 1u);  // nothing switched
  // Set only after the query above, which had to succeed to show that the failed extend left one
  // active path.
  SetSimConfigError(DisplayConfigFunction::Query, 87);
  EXPECT_EQ(p->QueryConfig(true, &paths), 87);
  SetSimConfigError(DisplayConfigFunction::GetDeviceInfo, 31);
  EXPECT_EQ(p->ConfigDeviceInfo(MakeSimPath(Panel(), 0, 0), 1), 31);

  // Clears both the missing functions and the forced errors, so the checks below see a provider
  // that works again.
  ResetSimDisplayConfig();
  EXPECT_TRUE(p->HasConfigFunction(DisplayConfigFunction::Set));
  DisplayConfigPath unreadable = MakeSimMonitorlessPath(1, 0, 0);
  unreadable.preferredReadable = false;
  // An unreadable preferred mode fails request 3 only; request 1 for the same path still succeeds.
  EXPECT_EQ(p->ConfigDeviceInfo(unreadable, 1), 0);
  EXPECT_NE(p->ConfigDeviceInfo(unreadable, 3), 0);
  // Compared with a reading taken just before, so resets made earlier in the process do not
  // matter.
  const int before = SimResetDisplaySettingsCount();
  EXPECT_EQ(p->ResetDisplaySettings(), 0);
  EXPECT_EQ(SimResetDisplaySettingsCount(), before + 1);
}

}  // namespace
}  // namespace zelnor::platform
