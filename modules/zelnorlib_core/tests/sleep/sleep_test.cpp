// Sleep and wake of the real core with a simulated tablet streaming (own network namespace,
// simulated displays and screen): what sleep stops, what wake brings back, a wake that fails
// part-way, and a shutdown while asleep.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "devio/devio.h"
#include "display/display.h"
#include "net_test_util.h"
#include "tablet_sim.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_uirequest.h"

namespace devio = zelnor::platform::devio;
using namespace std::chrono_literals;

// Parts that can be made to fail a start: strong definitions in place of the neutral ones.
std::atomic<int> cursorInitResult{0};
std::atomic<int> soundInitResult{0};
int ZelnorCore_Cursor_Init() { return cursorInitResult; }
int ZelnorCore_Sound_Init() { return soundInitResult; }

namespace {

using core_test::Eventually;
using tablet_sim::TabletSim;

using core_test::CountEntries;
using core_test::CountStops;
using core_test::notiMutex;
using core_test::notifications;
using core_test::Record;
int Threads() { return CountEntries("/proc/self/task"); }

using core_test::Accepts;
using core_test::DiscoveryAnswers;

// A control device served by this process (through the real device I/O, which the display
// control library reaches too) that counts the handles open on it.
class CountedDevice {
 public:
  explicit CountedDevice(const char* name) {
    devio::ConnectionEvents events;
    events.opened = [this](uint64_t) {
      ++open_;
      return devio::kErrorSuccess;
    };
    events.closed = [this](uint64_t) { --open_; };
    host_ = devio::CreateDeviceHost(
        name, [](const devio::Request&, devio::Reply* reply) { reply->status = devio::kErrorSuccess; }, events);
  }
  ~CountedDevice() {
    if (host_) host_->Stop();
  }
  bool Serving() const { return host_ != nullptr; }
  int Open() const { return open_; }

 private:
  std::atomic<int> open_{0};
  std::unique_ptr<devio::DeviceHost> host_;
};

std::vector<ClientPtr> Clients() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList;
}

size_t Displays() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  return Global.DisplayList.size();
}

zelnor::platform::DisplaySnapshot Model(int displays) {
  zelnor::platform::DisplaySnapshot model;
  for (int i = 0; i < displays; ++i)
    model.adapters.push_back(zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY" + std::to_string(i + 1),
                                                              {800 * i, 0, 800, 600}, i == 0));
  return model;
}

int Request(int type) { return ZelnorCore_UIRequest(type, nullptr); }

