// The main window with its real screen and cursor threads on the Xorg dummy server, and a tablet
// (the simulator's library) on the other end of real sockets: the picture the tablet decodes is
// the area it chose, a display by SET_RESOLUTION or the virtual monitor by DISP_EXTEND, and the
// cursor packets say where the pointer is in that area.
// gtest and the fixtures before anything that may pull in Xlib.
#include <gtest/gtest.h>

#include "shown_picture.h"
#include "x_cursor_scene.h"
#include "xorg_dummy.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "../../screen/tests/screen_test_util.h"
#include "displayport_host.h"
#include "qt_wait.h"
#include "srv_window_fixture.h"
#include "tablet_sim.h"

namespace {

using srv_test::ServerWindow;
using tablet_sim::TabletSim;
using zelnor::testing::XorgDummy;

// What each display shows: blocks over a gradient, with the colours in another order on each,
// so that a picture of the wrong display (or of a wrong place) is far from the right one.
uint32_t Pixel(int display, int x, int y) {
  const uint32_t a = static_cast<uint32_t>(x % 1024) * 255 / 1024, b = static_cast<uint32_t>(y % 768) * 255 / 768;
  const uint32_t c = ((x / 40 + y / 40) % 2) ? 200 : 40;
  switch (display) {
    case 0: return a | b << 8 | c << 16;
    case 1: return c | a << 8 | b << 16;
    default: return b | c << 8 | a << 16;
  }
}

std::vector<uint8_t> Picture(int display, int w, int h) {
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = Pixel(display, x, y);
      std::memcpy(&bgra[(static_cast<size_t>(y) * w + x) * 4], &p, 4);
    }
  }
  return bgra;
}

// A display of the test: where it is on the X root and what it shows.
struct Shown {
  int display;  // Pixel's display
  int rootX, rootY, width, height;
};

class StreamWindowOnX : public ServerWindow {
 protected:
  static void SetUpTestSuite() {
    ServerWindow::SetUpTestSuite();
    ASSERT_EQ(XorgDummy::Start(), 0);
  }
  static void TearDownTestSuite() { XorgDummy::Stop(); }

  void SetUp() override {
    ASSERT_EQ(XorgDummy::Reset(), 0);
    tablet_ = std::make_unique<TabletSim>();
    tablet_->SetProfile(tablet_sim::Profile::kServer);
  }

  // A call of the tablet's, on a thread of its own: the window answers on this one meanwhile.
  template <typename F>
  auto OnTablet(F f) {
    auto done = std::async(std::launch::async, f);
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                60000));
    return done.get();
  }

  void TearDown() override {
    if (tablet_) OnTablet([this] { return tablet_->Stop(); });
    ServerWindow::TearDown();
    tablet_.reset();
    shown_.clear();
    XorgDummy::Reset();
  }

  void Show(const Shown& s) {
    shown_.push_back(std::make_unique<ShownPicture>(s.rootX, s.rootY, s.width, s.height));
    ASSERT_TRUE(shown_.back()->ok());
    shown_.back()->Show(Picture(s.display, s.width, s.height));
  }

  // The window, a tablet admitted by the connection code, its device told (this native size and
  // extend size) and the server information read. DISP_EXTEND brings the driver's monitor, not
  // Windows' extend topology.
  void ConnectTablet(uint16_t width, uint16_t height) {
    StartWindow();
    dlg_->m_Opt_UseExtend2 = 0;
    dlg_->m_Opt_CertType = 1;
    std::memcpy(dlg_->m_szAutoCode, u"1234", 10);
    tablet_sim::DeviceInfo device;
    device.resolution = {width, height, 1, VELMAR_TOTAL_SCREEN_INDEX};
    device.dispExtend = {0, width, height};
    const std::string failed = OnTablet([&]() -> std::string {
      VELMAR_RESPONSE_RESULT result{};
      uint32_t automatic = 0;
      tablet_sim::ServerInfo info;
      if (tablet_->Connect({}) < 0 || tablet_->Certify(&automatic) < 0 ||
          tablet_->Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result) < 0 || result.result != RESULT_SUCCESS ||
          tablet_->SetDevice(device, &result) < 0 || result.result != RESULT_SUCCESS || tablet_->GetSrvInfo(&info) < 0) {
        return tablet_->LastError() + " (result " + std::to_string(result.result) + ")";
      }
      return {};
    });
    ASSERT_EQ(failed, "");
  }

  // A request whose answer is a result: its result, -1 when the call failed.
  template <typename F>
  int Answer(F request) {
    return OnTablet([&] {
      VELMAR_RESPONSE_RESULT result{};
      return request(&result) < 0 ? -1 : static_cast<int>(result.result);
    });
  }

  void StartStreaming() {
    ASSERT_EQ(tablet_->EnableVideo(), 0);
    ASSERT_EQ(tablet_->EnableCursor(), 0);
    ASSERT_EQ(Answer([this](VELMAR_RESPONSE_RESULT* r) { return tablet_->Start(r); }), RESULT_SUCCESS);
  }

  // The last decoded picture is this display's, within the time.
  bool ShowsOnTablet(const Shown& s, int ms = 20000) {
    return QTest::qWaitFor([&] {
      tablet_sim::Picture p;
      return tablet_->VideoStats().framesDecoded > 0 && tablet_->LastPicture(&p) == 0 && p.width == static_cast<uint32_t>(s.width) &&
             p.height == static_cast<uint32_t>(s.height) &&
             screen_test::Psnr(p, 0, 0, [&s](int x, int y) { return Pixel(s.display, x, y); }) >= 30.0;
    }, ms);
  }
  std::string PictureText() {
    tablet_sim::Picture p;
    if (tablet_->VideoStats().framesDecoded == 0 || tablet_->LastPicture(&p) != 0) return "no picture";
    return std::to_string(p.width) + "x" + std::to_string(p.height);
  }

  std::unique_ptr<TabletSim> tablet_;
  std::vector<std::unique_ptr<ShownPicture>> shown_;
};

