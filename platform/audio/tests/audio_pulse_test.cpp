// The PulseAudio backend against a private server with a null sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "audio/audio.h"
#include "audio/volume.h"
#include "pulse_server.h"
#include "tone_analysis.h"

namespace zelnor::platform::audio {
namespace {

using zelnor::testing::PulseServer;
using zelnor::testing::PulseSinkOptions;
using zelnor::testing::TonePlayer;
using namespace zelnor::platform::audio::testing;

// Reads `count` 10 ms blocks.
int ReadBlocks(LoopbackSource& src, int count, std::vector<float>* out) {
  const size_t bytes = src.ReadBytes();
  std::vector<float> block(bytes / sizeof(float));
  for (int i = 0; i < count; ++i) {
    int rc = src.Read(block.data(), bytes);
    if (rc != static_cast<int>(bytes)) return rc < 0 ? rc : -1;
    out->insert(out->end(), block.begin(), block.end());
  }
  return 0;
}

// Reads until a block has sound in it, at most `maxBlocks`; true when one had.
bool ReadUntilSound(LoopbackSource& src, int maxBlocks) {
  for (int i = 0; i < maxBlocks; ++i) {
    std::vector<float> b;
    if (ReadBlocks(src, 1, &b) != 0) return false;
    if (!AllZero(b)) return true;
  }
  return false;
}

struct QueryCase {
  const char* name;
  int sinkRate;
  int sinkChannels;
  int recordRate;
};

class PulseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(PulseQueryTest, ReportsTheDefaultSinkAndTheRecordingRate) {
  const QueryCase& c = GetParam();
  PulseServer pa;
  ASSERT_EQ(pa.Start({.rate = c.sinkRate, .channels = c.sinkChannels}), 0) << pa.Log();
  std::printf("private PulseAudio ready after %.0f ms\n", pa.StartMs());

