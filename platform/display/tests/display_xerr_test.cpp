// The RandR display service on an X server that dies and comes back: its calls fail with a
// result while the server is gone, the process goes on, and the same provider answers again
// once a server is back under the same name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "own_xorg.h"

namespace zelnor::platform {
namespace {

TEST(DisplayServerGone, CallsFailWhileItIsGoneAndAnswerOnceItIsBack) {
  core_test::OwnXorg xorg;
  ASSERT_EQ(xorg.Start(), 0);
  const std::string name = xorg.Name();
  auto provider = CreateRandrDisplayProvider(name.c_str());
  ASSERT_TRUE(provider);
  DisplaySnapshot snap;
  ASSERT_EQ(provider->Snapshot(&snap), 0);
  ASSERT_FALSE(snap.adapters.empty());
  ASSERT_EQ(provider->OnChange([] {}), 0);

  xorg.Kill();
  std::vector<DisplayConfigPath> paths;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(provider->Snapshot(&snap), kDisplayError);
    EXPECT_NE(provider->QueryConfig(true, &paths), 0);
    EXPECT_NE(provider->SetMode("DUMMY0", DisplayModeRequest{800, 600}), 0);
    EXPECT_NE(provider->SetConfigTopology(kSdcTopologyExtend | kSdcApply), 0);
  }

  ASSERT_EQ(xorg.Start(), 0);
  ASSERT_EQ(provider->Snapshot(&snap), 0);
  ASSERT_FALSE(snap.adapters.empty());
  EXPECT_EQ(snap.adapters[0].outputName, "DUMMY0");
  EXPECT_EQ(provider->QueryConfig(true, &paths), 0);
  provider->StopChanges();
}

}  // namespace
}  // namespace zelnor::platform
