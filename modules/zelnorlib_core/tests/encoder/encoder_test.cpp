// The display encoder: a known picture goes through conversion and encoding and comes back
// through libavcodec's MPEG-4 decoder; the bound tablets choose the rate settings.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_encoder.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Colour blocks over the top half, a diagonal grey ramp below.
std::vector<uint8_t> TestPicture(int width, int height) {
  static const Rgb kBlocks[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {255, 255, 255}, {0, 0, 0}};
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c;
      if (y < height / 2) {
        // With x below width the index stays in 0..5: at width 320, x = 53 gives 318 / 320 = 0 and
        // x = 54 gives 324 / 320 = 1.
        c = kBlocks[(x * static_cast<int>(std::size(kBlocks))) / width];
      } else {
        // x + y is at most width + height - 2, so the value fits a byte: 320x240 ends at 558 * 255
        // / 560 = 254.
        const auto v = static_cast<uint8_t>((x + y) * 255 / (width + height));
        // Blue falls while red and green rise, so the chroma changes along the ramp as well as the
        // luma.
        c = {v, v, static_cast<uint8_t>(255 - v)};
      }
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      // Bytes go in as B, G, R, A, the order Luma reads them back in.
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
    }
  }
  return bgra;
}

// BT.601 limited-range luma.
double Luma(const uint8_t* bgra) { return 16.0 + (65.481 * bgra[2] + 128.553 * bgra[1] + 24.966 * bgra[0]) / 255.0; }

// avcodec_free_context wants the address of a pointer, so it gets that of the by-value parameter.
// It frees encoder contexts too, in DefaultQmin and DefaultBitRate.
struct DecoderDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Decodes one frame; its luma plane rows, or empty.
std::vector<std::vector<uint8_t>> DecodeLuma(const uint8_t* data, int size, int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  std::unique_ptr<AVCodecContext, DecoderDeleter> context(avcodec_alloc_context3(codec));
  AVPacketPtr packet(av_packet_alloc());
  AVFramePtr frame(av_frame_alloc());
  if (!codec || !context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0) return {};
  // libavcodec may read past the end of its input, so the copy gets zeroed padding; packet->size
  // leaves the padding out.
  std::vector<uint8_t> copy(data, data + size);
  copy.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = copy.data();
  packet->size = size;
  // The null packet starts draining: a frame the decoder would hold back until more input comes is
  // given out now.
  if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_send_packet(context.get(), nullptr) < 0)
    return {};
  if (avcodec_receive_frame(context.get(), frame.get()) < 0) return {};
  // A frame of another size or format counts as a failure, which keeps the row copies below within
  // the planes.
  if (frame->width != width || frame->height != height || frame->format != AV_PIX_FMT_YUV420P) return {};
  std::vector<std::vector<uint8_t>> rows(height);
  // Rows lie linesize bytes apart, which can be more than width; only the visible pixels are
  // taken.
  for (int y = 0; y < height; ++y) rows[y].assign(frame->data[0] + y * frame->linesize[0], frame->data[0] + y * frame->linesize[0] + width);
  return rows;
}

// The record has no picture yet: a test that converts points rgb_frame_buff at its own BGRA pixels
// and keeps them alive through every conversion.
std::shared_ptr<_DISP_INFO> NewDisplay(uint16_t width, uint16_t height) {
  auto display = std::make_shared<_DISP_INFO>();
  display->MonitorIndex = 0;
  display->Width = width;
  display->Height = height;
  return display;
}

class EncoderTest : public ::testing::Test {
 protected:
  // The client list is global, so tablets bound by one test would otherwise take part in the next
  // one. ScreenMode is not restored; a test that depends on it sets it first.
  void TearDown() override {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList.clear();
  }
  static void SetScreenMode(uint8_t mode) {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    Global.UserSetting.ScreenMode = mode;
  }
  static ClientPtr Bind(const std::shared_ptr<_DISP_INFO>& display, int32_t networkType) {
    auto client = std::make_shared<_CLIENT_CONTEXT>();
    client->ClientNetworkType = networkType;
    client->DispInfo.store(display);
    // Only the append needs the lock, as nobody else can reach the new client before it. Calls to
    // Bind fix the list order, which the rate tests rely on.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList.push_back(client);
    return client;
  }
};