// The primary on the right, so that a display's place on the root differs from its place
// relative to the primary (the records'): display 1 is at 0,0 on the root and at -640,0 in
// its record, the primary at 640,0 on the root.
const Shown kPrimary{0, 640, 0, 800, 600};
const Shown kLeft{1, 0, 0, 640, 480};

// Where the pointer is put, and the cursor packet for it while each record streams.
struct PointerCase {
  const char* where;
  int rootX, rootY;
  uint8_t inside[2];  // while record 0, record 1 streams
  int32_t x[2], y[2];
};

const PointerCase kPointer[] = {
    {"on the left display", 100, 50, {0, 1}, {0, 100}, {0, 50}},
    // The right and bottom edges of an area are outside it.
    {"on the left display's last pixel", 639, 479, {0, 1}, {0, 639}, {0, 479}},
    {"on the primary's first pixel", 640, 0, {1, 0}, {0, 0}, {0, 0}},
    {"on the primary", 700, 90, {1, 0}, {60, 0}, {90, 0}},
};

// SET_RESOLUTION on record 1 and START stream the left display; SET_RESOLUTION on record 0
// while streaming moves to the primary. The cursor packets follow the streamed record.
TEST_F(StreamWindowOnX, TheRecordTheTabletChoseIsStreamed) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", kPrimary.width, kPrimary.height), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", kLeft.width, kLeft.height, zelnor::testing::Place::LeftOf), 0);
  ASSERT_NO_FATAL_FAILURE(Show(kPrimary));
  ASSERT_NO_FATAL_FAILURE(Show(kLeft));
  zelnor::testing::XCursorScene pointer;
  ASSERT_EQ(pointer.Start({}), 0);

  ASSERT_NO_FATAL_FAILURE(ConnectTablet(1280, 800));
  auto setResolution = [this](const Shown& s, uint16_t index) {
    const RESOLUTION_INFO r{static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), 1, index};
    return Answer([this, r](VELMAR_RESPONSE_RESULT* out) { return tablet_->SetResolution(r, out); });
  };
  auto checkPointer = [&](int streamed) {
    for (const PointerCase& c : kPointer) {
      SCOPED_TRACE(std::string(c.where) + ", record " + std::to_string(streamed) + " streamed");
      ASSERT_EQ(pointer.MovePointer(c.rootX, c.rootY), 0);
      const bool told = QTest::qWaitFor([&] {
        const tablet_sim::CursorStatistics s = tablet_->CursorStats();
        return s.havePosition && s.lastInside == c.inside[streamed] && s.lastX == c.x[streamed] &&
               s.lastY == c.y[streamed];
      }, 5000);
      const tablet_sim::CursorStatistics s = tablet_->CursorStats();
      EXPECT_TRUE(told) << "last packet: inside " << int(s.lastInside) << " at " << s.lastX << "," << s.lastY;
    }
  };

  ASSERT_EQ(setResolution(kLeft, 1), RESULT_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartStreaming());
  EXPECT_TRUE(ShowsOnTablet(kLeft)) << PictureText();
  checkPointer(1);

  ASSERT_EQ(setResolution(kPrimary, 0), RESULT_SUCCESS);
  EXPECT_TRUE(ShowsOnTablet(kPrimary)) << PictureText();
  checkPointer(0);

  EXPECT_EQ(tablet_->Violations(), std::vector<std::string>{});
  EXPECT_EQ(tablet_->VideoStats().decodeErrors, 0u);
}

