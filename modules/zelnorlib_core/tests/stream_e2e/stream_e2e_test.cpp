// The whole screen road on a real X server (Xorg, dummy driver): a known picture on a display,
// the core capturing, encoding and sending it, and a simulated tablet decoding it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "shown_picture.h"
#include "tablet_sim.h"
#include "xorg_dummy.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_display_thread.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_uirequest.h"

using namespace std::chrono_literals;
using tablet_sim::TabletSim;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

namespace {

using core_test::Eventually;

// Colour blocks over the top half, gradients over the bottom half; seed varies the colours.
std::vector<uint8_t> KnownPicture(int w, int h, int seed) {
  static const uint8_t kBlocks[][3] = {{230, 30, 30},  {30, 200, 40},   {40, 60, 220},  {240, 230, 50},
                                       {250, 250, 250}, {20, 20, 20},   {200, 40, 200}, {40, 200, 210}};
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t r, g, b;
      if (y < h / 2) {
        const uint8_t* c = kBlocks[(x * 4 / w + (y * 2 / h) * 4 + seed) % 8];
        r = c[0], g = c[1], b = c[2];
      } else {
        r = static_cast<uint8_t>(x * 255 / (w - 1));
        g = static_cast<uint8_t>((y - h / 2) * 255 / (h - h / 2));
        b = static_cast<uint8_t>((seed * 60 + 64) & 255);
      }
      uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return bgra;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i + c]) - double(b[i + c]);
      sum += d * d;
      ++n;
    }
  }
  const double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Passes of the display threads' frame loops, counted by their stage callback.
std::atomic<int> framePasses{0};
void CountPasses(int stage, const _DISP_INFO*, std::chrono::steady_clock::time_point,
                 std::chrono::steady_clock::time_point, int) {
  if (stage == ZELNOR_DISPLAY_STAGE_CAPTURE || stage == ZELNOR_DISPLAY_STAGE_SKIPPED) ++framePasses;
}

ZELNOR_FRAME_STATISTICS Statistics() {
  ZELNOR_FRAME_STATISTICS stats{};
  EXPECT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &stats), 0);
  return stats;
}

void SetTuning(int32_t fixedDelay, int32_t detect, int32_t frameLimit) {
  ZELNOR_TUNING_SETTING tuning{};
  tuning.bGet = 0;
  tuning.FixedDelayTime = fixedDelay;
  tuning.ScreenChangeDetect = detect;
  tuning.FrameLimit = frameLimit;
  tuning.AudioFetchCnt = 4;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &tuning), 0);
}

// Every Wi-Fi acceptor listens: a tablet that connects now is taken on all its ports. They open
// again shortly after a tablet leaves, or after one starts while there is room for another.
bool AcceptorsOpen() {
  std::lock_guard<RankedMutex> lock(Global.AcceptorMutex);
  for (int type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type)
    if (Global.PortTable[type] != 0 &&
        !(Global.Io->ClientAcceptorArray[type] && Global.Io->ClientAcceptorArray[type]->is_open()))
      return false;
  return true;
}

class StreamOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    setenv("ZELNOR_WINVER", "6.1", 1);
  }
  void TearDown() override {
    ZelnorCore_Display_SetStageCallback(nullptr);
    if (sim_) {
      EXPECT_EQ(sim_->ViolationCount(), 0u) << ::testing::PrintToString(sim_->Violations());
      sim_->Stop();
    }
    ZelnorCore_Cleanup();
    sim_.reset();
  }
  static void TearDownTestSuite() {
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }

  // Starts the core, admits a tablet, binds it to the display of the given size (the first
  // one when 0) and starts it on the display page.
  void StartTablet(uint8_t clientExtra, uint32_t width = 0, int maxClient = 1) {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ASSERT_EQ(ZelnorCore_SetMaxClient(maxClient), 0);
    ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
    sim_ = std::make_unique<TabletSim>();
    ASSERT_EQ(sim_->EnableVideo(), 0);
    StartOn(*sim_, clientExtra, width, "");
  }

  // Connects the tablet from source (empty: any address), admits it, binds it and starts it.
  void StartOn(TabletSim& sim, uint8_t clientExtra, uint32_t width, const std::string& source) {
    tablet_sim::ConnectOptions options;
    options.source = source;
    ASSERT_EQ(sim.Connect(options), 0) << sim.LastError();
    uint32_t autoAdmission = 0;
    ASSERT_EQ(sim.Certify(&autoAdmission), 0) << sim.LastError();
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"stream tablet", u"1234", &result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    tablet_sim::DeviceInfo device;
    device.clientExtra = clientExtra;
    ASSERT_EQ(sim.SetDevice(device, &result), 0) << sim.LastError();
    tablet_sim::ServerInfo info;
    ASSERT_EQ(sim.GetSrvInfo(&info), 0) << sim.LastError();
    ASSERT_FALSE(info.displays.empty());
    uint16_t monitor = static_cast<uint16_t>(info.displays.front().monitorIndex);
    for (const auto& display : info.displays)
      if (width != 0 && display.width == width) monitor = static_cast<uint16_t>(display.monitorIndex);
    ASSERT_EQ(sim.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.Start(&result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
  }

  // Frames received; waits until count more than now were decoded.
  uint64_t Received() const { return sim_->VideoStats().framesReceived; }
  void WaitMoreFrames(uint64_t more, int timeoutMs = 20000) {
    const uint64_t target = sim_->VideoStats().framesDecoded + more;
    ASSERT_EQ(sim_->WaitFrames(target, timeoutMs), 0) << sim_->LastError();
  }
  // Waits until no frame has come for quiet; false when frames kept coming until the limit.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    uint64_t last = Received();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      const uint64_t now = Received();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }
  double PsnrAgainst(const std::vector<uint8_t>& expected, uint32_t w, uint32_t h) {
    EXPECT_EQ(sim_->WaitVideoIdle(5000), 0);
    tablet_sim::Picture picture;
    EXPECT_EQ(sim_->LastPicture(&picture), 0) << sim_->LastError();
    EXPECT_EQ(picture.width, w);
    EXPECT_EQ(picture.height, h);
    return Psnr(picture.bgra, expected);
  }

  std::unique_ptr<TabletSim> sim_;
};

struct PictureCase {
  const char* name;
  const char* winver;  // 6.2: ten screen copies, then the duplication stand-in
  uint8_t clientExtra;  // 4: SCREEN_EX packets
};

class TabletSeesTheScreen : public StreamOnX, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(TabletSeesTheScreen, DecodedPictureMatchesTheDisplay) {
  setenv("ZELNOR_WINVER", GetParam().winver, 1);
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  ShownPicture shown(0, 0, 640, 480);
  ASSERT_TRUE(shown.ok());
  const std::vector<uint8_t> first = KnownPicture(640, 480, 0);
  shown.Show(first);
  StartTablet(GetParam().clientExtra);
  WaitMoreFrames(15);
  EXPECT_GE(PsnrAgainst(first, 640, 480), 30.0);

  // A new picture reaches the tablet too.
  const std::vector<uint8_t> second = KnownPicture(640, 480, 3);
  shown.Show(second);
  ASSERT_TRUE(Eventually([&] {
    WaitMoreFrames(1);
    return PsnrAgainst(second, 640, 480) >= 30.0;
  }, 20s));
  if (GetParam().clientExtra & 4) {
    EXPECT_EQ(sim_->VideoStats().screenExFrames, sim_->VideoStats().framesReceived);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TabletSeesTheScreen,
                         ::testing::Values(PictureCase{"Win7ScreenCopy", "6.1", 0},
                                           PictureCase{"Win8DuplicationScreenEx", "6.2", 4}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

TEST_F(StreamOnX, SecondDisplayStreamsItsOwnRectangle) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 480, 360, Place::RightOf), 0);
  ShownPicture left(0, 0, 640, 480);
  ShownPicture right(640, 0, 480, 360);
  ASSERT_TRUE(left.ok() && right.ok());
  left.Show(KnownPicture(640, 480, 1));
  const std::vector<uint8_t> expected = KnownPicture(480, 360, 5);
  right.Show(expected);
  StartTablet(4, 480);
  WaitMoreFrames(10);
  EXPECT_GE(PsnrAgainst(expected, 480, 360), 30.0);
}

TEST_F(StreamOnX, AnUnchangedScreenStopsSendingAndAChangeResumes) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  ShownPicture shown(0, 0, 320, 240);
  ASSERT_TRUE(shown.ok());
  shown.Show(KnownPicture(320, 240, 2));
  StartTablet(0);
  SetTuning(0, 1, 200);  // a short frame interval, so that the counts are reached soon

  // Identical frames go on until 150 were counted and 20 more; then the stream rests. (On a
  // loaded machine a pause of the sender alone may last as long as the quiet looked for.)
  ASSERT_TRUE(Eventually([&] { return Received() >= 170u; }, 60s)) << Received() << " frames";
  ASSERT_TRUE(WaitQuiet(1500ms));
  const uint64_t rested = Received();
  EXPECT_GE(rested, 170u);
  EXPECT_EQ(Statistics().TransferSize, 0);  // cleared while frames are skipped

  // At rest the display thread waits until something is drawn or a resend is due: over 3 s its
  // loop runs a handful of times (a look at its tablets once a second, a resend), where polling
  // ran it about 16 times a second.
  framePasses = 0;
  ZelnorCore_Display_SetStageCallback(CountPasses);
  std::this_thread::sleep_for(3s);
  ZelnorCore_Display_SetStageCallback(nullptr);
  EXPECT_LE(framePasses.load(), 8);

  // A change after the quiet spell: that frame and 20 identical ones, then rest again.
  const uint64_t beforeChange = Received();
  shown.Poke(10, 10);
  ASSERT_TRUE(Eventually([&] { return Received() > beforeChange; }, 10s));
  ASSERT_TRUE(WaitQuiet(1500ms));
  const uint64_t afterChange = Received();
  EXPECT_GE(afterChange - beforeChange, 21u);

  // At rest, one identical frame every 3 seconds.
  EXPECT_TRUE(Eventually([&] { return Received() > afterChange; }, 10s));
}