struct PictureCase {
  const char* name;
  uint16_t width, height;
  int32_t bufferSize;  // raw YUV 4:2:0 picture + 1 MiB
};

class EncodePicture : public EncoderTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(EncodePicture, DecodesBackCloseToTheSourceStartingWithAKeyFrame) {
  const PictureCase& p = GetParam();
  auto display = NewDisplay(p.width, p.height);
  std::vector<uint8_t> picture = TestPicture(p.width, p.height);
  display->rgb_frame_buff = picture.data();
  ASSERT_EQ(ZelnorCore_Display_FFmpegInit(display), 0);
  EXPECT_EQ(display->yuv_frame_buff_size, p.bufferSize);
  EXPECT_EQ(display->encode_buff_size, p.bufferSize);

  ASSERT_EQ(ZelnorCore_Display_Transcode(display), 0);
  const int size = ZelnorCore_Display_Thread_Encode(display);
  ASSERT_GT(size, 0);
  EXPECT_EQ(display->KeyFrameCount, 1);

  const auto luma = DecodeLuma(display->encode_buff.get(), size, p.width, p.height);
  // DecodeLuma returns no rows on failure; stopping here keeps the loop below from indexing an
  // empty list.
  ASSERT_EQ(luma.size(), p.height) << "the frame does not decode on its own";
  double squared = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const double d = luma[y][x] - Luma(&picture[(static_cast<size_t>(y) * p.width + x) * 4]);
      squared += d * d;
    }
  const double mse = squared / (static_cast<double>(p.width) * p.height);
  // An exact match would divide by zero, hence the fixed 99. The 30 dB floor allows a mean squared
  // error of about 65, or roughly 8 luma levels.
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GE(psnr, 30.0);

  // The next frames follow without another key frame.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZelnorCore_Display_Transcode(display), 0);
    EXPECT_GT(ZelnorCore_Display_Thread_Encode(display), 0);
  }
  EXPECT_EQ(display->KeyFrameCount, 1);

  ZelnorCore_Display_FFmpegCleanup(display);
  EXPECT_FALSE(display->codec_context);
  EXPECT_FALSE(display->encode_buff);
  EXPECT_FALSE(display->yuv_frame_buff);
  // Cleaning up a record that is already cleaned must do no harm.
  ZelnorCore_Display_FFmpegCleanup(display);
}

// Chroma sides round up: 321x241 has two planes of 161x121, so 77361 + 38962 bytes before the
// extra MiB. Full HD is 3110400 + 1048576 = 4158976.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodePicture,
                         ::testing::Values(PictureCase{"Qvga", 320, 240, 115200 + 1048576},
                                           PictureCase{"OddSize", 321, 241, 321 * 241 + 2 * 161 * 121 + 1048576},
                                           PictureCase{"FullHd", 1920, 1080, 4158976}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, AKeyFrameComesAgainWithinTheGroupOfPictures) {
  auto display = NewDisplay(64, 48);
  std::vector<uint8_t> picture = TestPicture(64, 48);
  display->rgb_frame_buff = picture.data();
  ASSERT_EQ(ZelnorCore_Display_FFmpegInit(display), 0);
  // With a group of 120, frames 0 and 120 are key frames, so the 121st frame is the first to bring
  // the count to 2.
  for (int i = 0; i < 121; ++i) {
    ASSERT_EQ(ZelnorCore_Display_Transcode(display), 0);
    ASSERT_GT(ZelnorCore_Display_Thread_Encode(display), 0) << "frame " << i;
  }
  EXPECT_EQ(display->KeyFrameCount, 2);
  ZelnorCore_Display_FFmpegCleanup(display);
}