// A display plugged in left of the primary while the primary streams: the primary moves on the
// root, its record stays at 0,0, and the tablet asks for record 0 again. The primary is still
// what is streamed.
TEST_F(StreamWindowOnX, ThePrimaryStaysStreamedWhenItMovesOnTheRoot) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", kPrimary.width, kPrimary.height), 0);
  ASSERT_EQ(XorgDummy::PrepareMode("DUMMY1", kLeft.width, kLeft.height), 0);
  const Shown alone{0, 0, 0, kPrimary.width, kPrimary.height};
  ASSERT_NO_FATAL_FAILURE(Show(alone));
  ASSERT_NO_FATAL_FAILURE(ConnectTablet(1280, 800));
  const RESOLUTION_INFO primary{static_cast<uint16_t>(kPrimary.width), static_cast<uint16_t>(kPrimary.height), 1, 0};
  ASSERT_EQ(Answer([&](VELMAR_RESPONSE_RESULT* r) { return tablet_->SetResolution(primary, r); }), RESULT_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartStreaming());
  EXPECT_TRUE(ShowsOnTablet(alone)) << PictureText();

  shown_.clear();
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", kLeft.width, kLeft.height, zelnor::testing::Place::LeftOf), 0);
  ASSERT_NO_FATAL_FAILURE(Show(kPrimary));
  ASSERT_NO_FATAL_FAILURE(Show(kLeft));
  tablet_sim::ServerInfo info;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return OnTablet([&] { return tablet_->GetSrvInfo(&info); }) == 0 && info.monitorCount == 2;
  }, 10000)) << info.monitorCount;
  ASSERT_EQ(Answer([&](VELMAR_RESPONSE_RESULT* r) { return tablet_->SetResolution(primary, r); }), RESULT_SUCCESS);
  EXPECT_TRUE(ShowsOnTablet(kPrimary)) << PictureText();
}

// Windows 7 with its driver's device served by the display-port host: DISP_EXTEND on brings
// the virtual monitor at the tablet's size right of the primary; the tablet reads the server
// information again, asks for the new record, and START streams it.
TEST_F(StreamWindowOnX, TheVirtualMonitorIsStreamedAtTheTabletsSize) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
  zelnor::displayport::DisplayPortHost host;
  ASSERT_EQ(host.Start(), 0);
  {
    ASSERT_NO_FATAL_FAILURE(ConnectTablet(1024, 768));
    ASSERT_EQ(Answer([this](VELMAR_RESPONSE_RESULT* r) { return tablet_->DispExtend({1, 1024, 768}, r); }),
              RESULT_SUCCESS);
    tablet_sim::ServerInfo info;
    ASSERT_EQ(OnTablet([&] { return tablet_->GetSrvInfo(&info); }), 0) << tablet_->LastError();
    const int ours = dlg_->GetOurMonitorIndex();
    ASSERT_GE(ours, 1);
    ASSERT_GT(info.displays.size(), static_cast<size_t>(ours));
    const tablet_sim::ServerDisplay& record = info.displays[ours];
    EXPECT_EQ(record.monitorIndex, static_cast<uint32_t>(ours));
    EXPECT_EQ(record.x, 800);
    EXPECT_EQ(record.width, 1024u);
    EXPECT_EQ(record.height, 768u);
    // The primary is at 0,0: the record's place is the root's.
    const Shown monitor{2, record.x, record.y, 1024, 768};
    ASSERT_NO_FATAL_FAILURE(Show(monitor));

    const RESOLUTION_INFO resolution{1024, 768, 1, static_cast<uint16_t>(ours)};
    ASSERT_EQ(Answer([&](VELMAR_RESPONSE_RESULT* r) { return tablet_->SetResolution(resolution, r); }),
              RESULT_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    EXPECT_TRUE(ShowsOnTablet(monitor)) << PictureText();
    EXPECT_EQ(tablet_->Violations(), std::vector<std::string>{});

    OnTablet([this] { return tablet_->Stop(); });
    EndWindow();
  }
  shown_.clear();
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

}  // namespace
