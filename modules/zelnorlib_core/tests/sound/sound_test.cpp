// The sound thread on the simulated loopback: packet assembly from scripted encoder frames,
// which tablets get sound, the threads' exits, the PCM ring and the real MP3 encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>

#include "audio/audio.h"
#include "core_test_util.h"
#include "display/display.h"
#include "mp3_check.h"
#include "sound_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_sound.h"
#include "zelnorcore_uirequest.h"

using namespace std::chrono_literals;
namespace audio = zelnor::platform::audio;
using core_test::Eventually;
using sound_test::Bytes;
using sound_test::SoundPacketSeen;
using sound_test::Tablet;

namespace {

// Frames of a scripted encoder: frame k has `size` bytes, its number first, so that order,
// splits and losses show. The first calls give nothing, as an encoder filling up does. Its
// state is shared with the output it hands the core: the sound thread may call that output
// until the fixture's TearDown stops it, after the test's own copy has gone.
class ScriptedEncoder {
 public:
  explicit ScriptedEncoder(size_t size, int failAfter = -1) : state_(std::make_shared<State>()) {
    state_->size = size;
    state_->failAfter = failAfter;
  }
  static Bytes Frame(uint32_t k, size_t size) {
    Bytes frame(size);
    for (size_t j = 0; j < size; ++j) frame[j] = static_cast<uint8_t>(k * 7 + j);
    std::memcpy(frame.data(), &k, sizeof k);
    return frame;
  }
  ZelnorSoundEncoderOutput Output() {
    return [state = state_](std::vector<std::vector<uint8_t>>* frames) {
      const int call = state->calls++;
      if (state->failAfter >= 0 && call >= state->failAfter) return -22;
      if (call < 2 || state->held) return 0;
      frames->push_back(Frame(state->next++, state->size));
      return 0;
    };
  }
  int Calls() const { return state_->calls; }
  // While held, the encoder takes frames and gives none back.
  void Hold(bool held) { state_->held = held; }

 private:
  struct State {
    size_t size = 0;
    int failAfter = -1;
    std::atomic<int> calls{0};
    std::atomic<bool> held{false};
    std::atomic<uint32_t> next{0};  // the sound thread alone writes it
  };
  std::shared_ptr<State> state_;
};

// Checks every packet's header and that the payloads are whole frames numbered from `first`
// on without a gap; the frames per packet go to *perPacket.
void ExpectWholeFramesInOrder(const std::vector<SoundPacketSeen>& packets, size_t size, uint32_t first,
                              std::vector<size_t>* perPacket = nullptr) {
  uint32_t expected = first;
  for (const SoundPacketSeen& p : packets) {
    const Bytes head(p.header.begin(), p.header.begin() + 6);
    EXPECT_EQ(head, (Bytes{0x01, 0x02, 0x02, 0x00, 0x01, 0x00}));
    uint32_t length = 0;
    std::memcpy(&length, p.header.data() + 6, 4);
    EXPECT_EQ(length, p.payload.size());
    EXPECT_LE(VELMAR_HEADER_SIZE + p.payload.size(), ZELNOR_SOUND_PACKET_SIZE);
    ASSERT_EQ(p.payload.size() % size, 0u) << "a frame was split";
    for (size_t at = 0; at < p.payload.size(); at += size, ++expected) {
      const Bytes got(p.payload.begin() + at, p.payload.begin() + at + size);
      ASSERT_EQ(got, ScriptedEncoder::Frame(expected, size)) << "frame " << expected;
    }
    if (perPacket) perPacket->push_back(p.payload.size() / size);
  }
}

void SetFetchCount(int32_t count) {
  ZELNOR_TUNING_SETTING tuning{};
  tuning.bGet = 1;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &tuning), 0);
  tuning.bGet = 0;
  tuning.AudioFetchCnt = count;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &tuning), 0);
}