TEST_F(EncoderTest, SetUpFailsForAnEmptyDisplayAndCleansUp) {
  auto display = NewDisplay(0, 0);
  EXPECT_EQ(ZelnorCore_Display_FFmpegInit(display), -1);
  // After the failed set-up, conversion and encoding must report an error instead of using missing
  // frames or a missing context.
  EXPECT_EQ(ZelnorCore_Display_Transcode(display), -1);
  EXPECT_EQ(ZelnorCore_Display_Thread_Encode(display), -1);
  ZelnorCore_Display_FFmpegCleanup(display);
  EXPECT_FALSE(display->rgb_frame);
}

struct RateCase {
  const char* name;
  std::vector<int32_t> boundNetworks;  // in client-list order
  uint8_t screenMode;
  int qmin;
  int64_t bitRate;
};

class RateSettings : public EncoderTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateSettings, TheLastBoundTabletDecides) {
  const RateCase& p = GetParam();
  // Mode and bindings are in place before FFmpegInit, because the context is checked straight
  // after it.
  SetScreenMode(p.screenMode);
  auto display = NewDisplay(64, 48);
  // A tablet bound elsewhere has no say.
  Bind(NewDisplay(64, 48), CLIENT_NETWORK_ADB_USB);
  for (int32_t network : p.boundNetworks) Bind(display, network);
  // This tablet is last in the whole list, yet WifiThenUsb still expects the USB rate. Its display
  // has the same index and size as the tested one, so only the record itself tells them apart.
  Bind(NewDisplay(64, 48), CLIENT_NETWORK_WIFI);

  ASSERT_EQ(ZelnorCore_Display_FFmpegInit(display), 0);
  const AVCodecContext& c = *display->codec_context;
  EXPECT_EQ(c.qmin, p.qmin);
  EXPECT_EQ(c.bit_rate, p.bitRate);
  EXPECT_EQ(c.gop_size, 120);
  // Without B-frames no frame waits for a later one, which fits the tests' expectation of output
  // from every encode call.
  EXPECT_EQ(c.max_b_frames, 0);
  EXPECT_EQ(c.time_base.num, 1);
  EXPECT_EQ(c.time_base.den, 1);
  EXPECT_EQ(c.pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(c.codec_id, AV_CODEC_ID_MPEG4);
  ZelnorCore_Display_FFmpegCleanup(display);
}

// Library defaults: what a fresh MPEG-4 context carries.
int DefaultQmin() {
  // Passing the codec matters: it makes libavcodec apply that encoder's own defaults to the
  // context, which is never opened.
  std::unique_ptr<AVCodecContext, DecoderDeleter> c(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_MPEG4)));
  return c->qmin;
}
int64_t DefaultBitRate() {
  std::unique_ptr<AVCodecContext, DecoderDeleter> c(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_MPEG4)));
  return c->bit_rate;
}

// Over Wi-Fi the screen mode picks the values, while the USB cases expect 1 and 2000000 in modes 2
// and 3 alike. The two mixed cases differ only in binding order, and the later tablet wins.
// NoneBound expects untouched library defaults although two tablets are bound elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Tablets, RateSettings,
    ::testing::Values(RateCase{"WifiMode1", {CLIENT_NETWORK_WIFI}, 1, 1, 1000000},
                      RateCase{"WifiMode2", {CLIENT_NETWORK_WIFI}, 2, 5, 500000},
                      RateCase{"WifiMode3", {CLIENT_NETWORK_WIFI}, 3, 10, 500000},
                      RateCase{"GoogleMode3", {CLIENT_NETWORK_GOOGLE}, 3, 10, 500000},
                      RateCase{"AdbUsbMode3", {CLIENT_NETWORK_ADB_USB}, 3, 1, 2000000},
                      RateCase{"ItunesUsbMode2", {CLIENT_NETWORK_ITUNES_USB}, 2, 1, 2000000},
                      RateCase{"WifiThenUsb", {CLIENT_NETWORK_WIFI, CLIENT_NETWORK_ADB_USB}, 3, 1, 2000000},
                      RateCase{"UsbThenWifi", {CLIENT_NETWORK_ADB_USB, CLIENT_NETWORK_WIFI}, 3, 10, 500000},
                      RateCase{"NoneBound", {}, 1, DefaultQmin(), DefaultBitRate()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
