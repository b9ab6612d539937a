// The cursor part: geometry, the BMP drawing and decoding, the hot-spot arithmetic, and the
// cursor thread's packets as tablets at the far end of real loopback connections read them, with
// the simulated cursor and a stand-in of the helper service for the secure desktop.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "core_test_util.h"
#include "cursor_peer.h"
#include "cursor/cursor.h"
#include "dbgout/dbgout.h"
#include "shm/shm.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"

namespace {

using namespace cursor_test;
namespace cur = zelnor::platform::cursor;

// ---- geometry ----

struct InCase {
  const char* name;
  int32_t x, y;
  bool logical;
  bool inside;
};

class InDisplay : public ::testing::TestWithParam<InCase> {};

TEST_P(InDisplay, TenPixelMarginOnEveryEdge) {
  // Physical (100, 50) 800 x 600; logical (1000, 500) 400 x 300.
  const DispInfoPtr d = Display(0, {100, 50, 800, 600}, {1000, 500, 400, 300});
  EXPECT_EQ(ZelnorCore_Cursor_IsInDisplay(GetParam().x, GetParam().y, d, GetParam().logical), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InDisplay,
    ::testing::Values(InCase{"LeftTen", 90, 300, false, true}, InCase{"LeftEleven", 89, 300, false, false},
                      InCase{"RightTen", 910, 300, false, true}, InCase{"RightEleven", 911, 300, false, false},
                      InCase{"TopTen", 400, 40, false, true}, InCase{"TopEleven", 400, 39, false, false},
                      InCase{"BottomTen", 400, 660, false, true}, InCase{"BottomEleven", 400, 661, false, false},
                      InCase{"LogicalRightTen", 1410, 600, true, true},
                      InCase{"LogicalRightEleven", 1411, 600, true, false},
                      InCase{"LogicalTopEleven", 1200, 489, true, false},
                      InCase{"PhysicalPointNotInLogical", 400, 300, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(Geometry, NoDisplayIsNeverInside) { EXPECT_FALSE(ZelnorCore_Cursor_IsInDisplay(0, 0, nullptr, false)); }

struct ConvertCase {
  const char* name;
  uint16_t index;
  Rect physical, logical;
  int32_t x, y, wantX, wantY;
};

class LogicalToPhysical : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(LogicalToPhysical, Point) {
  const ConvertCase& c = GetParam();
  const DispInfoPtr d = Display(c.index, c.physical, c.logical);
  int32_t x = -1, y = -1;
  ZelnorCore_Cursor_LogicalToPhysical(c.x, c.y, d, &x, &y);
  EXPECT_EQ(x, c.wantX);
  EXPECT_EQ(y, c.wantY);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogicalToPhysical,
    ::testing::Values(
        // 150 % scaling right of the primary: 100 logical pixels in are 150 physical ones.
        ConvertCase{"Scaled", 1, {1920, 0, 1920, 1080}, {1280, 0, 1280, 720}, 1380, 100, 2070, 150},
        ConvertCase{"ScaledTruncates", 1, {1920, 0, 1920, 1080}, {1280, 0, 1280, 720}, 1281, 1, 1921, 1},
        ConvertCase{"TotalScreenUnchanged", ZELNOR_TOTAL_SCREEN_INDEX, {-1280, 0, 3200, 1080}, {0, 0, 10, 10}, 500,
                    60, 500, 60},
        // A display the monitor enumeration did not match: nothing to convert from.
        ConvertCase{"NoLogicalWidth", 1, {1920, 0, 1920, 1080}, {0, 0, 0, 720}, 1380, 100, 1380, 100},
        ConvertCase{"NoLogicalHeight", 1, {1920, 0, 1920, 1080}, {0, 0, 1280, 0}, 1380, 100, 1380, 100}),
    [](const auto& info) { return info.param.name; });

// ---- bitmaps ----

// A BMP file image: header fields as given, then pixelBytes bytes of pixels.
Bytes Bmp(int32_t w, int32_t h, uint16_t depth, size_t pixelBytes, const char* magic = "BM",
          const std::vector<std::vector<uint8_t>>& pixels = {}) {
  Bytes b(54 + pixelBytes, 0);
  b[0] = magic[0];
  b[1] = magic[1];
  std::memcpy(&b[10], U32(54).data(), 4);
  std::memcpy(&b[14], U32(40).data(), 4);
  std::memcpy(&b[18], U32(uint32_t(w)).data(), 4);
  std::memcpy(&b[22], U32(uint32_t(h)).data(), 4);
  b[26] = 1;
  b[28] = uint8_t(depth);
  size_t at = 54;
  for (const auto& p : pixels) {
    std::memcpy(&b[at], p.data(), p.size());
    at += p.size();
  }
  return b;
}

struct DecodeCase {
  const char* name;
  Bytes bmp;
  int result;
  Bytes rgba;  // checked when result is 0
};

class DecodeBmp : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBmp, Result) {
  const DecodeCase& c = GetParam();
  Bytes out(64, 0xEE);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(decodeBMP(out.data(), out.size(), &w, &h, c.bmp.data(), c.bmp.size()), c.result);
  if (c.result == 0) {
    out.resize(c.rgba.size());
    EXPECT_EQ(out, c.rgba);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBmp,
    ::testing::Values(
        DecodeCase{"ShorterThanTheHeaders", Bytes(53, 0), -1, {}},
        DecodeCase{"NoSignature", Bmp(1, 1, 32, 4, "MB"), 1, {}},
        DecodeCase{"Depth16", Bmp(1, 1, 16, 4), 2, {}},
        DecodeCase{"Depth8", Bmp(1, 1, 8, 4), 2, {}},
        DecodeCase{"TooFewPixelBytes", Bmp(2, 2, 32, 15), 3, {}},
        // A 24-bit row is padded to 4 bytes: 2 x 2 needs 16 bytes, not 12.
        DecodeCase{"TooFewPaddedRowBytes", Bmp(2, 2, 24, 12), 3, {}},
        DecodeCase{"SizeTooLargeForTheOutput", Bmp(5, 4, 32, 80), 3, {}},
        DecodeCase{"NegativeHeight", Bmp(1, -1, 32, 4), 3, {}},
        DecodeCase{"HugeWidthDoesNotWrap", Bmp(0x40000001, 1, 32, 4), 3, {}},
        // Rows are stored bottom up; B G R become R G B with alpha 255.
        DecodeCase{"Depth24RowsFlipped",
                   Bmp(2, 2, 24, 16, "BM", {{1, 2, 3, 4, 5, 6, 0, 0}, {7, 8, 9, 10, 11, 12, 0, 0}}), 0,
                   {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
        // Exactly the background colour is transparent; one step off is not.
        DecodeCase{"Depth32Background", Bmp(3, 1, 32, 12, "BM", {{242, 242, 242, 0, 242, 242, 241, 0, 0, 0, 255, 0}}),
                   0, {242, 242, 242, 0, 241, 242, 242, 255, 255, 0, 0, 255}}),
    [](const auto& info) { return info.param.name; });

TEST(Bitmap, CursorOverTheBackgroundRoundTrips) {
  // 3 x 2: opaque red, half-covering white (premultiplied 0x80808080), transparent; opaque
  // black, opaque (242, 242, 242), opaque blue.
  cur::CursorImage image;
  image.width = 3;
  image.height = 2;
  image.pixels = {0xFFFF0000ul, 0x80808080ul, 0x00000000ul, 0xFF000000ul, 0xFFF2F2F2ul, 0xFF0000FFul};
  Bytes bmp(ZELNOR_CURSOR_BMP_BYTES + 7, 0);
  ASSERT_EQ(ZelnorCore_Cursor_DrawImageToBmp(image, bmp.data(), bmp.size()), 0);
  // The file header and the info header.
  EXPECT_EQ(Bytes(bmp.begin(), bmp.begin() + 14), Join({{'B', 'M'}, U32(4150), U32(0), U32(54)}));
  EXPECT_EQ(LoadU32(&bmp[14]), 40u);
  EXPECT_EQ(LoadI32(&bmp[18]), 32);
  EXPECT_EQ(LoadI32(&bmp[22]), 32);
  EXPECT_EQ(bmp[28], 32);
  EXPECT_EQ(LoadU32(&bmp[34]), 32u * 32 * 4);
  EXPECT_EQ(bmp[ZELNOR_CURSOR_BMP_BYTES], 0) << "nothing written past the image";

  Bytes rgba(32 * 32 * 4);
  uint32_t w = 0, h = 0;
  ASSERT_EQ(decodeBMP(rgba.data(), rgba.size(), &w, &h, bmp.data(), ZELNOR_CURSOR_BMP_BYTES), 0);
  ASSERT_EQ(w, 32u);
  ASSERT_EQ(h, 32u);
  auto px = [&](int x, int y) { return Bytes(rgba.begin() + (y * 32 + x) * 4, rgba.begin() + (y * 32 + x) * 4 + 4); };
  EXPECT_EQ(px(0, 0), (Bytes{255, 0, 0, 255}));
  // 128 + 242 * 127 / 255 = 249 (rounded).
  EXPECT_EQ(px(1, 0), (Bytes{249, 249, 249, 255}));
  EXPECT_EQ(px(2, 0), (Bytes{242, 242, 242, 0}));
  EXPECT_EQ(px(0, 1), (Bytes{0, 0, 0, 255}));
  EXPECT_EQ(px(1, 1), (Bytes{242, 242, 242, 0})) << "the background colour itself turns transparent";
  EXPECT_EQ(px(2, 1), (Bytes{0, 0, 255, 255}));
  EXPECT_EQ(px(31, 31), (Bytes{242, 242, 242, 0}));
}

TEST(Bitmap, ImageWithTooFewPixelsIsRefused) {
  cur::CursorImage image;
  image.width = 4;
  image.height = 4;
  image.pixels.assign(15, 0xFF000000ul);
  Bytes bmp(ZELNOR_CURSOR_BMP_BYTES, 0);
  EXPECT_LT(ZelnorCore_Cursor_DrawImageToBmp(image, bmp.data(), bmp.size()), 0);
  EXPECT_NE(bmp[0], 'B');
}

struct InfoCase {
  const char* name;
  uint16_t planes, bits;
  int result;
  uint32_t sizeImage;
};

class BitmapInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(BitmapInfo, DepthAndImageSize) {
  uint8_t header[40];
  const InfoCase& c = GetParam();
  ASSERT_EQ(CreateBitmapInfoStruct(30, 3, c.planes, c.bits, header), c.result);
  if (c.result == 0) {
    EXPECT_EQ(LoadU32(header + 20), c.sizeImage);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitmapInfo,
                         ::testing::Values(InfoCase{"Depth32", 1, 32, 0, 30 * 4 * 3},
                                           // 30 x 24 bits = 90 bytes, padded to 92.
                                           InfoCase{"Depth24Padded", 1, 24, 0, 92 * 3},
                                           // 30 pixels of 1 bit: 4 bytes a row.
                                           InfoCase{"Depth1", 1, 1, 0, 4 * 3},
                                           // 12 bits round up to 16: 60 bytes a row.
                                           InfoCase{"Depth12RoundsUp", 1, 12, 0, 60 * 3},
                                           InfoCase{"TooDeep", 2, 32, -1, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(CursorIndex, StandardHandlesNullAndOthers) {
  for (int i = 0; i < cur::kStandardCursorCount; ++i)
    EXPECT_EQ(ZelnorCore_Cursor_GetCursorIndex(cur::kStandardCursorHandles[i]), uint32_t(i)) << i;
  EXPECT_EQ(ZelnorCore_Cursor_GetCursorIndex(cur::kNullCursorHandle), 15u);
  EXPECT_EQ(ZelnorCore_Cursor_GetCursorIndex(cur::kCustomCursorHandleBase + 3), 255u);
  EXPECT_EQ(ZelnorCore_Cursor_GetCursorIndex(cur::kStandardCursorHandles[0] + 1), 255u);
}

// ---- reading the cursor, with the simulated one ----

class SimCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVersion("6.1");
    cur::ResetSimCursor();
    Global.SecureDesktopActive = 0;
    Global.LastInputKind = -1;
  }
  void TearDown() override {
    ZelnorCore_Cursor_Cleanup();
    ZelnorCore_Client_RemoveAll();
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList.clear();
  }
};

// A 32 x 32 opaque square, so that any hot spot inside it stays as given.
void ShowSquare(const std::string& name, int xhot, int yhot, unsigned long colour = 0xFF000000ul) {
  cur::SetSimCursorImage(32, 32, std::vector<unsigned long>(32 * 32, colour));
  cur::SetSimCursorName(name);
  cur::SetSimCursorHotspot(xhot, yhot);
}

struct IbeamCase {
  const char* name;
  int xhot, yhot;
  int32_t x, y;
};

class Ibeam : public SimCursor, public ::testing::WithParamInterface<IbeamCase> {};

TEST_P(Ibeam, PointFromHotSpot) {
  ShowSquare("xterm", GetParam().xhot, GetParam().yhot);
  cur::SetSimCursorPosition(100, 200);
  uint8_t payload[13] = {};
  int32_t x = 0, y = 0;
  uint32_t kind = 99;
  ASSERT_EQ(ZelnorCore_Cursor_GetPosition(&x, &y, &kind), 0);
  EXPECT_EQ(kind, 1u);
  // The corner of the image, then moved back by the tablet's I-beam arithmetic.
  EXPECT_EQ(x, 100 - GetParam().xhot);
  EXPECT_EQ(y, 200 - GetParam().yhot);
  std::memcpy(payload + 1, &x, 4);
  std::memcpy(payload + 5, &y, 4);
  std::memcpy(payload + 9, &kind, 4);
  ZelnorCore_Cursor_AdjustHotSpot(payload);
  EXPECT_EQ(LoadI32(payload + 1), GetParam().x);
  EXPECT_EQ(LoadI32(payload + 5), GetParam().y);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ibeam,
                         ::testing::Values(IbeamCase{"HotSpotZero", 0, 0, 100, 200},
                                           IbeamCase{"Four_Eight", 4, 8, 104, 201},
                                           IbeamCase{"Sixteen_Sixteen", 16, 16, 101, 200},
                                           // 16 / 20 - 1 wraps: one pixel up.
                                           IbeamCase{"Eight_Twenty", 8, 20, 102, 199}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SimCursor, TransparentCursorIsKind15AndReadNormally) {
  cur::SetSimCursorImage(4, 4, std::vector<unsigned long>(16, 0));
  cur::SetSimCursorPosition(10, 20);
  int32_t x = 0, y = 0;
  uint32_t kind = 0;
  ASSERT_EQ(ZelnorCore_Cursor_GetPosition(&x, &y, &kind), 0);
  EXPECT_EQ(kind, 15u);
  EXPECT_EQ(Global.SecureDesktopActive.load(), 0);
}

TEST_F(SimCursor, FailingReadWithoutServiceIsMinus100) {
  cur::SetSimCursorReadFails(true);
  core_log::Mark log;
  int32_t x = 0, y = 0;
  uint32_t kind = 0;
  EXPECT_EQ(ZelnorCore_Cursor_GetPosition(&x, &y, &kind), -100);
  EXPECT_EQ(Global.SecureDesktopActive.load(), 0);
  EXPECT_TRUE(log.Has("fail to call OpenEvent - NXVDRSVC_CURSOR_START_EVENT. LastError 2")) << log.Since();
}

// ---- the thread and the tablets ----

class CursorThread : public SimCursor {
 protected:
  // The thread stops before the tablets' far ends close.
  void TearDown() override {
    ZelnorCore_Cursor_Cleanup();
    SimCursor::TearDown();
    tablets_.clear();
  }
  Tablet& AddTablet(const DispInfoPtr& display, int32_t page = 1) {
    tablets_.push_back(NewTablet(display, page));
    return *tablets_.back();
  }
  void OneDisplay() {
    display_ = Display(0, {0, 0, 1920, 1080});
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList = {display_};
  }
  DispInfoPtr display_;
  std::vector<std::unique_ptr<Tablet>> tablets_;
};

TEST_F(CursorThread, ArrowAtAPointThenQuiet) {
  OneDisplay();
  cur::SetSimCursorHotspot(3, 4);  // the arrow's hot spot goes back onto the point
  cur::SetSimCursorPosition(100, 200);
  Tablet& tablet = AddTablet(display_);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);

  Packet p;
  ASSERT_TRUE(Next(tablet, &p));
  EXPECT_EQ(p.bytes, (Bytes{0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x00,
                            0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Without movement at most two more, then nothing.
  const std::vector<Packet> more = Drain(tablet, 1500ms);
  EXPECT_LE(more.size(), 2u);
  for (const Packet& m : more) EXPECT_EQ(m.bytes, p.bytes);
  EXPECT_TRUE(Drain(tablet, 600ms).empty());

  // A move is sent.
  cur::SetSimCursorPosition(101, 200);
  ASSERT_TRUE(Next(tablet, &p));
  EXPECT_EQ(p.bytes, Position(1, 101, 200, 0));
}

TEST_F(CursorThread, WatchGoesAsPositionThenImage) {
  OneDisplay();
  cur::SetSimCursorPosition(10, 10);
  Tablet& tablet = AddTablet(display_);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(tablet, &p));  // the arrow
  EXPECT_EQ(p.bytes, Position(1, 10, 10, 0));

  // A 16 x 16 watch: an opaque 8 x 8 red block at (4, 4), the rest transparent.
  std::vector<unsigned long> pixels(16 * 16, 0);
  for (int r = 4; r < 12; ++r)
    for (int c = 4; c < 12; ++c) pixels[r * 16 + c] = 0xFFFF0000ul;
  cur::SetSimCursorImage(16, 16, pixels);
  cur::SetSimCursorName("watch");
  cur::SetSimCursorHotspot(8, 8);
  cur::SetSimCursorPosition(100, 200);

  ASSERT_TRUE(Arrives(tablet, Position(1, 92, 192, 2)));
  ASSERT_TRUE(Next(tablet, &p));
  ASSERT_EQ(p.minor, VELMAR_DATA_CURSOR_INPUT_EX);
  const Bytes payload = p.payload();
  ASSERT_GE(payload.size(), 18u);
  const uint32_t n = LoadU32(&payload[13]);
  ASSERT_EQ(payload.size(), n + 18);
  EXPECT_EQ(LoadU32(&p.bytes[6]), n + 18);
  EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 6), (Bytes{0x01, 0x02, 0x02, 0x00, 0x07, 0x00}));
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 13), Join({{1}, U32(92), U32(192), U32(1)}));
  EXPECT_EQ(payload.back(), 0);
  const Bytes rgba = DecodePng(payload, n);
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  auto px = [&](int x, int y) { return Bytes(rgba.begin() + (y * 32 + x) * 4, rgba.begin() + (y * 32 + x) * 4 + 4); };
  EXPECT_EQ(px(0, 0), (Bytes{242, 242, 242, 0}));
  EXPECT_EQ(px(4, 4), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(px(11, 11), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(px(12, 12), (Bytes{242, 242, 242, 0}));
  EXPECT_EQ(px(20, 20), (Bytes{242, 242, 242, 0}));

  // Standing still: at most one more image, then nothing.
  const std::vector<Packet> more = Drain(tablet, 1500ms);
  EXPECT_LE(more.size(), 1u);
  for (const Packet& m : more) EXPECT_EQ(m.minor, VELMAR_DATA_CURSOR_INPUT_EX);
  EXPECT_TRUE(Drain(tablet, 600ms).empty());
}

TEST_F(CursorThread, AfterTouchTheArrowGoesAsAnImage) {
  OneDisplay();
  cur::SetSimCursorPosition(10, 10);
  cur::SetSimCursorHotspot(2, 3);
  Tablet& tablet = AddTablet(display_);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(tablet, &p));
  EXPECT_EQ(p.bytes, Position(1, 10, 10, 0));

  Global.LastInputKind = VELMAR_DATA_PC_TOUCH_INPUT;
  cur::SetSimCursorPosition(50, 60);
  // The image's corner (no hot-spot adjustment). Its kind field is the arrow's 0 as before, so
  // nothing settles and the image waits for the next move.
  ASSERT_TRUE(Arrives(tablet, Position(1, 48, 57, 0)));
  EXPECT_TRUE(Drain(tablet, 300ms).empty());
  cur::SetSimCursorPosition(51, 60);
  ASSERT_TRUE(Next(tablet, &p));
  ASSERT_EQ(p.minor, VELMAR_DATA_CURSOR_INPUT_EX);
  const Bytes payload = p.payload();
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 13), Join({{1}, U32(49), U32(57), U32(1)}));
  const Bytes rgba = DecodePng(payload, LoadU32(&payload[13]));
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + 4), (Bytes{0, 0, 0, 255}));  // the black arrow

  // Mouse input again: a plain position, hot spot added back.
  Global.LastInputKind = VELMAR_DATA_AP_MOUSE_INPUT;
  cur::SetSimCursorPosition(70, 80);
  ASSERT_TRUE(Arrives(tablet, Position(1, 70, 80, 0)));
}

TEST_F(CursorThread, StationaryKindChangeWaitsForAMove) {
  OneDisplay();
  cur::SetSimCursorPosition(300, 300);
  Tablet& tablet = AddTablet(display_);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(tablet, &p));
  Drain(tablet, 1500ms);
  ShowSquare("xterm", 0, 0);
  EXPECT_TRUE(Drain(tablet, 600ms).empty());
  cur::SetSimCursorPosition(301, 300);
  ASSERT_TRUE(Next(tablet, &p));
  EXPECT_EQ(p.bytes, Position(1, 301, 300, 1));
}

TEST_F(CursorThread, TwoTabletsOnTwoDisplays) {
  const DispInfoPtr a = Display(0, {0, 0, 1024, 768});
  const DispInfoPtr b = Display(1, {1024, 0, 1280, 800});
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList = {a, b};
  }
  cur::SetSimCursorPosition(500, 50);
  Tablet& ta = AddTablet(a);
  Tablet& tb = AddTablet(b);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(ta, &p));
  EXPECT_EQ(p.bytes, Position(1, 500, 50, 0));
  Drain(ta, 300ms);
  EXPECT_TRUE(Drain(tb, 300ms).empty()) << "B never had the cursor";

  cur::SetSimCursorPosition(1100, 50);
  ASSERT_TRUE(Next(tb, &p));
  EXPECT_EQ(p.bytes, Position(1, 76, 50, 0));
  ASSERT_TRUE(Arrives(ta, Position(0, 1100, 50, 0)));
  // A has left: nothing more for it, even while the cursor moves on B.
  cur::SetSimCursorPosition(1200, 60);
  ASSERT_TRUE(Arrives(tb, Position(1, 176, 60, 0)));
  EXPECT_TRUE(Drain(ta, 600ms).empty());
}

TEST_F(CursorThread, TotalScreenAndScaledAndOffPage) {
  // A display left of the primary, the primary, a 150 % scaled one (logical 1280 x 720 at
  // 1280, 0; 1920 x 1080 at 1920, 0), the total screen whose record starts at x = -1280.
  const DispInfoPtr left = Display(1, {-1280, 0, 1280, 1024});
  const DispInfoPtr primary = Display(0, {0, 0, 1280, 720});
  const DispInfoPtr scaled = Display(2, {1920, 0, 1920, 1080}, {1280, 0, 1280, 720});
  const DispInfoPtr total = Display(ZELNOR_TOTAL_SCREEN_INDEX, {-1280, 0, 5120, 1080}, {0, 0, 0, 0});
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList = {primary, left, scaled, total};
  }
  cur::SetSimCursorPosition(100, 50);
  Tablet& whole = AddTablet(total);
  Tablet& onScaled = AddTablet(scaled);
  Tablet& offPage = AddTablet(primary, 2);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(whole, &p));
  EXPECT_EQ(p.bytes, Position(1, 1380, 50, 0)) << "relative to the total screen's record";
  // On its display but off the screen page: nothing is sent, the flag follows anyway.
  ASSERT_TRUE(Eventually([&] { return offPage.client->CursorFlag == 1; }));
  EXPECT_TRUE(Drain(offPage, 300ms).empty());
  EXPECT_TRUE(Drain(onScaled, 100ms).empty());

  // Logical (1380, 100) is physical (2070, 150): 150, 150 into the scaled display; the
  // total-screen tablet gets the physical point on the display found for it.
  cur::SetSimCursorPosition(1380, 100);
  ASSERT_TRUE(Next(onScaled, &p));
  EXPECT_EQ(p.bytes, Position(1, 150, 150, 0));
  ASSERT_TRUE(Arrives(whole, Position(1, 3350, 150, 0)));
  ASSERT_TRUE(Eventually([&] { return offPage.client->CursorFlag == 0; }));
  EXPECT_TRUE(Drain(offPage, 300ms).empty());
}

