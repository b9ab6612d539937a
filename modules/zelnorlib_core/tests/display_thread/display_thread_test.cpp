// The display thread's rules on their own: unchanged frames, pacing, the adaptive extra delay
// and screen-mode changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_display_thread.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"

namespace {

using Clock = std::chrono::steady_clock;

// The record isn't put in the global list and gets no thread, so the test's own thread is the one
// that runs the rules on it.
DispInfoPtr NewDisplay() {
  DispInfoPtr display;
  EXPECT_EQ(ZelnorCore_Display_New(&display), 0);
  return display;
}

// Puts the client straight into the global list, under its mutex, once all its fields are set. The
// rules look for tablets there and tell them apart by state, network and bound display.
ClientPtr AddClient(const DispInfoPtr& display, int32_t state, int32_t networkType, int32_t queueCount = 0) {
  ClientPtr client;
  EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
  client->ClientState = state;
  client->ClientNetworkType = networkType;
  client->DispInfo.store(display);
  client->QueueCount = queueCount;
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  Global.ClientContextList.push_back(client);
  return client;
}

// The rules read their settings from globals, and several tests change them. SetUp puts them back
// each time, so the tests don't depend on their order.
class DisplayThreadRules : public ::testing::Test {
 protected:
  void SetUp() override {
    Global.ScreenChangeDetect = 1;
    Global.FrameLimit = 30;
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    Global.UserSetting.ScreenMode = 2;
  }
  void TearDown() override {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    // The clients would otherwise stay in the global list and be seen by the next test when it
    // asks for queues or connections.
    Global.ClientContextList.clear();
  }
};

// ---------------------------------------------------------------------------------------
// Unchanged frames

// Feeds unchanged captures until one is skipped; how many were let through.
int SentBeforeSkip(const DispInfoPtr& display, int limit = 1000) {
  for (int sent = 0; sent < limit; ++sent) {
    // A result other than 0 means that the frame is skipped. The skipped call isn't counted, so a
    // return of 0 says that the very first frame was held back.
    if (ZelnorCore_Display_Capture_ScreenChangeDetect(display, ZELNOR_CAPTURE_UNCHANGED) != 0) return sent;
  }
  return limit;
}

TEST_F(DisplayThreadRules, UnchangedFramesAreSentUntilTheCountsThenOnePerResendInterval) {
  DispInfoPtr display = NewDisplay();
  // The lowest count of key frames at which unchanged frames begin to be counted; with 3 none are.
  display->KeyFrameCount = 4;

  // Two counters fill one after the other: first UnchangedCount up to its limit, then the run of
  // identical frames. The first skip comes when both are full, hence the sum.
  EXPECT_EQ(SentBeforeSkip(display), ZELNOR_UNCHANGED_SEND_LIMIT + ZELNOR_UNCHANGED_RUN_LIMIT);
  EXPECT_EQ(display->UnchangedCount, ZELNOR_UNCHANGED_SEND_LIMIT);

  // A change, then 20 identical frames more.
  EXPECT_EQ(ZelnorCore_Display_Capture_ScreenChangeDetect(display, 0), 0);
  // A change clears the run and leaves UnchangedCount at its limit, so this time the run limit
  // alone has to be filled again.
  EXPECT_EQ(SentBeforeSkip(display), ZELNOR_UNCHANGED_RUN_LIMIT);

  // Once the last send is more than 3 s back, one identical frame goes, then skipping again.
  display->LastSendTime = Clock::now() - std::chrono::milliseconds(ZELNOR_UNCHANGED_RESEND_MS + 100);
  // Letting this frame through also renews the time of the last send, which is why the next one is
  // skipped at once.
  EXPECT_EQ(ZelnorCore_Display_Capture_ScreenChangeDetect(display, ZELNOR_CAPTURE_UNCHANGED), 0);
  EXPECT_EQ(SentBeforeSkip(display), 0);

  // A skipped frame leaves the time of the last send alone, and pauses the thread.
  const Clock::time_point last = display->LastSendTime;
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(ZelnorCore_Display_Capture_ScreenChangeDetect(display, ZELNOR_CAPTURE_UNCHANGED), ZELNOR_CAPTURE_UNCHANGED);
  // The pause happens inside the call, so a thread that meets nothing but unchanged frames doesn't
  // spin.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(display->LastSendTime, last);
}

TEST_F(DisplayThreadRules, CountingStartsOnlyAfterTheFourthKeyFrame) {
  DispInfoPtr display = NewDisplay();
  display->KeyFrameCount = 3;
  // Gets back the limit of 400, which means that none of the 400 unchanged frames was skipped.
  EXPECT_EQ(SentBeforeSkip(display, 400), 400);
  EXPECT_EQ(display->UnchangedCount, 0);
}

TEST_F(DisplayThreadRules, WithoutDetectionEveryResultPassesUnchanged) {
  DispInfoPtr display = NewDisplay();
  display->KeyFrameCount = 10;
  // Both counters are put at their limits, so a frame that passes can't owe it to counters that
  // are still filling.
  display->UnchangedCount = ZELNOR_UNCHANGED_SEND_LIMIT;
  display->UnchangedRun = ZELNOR_UNCHANGED_RUN_LIMIT;
  // Detection is on for the value 1 alone. With any of these values the capture result comes back
  // as it went in, errors included.
  for (int32_t detect : {0, 2, -1}) {
    Global.ScreenChangeDetect = detect;
    for (int r : {0, -1, ZELNOR_CAPTURE_UNCHANGED})
      EXPECT_EQ(ZelnorCore_Display_Capture_ScreenChangeDetect(display, r), r) << "detect " << detect << " r " << r;
  }
}

// A wall-clock step has no say: the last send is a monotonic stamp, so a skip never turns
// into an hour-long pause or an early resend.
TEST_F(DisplayThreadRules, ResendIntervalIsMeasuredOnTheMonotonicClock) {
  // Checked at compile time: changing the field to a wall-clock type stops the build.
  static_assert(std::is_same_v<decltype(_DISP_INFO::LastSendTime), Clock::time_point>);
  DispInfoPtr display = NewDisplay();
  display->KeyFrameCount = 4;
  display->UnchangedCount = ZELNOR_UNCHANGED_SEND_LIMIT;
  display->UnchangedRun = ZELNOR_UNCHANGED_RUN_LIMIT;
  display->LastSendTime = Clock::now();
  EXPECT_EQ(ZelnorCore_Display_Capture_ScreenChangeDetect(display, ZELNOR_CAPTURE_UNCHANGED), ZELNOR_CAPTURE_UNCHANGED);
}

// ---------------------------------------------------------------------------------------
// Pacing

struct DelayCase {
  const char* name;
  std::vector<int32_t> queues;  // one frame each
  int32_t elapsed;
  int32_t startDelay;
  int32_t delay;      // extra delay after the last frame
  int32_t normalize;  // normalise count after the last frame
};

class ExtraDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ExtraDelay, FollowsTheTabletsQueue) {
  const DelayCase& c = GetParam();
  ZELNOR_FRAME_PACING pacing{c.startDelay, 0};
  // The pacing state is handed on from frame to frame, so the order of the queue lengths matters.
  for (int32_t q : c.queues) ZelnorCore_Display_AdjustExtraDelay(q, c.elapsed, pacing);
  EXPECT_EQ(pacing.ExtraDelay, c.delay);
  EXPECT_EQ(pacing.NormalizeCnt, c.normalize);
}

