// The screen through the Google tunnel on a real X server (Xorg, dummy driver): a tunnel tablet
// is admitted on stream 0, starts, and decodes the frames that arrive on stream 1; STOP and
// START again; signing out while frames stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "shown_picture.h"
#include "tunnel_harness.h"
#include "xorg_dummy.h"
#include "zelnorcore_uirequest.h"

namespace google_test {
namespace {

using core_test::CountStops;
using core_test::Eventually;

// Colour blocks and a gradient; seed varies them.
std::vector<uint8_t> Picture(int w, int h, int seed) {
  // Four bytes for each pixel, written in the order p[0] to p[3]. The width is widened to size_t
  // first, so the product is not computed in int.
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Byte 0 steps through four vertical blocks: x * 4 / w is 0 to 3, so at width 320 the column
      // x = 160 gives 2 * 60 = 120. The seed adds 20 each; seed 6 in the last block gives 180 +
      // 120 = 300, which the cast wraps to 44.
      uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>((x * 4 / w) * 60 + seed * 20);
      // Dividing by h - 1 and w - 1 lets the last row and column reach exactly 255. Both sizes
      // must therefore be at least 2, or this divides by zero.
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[3] = 0;
    }
  return bgra;
}

class TunnelFrames : public zelnor::testing::XorgDummyTest, public TunnelHarness {
 protected:
  // Hides the base class's static function of the same name, so that one has to be called by hand.
  // The display provider is global and outlives the single tests; it is dropped before the base
  // class tears down, and the inner block frees its mutex first.
  static void TearDownTestSuite() {
    StopServer();
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }
  // The order matters: the environment, the screen mode and the first picture are all in place
  // before the core starts, so the first frame already has the 320x240 screen to show.
  void SetUp() override {
    XorgDummyTest::SetUp();
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    setenv("ZELNOR_WINVER", "6.1", 1);
    ASSERT_EQ(zelnor::testing::XorgDummy::SetMode("DUMMY0", 320, 240), 0);
    shown_ = std::make_unique<ShownPicture>(0, 0, 320, 240);
    ASSERT_TRUE(shown_->ok());
    shown_->Show(Picture(320, 240, 0));
    ASSERT_NO_FATAL_FAILURE(StartCoreSignedIn());
  }
  // The reverse of SetUp: the core stops first, so the picture stays up for as long as anything
  // may still capture it.
  void TearDown() override {
    StopAll();
    shown_.reset();
  }

  VELMAR_RESPONSE_RESULT Request(TunnelTablet& tablet, uint16_t minor, const Bytes& payload = {}) {
    tablet_sim::Packet response;
    EXPECT_TRUE(tablet.Exchange(0, minor, payload, &response)) << minor;
    return ResultOf(response);
  }

  // Admitted, described, bound to the display and started on the display page.
  TunnelTablet& StreamingTablet() {
    // EXPECT is used throughout because ASSERT cannot return from a function that gives back a
    // reference. A step that fails is reported and the later steps still run.
    TunnelTablet& tablet = ConnectedTablet();
    std::string why;
    EXPECT_TRUE(tablet.EnableVideo(1, &why)) << why;
    // RecordBytes copies the record byte for byte, so the fields left unset and the padding are
    // zeroed here.
    REQUEST_CLIENT_INFO device;
    std::memset(&device, 0, sizeof device);
    device.nameLength =
        static_cast<uint32_t>(VelmarPutText(device, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), u"tunnel tablet"));
    device.resolution = RESOLUTION_INFO{1280, 800, 2, 0};
    device.dispExtend = DISP_EXTEND{0, 1280, 800};
    EXPECT_EQ(Request(tablet, VELMAR_MINOR_SET_DEVICE, RecordBytes(device)).result, RESULT_SUCCESS);
    tablet_sim::Packet info;
    EXPECT_TRUE(tablet.Exchange(0, VELMAR_MINOR_GET_SRV_INFO, {}, &info));
    tablet_sim::ServerInfo server;
    EXPECT_TRUE(tablet_sim::CheckPcSetInfo(info.payload, &server).empty());
    // The display to bind comes from the PC's own answer, so GET_SRV_INFO has to precede
    // SET_RESOLUTION. An empty list falls back to index 0.
    const uint16_t monitor = server.displays.empty() ? 0 : static_cast<uint16_t>(server.displays.front().monitorIndex);
    EXPECT_EQ(Request(tablet, VELMAR_MINOR_SET_RESOLUTION, RecordBytes(RESOLUTION_INFO{1280, 800, 2, monitor})).result,
              RESULT_SUCCESS);
    EXPECT_EQ(Request(tablet, VELMAR_MINOR_START).result, RESULT_SUCCESS);
    uint8_t page[4];
    VelmarStore(page, VELMAR_SCREEN_DISPLAY_PAGE);
    EXPECT_TRUE(tablet.SendPacket(0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, Bytes(page, page + 4)));
    return tablet;
  }

