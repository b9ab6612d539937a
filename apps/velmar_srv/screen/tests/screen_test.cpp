// The screen stream: its packet head, pacing and the drivers' copies, and
// DataThread writing a test picture on a socket pair, read and decoded as the tablet does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../../requests/tests/srv_log_capture.h"
#include "capture/capture.h"
#include "shm/shm.h"
#include "srv_frame_gate.h"
#include "srv_messages.h"
#include "srv_screen.h"
#include "sysinfo/sysinfo.h"
#include "tablet_sim_video.h"
#include "tablet_sim_wire.h"
#include "screen_test_util.h"
#include "wait_until.h"
#include "zelnor/data_size_text.h"

namespace {

using namespace std::chrono_literals;
using screen_test::FakeHost;
using screen_test::TabletReader;

TEST(ScreenPieces, PacingTable) {
  struct Step {
    int elapsed;
    int queue;
    int sleep;        // what the frame sleeps in all
    int pacingSleep;  // of it, the rest of the frame period
    int extraDelay;
    int extraCount;
  };
  const struct {
    const char* name;
    SrvPacingSettings settings;
    std::vector<Step> steps;
  } cases[] = {
      {"fixed delay ignores the queue", {true, 40, true, 30}, {{5, 20, 40, 0, 0, 0}, {50, 20, 40, 0, 0, 0}}},
      {"a negative fixed delay sleeps 0", {true, -3, false, 0}, {{5, 0, 0, 0, 0, 0}}},
      {"limit 30 aims at 33 ms", {false, 0, true, 30}, {{3, 0, 30, 30, 0, 1}, {40, 0, 0, 0, 0, 2}}},
      {"no limit aims at 17 ms", {false, 0, false, 30}, {{7, 1, 10, 10, 0, 1}, {17, 2, 0, 0, 0, 2}}},
      {"a limit of 0 counts as none", {false, 0, true, 0}, {{0, 0, 17, 17, 0, 1}}},
      {"queue steps raise the extra delay by 1, 2 and 4",
       {false, 0, false, 0},
       {{17, 3, 1, 0, 1, 0}, {17, 5, 2, 0, 2, 0}, {17, 6, 4, 0, 4, 0}, {17, 10, 6, 0, 6, 0}, {17, 11, 10, 0, 10, 0},
        {17, 100, 14, 0, 14, 0}}},
  };
  for (const auto& c : cases) {
    SrvPacingState state;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(SrvPaceFrame(c.settings, s.elapsed, s.queue, &state), s.sleep) << c.name << " step " << i;
      if (c.settings.useFixedDelay) continue;
      EXPECT_EQ(state.pacingSleep, s.pacingSleep) << c.name << " step " << i;
      EXPECT_EQ(state.extraDelay, s.extraDelay) << c.name << " step " << i;
      EXPECT_EQ(state.extraDelayCount, s.extraCount) << c.name << " step " << i;
    }
  }
}

TEST(ScreenPieces, ExtraDelayFallsBackAfterElevenQuietFrames) {
  SrvPacingState state;
  const SrvPacingSettings none;
  for (int i = 0; i < 3; ++i) SrvPaceFrame(none, 17, 11, &state);
  ASSERT_EQ(state.extraDelay, 12);
  for (int i = 0; i < 10; ++i) SrvPaceFrame(none, 17, 0, &state);
  EXPECT_EQ(state.extraDelay, 12);
  EXPECT_EQ(state.extraDelayCount, 10);
  EXPECT_EQ(SrvPaceFrame(none, 17, 2, &state), 10);
  EXPECT_EQ(state.extraDelayCount, 0);
  // Never below 2 once it rose: 2 is left as it is.
  state.extraDelay = 2;
  for (int i = 0; i < 11; ++i) SrvPaceFrame(none, 17, 1, &state);
  EXPECT_EQ(state.extraDelay, 2);
}

TEST(ScreenPieces, PacketHeads) {
  std::vector<uint8_t> room(kSrvScreenHeadRoom, 0xEE);
  size_t start = SrvWriteScreenHead(room.data(), false, 0x1234, 640, 480);
  ASSERT_EQ(start, 28u);
  EXPECT_EQ(std::vector<uint8_t>(room.begin() + 28, room.end()),
            (std::vector<uint8_t>{0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00}));

  std::fill(room.begin(), room.end(), 0xEE);  // what an earlier frame left there
  start = SrvWriteScreenHead(room.data(), true, 0x1234, 640, 480);
  ASSERT_EQ(start, 0u);
  std::vector<uint8_t> want{0x01, 0x02, 0x02, 0x00, 0x08, 0x00, 0x50, 0x12, 0x00, 0x00,  // n + 28
                            0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00};
  want.resize(34, 0x00);
  for (uint8_t b : {0x34, 0x12, 0x00, 0x00}) want.push_back(b);
  EXPECT_EQ(room, want);
}