// Queues of 3 to 5 add 1, 6 to 10 add 2 and 12 adds 4, so 3, 7, 12 gives 1 + 2 + 4 = 7. Shorter
// queues count frames, and the eleventh takes 2 off a delay of 20 but leaves one of 2. An empty
// queue also shrinks a delay above the elapsed time: 60 / 2.3 gives 26. With 100 elapsed, a delay
// of 50 isn't shrunk, and the eleventh frame makes it 48.
INSTANTIATE_TEST_SUITE_P(
    Queues, ExtraDelay,
    ::testing::Values(DelayCase{"Queue3AddsOne", {3}, 10, 0, 1, 0}, DelayCase{"Queue5AddsOne", {5}, 10, 0, 1, 0},
                      DelayCase{"Queue6AddsTwo", {6}, 10, 0, 2, 0}, DelayCase{"Queue7AddsTwo", {7}, 10, 0, 2, 0},
                      DelayCase{"Queue10AddsTwo", {10}, 10, 0, 2, 0}, DelayCase{"Queue12AddsFour", {12}, 10, 0, 4, 0},
                      DelayCase{"GrowsPerFrame", {3, 7, 12}, 10, 0, 7, 0},
                      DelayCase{"LongQueueRestartsTheCount", {1, 1, 1, 4}, 10, 0, 1, 0},
                      DelayCase{"ShortQueueOnlyCounts", {1, 2}, 10, 20, 20, 2},
                      DelayCase{"EleventhShortFrameLowersByTwo", std::vector<int32_t>(11, 1), 10, 20, 18, 0},
                      DelayCase{"EleventhFrameKeepsSmallDelay", std::vector<int32_t>(11, 2), 10, 2, 2, 0},
                      DelayCase{"EmptyQueueDivides23", {0}, 10, 60, 26, 1},
                      DelayCase{"EmptyQueueDivides18", {0}, 10, 45, 25, 1},
                      DelayCase{"EmptyQueueDivides15", {0}, 10, 35, 23, 1},
                      DelayCase{"EmptyQueueDivides13", {0}, 10, 25, 19, 1},
                      DelayCase{"EmptyQueueDivides12", {0}, 10, 15, 12, 1},
                      DelayCase{"EmptyQueueKeepsDelayWithinElapsed", {0}, 10, 10, 10, 1},
                      DelayCase{"EmptyQueueOnEleventhFrameLowersByTwo", std::vector<int32_t>(11, 0), 100, 50, 48, 0}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

struct IntervalCase {
  int32_t frameLimit;
  int32_t interval;
};

TEST_F(DisplayThreadRules, FrameIntervalKeepsTheDivisionDefined) {
  // The interval is 1000 divided by the limit in whole numbers, so 30 gives 33 and 60 gives 16.
  // Zero and negative limits give 1000, and 50000, which would divide to 0, gives 1.
  for (const IntervalCase& c : {IntervalCase{30, 33}, IntervalCase{20, 50}, IntervalCase{60, 16}, IntervalCase{1, 1000},
                                IntervalCase{0, 1000}, IntervalCase{-7, 1000}, IntervalCase{1000, 1},
                                IntervalCase{50000, 1}}) {
    Global.FrameLimit = c.frameLimit;
    EXPECT_EQ(ZelnorCore_Display_FrameInterval(), c.interval) << "FrameLimit " << c.frameLimit;
  }
}

TEST_F(DisplayThreadRules, PacingSleepsTheRestOfTheIntervalAndReportsTheHighestStartedQueue) {
  DispInfoPtr display = NewDisplay();
  AddClient(display, CLIENT_STATE_CONNECTED, CLIENT_NETWORK_WIFI, 2);
  AddClient(display, CLIENT_STATE_READY, CLIENT_NETWORK_WIFI, 50);  // not started: not counted
  AddClient(display, CLIENT_STATE_CONNECTED, CLIENT_NETWORK_WIFI, -4);
  EXPECT_EQ(ZelnorCore_Display_GetMaxClientQueueCount(), 2);

  ZELNOR_FRAME_PACING pacing;
  const Clock::time_point before = Clock::now();
  // At 30 frames the interval is 33 ms, of which 12 are used up, so 21 remain. The queue of 2 is
  // too short to add a delay.
  EXPECT_EQ(ZelnorCore_Display_FramePacing(12, pacing), 21);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(21));
  {
    // The block frees the mutex before FramePacing runs again and updates the same statistics.
    std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
    EXPECT_EQ(Global.FrameStatistics.ExtraTime, 21.0);
    EXPECT_EQ(Global.FrameStatistics.QueueCnt, 2);
  }
  // 40 ms is already longer than the interval of 33, so the rest is 0 and not negative.
  EXPECT_EQ(ZelnorCore_Display_FramePacing(40, pacing), 0);
  std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
  EXPECT_EQ(Global.FrameStatistics.ExtraTime, 0.0);
}

// ---------------------------------------------------------------------------------------
// Screen mode

struct ModeCase {
  const char* name;
  int32_t networkType;
  uint8_t mode;
  uint8_t screenModeAfter;
  int32_t frameLimitAfter;  // 17 before
  bool resets;
};

class ScreenModeRequest : public DisplayThreadRules, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ScreenModeRequest, FollowsTheTabletsNetwork) {
  const ModeCase& c = GetParam();
  // No mode in the cases leads to 17, so a limit that was left alone can't be mistaken for one
  // that was set anew.
  Global.FrameLimit = 17;
  DispInfoPtr display = NewDisplay();
  DispInfoPtr other = NewDisplay();
  AddClient(display, CLIENT_STATE_CONNECTED, c.networkType);
  AddClient(other, CLIENT_STATE_CONNECTED, CLIENT_NETWORK_WIFI);  // bound elsewhere: no say here