TEST_F(CursorThread, NothingWhileNoTabletHasTheCursor) {
  const DispInfoPtr a = Display(0, {0, 0, 1024, 768});
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList = {a};
  }
  cur::SetSimCursorPosition(2000, 50);
  Tablet& ta = AddTablet(a);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  // The first poll finds the point outside: one inside-0 packet at most (the client's flag was
  // 0, so none is sent), and the thread only polls after that.
  const uint64_t reads = cur::SimCursorReadCount();
  ASSERT_TRUE(Eventually([&] { return cur::SimCursorReadCount() > reads + 5; }));
  EXPECT_TRUE(Drain(ta, 300ms).empty());
  cur::SetSimCursorPosition(20, 30);
  Packet p;
  ASSERT_TRUE(Next(ta, &p));
  EXPECT_EQ(p.bytes, Position(1, 20, 30, 0));
}

// The cursor thread's voluntary context switches (each rest it wakes from is one); -1 when the
// thread is not found.
long CursorThreadWakes() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "zelnor-cursor") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// While no client is ready the thread rests without waking to look; whatever makes a client
// ready wakes it, and the cursor goes out with nothing else waited for (a missed wake-up would
// leave it resting past the test's limit). Stopping ends the rest too.
struct ReadyCase {
  const char* name;
  bool listed;  // the client is in the list while the thread rests
  void (*makeReady)(const ClientPtr& client);
  bool sent;  // only a connected client gets the cursor
};

