// Conversion of the changed rows only: the display-only driver's frame buffer (the test's own
// picture) goes through the capture's change check and the conversion, and the YUV picture and
// the encoded frames are compared with those of a conversion of the whole picture every time.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "media_encode.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_display.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_global.h"

namespace {

constexpr int kSide = 2560;
std::vector<uint32_t>* driverPixels = nullptr;

}  // namespace

// The display control library's mapping of the driver's frame buffer.
extern "C" uintptr_t NXVDRDispMapScreenBuff_KDOD(intptr_t) {
  return driverPixels ? reinterpret_cast<uintptr_t>(driverPixels->data()) : 0;
}

namespace {

// A picture with a different value in every pixel and channel, so that a row converted from the
// wrong place cannot match by chance.
uint32_t Pattern(int row, int col, uint32_t seed) {
  uint32_t v = (uint32_t(row) * 2654435761u) ^ (uint32_t(col) * 40503u) ^ seed;
  return v | 0xFF000000u;
}

struct Rect {
  int x, y, w, h;
};

// A YUV 4:2:0 picture with tightly packed planes.
struct Yuv {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
};

Yuv CopyOut(const AVFrame* frame, int width, int height) {
  Yuv out{width, height, {}, {}, {}};
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int r = 0; r < height; ++r)
    out.y.insert(out.y.end(), frame->data[0] + r * frame->linesize[0], frame->data[0] + r * frame->linesize[0] + width);
  for (int r = 0; r < ch; ++r) {
    out.u.insert(out.u.end(), frame->data[1] + r * frame->linesize[1], frame->data[1] + r * frame->linesize[1] + cw);
    out.v.insert(out.v.end(), frame->data[2] + r * frame->linesize[2], frame->data[2] + r * frame->linesize[2] + cw);
  }
  return out;
}

// The whole picture converted at once, as the standalone server does it.
Yuv WholeConversion(const uint8_t* bgra, int width, int height) {
  AVFramePtr rgb(av_frame_alloc()), yuv(av_frame_alloc());
  std::vector<uint8_t> buffer(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
  EXPECT_EQ(zelnor::media::BgraToI420(rgb.get(), yuv.get(), bgra, buffer.data(), width, height), 0);
  return CopyOut(yuv.get(), width, height);
}

::testing::AssertionResult SamePicture(const Yuv& got, const Yuv& want) {
  const int cw = (want.width + 1) / 2;
  for (size_t i = 0; i < want.y.size(); ++i)
    if (got.y[i] != want.y[i])
      return ::testing::AssertionFailure() << "luma differs at row " << i / want.width << " column " << i % want.width;
  for (size_t i = 0; i < want.u.size(); ++i)
    if (got.u[i] != want.u[i] || got.v[i] != want.v[i])
      return ::testing::AssertionFailure() << "chroma differs at row " << i / cw << " column " << i % cw;
  return ::testing::AssertionSuccess();
}

struct DecoderFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

class Band : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { driverPixels = new std::vector<uint32_t>(size_t(kSide) * kSide); }
  static void TearDownTestSuite() {
    delete driverPixels;
    driverPixels = nullptr;
  }
  void SetUp() override {
    zelnor::platform::WinVersionProfile profile;
    ASSERT_TRUE(zelnor::platform::ProfileForVersion("6.2", &profile));
    zelnor::platform::SetSimProfile(profile);
    Global.DeviceHandle = 7;
    Global.ScreenChangeDetect = 1;
    Global.SecureDesktopActive = 0;
  }
  void TearDown() override {
    Global.ScreenChangeDetect = 1;
    Global.SecureDesktopActive = 0;
    for (auto& d : records_) {
      ZelnorCore_Display_FFmpegCleanup(d);
      ZelnorCore_Display_CaptureCleanup(d, d->ScreenBuff);
    }
  }

  // A display-only driver's display of w x h with its capture and encoder set up, as the display
  // thread sets them up.
  DispInfoPtr NewRecord(int w, int h) {
    DispInfoPtr d;
    EXPECT_EQ(ZelnorCore_Display_New(&d), 0);
    const std::u16string name = u"ACPI\\NXVDRKDOD\\1&2D9A2A9C&0&UID0";
    std::copy(name.begin(), name.end(), d->MonitorName);
    d->MonitorNameLength = uint16_t(name.size());
    d->MonitorIndex = 1;
    d->Width = uint16_t(w);
    d->Height = uint16_t(h);
    records_.push_back(d);
    EXPECT_TRUE(ZelnorCore_Display_CaptureInit(d, 4, d->ScreenBuff));
    d->ScreenBuffSize = size_t(w) * h * 4;
    d->PrevScreenBuff.reset(new uint8_t[d->ScreenBuffSize]());
    EXPECT_EQ(ZelnorCore_Display_FFmpegInit(d), 0);
    // Whatever the fresh YUV picture holds must not show through.
    std::memset(d->yuv_frame_buff.get(), 0xAB, d->yuv_frame_buff_size);
    return d;
  }
  static int Capture(const DispInfoPtr& d) { return ZelnorCore_Display_Capture(d->ScreenBuffSize, d->ScreenBuff, d); }

  // The driver's pixel under the picture's (row, col).
  static uint32_t& Pixel(const DispInfoPtr& d, int row, int col) {
    return (*driverPixels)[size_t(kSide / 2 - d->Height / 2 + row) * kSide + (kSide / 2 - d->Width / 2 + col)];
  }
  static void Paint(const DispInfoPtr& d, Rect r, uint32_t seed) {
    for (int row = r.y; row < r.y + r.h; ++row)
      for (int col = r.x; col < r.x + r.w; ++col) Pixel(d, row, col) = Pattern(row, col, seed);
  }
  static std::vector<uint8_t> Picture(const DispInfoPtr& d) {
    std::vector<uint8_t> out(size_t(d->Width) * d->Height * 4);
    for (int row = 0; row < d->Height; ++row)
      std::memcpy(&out[size_t(row) * d->Width * 4], &Pixel(d, row, 0), size_t(d->Width) * 4);
    return out;
  }
  static ::testing::AssertionResult HoldsWholeConversion(const DispInfoPtr& d) {
    const auto picture = Picture(d);
    return SamePicture(CopyOut(d->yuv_frame.get(), d->Width, d->Height),
                       WholeConversion(picture.data(), d->Width, d->Height));
  }

  std::vector<DispInfoPtr> records_;
};