class SoundThread : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELNOR_AUDIO", "sim", 1);
    audio::SimConfig config;
    config.left = {440, 0.5};
    config.right = {1000, 0.5};
    audio::SetSimConfig(config);
  }
  void TearDown() override {
    ZelnorCore_Sound_Cleanup();
    ZelnorCore_Sound_SetEncoderOutput({});
    ZelnorCore_Client_RemoveAll();
    EXPECT_EQ(ZelnorCore_Sound_CapturesRunning(), 0);
    EXPECT_EQ(audio::GetSimStats().openNow, 0);
  }
  // Starts the sound thread and waits until it set its frames per packet.
  void Start(ScriptedEncoder* encoder) {
    if (encoder) ZelnorCore_Sound_SetEncoderOutput(encoder->Output());
    Global.AudioFetchCnt = 0;
    ASSERT_EQ(ZelnorCore_Sound_Init(), 0);
    ASSERT_TRUE(Eventually([] { return Global.AudioFetchCnt == ZELNOR_SOUND_FRAMES_PER_PACKET; }));
  }
};

// ---- Packet assembly ----

struct AssemblyCase {
  const char* name;
  int32_t fetchCount;  // set through the tuning request; 0 leaves the thread's own 4
  size_t frameSize;
  size_t frames;       // frames to wait for
  size_t perPacket;    // frames in every packet
};
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }


class Assembly : public SoundThread, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(Assembly, PacketsCarryWholeFramesInOrder) {
  const AssemblyCase& c = GetParam();
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ScriptedEncoder encoder(c.frameSize);
  // No frame comes out before the count is in place.
  encoder.Hold(true);
  Start(&encoder);
  if (c.fetchCount != 0) SetFetchCount(c.fetchCount);
  encoder.Hold(false);
  const size_t packetsWanted = c.frames / c.perPacket;
  ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= packetsWanted; }, 60s));
  std::vector<size_t> perPacket;
  const auto packets = tablet.Packets();
  ExpectWholeFramesInOrder(packets, c.frameSize, 0, &perPacket);
  for (size_t n : perPacket) EXPECT_EQ(n, c.perPacket);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Assembly,
    ::testing::Values(AssemblyCase{"FourFramesByDefault", 0, 384, 12, 4},
                      AssemblyCase{"OneFrameAfterTheTuningRequest", 1, 384, 8, 1},
                      // 11 frames of 1,441 bytes fill 15,851 of 16,385: the twelfth waits.
                      AssemblyCase{"FullPacketGoesBeforeTheCount", 40, 1441, 44, 11}),
    [](const auto& info) { return info.param.name; });

// ---- Which tablets get sound ----

struct TabletSetting {
  int32_t state;
  uint8_t soundOn;
  int32_t page;
};
struct WantedCase {
  const char* name;
  TabletSetting a, b;
  bool capture;
  bool aGets, bGets;
};
void PrintTo(const WantedCase& c, std::ostream* os) { *os << c.name; }


class Wanted : public SoundThread, public ::testing::WithParamInterface<WantedCase> {};

