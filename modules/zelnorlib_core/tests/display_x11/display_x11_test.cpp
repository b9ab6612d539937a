// The core's display list from the real X server (Xorg, dummy driver): layouts placed around
// the primary, and a display change while a tablet is bound, followed live.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core_test_util.h"
#include "xorg_dummy.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_processor.h"

// The server-status notice to connected tablets, counted.
std::atomic<int> statusNotices{0};
int ZelnorCore_Socket_SendNoti_SrvStatusChanged() {
  ++statusNotices;
  return 0;
}

// Binding tablets by request is not part of these tests.
int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO&, const ClientPtr&) { return -1; }

namespace {

using core_test::Eventually;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

struct Entry {
  uint16_t index;
  int32_t x, y;
  uint16_t w, h;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> List() {
  std::vector<Entry> out;
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const auto& d : Global.DisplayList) out.push_back({d->MonitorIndex, d->PositionX, d->PositionY, d->Width, d->Height});
  return out;
}

class CoreOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    statusNotices = 0;
  }
  void TearDown() override { ZelnorCore_Cleanup(); }
  // The core's display service keeps its X connections for the process's life; close them
  // before the server goes away (Xlib ends a process whose server vanished under it).
  static void TearDownTestSuite() {
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }
};

struct LayoutCase {
  const char* name;
  Place place;
  bool third;  // a third display left of the primary
  std::vector<Entry> expected;
};

class Layouts : public CoreOnX, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layouts, PositionsAreRelativeToThePrimary) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, GetParam().place), 0);
  if (GetParam().third) {
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY2", 320, 240, Place::LeftOf), 0);
  }
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_EQ(List(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, Layouts,
    ::testing::Values(
        LayoutCase{"Right", Place::RightOf, false, {{0, 0, 0, 800, 600}, {1, 800, 0, 640, 480}, {100, 0, 0, 1440, 600}}},
        LayoutCase{"Left", Place::LeftOf, false, {{0, 0, 0, 800, 600}, {1, -640, 0, 640, 480}, {100, -640, 0, 1440, 600}}},
        LayoutCase{"Above", Place::Above, false, {{0, 0, 0, 800, 600}, {1, 0, -480, 640, 480}, {100, 0, -480, 800, 1080}}},
        LayoutCase{"AboveAndLeft",
                   Place::Above,
                   true,
                   {{0, 0, 0, 800, 600}, {1, 0, -480, 640, 480}, {2, -320, 0, 320, 240}, {100, -320, -480, 1120, 1080}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreOnX, ADisplayAddedWhileATabletIsBoundIsFollowedAndRebinds) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  ASSERT_EQ(List().size(), 2u);
  ClientPtr client;
  ASSERT_EQ(ZelnorCore_Client_New(&client), 0);
  client->ClientState = CLIENT_STATE_CONNECTED;
  ZelnorCore_Client_Add(client);
  client->DispInfo.store(ZelnorCore_Display_Find(uint16_t{0}));
  const auto before = client->DispInfo.load();

  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 640, 480, Place::RightOf), 0);
  ASSERT_TRUE(Eventually([] { return List().size() == 3; }));
  // The list is rebuilt before the tablets are bound again, both under the display lock: once
  // the lock is free, the handling that rebuilt it is through.
  { std::lock_guard<RankedMutex> handled(Global.DisplayLock); }
  // Bound again to the display at its old position, a new record.
  auto after = client->DispInfo.load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MonitorIndex, 0);
  EXPECT_NE(after, before);
  // (The X server reports such a change in several steps, so whether a notice went out here
  // depends on how they arrive; the notice rules themselves are tested on the simulated list.)

  // Same number of displays, new size: the tablets are told.
  const int notices = statusNotices;
  ASSERT_EQ(XorgDummy::SetMode("DUMMY1", 800, 600), 0);
  EXPECT_TRUE(Eventually([notices] { return statusNotices > notices; }));
  EXPECT_TRUE(Eventually([] { return List().size() == 3 && List()[1].w == 800; }));
}

}  // namespace