struct RectCase {
  const char* name;
  int width, height;
  Rect rect;
};

void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class ChangedRect : public Band, public ::testing::WithParamInterface<RectCase> {};

TEST_P(ChangedRect, ConvertingTheChangedRowsGivesTheWholeConversion) {
  const RectCase& c = GetParam();
  DispInfoPtr d = NewRecord(c.width, c.height);
  Paint(d, {0, 0, c.width, c.height}, 0x5A5A5A5Au);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  ASSERT_TRUE(HoldsWholeConversion(d));

  Paint(d, c.rect, 0x0F0F1234u);
  ASSERT_EQ(Capture(d), 0);
  // The change check found exactly the rectangle's rows.
  EXPECT_EQ(d->ChangedTop, c.rect.y);
  EXPECT_EQ(d->ChangedBottom, c.rect.y + c.rect.h);
  EXPECT_TRUE(d->I420BandOnly);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_TRUE(HoldsWholeConversion(d));
}

INSTANTIATE_TEST_SUITE_P(
    Rects, ChangedRect,
    ::testing::Values(RectCase{"RowBand", 64, 48, {0, 16, 64, 8}}, RectCase{"OddOffsets", 64, 48, {3, 5, 7, 3}},
                      RectCase{"OneOddRow", 64, 48, {10, 9, 1, 1}}, RectCase{"FirstRow", 64, 48, {0, 0, 64, 1}},
                      RectCase{"LastRow", 64, 48, {40, 47, 9, 1}},
                      RectCase{"WholeScreen", 64, 48, {0, 0, 64, 48}},
                      RectCase{"OddHeightLastRow", 63, 37, {61, 36, 2, 1}},
                      RectCase{"OddHeightOddBandToTheEnd", 63, 37, {1, 33, 5, 4}},
                      RectCase{"FullHdSmallChange", 1920, 1080, {801, 541, 400, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Band, OnlyTheChangedChromaRowPairsAreWritten) {
  DispInfoPtr d = NewRecord(64, 48);
  Paint(d, {0, 0, 64, 48}, 1);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  AVFrame* yuv = d->yuv_frame.get();
  auto mark = [&](int row) { return &yuv->data[0][row * yuv->linesize[0]]; };

  // Rows 21..22 change: rows 20..23 (two chroma row pairs) are converted again, nothing else.
  Paint(d, {4, 21, 3, 2}, 2);
  ASSERT_EQ(Capture(d), 0);
  *mark(19) = 0x11, *mark(20) = 0x11, *mark(23) = 0x11, *mark(24) = 0x11;
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_EQ(*mark(19), 0x11);
  EXPECT_NE(*mark(20), 0x11);
  EXPECT_NE(*mark(23), 0x11);
  EXPECT_EQ(*mark(24), 0x11);

  // The same picture again, still sent (the resend rules): nothing is converted.
  ASSERT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  EXPECT_EQ(d->ChangedTop, d->ChangedBottom);
  *mark(22) = 0x11;
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_EQ(*mark(22), 0x11);
}

// Whatever happened between two conversions, the YUV picture is that of the whole picture.
enum class Between {
  kFailedCaptureHalfWritten,
  kChangeDetectionOff,
  kNewEncoder,
  kUnchangedNotConverted,
  kChangedNotConverted,
};
struct TrapCase {
  const char* name;
  Between between;
};

void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }

class Trap : public Band, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(Trap, TheNextConversionStillHoldsThePicture) {
  DispInfoPtr d = NewRecord(64, 48);
  Paint(d, {0, 0, 64, 48}, 1);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  const Rect change{0, 8, 64, 16};
  switch (GetParam().between) {
    case Between::kFailedCaptureHalfWritten: {
      // The screen changes; a back-end writes part of the new picture and then fails.
      Paint(d, change, 2);
      Global.SecureDesktopActive = 1;  // no helper service here: the service copy fails
      ASSERT_LT(Capture(d), 0);
      Global.SecureDesktopActive = 0;
      const auto picture = Picture(d);
      std::memcpy(d->ScreenBuff + 8 * 64 * 4, &picture[8 * 64 * 4], 16 * 64 * 4);
      break;
    }
    case Between::kChangeDetectionOff:
      Global.ScreenChangeDetect = 0;
      Paint(d, change, 2);
      ASSERT_EQ(Capture(d), 0);
      EXPECT_FALSE(d->I420BandOnly);
      ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
      Global.ScreenChangeDetect = 1;
      break;
    case Between::kNewEncoder:
      ZelnorCore_Display_FFmpegCleanup(d);
      ASSERT_EQ(ZelnorCore_Display_FFmpegInit(d), 0);
      std::memset(d->yuv_frame_buff.get(), 0xAB, d->yuv_frame_buff_size);
      break;
    case Between::kUnchangedNotConverted:
      // Skipped as unchanged: the YUV picture still holds it.
      ASSERT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
      break;
    case Between::kChangedNotConverted:
      // A changed picture that never reached the conversion (the thread was reset in between).
      Paint(d, change, 2);
      ASSERT_EQ(Capture(d), 0);
      break;
  }
  Paint(d, {5, 30, 9, 3}, 3);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_TRUE(HoldsWholeConversion(d));
  // And a resent unchanged picture on top of it.
  ASSERT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_TRUE(HoldsWholeConversion(d));
}

INSTANTIATE_TEST_SUITE_P(Cases, Trap,
                         ::testing::Values(TrapCase{"FailedCaptureHalfWritten", Between::kFailedCaptureHalfWritten},
                                           TrapCase{"ChangeDetectionOff", Between::kChangeDetectionOff},
                                           TrapCase{"NewEncoder", Between::kNewEncoder},
                                           TrapCase{"UnchangedNotConverted", Between::kUnchangedNotConverted},
                                           TrapCase{"ChangedNotConverted", Between::kChangedNotConverted}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Band, AFirstPictureEqualToTheEmptyPreviousOneIsConvertedWhenSent) {
  DispInfoPtr d = NewRecord(64, 48);
  for (int row = 0; row < 48; ++row)
    for (int col = 0; col < 64; ++col) Pixel(d, row, col) = 0;
  // The frame buffer the driver's picture is copied into starts out as black as the screen.
  std::memset(d->ScreenBuff, 0, d->ScreenBuffSize);
  // Equal to the zero-filled previous frame; the resend rules still send it.
  ASSERT_EQ(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_TRUE(HoldsWholeConversion(d));
}

// The encoded frames of the changed-rows pipeline are byte for byte those of a conversion of
// the whole picture every frame, resent unchanged frames included, and they decode.
TEST_F(Band, EncodedFramesAreThoseOfWholeConversions) {
  constexpr int kW = 320, kH = 240;
  DispInfoPtr d = NewRecord(kW, kH);
  // The reference: a second encoder that converts the whole picture every frame.
  auto reference = std::make_shared<_DISP_INFO>();
  reference->Width = kW;
  reference->Height = kH;
  records_.push_back(reference);
  ASSERT_EQ(ZelnorCore_Display_FFmpegInit(reference), 0);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  std::unique_ptr<AVCodecContext, DecoderFree> decoder(avcodec_alloc_context3(codec));
  ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
  AVPacketPtr packet(av_packet_alloc());
  AVFramePtr decoded(av_frame_alloc());
  double lastDistance = 0;

  Paint(d, {0, 0, kW, kH}, 1);
  // Changed, resent unchanged, a small change, resent twice, a band to the last row.
  const std::vector<Rect> steps = {{0, 0, 0, 0}, {}, {41, 77, 30, 9}, {}, {}, {0, 231, kW, 9}, {}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const bool change = i == 0 || steps[i].h > 0;
    if (i > 0 && change) Paint(d, steps[i], 0x100u + uint32_t(i));
    const int captured = Capture(d);
    ASSERT_EQ(captured, change ? 0 : ZELNOR_CAPTURE_UNCHANGED);
    ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
    const int n = ZelnorCore_Display_Thread_Encode(d);
    ASSERT_GT(n, 0);

    auto picture = Picture(d);
    reference->rgb_frame_buff = picture.data();
    ASSERT_EQ(ZelnorCore_Display_Transcode(reference), 0);
    const int m = ZelnorCore_Display_Thread_Encode(reference);
    ASSERT_EQ(n, m);
    ASSERT_EQ(std::memcmp(d->encode_buff.get(), reference->encode_buff.get(), size_t(n)), 0);

    std::vector<uint8_t> bytes(d->encode_buff.get(), d->encode_buff.get() + n);
    bytes.resize(size_t(n) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = bytes.data();
    packet->size = n;
    ASSERT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
    ASSERT_EQ(avcodec_receive_frame(decoder.get(), decoded.get()), 0);
    // Mean distance of the decoded luma from the encoder's input.
    const Yuv input = WholeConversion(picture.data(), kW, kH);
    double distance = 0;
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x)
        distance += std::abs(int(decoded->data[0][r * decoded->linesize[0] + x]) - int(input.y[size_t(r) * kW + x]));
    distance /= double(kW) * kH;
    // A resent picture decodes to the picture shown, no further from it than the frame before.
    if (!change) EXPECT_LE(distance, lastDistance + 0.01);
    lastDistance = distance;
    av_frame_unref(decoded.get());
  }
}

// The YUV picture is handed to the encoder by reference: it stays in the record's buffer,
// which nobody else holds once a frame is encoded.
TEST_F(Band, TheEncoderTakesTheRecordsPictureWithoutACopy) {
  DispInfoPtr d = NewRecord(320, 240);
  AVFrame* yuv = d->yuv_frame.get();
  ASSERT_NE(yuv->buf[0], nullptr);
  EXPECT_EQ(yuv->data[0], d->yuv_frame_buff.get());
  for (int i = 0; i < 4; ++i) {
    Paint(d, {0, i * 8, 320, 8}, uint32_t(i));
    ASSERT_GE(Capture(d), ZELNOR_CAPTURE_UNCHANGED);
    ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
    ASSERT_GT(ZelnorCore_Display_Thread_Encode(d), 0);
    EXPECT_EQ(yuv->data[0], d->yuv_frame_buff.get());
    EXPECT_EQ(av_buffer_get_ref_count(yuv->buf[0]), 1);
  }
}

// A picture the encoder still holds a reference to is never written: the conversion moves to a
// copy of it, converted whole, and the held picture keeps what it had.
TEST_F(Band, APictureStillHeldIsLeftAsItWas) {
  DispInfoPtr d = NewRecord(64, 48);
  Paint(d, {0, 0, 64, 48}, 1);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  const Yuv before = CopyOut(d->yuv_frame.get(), 64, 48);
  AVFramePtr held(av_frame_alloc());
  ASSERT_EQ(av_frame_ref(held.get(), d->yuv_frame.get()), 0);

  Paint(d, {2, 10, 5, 3}, 2);
  ASSERT_EQ(Capture(d), 0);
  ASSERT_EQ(ZelnorCore_Display_Transcode(d), 0);
  EXPECT_NE(d->yuv_frame->data[0], held->data[0]);
  EXPECT_TRUE(SamePicture(CopyOut(held.get(), 64, 48), before));
  EXPECT_TRUE(HoldsWholeConversion(d));
  ASSERT_GT(ZelnorCore_Display_Thread_Encode(d), 0);
  // Let go before the record's buffer is freed.
  held.reset();
}

}  // namespace