TEST_P(Wanted, CaptureRunsWhenWantedAndOnlyTabletsOnTheScreenPageGetPackets) {
  const WantedCase& c = GetParam();
  Tablet a(c.a.state, c.a.soundOn, c.a.page);
  Tablet b(c.b.state, c.b.soundOn, c.b.page);
  ScriptedEncoder encoder(384);
  Start(&encoder);
  if (c.aGets || c.bGets) {
    ASSERT_TRUE(Eventually([&] { return (!c.aGets || a.PacketCount() >= 3) && (!c.bGets || b.PacketCount() >= 3); },
                           30s));
  } else if (c.capture) {
    // Enough encoded for several packets, had anyone been sent them.
    ASSERT_TRUE(Eventually([&] { return encoder.Calls() >= 20; }, 30s));
  } else {
    // Several of the sound thread's 100 ms passes.
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_EQ(audio::GetSimStats().opens > 0, c.capture);
  EXPECT_EQ(ZelnorCore_Sound_CapturesRunning() > 0, c.capture);
  if (!c.aGets) {
    EXPECT_EQ(a.PacketCount(), 0u);
  }
  if (!c.bGets) {
    EXPECT_EQ(b.PacketCount(), 0u);
  }
  if (c.aGets) ExpectWholeFramesInOrder(a.Packets(), 384, 0);
  if (c.bGets) ExpectWholeFramesInOrder(b.Packets(), 384, 0);
}

constexpr int32_t kOtherPage = 2;
INSTANTIATE_TEST_SUITE_P(
    Cases, Wanted,
    ::testing::Values(
        WantedCase{"Neither", {CLIENT_STATE_CONNECTED, 0, 1}, {CLIENT_STATE_CONNECTED, 0, 1}, false, false, false},
        WantedCase{"OnButNotStarted", {CLIENT_STATE_READY, 1, 1}, {CLIENT_STATE_CONNECTED, 0, 1}, false, false, false},
        WantedCase{"OneOffOneOn", {CLIENT_STATE_CONNECTED, 0, 1}, {CLIENT_STATE_CONNECTED, 1, 1}, true, false, true},
        WantedCase{"BothOn", {CLIENT_STATE_CONNECTED, 1, 1}, {CLIENT_STATE_CONNECTED, 1, 1}, true, true, true},
        WantedCase{"OnButOtherPage",
                   {CLIENT_STATE_CONNECTED, 1, kOtherPage},
                   {CLIENT_STATE_CONNECTED, 0, 1},
                   true,
                   false,
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(SoundThread, AFailedSendDoesNotKeepTheNextTabletFromAnyFrame) {
  Tablet broken(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  Tablet good(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  broken.BreakConnection();
  ScriptedEncoder encoder(384);
  Start(&encoder);
  ASSERT_TRUE(Eventually([&] { return good.PacketCount() >= 5; }, 30s));
  EXPECT_EQ(broken.PacketCount(), 0u);
  ExpectWholeFramesInOrder(good.Packets(), 384, 0);
}

TEST_F(SoundThread, TurningSoundOffStopsThePacketsAndTheCapture) {
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ScriptedEncoder encoder(384);
  Start(&encoder);
  ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= 2; }, 30s));
  tablet.SetSound(0);
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_CapturesRunning() == 0; }));
  EXPECT_TRUE(sound_test::NoSoundThreadLeft("ZelnorSndCap"));
  EXPECT_EQ(audio::GetSimStats().openNow, 0);
  const size_t settled = tablet.PacketCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tablet.PacketCount(), settled);
  // On again: a new capture.
  tablet.SetSound(1);
  EXPECT_TRUE(Eventually([&] { return tablet.PacketCount() > settled; }, 30s));
}

// ---- Exits: no thread of ours and no open recording stream remain ----

struct ExitCase {
  const char* name;
  int encoderFailsAfter;            // -1: never
  audio::SimFailure sourceFailure;  // of the simulated loopback
  bool cleanup;                     // the clean-up ends the thread
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }


class Exits : public SoundThread, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(Exits, NoThreadOrStreamRemains) {
  const ExitCase& c = GetParam();
  audio::SimConfig config = audio::GetSimConfig();
  config.failure = c.sourceFailure;
  audio::SetSimConfig(config);
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ScriptedEncoder encoder(384, c.encoderFailsAfter);
  ZelnorCore_Sound_SetEncoderOutput(encoder.Output());
  ASSERT_EQ(ZelnorCore_Sound_Init(), 0);
  if (c.cleanup) {
    ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= 1; }, 30s));
    ASSERT_EQ(audio::GetSimStats().openNow, 1);
    ZelnorCore_Sound_Cleanup();
  }
  // The thread left (it sets the state 0 on its way out, the tablet still wanting sound).
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_LastState() == 0 && ZelnorCore_Sound_ThreadsRunning() == 0; },
                         30s));
  if (c.encoderFailsAfter >= 0) {
    EXPECT_GT(audio::GetSimStats().opens, 0);
  }
  EXPECT_EQ(ZelnorCore_Sound_CapturesRunning(), 0);
  EXPECT_EQ(audio::GetSimStats().openNow, 0);
  ZelnorCore_Sound_Cleanup();
  EXPECT_TRUE(sound_test::NoSoundThreadLeft());
}