  MixFormat f;
  ASSERT_EQ(QueryMixFormat(&f), 0);
  EXPECT_EQ(f.sinkName, pa.SinkName());
  EXPECT_EQ(f.monitorName, pa.SinkName() + ".monitor");
  EXPECT_EQ(f.sinkRate, c.sinkRate);
  EXPECT_EQ(f.sinkChannels, c.sinkChannels);
  EXPECT_EQ(f.sampleRate, c.recordRate);
  EXPECT_EQ(f.channels, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, PulseQueryTest,
    ::testing::Values(QueryCase{"Stereo48000", 48000, 2, 48000},
                      QueryCase{"Stereo44100", 44100, 2, 44100},
                      QueryCase{"Stereo96000IsRecordedAt48000", 96000, 2, 48000},
                      QueryCase{"SixChannels", 48000, 6, 48000},
                      QueryCase{"Mono22050", 22050, 1, 22050}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToneCase {
  const char* name;
  int sinkRate;
  int sinkChannels;
};

class PulseLoopbackToneTest : public ::testing::TestWithParam<ToneCase> {};

// What plays into the sink comes back from its monitor, converted to stereo float at the
// recording rate, channel by channel.
TEST_P(PulseLoopbackToneTest, ReadsBackThePlayedTone) {
  const ToneCase& c = GetParam();
  PulseServer pa;
  ASSERT_EQ(pa.Start({.rate = c.sinkRate, .channels = c.sinkChannels}), 0) << pa.Log();
  MixFormat f;
  ASSERT_EQ(QueryMixFormat(&f), 0);

  auto src = CreateLoopbackSource();
  ASSERT_EQ(src->Open(f.sampleRate), 0);
  EXPECT_EQ(src->SampleRate(), f.sampleRate);
  EXPECT_EQ(src->ReadBytes(), static_cast<size_t>(f.sampleRate / 100 * 8));

  // A sink of more than two channels mixes the channels into one another on the way in and
  // out (its centre and rear take both), so there both channels carry the same tone.
  const double rightHz = c.sinkChannels == 2 ? 1000 : 440;
  TonePlayer tone(pa, f.sampleRate);
  ASSERT_EQ(tone.Start({440, 0.5}, {rightHz, 0.5}), 0);
  ASSERT_TRUE(ReadUntilSound(*src, 500)) << "no sound within 5 s of playing";
  std::vector<float> skip, pcm;
  ASSERT_EQ(ReadBlocks(*src, 10, &skip), 0);  // past the stream's start
  ASSERT_EQ(ReadBlocks(*src, 50, &pcm), 0);

  const auto left = Channel(pcm, 0);
  const auto right = Channel(pcm, 1);
  EXPECT_NEAR(DominantFrequency(left, f.sampleRate), 440, 10);
  EXPECT_NEAR(DominantFrequency(right, f.sampleRate), rightHz, 10);
  if (c.sinkChannels == 2) {
    // The stereo path keeps the level: the sine's peak of 0.5 comes back. (The peak, not the
    // RMS: a player starved on a loaded machine leaves gaps that lower the RMS, not the peak.)
    const auto peak = [](const std::vector<float>& v) {
      float p = 0;
      for (float x : v) p = std::max(p, std::fabs(x));
      return p;
    };
    EXPECT_NEAR(20 * std::log10(peak(left) / 0.5), 0.0, 1.0);
    EXPECT_NEAR(20 * std::log10(peak(right) / 0.5), 0.0, 1.0);
  } else {
    EXPECT_GT(Rms(left), 0.05);
    EXPECT_GT(Rms(right), 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, PulseLoopbackToneTest,
                         ::testing::Values(ToneCase{"Stereo48000", 48000, 2},
                                           ToneCase{"Stereo44100", 44100, 2},
                                           ToneCase{"Stereo96000", 96000, 2},
                                           ToneCase{"SixChannels", 48000, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

class PulseLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settled, so the first read does not wait for the fresh sink's first 2 s block.
    ASSERT_EQ(pa_.Start({.settle = true}), 0) << pa_.Log();
    ASSERT_EQ(QueryMixFormat(&format_), 0);
  }
  PulseServer pa_;
  MixFormat format_;
};

// An idle sink still delivers blocks, all exactly zero: a capture loop keeps testing its
// run flag and sees silence.
TEST_F(PulseLoopbackTest, NothingPlayingGivesZeroBlocksAtDevicePace) {
  auto src = CreatePulseLoopbackSource();
  ASSERT_EQ(src->Open(format_.sampleRate), 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> pcm;
  ASSERT_EQ(ReadBlocks(*src, 30, &pcm), 0);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(AllZero(pcm));
  // Blocking reads, not a spin: 300 ms of samples take most of 300 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(PulseLoopbackTest, SilenceReturnsWhenTheToneStops) {
  auto src = CreatePulseLoopbackSource();
  ASSERT_EQ(src->Open(format_.sampleRate), 0);
  TonePlayer tone(pa_);
  ASSERT_EQ(tone.Start({1000, 0.5}, {1000, 0.5}), 0);
  ASSERT_TRUE(ReadUntilSound(*src, 500));
  tone.Stop();
  bool silent = false;
  for (int i = 0; i < 500 && !silent; ++i) {
    std::vector<float> b;
    ASSERT_EQ(ReadBlocks(*src, 1, &b), 0);
    silent = AllZero(b);
  }
  EXPECT_TRUE(silent) << "still sound 5 s after the tone stopped";
}

// A server that goes away ends a blocked read with an error, so the capture thread is not
// stuck; the source is closed then.
TEST_F(PulseLoopbackTest, ServerGoneEndsTheRead) {
  auto src = CreatePulseLoopbackSource();
  ASSERT_EQ(src->Open(format_.sampleRate), 0);
  std::vector<float> pcm;
  ASSERT_EQ(ReadBlocks(*src, 2, &pcm), 0);
  pa_.Stop();
  int rc = 0;
  std::vector<float> block(src->ReadBytes() / sizeof(float));
  const size_t bytes = src->ReadBytes();
  for (int i = 0; i < 1000 && rc >= 0; ++i) rc = src->Read(block.data(), bytes);
  EXPECT_EQ(rc, kAudioErrRead);
  EXPECT_EQ(src->ReadBytes(), 0u);
  EXPECT_EQ(src->Read(block.data(), bytes), kAudioErrNotOpen);
}

TEST_F(PulseLoopbackTest, MisuseIsRefused) {
  auto src = CreatePulseLoopbackSource();
  float buf[16] = {};
  EXPECT_EQ(src->Read(buf, sizeof buf), kAudioErrNotOpen);
  EXPECT_EQ(src->Open(0), kAudioErrArg);
  EXPECT_EQ(src->Open(-48000), kAudioErrArg);
  ASSERT_EQ(src->Open(48000), 0);
  EXPECT_EQ(src->Open(48000), kAudioErrBusy);
  EXPECT_EQ(src->Read(buf, 12), kAudioErrArg);  // not whole frames
  EXPECT_EQ(src->Read(nullptr, 8), kAudioErrArg);
  EXPECT_EQ(src->Read(buf, 0), kAudioErrArg);
  EXPECT_EQ(src->Read(buf, sizeof buf), static_cast<int>(sizeof buf));
  src->Close();
  src->Close();
  EXPECT_EQ(src->Read(buf, sizeof buf), kAudioErrNotOpen);
  // Opens again after a close.
  EXPECT_EQ(src->Open(44100), 0);
  EXPECT_EQ(src->SampleRate(), 44100);
}

// Without a server, the query and the open fail with "no server" and nothing is spawned.
TEST(PulseNoServerTest, QueryAndOpenFailCleanly) {
  const std::string dead = std::string("unix:") +
                           (std::getenv("ZELNOR_RUNTIME_DIR") ? std::getenv("ZELNOR_RUNTIME_DIR")
                                                              : "/tmp") +
                           "/no-such-pulse-socket";
  setenv("PULSE_SERVER", dead.c_str(), 1);
  MixFormat f;
  EXPECT_EQ(QueryMixFormat(&f), kAudioErrNoServer);
  auto src = CreateLoopbackSource();
  EXPECT_EQ(src->Open(48000), kAudioErrNoServer);
  EXPECT_EQ(src->SampleRate(), 0);
  float buf[2];
  EXPECT_EQ(src->Read(buf, sizeof buf), kAudioErrNotOpen);
  VolumeState volume;
  EXPECT_EQ(QueryVolume(&volume), kAudioErrNoServer);
  EXPECT_EQ(CreateVolumeWatch()->Start([](const VolumeState&) {}), kAudioErrNoServer);
  unsetenv("PULSE_SERVER");
}

// The volume watch reports the default sink's state at its start and each change of its
// volume (in percent) or mute; after Stop nothing more.
TEST_F(PulseLoopbackTest, VolumeWatchReportsVolumeAndMute) {
  std::mutex mu;
  std::vector<VolumeState> seen;
  const auto last = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.empty() ? VolumeState{false, -1} : seen.back();
  };
  const auto waitFor = [&](bool muted, int percent) {
    for (int i = 0; i < 500; ++i) {
      const VolumeState now = last();
      if (now.muted == muted && now.percent == percent) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const auto pactl = [&](const std::string& args) {
    const std::string command = "PULSE_SERVER=" + pa_.Server() + " pactl " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  auto watch = CreateVolumeWatch();
  ASSERT_EQ(watch->Start([&](const VolumeState& state) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(state);
  }),
            0);
  EXPECT_TRUE(waitFor(false, 100));
  ASSERT_EQ(pactl("set-sink-volume " + pa_.SinkName() + " 25%"), 0);
  EXPECT_TRUE(waitFor(false, 25));
  ASSERT_EQ(pactl("set-sink-mute " + pa_.SinkName() + " 1"), 0);
  EXPECT_TRUE(waitFor(true, 25));
  VolumeState now;
  ASSERT_EQ(QueryVolume(&now), 0);
  EXPECT_TRUE(now.muted);
  EXPECT_EQ(now.percent, 25);
  watch->Stop();
  const size_t reports = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }();
  ASSERT_EQ(pactl("set-sink-mute " + pa_.SinkName() + " 0"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), reports);
}

}  // namespace
}  // namespace zelnor::platform::audio
