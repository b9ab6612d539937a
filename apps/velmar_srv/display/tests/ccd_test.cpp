// The display-configuration helpers on the sim's configuration model: the topology, the path
// dump's records, the extend-mode output test, the target facts and the rotation.
#include <gtest/gtest.h>

#include "display_paths.h"
#include "display_test_util.h"
#include "srv_ccd.h"

namespace srv_display_test {
namespace {

// The panel is the primary at the origin and the side display starts at x = 1920, where the panel
// ends, so the two desktop rectangles touch without overlapping.
plat::DisplayAdapter Panel() { return Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true); }
plat::DisplayAdapter Side() { return Real("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}, false); }

// The output that extend mode switches on: forcible, no monitor's EDID.
plat::DisplayConfigPath Monitorless(uint32_t sourceId, uint32_t targetId, const char* gdi) {
  // The caller picks the source id, and that decides the layout: beside a panel on source 0,
  // source 1 gives an extended output and source 0 gives a clone. The GDI name is what the tests
  // later use to ask for this output.
  plat::DisplayConfigPath p = plat::MakeSimMonitorlessPath(targetId, 1280, 800);
  p.active = true;
  p.sourceId = sourceId;
  p.sourceName = gdi;
  p.width = 1280;
  p.height = 800;
  return p;
}

// One configuration and what the topology check must make of it: its return value and the two
// values it leaves in the output arguments.
struct TopologyCase {
  const char* name;
  std::vector<plat::DisplayConfigPath> paths;
  bool noFunctions;  // XP and Vista
  int result;
  int32_t count;
  int32_t topology;
};

// The parameter comes in through WithParamInterface because DisplayTest already supplies the gtest
// base class; TestWithParam would bring in a second one.
class Topology : public DisplayTest, public ::testing::WithParamInterface<TopologyCase> {};

TEST_P(Topology, FromTheActivePathsAndTheirSources) {
  const TopologyCase& c = GetParam();
  plat::SetSimDisplayConfig(c.paths);
  if (c.noFunctions) {
    for (auto fn : {plat::DisplayConfigFunction::GetBufferSizes, plat::DisplayConfigFunction::Query,
                    plat::DisplayConfigFunction::Set, plat::DisplayConfigFunction::GetDeviceInfo})
      plat::SetSimConfigFunctionMissing(fn, true);
  }
  RecordingDisplay display;
  // The outputs start at 0 and internal, so the -1 expected by the Vista row can only come from
  // the failing call writing it.
  int32_t count = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
  EXPECT_EQ(QVCCDCheckTopologyMode(display, &count, &topology), c.result);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(topology, c.topology);
  if (c.noFunctions) {
    // With the functions missing, both helpers must give up before querying: the count is still 0
    // after the second call, and no query failure is logged.
    EXPECT_EQ(display.queryCalls, 0);
    EXPECT_EQ(QVCCDIsVirtualExtendDisplay(display, "\\\\.\\DISPLAY1"), FALSE);
    EXPECT_EQ(display.queryCalls, 0);
    EXPECT_FALSE(LogHas("QueryDisplayConfig"));
  }
}

// The number of paths alone does not decide the result. Two paths that share source 0 are a clone,
// while two paths on sources 0 and 1 are an extended desktop.
INSTANTIATE_TEST_SUITE_P(
    Table, Topology,
    ::testing::Values(
        TopologyCase{"OnePath", {plat::MakeSimPath(Panel(), 0, 0)}, false, 0, 1, QVCCD_TOPOLOGY_INTERNAL},
        TopologyCase{"TwoPathsOneSource",
                     {plat::MakeSimPath(Panel(), 0, 0), plat::MakeSimPath(Panel(), 0, 1)},
                     false, 0, 2, QVCCD_TOPOLOGY_CLONE},
        TopologyCase{"TwoSources",
                     {plat::MakeSimPath(Panel(), 0, 0), plat::MakeSimPath(Side(), 1, 1)},
                     false, 0, 2, QVCCD_TOPOLOGY_EXTEND},
        // No active path: the outputs stay as the caller set them.
        TopologyCase{"NoPath", {}, false, 0, 0, QVCCD_TOPOLOGY_INTERNAL},
        TopologyCase{"Vista", {plat::MakeSimPath(Panel(), 0, 0)}, true, -1, 0, -1}),
    [](const ::testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

// Each source and each target is recorded once however often its path is dumped; the lines go
// to the server's log under the dump's name.
TEST_F(DisplayTest, PathDumpAddsEachSourceAndTargetOnce) {
  plat::SetSimDisplayConfig({plat::MakeSimPath(Panel(), 0, 0), plat::MakeSimPath(Side(), 1, 1)});
  // The records are globals that grow across calls, so they are emptied here to make the sizes
  // below count this test's dumps only.
  g_arrSourceModeInfo.clear();
  g_arrTargetModeInfo.clear();
  RecordingDisplay display;
  int32_t count = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
  ASSERT_EQ(QVCCDCheckTopologyMode(display, &count, &topology), 0);
  // The second call dumps the same two paths again. That makes four dumps, yet two sources and two
  // targets must remain.
  ASSERT_EQ(QVCCDCheckTopologyMode(display, &count, &topology), 0);
  EXPECT_EQ(g_arrSourceModeInfo.size(), 2u);
  EXPECT_EQ(g_arrTargetModeInfo.size(), 2u);
  EXPECT_EQ(g_arrTargetModeInfo[1].id, 1u);
  EXPECT_TRUE(LogHas("[DumpPathInfo] [[========================================================\n"));
  EXPECT_TRUE(LogHas("[DumpPathInfo] GET_SOURCE_NAME, viewGdiDeviceName:\t\\\\.\\DISPLAY2\n"));
  EXPECT_TRUE(LogHas("[DumpPathInfo] ========================================================]]\n\n"));
}

TEST_F(DisplayTest, ExtendModeOutputIsAForcibleTargetWithoutEdidIds) {
  // Only the first row meets every condition. The second has a valid EDID, the third has a
  // manufacturer id although the valid flag is clear, and the last lacks the forcible flag.
  struct {
    const char* name;
    uint32_t statusFlags;
    uint32_t nameFlags;
    uint16_t manufacturer;
    BOOL vext;
  } cases[] = {
      {"ForcibleNoIds", plat::kTargetInUse | plat::kTargetForcible, 0, 0, TRUE},
      {"ForcibleValidEdid", plat::kTargetInUse | plat::kTargetForcible, plat::kTargetNameEdidIdsValid, 0x10AC, FALSE},
      {"ForcibleInvalidFlagButAnId", plat::kTargetInUse | plat::kTargetForcible, 0, 0x10AC, FALSE},
      {"NotForcible", plat::kTargetInUse, 0, 0, FALSE},
  };
  for (const auto& c : cases) {
    plat::DisplayConfigPath out = Monitorless(1, 1, "\\\\.\\DISPLAY2");
    out.targetStatusFlags = c.statusFlags;
    out.targetNameFlags = c.nameFlags;
    out.edidManufactureId = c.manufacturer;
    plat::SetSimDisplayConfig({plat::MakeSimPath(Panel(), 0, 0), out});
    RecordingDisplay display;
    EXPECT_EQ(QVCCDIsVirtualExtendDisplay(display, "\\\\.\\DISPLAY2"), c.vext) << c.name;
    // The panel is asked about in the same configuration, so the answer must belong to the named
    // display and not to the desktop as a whole.
    EXPECT_EQ(QVCCDIsVirtualExtendDisplay(display, "\\\\.\\DISPLAY1"), FALSE) << c.name;
  }
  // A clone is never one.
  plat::DisplayConfigPath mirrored = Monitorless(0, 1, "\\\\.\\DISPLAY1");
  // This output would qualify by its target, but it shares source 0 with the panel, so the
  // topology check alone rules it out and no second query follows.
  plat::SetSimDisplayConfig({plat::MakeSimPath(Panel(), 0, 0), mirrored});
  RecordingDisplay display;
  EXPECT_EQ(QVCCDIsVirtualExtendDisplay(display, "\\\\.\\DISPLAY1"), FALSE);
  EXPECT_EQ(display.queryCalls, 1);  // the topology's query only
}

TEST_F(DisplayTest, TargetFactsOfADisplay) {
  // Target id 7 differs from both the source id 1 and the path's place in the list. The preferred
  // size set below also differs from the 1280 x 1024 desktop mode, so returning the current mode
  // would fail.
  plat::DisplayConfigPath side = plat::MakeSimPath(Side(), 1, 7);
  side.outputTechnology = 5;
  side.scaling = 2;
  side.preferredWidth = 2560;
  side.preferredHeight = 1440;
  plat::SetSimDisplayConfig({plat::MakeSimPath(Panel(), 0, 0), side});
  RecordingDisplay display;
  int32_t tech = 0, width = 0, height = 0, scaling = 0;
  // Width comes before the name and height comes last, after scaling. All four outputs are int32_t
  // pointers, so a swapped pair still compiles.
  ASSERT_EQ(QVCCDGetDisplayTargetInfo(display, &tech, &width, "\\\\.\\DISPLAY2", &scaling, &height), TRUE);
  EXPECT_EQ(tech, 5);
  EXPECT_EQ(scaling, 2);
  EXPECT_EQ(width, 2560);
  EXPECT_EQ(height, 1440);
  EXPECT_EQ(QVCCDGetDisplayTargetInfo(display, &tech, &width, "\\\\.\\DISPLAY9", &scaling, &height), FALSE);

  // A preferred mode that cannot be read counts as 0 x 0.
  plat::SetSimDeviceInfoError(plat::kConfigGetTargetPreferredMode, 87);
  // Only the preferred size is lost: the call still succeeds, and it must write the zeros itself
  // because the first call left 2560 x 1440 in these variables.
  ASSERT_EQ(QVCCDGetDisplayTargetInfo(display, &tech, &width, "\\\\.\\DISPLAY2", &scaling, &height), TRUE);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_TRUE(LogHas("[QVCCDGetDisplayTargetInfo] failed to get target preferred mode, index: 0"));
}

TEST_F(DisplayTest, RotationIsAppliedWithTheSuppliedPaths) {
  plat::SetSimDisplayConfig({plat::MakeSimPath(Panel(), 0, 0), Monitorless(1, 1, "\\\\.\\DISPLAY2")});
  RecordingDisplay display;
  QVCCDRotateVirtualExtendDisplay(display, "\\\\.\\DISPLAY2", 2);
  // Comparing the whole vector checks the number of calls as well as the flags: a second set call
  // would fail here.
  EXPECT_EQ(display.setPathsFlags, (std::vector<uint32_t>{0xA0}));
  const std::vector<plat::DisplayConfigPath> config = plat::GetSimDisplayConfig();
  // The configuration is read back from the sim. Both paths must survive the change, with the
  // panel still at rotation 1 and only the named display's path at 2.
  ASSERT_EQ(config.size(), 2u);
  EXPECT_EQ(config[0].rotation, 1);
  EXPECT_EQ(config[1].rotation, 2);
  EXPECT_TRUE(LogHas("[QVCCDRotateVirtualExtendDisplay] GET_SOURCE_NAME, viewGdiDeviceName:\t\\\\.\\DISPLAY2"));
}

}  // namespace
}  // namespace srv_display_test