INSTANTIATE_TEST_SUITE_P(Cases, Exits,
                         ::testing::Values(ExitCase{"EncoderErrorWhileCapturing", 10, audio::SimFailure::None, false},
                                           ExitCase{"NoOutputFormat", -1, audio::SimFailure::Query, false},
                                           ExitCase{"CleanupWhileCapturing", -1, audio::SimFailure::None, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SoundThread, ACaptureThatFailsEndsAloneAndTheNextWantedStartsAnother) {
  audio::SimConfig config = audio::GetSimConfig();
  config.failure = audio::SimFailure::Read;
  config.failAfterReads = 5;
  audio::SetSimConfig(config);
  Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
  ScriptedEncoder encoder(384);
  Start(&encoder);
  ASSERT_TRUE(Eventually([] { return audio::GetSimStats().opens == 1 && audio::GetSimStats().openNow == 0; }));
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_CapturesRunning() == 0; }));
  EXPECT_EQ(ZelnorCore_Sound_ThreadsRunning(), 1);
  tablet.SetSound(0);
  ASSERT_TRUE(Eventually([] { return ZelnorCore_Sound_LastState() == 0; }));
  tablet.SetSound(1);
  EXPECT_TRUE(Eventually([] { return audio::GetSimStats().opens == 2; }));
}

// ---- The PCM ring ----

TEST(SoundRing, KeepsTheNewestBytesAndHandsOutWholeFramesAcrossTheWrap) {
  ZelnorSoundRing ring;
  ring.SetCapacity(10);
  const Bytes in{1, 2, 3, 4, 5, 6, 7, 8};
  ring.Append(in.data(), in.size());
  Bytes out(6);
  ASSERT_TRUE(ring.Take(out.data(), 6));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6}));
  // 2 held; 10 more overwrite the oldest 2 and wrap.
  const Bytes more{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  ring.Append(more.data(), more.size());
  EXPECT_EQ(ring.Size(), 10u);
  EXPECT_FALSE(ring.Take(out.data(), 11));
  Bytes all(10);
  ASSERT_TRUE(ring.Take(all.data(), 10));
  EXPECT_EQ(all, more);
  EXPECT_FALSE(ring.Take(out.data(), 1));
  // Larger than the ring: its newest bytes stay.
  Bytes big(25);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ring.Append(big.data(), big.size());
  ASSERT_TRUE(ring.Take(all.data(), 10));
  EXPECT_EQ(all, Bytes(big.end() - 10, big.end()));
  ring.SetCapacity(0);
  ring.Append(big.data(), big.size());
  EXPECT_EQ(ring.Size(), 0u);
}

// The sound thread sleeps on the ring: a frame completed by several appends wakes it, and so does
// the clean-up. The limits are an hour, so a missed wake-up shows as a hung test.
TEST(SoundRing, AWaiterWakesForAWholeFrameAndForTheStop) {
  ZelnorSoundRing ring;
  ring.SetCapacity(1024);
  std::atomic<bool> run{true};
  std::thread capture([&] {
    const Bytes part(100, 7);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      ring.Append(part.data(), part.size());
    }
  });
  EXPECT_TRUE(ring.WaitFor(300, 1h, run));
  capture.join();
  Bytes frame(300);
  ASSERT_TRUE(ring.Take(frame.data(), frame.size()));

  bool held = true;
  std::thread sound([&] { held = ring.WaitFor(300, 1h, run); });
  std::this_thread::sleep_for(50ms);
  run = false;
  ring.Interrupt();
  sound.join();
  EXPECT_FALSE(held);
}

// ---- The MP3 encoder ----

// Interleaved float stereo of two tones.
Bytes Tones(int rate, size_t frames, double left, double right, size_t offset) {
  Bytes pcm(frames * 8);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(offset + i) / rate;
    const float l = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * left * t));
    const float r = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * right * t));
    std::memcpy(pcm.data() + i * 8, &l, 4);
    std::memcpy(pcm.data() + i * 8 + 4, &r, 4);
  }
  return pcm;
}

struct EncoderCase {
  const char* name;
  int rate;
  int frameSamples;
  std::vector<size_t> frameSizes;  // the sizes an MP3 frame may have
  uint8_t headerByte1;             // FF FB: MPEG-1, FF F3: MPEG-2
};
void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }


class Mp3Encoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(Mp3Encoder, FramesDecodeToTheTonesOfEachChannel) {
  const EncoderCase& c = GetParam();
  ZELNOR_SOUND_ENCODE_CONTEXT* context = nullptr;
  ASSERT_EQ(ZelnorCore_Sound_Encode_Init(&context, c.rate, 2), 0);
  ASSERT_NE(context, nullptr);
  const size_t frameBytes = ZelnorCore_Sound_Encode_FrameBytes(context);
  EXPECT_EQ(frameBytes, static_cast<size_t>(c.frameSamples) * 8);