class SleepWake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Sanitizer runtimes start a helper thread with the process's first thread; count after it.
    std::thread([] {}).join();
  }
  void SetUp() override {
    core_test::WithoutHelperService();
    cursorInitResult = 0;
    soundInitResult = 0;
    {
      std::lock_guard<std::mutex> lock(notiMutex);
      notifications.clear();
    }
    zelnor::platform::SetSimDisplayModel(Model(1));
    ASSERT_TRUE(bus_.Serving() && wddm_.Serving() && kdod_.Serving());
    threadsBefore_ = Threads();
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(Record);
    EXPECT_EQ(bus_.Open(), 1);
    EXPECT_EQ(wddm_.Open() + kdod_.Open(), 1);
  }
  void TearDown() override {
    for (auto& sim : sims_) {
      EXPECT_EQ(sim->ViolationCount(), 0u) << ::testing::PrintToString(sim->Violations());
      sim->Stop();
    }
    sims_.clear();
    ZelnorCore_Cleanup();
  }

  // A tablet admitted automatically, bound to the first display and on the display page,
  // with pictures coming. Returns its client id.
  int32_t StreamingTablet() {
    ZELNOR_USER_SETTING setting{};
    EXPECT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &setting), 0);
    setting.AutoConnect = 1;
    setting.AutoConnectCodeLength = 4;
    std::memcpy(setting.AutoConnectCode, u"1234", 8);
    EXPECT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &setting), 0);

    auto& sim = *sims_.emplace_back(std::make_unique<TabletSim>());
    EXPECT_EQ(sim.EnableVideo(), 0);
    if (sim.Connect(tablet_sim::ConnectOptions{}) != 0) {
      ADD_FAILURE() << sim.LastError();
      return -1;
    }
    uint32_t autoAdmission = 0;
    VELMAR_RESPONSE_RESULT result{};
    tablet_sim::ServerInfo info;
    if (sim.Certify(&autoAdmission) != 0 ||
        sim.Confirm(CERTIFICATION_TYPE_AUTO, u"sleepy tablet", u"1234", &result) != 0 ||
        result.result != RESULT_SUCCESS) {
      ADD_FAILURE() << "admission: " << sim.LastError() << " result " << result.result;
      return -1;
    }
    if (sim.SetDevice(tablet_sim::DeviceInfo{}, &result) != 0 || sim.GetSrvInfo(&info) != 0 ||
        info.displays.empty()) {
      ADD_FAILURE() << "device: " << sim.LastError() << " displays " << info.displays.size();
      return -1;
    }
    const auto monitor = static_cast<uint16_t>(info.displays.front().monitorIndex);
    if (sim.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result) != 0 || result.result != RESULT_SUCCESS ||
        sim.Start(&result) != 0 || result.result != RESULT_SUCCESS ||
        sim.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE) != 0) {
      ADD_FAILURE() << "start: " << sim.LastError();
      return -1;
    }
    EXPECT_EQ(sim.WaitFrames(3, 20000), 0) << sim.LastError();
    const auto clients = Clients();
    return clients.size() == 1 ? clients[0]->ClientID : -1;
  }
  TabletSim& Sim() { return *sims_.back(); }

  // Asleep: nothing of the tablets' side is left.
  void ExpectAsleep() {
    EXPECT_EQ(Global.ZelnorCoreState, 0);
    EXPECT_EQ(Global.fSleep, 1);
    EXPECT_EQ(Global.IoVelmarPortThreadCount, 0);
    EXPECT_TRUE(Clients().empty());
    EXPECT_EQ(Displays(), 0u);
    EXPECT_FALSE(Accepts(VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CONTROL));
    EXPECT_FALSE(DiscoveryAnswers());
    EXPECT_FALSE(Global.SendCheckConnectionThread.Joinable());
  }

  CountedDevice bus_{"NXVDRBUS"};
  CountedDevice wddm_{"NXVDRWDDM"};
  CountedDevice kdod_{"NXVDRKDOD"};
  std::vector<std::unique_ptr<TabletSim>> sims_;
  int threadsBefore_ = 0;
};

TEST_F(SleepWake, SleepStopsTheTabletSideAndWakeBringsItBack) {
  const int32_t client = StreamingTablet();
  ASSERT_GT(client, 0);

  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  for (VELMAR_PORT_TYPE port : tablet_sim::kAllConnections)
    EXPECT_EQ(Sim().WaitClosed(port, 10000), 0) << "connection " << port << " still open";
  EXPECT_TRUE(Eventually([&] { return CountStops(client) >= 1; })) << "no INITIALIZE/STOP";
  ExpectAsleep();
  // The frame stays: the hidden window, the device handles.
  EXPECT_TRUE(Global.MsgLoopThread.Running());
  EXPECT_EQ(bus_.Open(), 1);
  EXPECT_EQ(wddm_.Open() + kdod_.Open(), 1);

  // A display added while asleep is in the list that wake builds.
  zelnor::platform::SetSimDisplayModel(Model(2));
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
  EXPECT_EQ(Global.ZelnorCoreState, 1);
  EXPECT_EQ(Global.fSleep, 0);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);
  EXPECT_EQ(Displays(), 3u);  // two displays and the total screen
  EXPECT_TRUE(DiscoveryAnswers());
  EXPECT_TRUE(Global.SendCheckConnectionThread.Joinable());
  // The tablet comes back and streams again.
  EXPECT_GT(StreamingTablet(), 0);
}

TEST_F(SleepWake, WakeWhileStartedChangesNothing) {
  ASSERT_GT(StreamingTablet(), 0);
  const int threads = Threads();
  const uint64_t frames = Sim().VideoStats().framesDecoded;
  EXPECT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
  EXPECT_EQ(Global.ZelnorCoreState, 1);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Clients().size(), 1u);
  EXPECT_EQ(Sim().WaitFrames(frames + 3, 20000), 0) << "the stream stopped";
}

