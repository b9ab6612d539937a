// The core streaming to a tablet while the X server changes under it: the root switched between
// two sizes many times, and the server killed and started again. The host never exits: frames
// fail while the screen cannot be read and resume at the new size, discovery answers throughout,
// and the core cleans up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_seam.h"
#include "core_test_util.h"
#include "net_test_util.h"
#include "tablet_sim.h"
#include "xorg_dummy.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnorcore_uirequest.h"
#include "zelnorlib/zelnorlib.h"

// Last: Xlib's macros (None, Above, Below) clash with names in the headers above.
#include "own_xorg.h"

using namespace std::chrono_literals;
using tablet_sim::TabletSim;
using zelnor::testing::XorgDummy;

namespace {

using core_test::DiscoveryAnswers;
using core_test::Eventually;

void SetTuning(int32_t fixedDelay, int32_t detect, int32_t frameLimit) {
  ZELNOR_TUNING_SETTING tuning{};
  tuning.bGet = 0;
  tuning.FixedDelayTime = fixedDelay;
  tuning.ScreenChangeDetect = detect;
  tuning.FrameLimit = frameLimit;
  tuning.AudioFetchCnt = 4;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &tuning), 0);
}

// The core with one tablet streaming the primary display; the X server is the test's.
class StreamWhileXChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    setenv("ZELNOR_WINVER", "6.1", 1);
  }
  void TearDown() override {
    zelnor::platform::SetCaptureReadPauseForTest(0ms);
    if (sim_) {
      EXPECT_EQ(sim_->ViolationCount(), 0u) << ::testing::PrintToString(sim_->Violations());
      sim_->Stop();
    }
    ZelnorCore_Cleanup();
    sim_.reset();
    // The display service keeps its connection for the process; the next test's server may be
    // another one.
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    Global.DisplayProvider.reset();
  }

  void StartTablet() {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ASSERT_EQ(ZelnorCore_SetMaxClient(1), 0);
    ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
    sim_ = std::make_unique<TabletSim>();
    ASSERT_EQ(sim_->EnableVideo(), 0);
    ASSERT_EQ(sim_->Connect(tablet_sim::ConnectOptions{}), 0) << sim_->LastError();
    uint32_t autoAdmission = 0;
    ASSERT_EQ(sim_->Certify(&autoAdmission), 0) << sim_->LastError();
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim_->Confirm(CERTIFICATION_TYPE_AUTO, u"x tablet", u"1234", &result), 0) << sim_->LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim_->SetDevice(tablet_sim::DeviceInfo{}, &result), 0) << sim_->LastError();
    tablet_sim::ServerInfo info;
    ASSERT_EQ(sim_->GetSrvInfo(&info), 0) << sim_->LastError();
    ASSERT_FALSE(info.displays.empty());
    const uint16_t monitor = static_cast<uint16_t>(info.displays.front().monitorIndex);
    ASSERT_EQ(sim_->SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result), 0) << sim_->LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim_->Start(&result), 0) << sim_->LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim_->ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
    SetTuning(0, 0, 30);  // every frame is sent
  }

  uint64_t Decoded() const { return sim_->VideoStats().framesDecoded; }
  void WaitMoreFrames(uint64_t more, int timeoutMs = 30000) {
    ASSERT_EQ(sim_->WaitFrames(Decoded() + more, timeoutMs), 0) << sim_->LastError();
  }
  // Frames come again, and the last one decoded has this size.
  bool FramesOfSize(uint32_t w, uint32_t h) {
    return Eventually(
        [&] {
          if (sim_->WaitFrames(Decoded() + 1, 2000) != 0) return false;
          tablet_sim::Picture picture;
          return sim_->LastPicture(&picture) == 0 && picture.width == w && picture.height == h;
        },
        60s);
  }

  std::unique_ptr<TabletSim> sim_;
};

class RootSizeSwitches : public StreamWhileXChanges {
 protected:
  static void SetUpTestSuite() { XorgDummy::Start(); }
  void SetUp() override {
    StreamWhileXChanges::SetUp();
    ASSERT_TRUE(XorgDummy::Running()) << "Xorg with the dummy driver did not start";
    ASSERT_EQ(XorgDummy::Reset(), 0);
  }
};

// Each switch lands while frames are read, some of them inside the widened window between the
// size check and the read: those reads are X errors and fail their frames.
TEST_F(RootSizeSwitches, AHundredSwitchesWhileStreamingThenFramesAtTheNewSize) {
  constexpr int kSwitches = 100;
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  StartTablet();
  ASSERT_FALSE(HasFatalFailure());
  WaitMoreFrames(3);
  ASSERT_TRUE(FramesOfSize(640, 480));

  zelnor::platform::SetCaptureReadPauseForTest(20ms);
  for (int i = 0; i < kSwitches; ++i) {
    SCOPED_TRACE(::testing::Message() << "switch " << i);
    if (i % 2 == 0)
      ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
    else
      ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 7));
  }
  zelnor::platform::SetCaptureReadPauseForTest(0ms);
  // The last switch was to 640x480; one more to the other size.
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  EXPECT_TRUE(FramesOfSize(320, 240));
  EXPECT_TRUE(DiscoveryAnswers());
}

class XServerKilled : public StreamWhileXChanges {
 protected:
  void SetUp() override {
    StreamWhileXChanges::SetUp();
    ASSERT_EQ(xorg_.Start(), 0);
    setenv("DISPLAY", xorg_.Name().c_str(), 1);
  }
  void TearDown() override {
    StreamWhileXChanges::TearDown();
    xorg_.Kill();
  }
  core_test::OwnXorg xorg_;
};

TEST_F(XServerKilled, TheHostStaysUpAndStreamsAgainOnceTheServerIsBack) {
  StartTablet();
  ASSERT_FALSE(HasFatalFailure());
  WaitMoreFrames(3);

  xorg_.Kill();
  // Frames fail while the server is gone; everything else goes on.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Eventually([] { return DiscoveryAnswers(); }));
  EXPECT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 1);

  ASSERT_EQ(xorg_.Start(), 0);
  WaitMoreFrames(5);
  EXPECT_TRUE(DiscoveryAnswers());

  // The host's own cleanup, with the tablet still there.
  sim_->Stop();
  sim_.reset();
  EXPECT_EQ(ZelnorLibCleanup(), 0);
}

}  // namespace