  std::vector<Bytes> mp3;
  const int calls = c.rate / c.frameSamples + 4;  // a second of sound and some
  for (int i = 0; i < calls; ++i) {
    const Bytes pcm = Tones(c.rate, c.frameSamples, 440, 1000, static_cast<size_t>(i) * c.frameSamples);
    ASSERT_EQ(ZelnorCore_Sound_Encode_Frame(context, pcm.data(),
                                            [&](const uint8_t* d, size_t n) { mp3.emplace_back(d, d + n); }),
              0);
  }
  EXPECT_EQ(ZelnorCore_Sound_Encode_Cleanup(&context), 0);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(ZelnorCore_Sound_Encode_Cleanup(&context), -1);
  ASSERT_GT(mp3.size(), static_cast<size_t>(calls / 2));
  for (const Bytes& f : mp3) {
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], c.headerByte1);
    EXPECT_NE(std::find(c.frameSizes.begin(), c.frameSizes.end(), f.size()), c.frameSizes.end()) << f.size();
  }

  sound_test::Decoded decoded = sound_test::DecodeMp3(mp3);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rate, c.rate);
  std::vector<float>& left = decoded.left;
  std::vector<float>& right = decoded.right;
  // Past the encoder's start-up.
  const size_t skip = std::min<size_t>(left.size() / 4, 4096);
  left.erase(left.begin(), left.begin() + skip);
  right.erase(right.begin(), right.begin() + skip);
  ASSERT_GT(left.size(), static_cast<size_t>(c.rate / 2));
  EXPECT_NEAR(sound_test::DominantFrequency(left, c.rate), 440, 10);
  EXPECT_NEAR(sound_test::DominantFrequency(right, c.rate), 1000, 10);
}

INSTANTIATE_TEST_SUITE_P(Rates, Mp3Encoder,
                         ::testing::Values(EncoderCase{"R48000", 48000, 1152, {384}, 0xFB},
                                           EncoderCase{"R44100", 44100, 1152, {417, 418}, 0xFB},
                                           EncoderCase{"R16000", 16000, 576, {576}, 0xF3}),
                         [](const auto& info) { return info.param.name; });

TEST(Mp3EncoderSetUp, OnlyStereoIsAccepted) {
  ZELNOR_SOUND_ENCODE_CONTEXT* context = nullptr;
  EXPECT_EQ(ZelnorCore_Sound_Encode_Init(&context, 48000, 6), -1);
  EXPECT_EQ(context, nullptr);
}

// ---- The core's start-up and clean-up ----

TEST(SoundInTheCore, CleanupWithASoundOnTabletLeavesNoThreadOfOurs) {
  core_test::WithoutHelperService();
  setenv("ZELNOR_AUDIO", "sim", 1);
  audio::SetSimConfig(audio::SimConfig{});
  setenv("ZELNOR_DISPLAY", "sim", 1);
  zelnor::platform::DisplaySnapshot model;
  model.adapters.push_back(zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 800, 600}, true));
  zelnor::platform::SetSimDisplayModel(model);
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  {
    Tablet tablet(CLIENT_STATE_CONNECTED, 1, VELMAR_SCREEN_DISPLAY_PAGE);
    // Real frames: four of 384 bytes at 48000 Hz.
    ASSERT_TRUE(Eventually([&] { return tablet.PacketCount() >= 1; }, 30s));
    const auto first = tablet.Packets().front();
    EXPECT_EQ(first.payload.size(), 4u * 384);
    EXPECT_EQ(Bytes(first.payload.begin(), first.payload.begin() + 3), (Bytes{0xFF, 0xFB, 0x94}));
    ASSERT_EQ(audio::GetSimStats().openNow, 1);
    ZelnorCore_Cleanup();
  }
  EXPECT_TRUE(sound_test::NoSoundThreadLeft());
  EXPECT_EQ(audio::GetSimStats().openNow, 0);
  // And again after a second start.
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_TRUE(Eventually([] { return sound_test::ThreadsNamed("ZelnorSound") == 1; }));
  ZelnorCore_Cleanup();
  EXPECT_TRUE(sound_test::NoSoundThreadLeft());
}

}  // namespace
