// The sound thread on a private PulseAudio: what the null sink plays reaches a sound-on tablet
// as MP3 that decodes to the same tones; silence sends nothing; SOUND off stops the capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core_test_util.h"
#include "mp3_check.h"
#include "pulse_server.h"
#include "sound_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_sound.h"

using namespace std::chrono_literals;
using core_test::Eventually;
using sound_test::Tablet;

namespace {

// All MP3 frames of the packets, each packet cut by the frames' own headers.
std::vector<std::vector<uint8_t>> FramesOf(const std::vector<sound_test::SoundPacketSeen>& packets) {
  // A packet whose payload fails to cut adds no frames, yet the loop goes on: the expectation
  // marks the test failed without ending it.
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& p : packets) {
    auto cut = sound_test::CutFrames(p.payload);
    EXPECT_FALSE(cut.empty()) << "payload of " << p.payload.size() << " bytes is not whole MP3 frames";
    frames.insert(frames.end(), cut.begin(), cut.end());
  }
  return frames;
}

// The test's tablet and tone player are locals, gone before TearDown runs. The server is a member
// and outlives TearDown, so the sound thread is stopped while PulseAudio is still up.
class SoundOnPulse : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZELNOR_AUDIO", "real", 1); }
  void TearDown() override {
    ZelnorCore_Sound_Cleanup();
    ZelnorCore_Client_RemoveAll();
    EXPECT_TRUE(sound_test::NoSoundThreadLeft());
  }
  zelnor::testing::PulseServer pa_;
};

TEST_F(SoundOnPulse, SilenceSendsNothing) {
  ASSERT_EQ(pa_.Start({}), 0) << pa_.Log();
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ASSERT_EQ(ZelnorCore_Sound_Init(), 0);
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_CapturesRunning() == 1; }));
  std::this_thread::sleep_for(3s);
  // Still one capture after the wait, so the zero packet count below comes from silence and not
  // from a capture that ended.
  EXPECT_EQ(ZelnorCore_Sound_CapturesRunning(), 1);
  EXPECT_EQ(tablet.PacketCount(), 0u);
}

TEST_F(SoundOnPulse, TonesPerChannelArriveAndSoundOffStopsThem) {
  ASSERT_EQ(pa_.Start({}), 0) << pa_.Log();
  zelnor::testing::TonePlayer tone(pa_);
  // A different tone per channel makes swapped or mixed channels show up in the frequency checks.
  ASSERT_EQ(tone.Start({440, 0.5}, {1000, 0.5}), 0);
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ASSERT_EQ(ZelnorCore_Sound_Init(), 0);
  ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= 16; }, 30s));

  const auto packets = tablet.Packets();
  for (const auto& p : packets) {
    uint32_t length = 0;
    std::memcpy(&length, p.header.data() + 6, 4);
    // Four frames of 384 bytes: 144 * 128 * 1000 / 48000 = 384 at 128 kbps without padding.
    EXPECT_EQ(length, 1536u);
    ASSERT_GE(p.payload.size(), 3u);
    // The third byte, 0x94, has bitrate index 9 (128 kbps), rate index 1 (48000 Hz) and a clear
    // padding bit.
    EXPECT_EQ(sound_test::Bytes(p.payload.begin(), p.payload.begin() + 3), (sound_test::Bytes{0xFF, 0xFB, 0x94}));
  }
  sound_test::Decoded decoded = sound_test::DecodeMp3(FramesOf(packets));
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.rate, 48000);
  // Past the first packet (the encoder's start-up).
  const size_t skip = 4 * 1152;
  // Skipping 4608 samples must leave over half a second to measure. DecodeMp3 appends equally to
  // both channels, so checking the left covers the right.
  ASSERT_GT(decoded.left.size(), skip + 24000);
  std::vector<float> left(decoded.left.begin() + skip, decoded.left.end());
  std::vector<float> right(decoded.right.begin() + skip, decoded.right.end());
  EXPECT_NEAR(sound_test::DominantFrequency(left, 48000), 440, 10);
  EXPECT_NEAR(sound_test::DominantFrequency(right, 48000), 1000, 10);
  // A sine of peak 0.5, within 1 dB.
  const double expected = 0.5 / std::sqrt(2.0);
  // The expected RMS is about 0.354, so 1 dB either way allows roughly 0.315 to 0.397.
  EXPECT_NEAR(20 * std::log10(sound_test::Rms(left) / expected), 0, 1);
  EXPECT_NEAR(20 * std::log10(sound_test::Rms(right) / expected), 0, 1);

  tablet.SetSound(0);
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_CapturesRunning() == 0; }));
  EXPECT_TRUE(sound_test::NoSoundThreadLeft("ZelnorSndCap"));
  // Counted once no capture runs, so a packet sent after that would raise the count during the
  // wait.
  const size_t settled = tablet.PacketCount();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tablet.PacketCount(), settled);
}

struct SinkCase {
  const char* name;
  int rate, channels;
  std::vector<size_t> frameSizes;
  int decodedRate;
};
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

// SoundOnPulse already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class Sinks : public SoundOnPulse, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(Sinks, RecordAtAnMp3RateAndKeepTheTone) {
  const SinkCase& c = GetParam();
  ASSERT_EQ(pa_.Start({.rate = c.rate, .channels = c.channels}), 0) << pa_.Log();
  zelnor::testing::TonePlayer tone(pa_, c.rate);
  ASSERT_EQ(tone.Start({1000, 0.5}, {1000, 0.5}), 0);
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ASSERT_EQ(ZelnorCore_Sound_Init(), 0);
  ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= 16; }, 30s));
  const auto frames = FramesOf(tablet.Packets());
  // With no frames the size loop would pass without checking anything.
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames)
    EXPECT_NE(std::find(c.frameSizes.begin(), c.frameSizes.end(), f.size()), c.frameSizes.end()) << f.size();
  sound_test::Decoded decoded = sound_test::DecodeMp3(frames);
  // DecodeMp3 refuses anything but two channels, so this also proves that the six-channel sink
  // arrives as stereo.
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rate, c.decodedRate);
  const size_t skip = 4 * 1152;
  ASSERT_GT(decoded.left.size(), skip + 8000);
  std::vector<float> left(decoded.left.begin() + skip, decoded.left.end());
  EXPECT_NEAR(sound_test::DominantFrequency(left, decoded.rate), 1000, 10);
}

// At 44100 Hz, 144 * 128 * 1000 / 44100 truncates to 417, and a padded frame has 418. The 96000 Hz
// sink is expected at 48000, the highest rate in Mp3FrameLength's tables.
INSTANTIATE_TEST_SUITE_P(Cases, Sinks,
                         ::testing::Values(SinkCase{"R44100", 44100, 2, {417, 418}, 44100},
                                           SinkCase{"R96000RecordsAt48000", 96000, 2, {384}, 48000},
                                           SinkCase{"SixChannels", 48000, 6, {384}, 48000}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