TEST(ScreenPieces, BackendByVersion) {
  namespace plat = zelnor::platform;
  const struct {
    const char* version;
    bool virtualScreen;
    SrvScreenBackend backend;
  } cases[] = {
      {"5.1", false, SrvScreenBackend::kGdi},  {"5.1", true, SrvScreenBackend::kXpdm},
      {"6.0", true, SrvScreenBackend::kXpdm},  {"6.1", true, SrvScreenBackend::kGdi},
      {"6.2", true, SrvScreenBackend::kKmdod}, {"6.2", false, SrvScreenBackend::kGdi},
  };
  for (const auto& c : cases) {
    plat::WinVersionProfile profile;
    ASSERT_TRUE(plat::ProfileForVersion(c.version, &profile));
    plat::SetSimProfile(profile);
    EXPECT_EQ(SrvChooseScreenBackend(c.virtualScreen), c.backend) << c.version << " " << c.virtualScreen;
  }
  plat::WinVersionProfile win7;
  plat::ProfileForVersion("6.1", &win7);
  plat::SetSimProfile(win7);
}

TEST(ScreenPieces, KmdodAreaIsCentredAndOversizeRefused) {
  constexpr int kSide = kSrvKmdodSide;
  std::vector<uint8_t> driver(static_cast<size_t>(kSide) * kSide * 4);
  // Each pixel holds its own column and row.
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      uint8_t* p = &driver[(static_cast<size_t>(y) * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(x >> 8);
      p[2] = static_cast<uint8_t>(y);
      p[3] = static_cast<uint8_t>(y >> 8);
    }
  }
  const struct {
    int width, height;
  } sizes[] = {{800, 600}, {801, 599}, {2560, 2560}, {1, 2560}};
  for (const auto& s : sizes) {
    std::vector<uint8_t> dst(static_cast<size_t>(s.width) * s.height * 4);
    ASSERT_TRUE(SrvCopyKmdodArea(driver.data(), s.width, s.height, dst.data()));
    const int left = 1280 - s.width / 2, top = 1280 - s.height / 2;
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{s.width - 1, s.height - 1}, std::pair{s.width / 2, 0}}) {
      const uint8_t* p = &dst[(static_cast<size_t>(y) * s.width + x) * 4];
      EXPECT_EQ(p[0] | p[1] << 8, left + x) << s.width << "x" << s.height;
      EXPECT_EQ(p[2] | p[3] << 8, top + y) << s.width << "x" << s.height;
    }
  }
  ClearCapturedLog();
  std::vector<uint8_t> dst(4);
  for (const auto& s : {std::pair{2561, 100}, std::pair{100, 2561}}) {
    EXPECT_FALSE(SrvCopyKmdodArea(driver.data(), s.first, s.second, dst.data()));
  }
  EXPECT_TRUE(LogHas("KMDOD area refused, width: 2561, height: 100"));
}