  void WaitMoreDecoded(TunnelTablet& tablet, uint64_t more) {
    // The target counts from what is decoded now: with 12 frames decoded and more = 3 it waits for
    // 15. Frames from before the call never satisfy it.
    const uint64_t target = tablet.Video()->Stats().framesDecoded + more;
    std::string why;
    ASSERT_EQ(tablet.Video()->WaitFrames(target, 30000, &why), 0) << why;
  }

  std::unique_ptr<ShownPicture> shown_;
};

bool IsScreen(const tablet_sim::Packet& p) {
  return p.header.major_type == VELMAR_MAJOR_DATA &&
         (p.header.minor_type == VELMAR_DATA_SCREEN || p.header.minor_type == VELMAR_DATA_SCREEN_EX);
}

TEST_F(TunnelFrames, FramesComeOnlyOnStreamOneAndAreDecoded) {
  TunnelTablet& tablet = StreamingTablet();
  EXPECT_EQ(GoogleState(), CLIENT_STATE_CONNECTED);
  WaitMoreDecoded(tablet, 10);
  const tablet_sim::VideoStatistics stats = tablet.Video()->Stats();
  // The frames have the size of the PC's screen, not the 1280x800 the tablet announced.
  EXPECT_EQ(stats.width, 320u);
  EXPECT_EQ(stats.height, 240u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  EXPECT_TRUE(tablet.VideoProblems().empty()) << ::testing::PrintToString(tablet.VideoProblems());
  for (const tablet_sim::Packet& p : tablet.Packets(0)) EXPECT_FALSE(IsScreen(p));
  for (const tablet_sim::Packet& p : tablet.Packets(1)) EXPECT_TRUE(IsScreen(p)) << p.header.major_type;
  EXPECT_TRUE(tablet.FramingProblems(0).empty());
  EXPECT_TRUE(tablet.FramingProblems(1).empty());
}

TEST_F(TunnelFrames, StopKeepsTheTunnelAndStartResumesTheFrames) {
  TunnelTablet& tablet = StreamingTablet();
  const int32_t id = Google()->ClientID;
  WaitMoreDecoded(tablet, 3);
  EXPECT_EQ(Request(tablet, VELMAR_MINOR_STOP).result, RESULT_SUCCESS);
  EXPECT_EQ(GoogleState(), CLIENT_STATE_READY);
  EXPECT_EQ(Google()->ClientID, id);
  EXPECT_TRUE(ZelnorCore_Client_Find(id));
  EXPECT_TRUE(tablet.IsOpen(0) && tablet.IsOpen(1));
  EXPECT_EQ(CountThreadsNamed("ZelnorGReader"), 2);
  // Frames end: none comes for a while (a lower bound only).
  ASSERT_TRUE(Eventually([&] {
    // Frames already on their way may still arrive after the STOP's response, so Eventually
    // repeats this until one whole 500 ms window brings nothing.
    const uint64_t before = tablet.Video()->Stats().framesReceived;
    std::this_thread::sleep_for(500ms);
    return tablet.Video()->Stats().framesReceived == before;
  }, 20s));

  EXPECT_EQ(Request(tablet, VELMAR_MINOR_START).result, RESULT_SUCCESS);
  EXPECT_EQ(GoogleState(), CLIENT_STATE_CONNECTED);
  shown_->Poke(10, 10);
  WaitMoreDecoded(tablet, 3);
  EXPECT_EQ(CountStops(id), 1);  // the STOP's own
}

TEST_F(TunnelFrames, SigningOutWhileFramesStreamIsClean) {
  TunnelTablet& tablet = StreamingTablet();
  WaitMoreDecoded(tablet, 3);
  // Changing pictures keep the display thread writing while the sign-out runs.
  std::atomic<bool> run{true};
  std::thread painter([&] {
    // The seeds run 1 to 6, then 0, and start again, so each picture differs from the one before
    // it, including the seed 0 picture from SetUp.
    for (int seed = 1; run; ++seed) {
      shown_->Show(Picture(320, 240, seed % 7));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread requests([&] {
    while (run && tablet.SendPacket(0, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION)) std::this_thread::sleep_for(2ms);
  });
  // Waits again now that both threads run, so the sign-out falls into live traffic.
  WaitMoreDecoded(tablet, 3);
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  // Cleared only after the sign-out has returned, which keeps the painter busy all through it.
  // Both threads must be joined before their std::thread objects go out of scope.
  run = false;
  painter.join();
  requests.join();
  EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  EXPECT_FALSE(Google());
  EXPECT_TRUE(tablet.WaitClosed(1));
  EXPECT_EQ(CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS), 1u);
}

}  // namespace
}  // namespace google_test