  ZelnorCore_Display_ResetImgQuality(display, c.mode);

  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    EXPECT_EQ(Global.UserSetting.ScreenMode, c.screenModeAfter);
  }
  EXPECT_EQ(Global.FrameLimit, c.frameLimitAfter);
  {
    std::lock_guard<RankedMutex> lock(display->ResetLock);
    EXPECT_EQ(display->bReset, c.resets ? 1 : 0);
  }
  // Every case wakes the display's thread.
  EXPECT_EQ(display->DisplayThreadEvent->State, ZELNOR_EVENT_SIGNALED);
  EXPECT_NE(other->DisplayThreadEvent->State, ZELNOR_EVENT_SIGNALED);
}

// On Wi-Fi, mode 3 brings a limit of 60 and mode 1 a limit of 20. A tablet on either USB network
// keeps mode 2, yet the limit becomes 30 and the display is still reset. Asking for the mode
// already set changes neither the limit nor the reset flag.
INSTANTIATE_TEST_SUITE_P(Modes, ScreenModeRequest,
                         ::testing::Values(ModeCase{"SameModeOnlyWakes", CLIENT_NETWORK_WIFI, 2, 2, 17, false},
                                           ModeCase{"WifiTabletChangesMode", CLIENT_NETWORK_WIFI, 3, 3, 60, true},
                                           ModeCase{"WifiTabletLowMode", CLIENT_NETWORK_WIFI, 1, 1, 20, true},
                                           ModeCase{"AdbTabletKeepsMode", CLIENT_NETWORK_ADB_USB, 3, 2, 30, true},
                                           ModeCase{"UsbmuxdTabletKeepsMode", CLIENT_NETWORK_ITUNES_USB, 1, 2, 30, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(DisplayThreadRules, ScreenModeOfNoDisplayIsIgnored) {
  Global.FrameLimit = 17;
  ZelnorCore_Display_ResetImgQuality(nullptr, 3);
  // The untouched limit shows that a null display ends the request before any setting changes,
  // although mode 3 differs from the current one.
  EXPECT_EQ(Global.FrameLimit, 17);
}

TEST_F(DisplayThreadRules, ConnectedMeansAStartedTabletBoundToThisDisplay) {
  DispInfoPtr display = NewDisplay();
  DispInfoPtr other = NewDisplay();
  EXPECT_FALSE(ZelnorCore_Display_IsConnected(display));
  AddClient(display, CLIENT_STATE_READY, CLIENT_NETWORK_WIFI);
  AddClient(other, CLIENT_STATE_CONNECTED, CLIENT_NETWORK_WIFI);
  // Neither half is enough: one tablet is bound here but hasn't started, the other has started but
  // is bound elsewhere.
  EXPECT_FALSE(ZelnorCore_Display_IsConnected(display));
  AddClient(display, CLIENT_STATE_CONNECTED, CLIENT_NETWORK_ADB_USB);
  EXPECT_TRUE(ZelnorCore_Display_IsConnected(display));
}

}  // namespace
