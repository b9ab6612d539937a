// The RandR configuration model against Xorg with the dummy driver: paths of the outputs that
// are on, rotations the CRTC cannot take refused before they reach the server (a protocol
// error would end the process), and the extend topology's output marked for every client.
#include <gtest/gtest.h>

#include <vector>

#include "display/display.h"
#include "xorg_dummy.h"

namespace zelnor::platform {
namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

class DisplayRandrConfig : public zelnor::testing::XorgDummyTest {};

TEST_F(DisplayRandrConfig, PathsFollowTheOutputsThatAreOn) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY3", 800, 600, Place::RightOf), 0);
  auto p = CreateRandrDisplayProvider();
  ASSERT_TRUE(p);
  std::vector<DisplayConfigPath> paths;
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].outputName, "DUMMY0");
  EXPECT_EQ(paths[0].sourceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(paths[1].outputName, "DUMMY3");
  EXPECT_EQ(paths[1].sourceName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(paths[1].width, 800);
  EXPECT_NE(paths[0].sourceId, paths[1].sourceId);
  for (const DisplayConfigPath& path : paths) {
    EXPECT_TRUE(path.active);
    EXPECT_EQ(path.rotation, 1);
    // Monitors a user switched on are monitors.
    EXPECT_EQ(path.targetNameFlags & kTargetNameEdidIdsValid, kTargetNameEdidIdsValid);
    EXPECT_NE(path.edidManufactureId, 0);
  }
  std::vector<DisplayConfigPath> all;
  ASSERT_EQ(p->QueryConfig(false, &all), 0);
  EXPECT_EQ(all.size(), 16u);  // DUMMY0..DUMMY15
  uint32_t n = 0, modes = 0;
  ASSERT_EQ(p->ConfigBufferSizes(true, &n, &modes), 0);
  EXPECT_EQ(n, 2u);
}

TEST_F(DisplayRandrConfig, RotationTheCrtcCannotTakeIsRefusedUntouched) {
  auto p = CreateRandrDisplayProvider();
  ASSERT_TRUE(p);
  std::vector<DisplayConfigPath> paths;
  ASSERT_EQ(p->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 1u);
  // The same rotation is no change.
  EXPECT_EQ(p->SetConfigPaths(paths, kSdcUseSuppliedDisplayConfig | kSdcApply), 0);
  paths[0].rotation = 2;
  const int rc = p->SetConfigPaths(paths, kSdcUseSuppliedDisplayConfig | kSdcApply);
  DisplaySnapshot snap;
  ASSERT_EQ(p->Snapshot(&snap), 0);
  if (rc == 0) {
    // A server whose CRTCs turn: the display is portrait now.
    EXPECT_EQ(snap.adapters[0].mode.width, 1536);
  } else {
    EXPECT_EQ(snap.adapters[0].mode, (DisplayRect{0, 0, 2048, 1536}));
  }
  paths[0].targetId = 99;
  EXPECT_NE(p->SetConfigPaths(paths, kSdcUseSuppliedDisplayConfig | kSdcApply), 0);
}

TEST_F(DisplayRandrConfig, ExtendOutputsAreSeenByEveryProvider) {
  auto a = CreateRandrDisplayProvider();
  auto b = CreateRandrDisplayProvider();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->SetConfigTopology(kSdcTopologyExtend | kSdcApply | kSdcPathPersistIfRequired), 0);
  std::vector<DisplayConfigPath> paths;
  ASSERT_EQ(b->QueryConfig(true, &paths), 0);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].outputName, "DUMMY1");
  EXPECT_EQ(paths[1].targetStatusFlags & kTargetForcible, kTargetForcible);
  EXPECT_EQ(paths[1].targetNameFlags, 0u);
  EXPECT_EQ(paths[1].edidManufactureId, 0);
  DisplaySnapshot snap;
  ASSERT_EQ(b->Snapshot(&snap), 0);
  ASSERT_EQ(snap.adapters.size(), 2u);
  EXPECT_FALSE(snap.adapters[1].monitorAttached);
  EXPECT_EQ(snap.adapters[1].mode.x, 2048);
  // Switched off by the other provider: nothing stays marked.
  ASSERT_EQ(b->SetConfigTopology(kSdcTopologyInternal | kSdcApply | kSdcPathPersistIfRequired), 0);
  ASSERT_EQ(a->QueryConfig(true, &paths), 0);
  EXPECT_EQ(paths.size(), 1u);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  ASSERT_EQ(a->Snapshot(&snap), 0);
  ASSERT_EQ(snap.adapters.size(), 2u);
  EXPECT_TRUE(snap.adapters[1].monitorAttached);
  EXPECT_EQ(a->ResetDisplaySettings(), 0);  // nothing stored on X: a logged no-op
}

}  // namespace
}  // namespace zelnor::platform
