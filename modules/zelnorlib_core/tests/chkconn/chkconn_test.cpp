// The check-connection thread against a simulated tablet on the real core (own network
// namespace): a tablet off the screen page is asked once a second, one on it is not.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core_test_util.h"
#include "display/display.h"
#include "tablet_sim.h"
#include "zelnorcore.h"
#include "zelnorcore_chkconn.h"
#include "zelnorcore_client.h"

using namespace std::chrono_literals;

namespace {

using core_test::Eventually;

ClientPtr OnlyClient() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList.size() == 1 ? Global.ClientContextList[0] : nullptr;
}

// The voluntary context switches of this process's thread of that name (each rest it wakes
// from is one); -1 when there is none.
long ThreadWakes(const std::string& wanted) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != wanted) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

class CheckConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCore();
    ASSERT_EQ(sim_.Connect(tablet_sim::ConnectOptions{}), 0) << sim_.LastError();
    ASSERT_TRUE(Eventually([] {
      const ClientPtr c = OnlyClient();
      return c && c->ClientState == CLIENT_STATE_READY;
    }));
  }
  static void StartCore() {
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "sim", 1);
    zelnor::platform::DisplaySnapshot model;
    model.adapters.push_back(zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 800, 600}, true));
    zelnor::platform::SetSimDisplayModel(model);
    ASSERT_EQ(ZelnorCore_Startup(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(sim_.ViolationCount(), 0u) << ::testing::PrintToString(sim_.Violations());
    sim_.Stop();
    ZelnorCore_Cleanup();
  }
  uint64_t Asked() const { return sim_.CheckConnectionAnswers(VELMAR_PORT_TYPE_CONTROL); }

  tablet_sim::TabletSim sim_;
};

TEST_F(CheckConnection, OnlyATabletOffTheScreenPageIsAskedOnItsControlConnection) {
  // Off the screen page (as after connecting): asked again and again, once a second.
  ASSERT_TRUE(Eventually([&] { return Asked() >= 3; }, 20s));
  for (VELMAR_PORT_TYPE other : {VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_SOUND, VELMAR_PORT_TYPE_HID,
                                 VELMAR_PORT_TYPE_CURSOR})
    EXPECT_EQ(sim_.CheckConnectionAnswers(other), 0u) << other;

  // On the screen page: no more requests (one already on its way may still come).
  ASSERT_EQ(sim_.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
  ASSERT_TRUE(Eventually([] {
    const ClientPtr c = OnlyClient();
    return c && c->ClientScreenPage == static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE);
  }));
  std::this_thread::sleep_for(1500ms);
  const uint64_t settled = Asked();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Asked(), settled);

  // Back off the page: asked again.
  ASSERT_EQ(sim_.ViewChanged(0), 0);
  EXPECT_TRUE(Eventually([&] { return Asked() > settled; }, 20s));
}

TEST_F(CheckConnection, CleanupStopsTheThreadAndAStartReplacesIt) {
  ASSERT_TRUE(Eventually([&] { return Asked() >= 1; }, 20s));
  ZelnorCore_SendCheckConnectionThread_Cleanup();
  EXPECT_FALSE(Global.SendCheckConnectionThread.Joinable());
  const uint64_t stopped = Asked();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Asked(), stopped);
  // A second clean-up finds no thread; a start asks again.
  ZelnorCore_SendCheckConnectionThread_Cleanup();
  ASSERT_EQ(ZelnorCore_SendCheckConnectionThread_Start(), 0);
  ASSERT_EQ(ZelnorCore_SendCheckConnectionThread_Start(), 0);  // replaces the running one
  EXPECT_TRUE(Eventually([&] { return Asked() > stopped; }, 20s));
}

// Without an admitted tablet the thread rests without waking each second; the tablet's
// admission wakes it and it is asked with nothing else waited for (a missed wake-up would
// leave the thread resting past the test's limit).
class CheckConnectionAlone : public CheckConnection {
 protected:
  void SetUp() override { StartCore(); }
};

TEST_F(CheckConnectionAlone, RestsUntilATabletIsReady) {
  long wakes = -1;
  ASSERT_TRUE(Eventually([&] {
    const long before = ThreadWakes("ZelnorChkConn");
    std::this_thread::sleep_for(50ms);
    wakes = ThreadWakes("ZelnorChkConn");
    return before >= 0 && before == wakes;
  }));
  std::this_thread::sleep_for(2500ms);  // two of the old one-second passes
  EXPECT_EQ(ThreadWakes("ZelnorChkConn"), wakes);

  ASSERT_EQ(sim_.Connect(tablet_sim::ConnectOptions{}), 0) << sim_.LastError();
  EXPECT_TRUE(Eventually([&] { return Asked() >= 2; }, 20s)) << "asked, and again a second later";
}

}  // namespace