// Tablets that vanish while frames are written to them, by reset and by orderly close, while
// another tablet streams the same display: the core writes on, nothing is torn from under a
// writer, the other tablet's frames keep coming, and nothing is left behind.
TEST_F(StreamOnX, TabletsVanishingMidFrameLeaveTheOtherStreaming) {
  constexpr int kRounds = 200;
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  ShownPicture shown(0, 0, 320, 240);
  ASSERT_TRUE(shown.ok());
  shown.Show(KnownPicture(320, 240, 6));
  StartTablet(0, 0, 2);
  SetTuning(0, 0, 30);  // every frame is sent
  WaitMoreFrames(3);
  const int descriptors = core_test::CountEntries("/proc/self/fd");
  const int threads = core_test::CountEntries("/proc/self/task");

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_TRUE(Eventually(AcceptorsOpen, 10s));
    {
      TabletSim second([](const std::string&) {});
      StartOn(second, 0, 0, "127.0.0.2");
      ASSERT_FALSE(HasFatalFailure());
      // Gone at some point of a frame's write: the frames come every 30 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 5));
      if (round % 2 == 0)
        second.Drop();
      else
        second.Stop(0);
    }
    ASSERT_TRUE(Eventually([] { return ZelnorCore_Client_GetCountConnectedDevice() == 1; }, 20s))
        << ZelnorCore_Client_GetCountConnectedDevice() << " tablets still connected";
    if (round % 50 == 49) WaitMoreFrames(3);
  }
  WaitMoreFrames(3);
  EXPECT_TRUE(Eventually(
      [&] {
        return core_test::CountEntries("/proc/self/fd") == descriptors &&
               core_test::CountEntries("/proc/self/task") == threads;
      },
      20s))
      << "descriptors " << core_test::CountEntries("/proc/self/fd") << " (" << descriptors << " before), threads "
      << core_test::CountEntries("/proc/self/task") << " (" << threads << " before)";
}

TEST_F(StreamOnX, ALongTabletQueueSlowsThePaceAndAnEmptyOneSpeedsItUp) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  ShownPicture shown(0, 0, 320, 240);
  ASSERT_TRUE(shown.ok());
  shown.Show(KnownPicture(320, 240, 4));
  StartTablet(0);
  SetTuning(0, 0, 30);  // every frame is sent
  WaitMoreFrames(3);

  ASSERT_EQ(sim_->ClientQueueCount(12), 0);
  // Four milliseconds more per frame while the queue stays long.
  ASSERT_TRUE(Eventually([&] {
    const ZELNOR_FRAME_STATISTICS stats = Statistics();
    return stats.QueueCnt == 12 && stats.ExtraTime2 >= 40;
  }, 30s));

  ASSERT_EQ(sim_->ClientQueueCount(0), 0);
  ASSERT_TRUE(Eventually([&] {
    const ZELNOR_FRAME_STATISTICS stats = Statistics();
    return stats.QueueCnt == 0 && stats.ExtraTime2 < 10;
  }, 30s));
  WaitMoreFrames(3);
}

}  // namespace