TEST_F(SleepWake, TwoSleepsInARowThenAWake) {
  ASSERT_GT(StreamingTablet(), 0);
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  Sim().Stop();
  const int asleep = Threads();
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  ExpectAsleep();
  EXPECT_EQ(Threads(), asleep);
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
  EXPECT_GT(StreamingTablet(), 0);
}

// A start-up while asleep would wait for the running hidden window's thread; it leaves the
// core as it is, and wake brings it back.
TEST_F(SleepWake, StartupWhileAsleepLeavesItAsleep) {
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  EXPECT_EQ(ZelnorCore_Startup(), 0);
  ExpectAsleep();
  EXPECT_EQ(bus_.Open(), 1);
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
  EXPECT_GT(StreamingTablet(), 0);
}

// Ways a wake can fail part-way: after the port I/O thread, the acceptors or discovery have
// started.
struct FailedWakeCase {
  const char* name;
  int cursor;       // result of the cursor part's start
  int sound;        // result of the sound part's start
  uint16_t taken;   // a port held by someone else while asleep (0: none)
  int expected;     // the wake's result; 0: any negative one (the transport's own code)
};

class FailedWake : public SleepWake, public ::testing::WithParamInterface<FailedWakeCase> {};

TEST_P(FailedWake, LeavesNothingRunningAndTheNextWakeSucceeds) {
  const FailedWakeCase& c = GetParam();
  ASSERT_GT(StreamingTablet(), 0);
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  Sim().Stop();
  const int asleep = Threads();

  cursorInitResult = c.cursor;
  soundInitResult = c.sound;
  int holder = -1;
  if (c.taken != 0) {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c.taken);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
  }
  const int result = Request(ZELNOR_UI_REQUEST_TYPE_WAKE);
  if (holder >= 0) close(holder);
  cursorInitResult = 0;
  soundInitResult = 0;

  EXPECT_LT(result, 0);
  if (c.expected != 0) {
    EXPECT_EQ(result, c.expected);
  }
  ExpectAsleep();
  // Nothing the failed wake started is left; a thread of the sleep that was still ending when
  // the count was taken may have gone meanwhile.
  EXPECT_TRUE(Eventually([&] { return Threads() <= asleep; })) << Threads() << " threads, " << asleep << " asleep";
  // A second port I/O thread would show here after the retry.
  ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);
  EXPECT_EQ(Global.ZelnorCoreState, 1);
  EXPECT_GT(StreamingTablet(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedWake,
                         ::testing::Values(FailedWakeCase{"Cursor", -7, 0, 0, -7},
                                           FailedWakeCase{"Sound", 0, -5, 0, -5},
                                           FailedWakeCase{"LastAcceptorPortTaken", 0, 0,
                                                          VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CURSOR, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shutdown from each state: no thread of the core is left and the devices are closed.
struct CleanupCase {
  const char* name;
  bool sleep;
  bool failedWake;
};

class CleanupFrom : public SleepWake, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupFrom, LeavesNoThreadAndClosesTheDevices) {
  const CleanupCase& c = GetParam();
  ASSERT_GT(StreamingTablet(), 0);
  if (c.sleep) {
    ASSERT_EQ(Request(ZELNOR_UI_REQUEST_TYPE_SLEEP), 0);
  }
  if (c.failedWake) {
    soundInitResult = -5;
    ASSERT_LT(Request(ZELNOR_UI_REQUEST_TYPE_WAKE), 0);
    soundInitResult = 0;
  }
  Sim().Stop();
  sims_.clear();

  ZelnorCore_Cleanup();
  EXPECT_FALSE(Global.MsgLoopThread.Running()) << "the hidden window's loop did not end";
  EXPECT_EQ(Global.ZelnorCoreState, 0);
  EXPECT_EQ(Global.BusDeviceHandle, 0);
  EXPECT_EQ(bus_.Open(), 0);
  EXPECT_EQ(wddm_.Open() + kdod_.Open(), 0);
  EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore_; }))
      << Threads() << " threads, " << threadsBefore_ << " before start-up";

  // Done once: a second shutdown finds nothing, a new start-up works.
  ZelnorCore_Cleanup();
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_EQ(bus_.Open(), 1);
}

INSTANTIATE_TEST_SUITE_P(States, CleanupFrom,
                         ::testing::Values(CleanupCase{"Started", false, false}, CleanupCase{"Asleep", true, false},
                                           CleanupCase{"AfterFailedWake", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