// nxvdrsvc's screen objects in this process (the sim), answering every request with a picture
// whose bytes are all the request's x (its low byte); the rest of the buffer is 0xEE.
class FakeSecureScreen {
 public:
  explicit FakeSecureScreen(zelnor::platform::SharedObjects& objects) {
    setting_ = objects.CreateMapping("NXVDRSVC_MAP_SCREEN_SETTING", 20, nullptr);
    buf_ = objects.CreateMapping("NXVDRSVC_MAP_SCREEN_BUF", kSrvSvcScreenBufBytes, nullptr);
    start_ = objects.CreateEvent("NXVDRSVC_SCREEN_START_EVENT", nullptr);
    end_ = objects.CreateEvent("NXVDRSVC_SCREEN_END_EVENT", nullptr);
    settingView_ = setting_->Map(20, nullptr);
    bufView_ = buf_->Map(kSrvSvcScreenBufBytes, nullptr);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (start_->Wait(20, nullptr) != zelnor::platform::ShmWait::Signaled) continue;
        ++requests_;
        // Read only when answering: the requester writes the next request once the answer
        // came (or its wait ran out, which orders nothing).
        if (!answering_) continue;
        int32_t request[5];
        std::memcpy(request, settingView_->Data(), sizeof request);
        const size_t bytes = static_cast<size_t>(request[2]) * request[3] * 4;
        std::memset(bufView_->Data(), static_cast<uint8_t>(request[0]), bytes);
        std::memset(bufView_->Data() + bytes, 0xEE, kSrvSvcScreenBufBytes - bytes);
        end_->Set(nullptr);
      }
    });
  }
  ~FakeSecureScreen() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> answering_{true};
  std::atomic<int> requests_{0};

 private:
  std::unique_ptr<zelnor::platform::ShmMapping> setting_, buf_;
  std::unique_ptr<zelnor::platform::ShmView> settingView_, bufView_;
  std::unique_ptr<zelnor::platform::ShmEvent> start_, end_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ScreenPieces, SecureDesktopCopy) {
  const auto objects = zelnor::platform::CreateSimSharedObjects();
  std::vector<uint8_t> dst(64 * 48 * 4 + 1, 0x55);
  // Without the service nothing is copied.
  EXPECT_FALSE(QVSvcCopyScreenBuff(*objects, dst.data(), 0, 0, 64, 48));

  FakeSecureScreen service(*objects);
  ASSERT_TRUE(QVSvcCopyScreenBuff(*objects, dst.data(), 7, 0, 64, 48));
  EXPECT_EQ(dst[0], 7);
  EXPECT_EQ(dst[64 * 48 * 4 - 1], 7);
  EXPECT_EQ(dst.back(), 0x55);  // width x height x 4 bytes, no more

  // An area the 25 MiB view cannot hold is refused without asking the service: 3840 x 2160
  // needs 31.6 MiB. 2560 x 2560 fits exactly.
  const int before = service.requests_;
  std::vector<uint8_t> big(static_cast<size_t>(3840) * 2160 * 4);
  EXPECT_FALSE(QVSvcCopyScreenBuff(*objects, big.data(), 0, 0, 3840, 2160));
  EXPECT_EQ(service.requests_, before);
  EXPECT_TRUE(QVSvcCopyScreenBuff(*objects, big.data(), 0, 0, 2560, 2560));
}

// --- DataThread ---

// A still picture: coloured blocks over a gradient.
uint32_t TestPixel(int x, int y) {
  const uint8_t b = static_cast<uint8_t>(x * 255 / 320), g = static_cast<uint8_t>(y * 255 / 240);
  const uint8_t r = ((x / 40 + y / 40) % 2) ? 220 : 30;
  return b | g << 8 | r << 16;
}

class TestCapturer : public zelnor::platform::ScreenCapturer {
 public:
  explicit TestCapturer(std::atomic<int>* captures) : captures_(captures) {}
  int Capture(const zelnor::platform::CaptureRect& rect, uint8_t* dst, size_t dstSize) override {
    if (dstSize < static_cast<size_t>(rect.width) * rect.height * 4) return zelnor::platform::kCaptureBadArgument;
    for (int y = 0; y < rect.height; ++y) {
      for (int x = 0; x < rect.width; ++x) {
        const uint32_t p = TestPixel(rect.x + x, rect.y + y);
        std::memcpy(dst + (static_cast<size_t>(y) * rect.width + x) * 4, &p, 4);
      }
    }
    ++*captures_;
    return 0;
  }

 private:
  std::atomic<int>* captures_;
};

double Psnr(const tablet_sim::Picture& picture, int left, int top) {
  return screen_test::Psnr(picture, left, top, TestPixel);
}

class DataThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Screen_Encode_Event.SetEvent();
    g_Screen_Encode_Done_Event.SetEvent();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    serverFd_ = fds[0];
    tabletFd_ = fds[1];
    setup_.host = host_;
    setup_.state = state_;
    setup_.poster = poster_;
    setup_.makeCapturer = [this] { return std::make_unique<TestCapturer>(&captures_); };
    setup_.retryGap = 10ms;
  }
  void TearDown() override {
    thread_.Stop();
    g_Screen_Encode_Event.SetEvent();
    const int fd = thread_.Param()->hSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  void Start() {
    thread_.Param()->hSocket = serverFd_;
    const SrvScreenThreadSetup setup = setup_;
    ASSERT_TRUE(thread_.Start([setup](SrvThreadRun& run) { SrvDataThread(run, setup); }));
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<SrvScreenState> state_ = std::make_shared<SrvScreenState>();
  std::shared_ptr<screen_test::ClosePoster> poster_ = std::make_shared<screen_test::ClosePoster>();
  std::atomic<int> captures_{0};
  SrvScreenThreadSetup setup_;
  SrvThread thread_{{L"CVelmar_SrvDlg::StopThread_Data", L"m_pThread_Data", "DataThread"}, 5000ms};
  int serverFd_ = -1, tabletFd_ = -1;
};

TEST_F(DataThreadTest, StreamsDecodablePacketsOfBothLayouts) {
  ::close(serverFd_);
  ::close(tabletFd_);
  for (const bool screenEx : {false, true}) {
    SCOPED_TRACE(screenEx ? "SCREEN_EX" : "SCREEN");
    host_->screenEx = screenEx;
    host_->x = screenEx ? 40 : 0;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    serverFd_ = fds[0];
    TabletReader tablet(fds[1]);
    Start();
    std::string why;
    ASSERT_EQ(tablet.Sink().WaitFrames(5, 10000, &why), 0) << why;
    thread_.Stop();
    EXPECT_EQ(tablet.Problems(), std::vector<std::string>{});
    for (const tablet_sim::Packet& p : tablet.Packets()) {
      ASSERT_EQ(p.header.major_type, VELMAR_MAJOR_DATA);
      if (!screenEx) {
        ASSERT_EQ(p.header.minor_type, VELMAR_DATA_SCREEN);
        continue;
      }
      ASSERT_EQ(p.header.minor_type, VELMAR_DATA_SCREEN_EX);
      ASSERT_GE(p.payload.size(), 28u);
      VelmarScreenExInfo info;
      std::memcpy(&info, p.payload.data(), sizeof info);
      EXPECT_EQ(info.width, 320u);
      EXPECT_EQ(info.height, 240u);
      EXPECT_EQ(info.frameSize, p.payload.size() - 28);
      EXPECT_EQ(std::vector<uint8_t>(p.payload.begin() + 8, p.payload.begin() + 24), std::vector<uint8_t>(16, 0));
    }
    tablet_sim::Picture picture;
    ASSERT_EQ(tablet.Sink().LastPicture(&picture, &why), 0) << why;
    ASSERT_EQ(picture.width, 320u);
    ASSERT_EQ(picture.height, 240u);
    EXPECT_GE(Psnr(picture, host_->x, 0), 30.0);
    // The descriptor went back to the record.
    EXPECT_EQ(thread_.Param()->hSocket.load(), fds[0]);
    thread_.Param()->hSocket = -1;
    ::close(fds[0]);
  }
  EXPECT_GT(state_->m_nFrameCount.load(), 0u);
  // The data used in the tray program's form, of every byte sent.
  EXPECT_EQ(state_->DataSize(), zelnor::DataSizeText(SrvScreenTotalBytes()));
  EXPECT_EQ(poster_->closes.load(), 0);
}

TEST_F(DataThreadTest, ClosedGateSendsNothingAndStopStillEnds) {
  // Offline too: a thread that was stopped leaves the connection to its stopper.
  host_->online = false;
  TabletReader tablet(tabletFd_);
  g_Screen_Encode_Event.ResetEvent();
  Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tablet.Count(), 0u);
  EXPECT_EQ(captures_.load(), 0);
  EXPECT_EQ(thread_.Stop(), SrvThread::StopResult::kClosed);
  EXPECT_EQ(poster_->closes.load(), 0);
  // A thread that ended leaves no frame in work.
  EXPECT_TRUE(g_Screen_Encode_Done_Event.IsSet());
}

TEST_F(DataThreadTest, ResetRebuildsForTheNewArea) {
  TabletReader tablet(tabletFd_);
  Start();
  std::string why;
  ASSERT_EQ(tablet.Sink().WaitFrames(2, 10000, &why), 0) << why;
  g_Screen_Encode_Event.ResetEvent();
  ASSERT_TRUE(g_Screen_Encode_Done_Event.Wait(1500ms));
  host_->width = 160;
  host_->height = 120;
  host_->x = 100;
  host_->reset = true;
  g_Screen_Encode_Event.SetEvent();
  ASSERT_TRUE(zelnor_test::WaitUntil([&] {
    tablet_sim::Picture p;
    std::string w;
    return tablet.Sink().LastPicture(&p, &w) == 0 && p.width == 160 && Psnr(p, 100, 0) >= 30;
  }, 10s));
  EXPECT_TRUE(LogHas("[DataThread] <== reset display information"));
}