class RestWithoutClient : public CursorThread, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(RestWithoutClient, NoPollingThenAtOnce) {
  OneDisplay();
  cur::SetSimCursorPosition(100, 200);
  Tablet& tablet = AddTablet(display_);
  tablet.client->ClientState = CLIENT_STATE_INITIALIZING;
  if (!GetParam().listed) ZelnorCore_Client_Remove(tablet.client);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);

  // Resting: the count of its wake-ups stands still.
  long wakes = -1;
  ASSERT_TRUE(Eventually([&] {
    const long before = CursorThreadWakes();
    std::this_thread::sleep_for(20ms);
    wakes = CursorThreadWakes();
    return before >= 0 && before == wakes;
  }));
  const uint64_t reads = cur::SimCursorReadCount();
  std::this_thread::sleep_for(300ms);  // six of the old 50 ms looks
  EXPECT_EQ(CursorThreadWakes(), wakes);
  EXPECT_EQ(cur::SimCursorReadCount(), reads);
  EXPECT_TRUE(Drain(tablet, 10ms).empty());

  GetParam().makeReady(tablet.client);
  ASSERT_TRUE(Eventually([&] { return cur::SimCursorReadCount() > reads; }));
  if (GetParam().sent) {
    Packet p;
    ASSERT_TRUE(Next(tablet, &p));
    EXPECT_EQ(p.bytes, Position(1, 100, 200, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestWithoutClient,
    ::testing::Values(
        ReadyCase{"StatusReady", true,
                  [](const ClientPtr& c) { ASSERT_EQ(ZelnorCore_Client_UpdateStatus(CLIENT_STATE_READY, c), 0); },
                  false},
        ReadyCase{"StatusConnected", true,
                  [](const ClientPtr& c) { ASSERT_EQ(ZelnorCore_Client_UpdateStatus(CLIENT_STATE_CONNECTED, c), 0); },
                  true},
        ReadyCase{"AddedConnected", false,
                  [](const ClientPtr& c) {
                    c->ClientState = CLIENT_STATE_CONNECTED;
                    ZelnorCore_Client_Add(c);
                  },
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CursorThread, CleanupEndsTheRest) {
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  ASSERT_TRUE(Eventually([] { return CursorThreadWakes() >= 0; }));
  ZelnorCore_Cursor_Cleanup();  // would not return while the thread rested on
  EXPECT_EQ(CursorThreadWakes(), -1);
}

// ---- the secure desktop ----

// The helper service's side of the cursor exchange: answers START with the given answer, or
// never (silent).
class CursorService {
 public:
  CursorService() : objects_(plat::CreateSharedObjects()) {
    uint32_t err = 0;
    map_ = objects_->CreateMapping(NXVDRSVC_MAP_CURSOR_NAME, 16, &err);
    start_ = objects_->CreateEvent(NXVDRSVC_CURSOR_START_EVENT_NAME, &err);
    end_ = objects_->CreateEvent(NXVDRSVC_CURSOR_END_EVENT_NAME, &err);
    if (map_) view_ = map_->Map(16, &err);
    thread_ = std::thread([this] { Run(); });
  }
  ~CursorService() {
    stop_ = true;
    thread_.join();
  }
  bool Ok() const { return map_ && start_ && end_ && view_; }
  void Answer(int32_t x, int32_t y, uint32_t handle) {
    x_ = x;
    y_ = y;
    handle_ = handle;
  }
  void SetSilent(bool silent) { silent_ = silent; }
  uint64_t Requests() const { return requests_; }

 private:
  void Run() {
    while (!stop_) {
      if (!start_ || start_->Wait(20, nullptr) != plat::ShmWait::Signaled) continue;
      ++requests_;
      if (silent_) continue;
      const NXVDRSVC_CURSOR_ANSWER a{x_, y_, cur::kCursorShowing, handle_};
      std::memcpy(view_->Data(), &a, sizeof a);
      end_->Set(nullptr);
    }
  }
  std::unique_ptr<plat::SharedObjects> objects_;
  std::unique_ptr<plat::ShmMapping> map_;
  std::unique_ptr<plat::ShmEvent> start_, end_;
  std::unique_ptr<plat::ShmView> view_;
  std::atomic<int32_t> x_{0}, y_{0};
  std::atomic<uint32_t> handle_{0};
  std::atomic<bool> silent_{false}, stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

class SecureDesktop : public CursorThread {
 protected:
  void SetUp() override {
    CursorThread::SetUp();
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB);
  }
  void TearDown() override {
    CursorThread::TearDown();
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
  }
};

struct SecureCase {
  const char* version;
  size_t dxgiCalls;
  const char* offLine;
};

class SecureDesktopOff : public SecureDesktop, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(SecureDesktopOff, CursorFromTheServiceThenBack) {
  SetVersion(GetParam().version);
  OneDisplay();
  CursorService service;
  ASSERT_TRUE(service.Ok());
  service.Answer(300, 400, cur::kStandardCursorHandles[2]);
  cur::SetSimCursorPosition(10, 10);
  Tablet& tablet = AddTablet(display_);
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  Packet p;
  ASSERT_TRUE(Next(tablet, &p));

  core_log::Mark log;
  cur::SetSimCursorReadFails(true);
  // The service's wait cursor, at its position (no hot spot known for it).
  ASSERT_TRUE(Arrives(tablet, Position(1, 300, 400, 2)));
  EXPECT_EQ(Global.SecureDesktopActive.load(), 1);
  EXPECT_TRUE(ZelnorCore_Cursor_IsSecureDesktop());

  cur::SetSimCursorReadFails(false);
  cur::SetSimCursorPosition(20, 20);
  ASSERT_TRUE(Eventually([] { return Global.SecureDesktopActive == 0; }));
  EXPECT_FALSE(ZelnorCore_Cursor_IsSecureDesktop());
  ASSERT_TRUE(Arrives(tablet, Position(1, 20, 20, 0)));
  ZelnorCore_Cursor_Cleanup();
  EXPECT_EQ(log.Count(GetParam().offLine), 1u) << log.Since();
  EXPECT_EQ(log.Count("flag 0"), GetParam().dxgiCalls) << log.Since();
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureDesktopOff,
                         ::testing::Values(SecureCase{"6.1", 0, "SecureDesktop - off.. (win7)"},
                                           SecureCase{"6.2", 1, "SecureDesktop - off.. (win8 or over)"}),
                         [](const auto& info) { return std::string("Version") + (info.param.version[2] == '1' ? "61" : "62"); });

TEST_F(SecureDesktop, SilentServiceDoesNotHoldCleanup) {
  OneDisplay();
  CursorService service;
  ASSERT_TRUE(service.Ok());
  service.SetSilent(true);
  cur::SetSimCursorReadFails(true);
  Tablet& tablet = AddTablet(display_);
  core_log::Mark log;
  ASSERT_EQ(ZelnorCore_Cursor_Init(), 0);
  ASSERT_TRUE(Eventually([&] { return service.Requests() >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  ZelnorCore_Cursor_Cleanup();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(Global.SecureDesktopActive.load(), 0);
  EXPECT_TRUE(Drain(tablet, 100ms).empty());
}

TEST_F(SecureDesktop, TimedOutExchangeIsAFailureAndAStaleAnswerIsDropped) {
  CursorService service;
  ASSERT_TRUE(service.Ok());
  service.SetSilent(true);
  core_log::Mark log;
  ZELNOR_CURSOR_INFO info;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QVGetCursorInfo(&info), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_TRUE(log.Has("fail to wait NXVDRSVC_CURSOR_END_EVENT")) << log.Since();

  // An END left set from an earlier exchange does not answer the next request.
  uint32_t err = 0;
  auto objects = plat::CreateSharedObjects();
  auto end = objects->OpenEvent(NXVDRSVC_CURSOR_END_EVENT_NAME, &err);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->Set(nullptr));
  EXPECT_EQ(QVGetCursorInfo(&info), 0);

  service.SetSilent(false);
  service.Answer(-5, 7, cur::kStandardCursorHandles[11]);
  ASSERT_EQ(QVGetCursorInfo(&info), 1);
  EXPECT_EQ(info.x, -5);
  EXPECT_EQ(info.y, 7);
  EXPECT_EQ(info.hCursor, cur::kStandardCursorHandles[11]);
  EXPECT_EQ(info.flags, cur::kCursorShowing);
}

}  // namespace