// The encoder settings are read at every rebuild: the encoder opened then has the values of
// that moment, and with a key-frame interval of 0 every picture of the stream is a key frame.
TEST_F(DataThreadTest, RebuildOpensTheEncoderWithTheSettingsOfThatMoment) {
  TabletReader tablet(tabletFd_);
  ClearCapturedLog();
  Start();
  std::string why;
  ASSERT_EQ(tablet.Sink().WaitFrames(15, 10000, &why), 0) << why;
  EXPECT_TRUE(LogHas("[DataThread] encoder opened, width: 320, height: 240, qmin: 2, gop_size: 12"));
  const std::vector<tablet_sim::FrameArrival> before = tablet.Sink().Arrivals();
  EXPECT_GT(std::count_if(before.begin(), before.end(), [](const auto& a) { return !a.keyFrame; }), 0);

  host_->qmin = 14;
  host_->gop = 0;
  host_->reset = true;
  ASSERT_TRUE(zelnor_test::WaitUntil(
      [] { return LogHas("[DataThread] encoder opened, width: 320, height: 240, qmin: 14, gop_size: 0"); }, 10s));
  // A frame of the old encoder may still be on its way.
  const uint64_t rebuilt = tablet.Sink().Stats().framesReceived + 1;
  ASSERT_EQ(tablet.Sink().WaitFrames(rebuilt + 10, 10000, &why), 0) << why;
  for (const tablet_sim::FrameArrival& a : tablet.Sink().Arrivals()) {
    if (a.index > rebuilt) EXPECT_TRUE(a.keyFrame) << a.index;
  }
}

TEST_F(DataThreadTest, NoAreaWaitsForARebuild) {
  host_->width = 0;
  TabletReader tablet(tabletFd_);
  Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(thread_.Running());
  EXPECT_EQ(tablet.Count(), 0u);
  EXPECT_EQ(poster_->closes.load(), 0);
  host_->width = 320;
  host_->reset = true;
  std::string why;
  ASSERT_EQ(tablet.Sink().WaitFrames(2, 10000, &why), 0) << why;
}

TEST_F(DataThreadTest, PartialWriteStaysFramed) {
  // A small send buffer and a tablet that stops reading for longer than the send time-out:
  // sends stop part way, and the rest goes later.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(serverFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  setup_.sendTimeout = 250ms;
  setup_.retryGap = 50ms;
  TabletReader tablet(tabletFd_);
  tablet.Pause(true);
  ClearCapturedLog();
  Start();
  ASSERT_TRUE(zelnor_test::WaitUntil([] { return LogHas("[DataThread] error: send screen data"); }, 10s));
  tablet.Pause(false);
  std::string why;
  ASSERT_EQ(tablet.Sink().WaitFrames(5, 10000, &why), 0) << why;
  thread_.Stop();
  EXPECT_EQ(tablet.Problems(), std::vector<std::string>{});
  EXPECT_EQ(poster_->closes.load(), 0) << CapturedLogText();
}

TEST_F(DataThreadTest, OfflineFailedSendEndsAtOnce) {
  host_->online = false;
  ::close(tabletFd_);
  ClearCapturedLog();
  Start();
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return !thread_.Running(); }, 10s));
  EXPECT_EQ(poster_->closes.load(), 1);
  EXPECT_TRUE(LogHas("retrycnt: 1,"));
  EXPECT_FALSE(LogHas("retrycnt: 2,"));
  EXPECT_TRUE(LogHas("InternetGetConnectedStateEx"));
}

TEST_F(DataThreadTest, OnlineFailedSendIsTriedEightTimes) {
  ::close(tabletFd_);
  ClearCapturedLog();
  Start();
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return !thread_.Running(); }, 10s));
  EXPECT_EQ(poster_->closes.load(), 1);
  EXPECT_TRUE(LogHas("end of retry, retrycnt: 8"));
}

TEST_F(DataThreadTest, SecureDesktopTimeOutRepeatsTheLastPicture) {
  const std::shared_ptr<zelnor::platform::SharedObjects> objects = zelnor::platform::CreateSimSharedObjects();
  setup_.sharedObjects = objects;
  FakeSecureScreen service(*objects);
  host_->secure = true;
  host_->width = 64;
  host_->height = 48;
  TabletReader tablet(tabletFd_);
  Start();
  std::string why;
  ASSERT_EQ(tablet.Sink().WaitFrames(2, 10000, &why), 0) << why;
  service.answering_ = false;
  const uint64_t before = tablet.Sink().Stats().framesReceived;
  // The 2000 ms wait runs out, and the frame goes with the buffer's last picture.
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return tablet.Sink().Stats().framesReceived > before + 1; }, 10s));
  EXPECT_TRUE(LogHas("[QVSvcCopyScreenBuff] error: wfso"));
  EXPECT_EQ(captures_.load(), 0);  // nothing from the desktop copy
}

}  // namespace
