// The format rules and the simulated loopback source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "tone_analysis.h"

namespace zelnor::platform::audio {
namespace {

using namespace zelnor::platform::audio::testing;

// Runs the audio format functions over tables of rates and drives the simulated loopback source as
// a client would: set the shared SimConfig, create a source, open it, read 10 ms blocks. The
// fixture's Read helper gathers those blocks as interleaved stereo floats, which are compared with
// the configured tones, silent spans and failures. GetSimStats supplies the counts of opens,
// closes and reads. The configuration has to be set before Open, because a later change reaches
// the next open only.
struct RateCase {
  int sinkRate;
  int recordRate;
};

class RecordRateTest : public ::testing::TestWithParam<RateCase> {};

// Ties the two functions together: a rate counts as an MP3 rate exactly when it is recorded
// unchanged. 44100 stays 44100 and must be accepted; 96000 becomes 48000 and must not be.
TEST_P(RecordRateTest, SinkRateWhenMp3AllowsItElse48000) {
  EXPECT_EQ(ChooseRecordRate(GetParam().sinkRate), GetParam().recordRate);
  EXPECT_EQ(IsMp3Rate(GetParam().sinkRate), GetParam().sinkRate == GetParam().recordRate);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RecordRateTest,
    ::testing::Values(RateCase{8000, 8000}, RateCase{11025, 11025}, RateCase{12000, 12000},
                      RateCase{16000, 16000}, RateCase{22050, 22050}, RateCase{24000, 24000},
                      RateCase{32000, 32000}, RateCase{44100, 44100}, RateCase{48000, 48000},
                      RateCase{96000, 48000}, RateCase{88200, 48000}, RateCase{192000, 48000},
                      RateCase{44000, 48000}, RateCase{0, 48000}, RateCase{-1, 48000}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so -1 cannot become "Sink-1".
      // Names must also be unique: a second negative rate would need a name of its own.
      const int r = info.param.sinkRate;
      return r < 0 ? std::string("Negative") : "Sink" + std::to_string(r);
    });

// A stereo float frame takes 8 bytes, so 48000 Hz gives 480 frames, or 3840 bytes, per block.
// 11025 Hz would give 110.25 frames and is cut to 110. A negative rate must give 0 and not wrap to
// a huge unsigned size.
TEST(ReadBytesTest, TenMillisecondsOfStereoFloat) {
  EXPECT_EQ(ReadBytesForRate(48000), 480u * 8);
  EXPECT_EQ(ReadBytesForRate(44100), 441u * 8);
  EXPECT_EQ(ReadBytesForRate(11025), 110u * 8);  // whole frames only
  EXPECT_EQ(ReadBytesForRate(0), 0u);
  EXPECT_EQ(ReadBytesForRate(-48000), 0u);
}

class SimTest : public ::testing::Test {
 protected:
  // The configuration is shared by the whole process, so it is put back to the defaults on both
  // sides of each test.
  void SetUp() override { SetSimConfig(SimConfig{}); }
  void TearDown() override { SetSimConfig(SimConfig{}); }

  static SimConfig Fast() {
    SimConfig c;
    c.realTime = false;
    return c;
  }

  // Reads `count` blocks of 10 ms; stops at the first failure and returns it.
  static int Read(LoopbackSource& src, int count, std::vector<float>* out) {
    // The source must be open here: the block is sized from ReadBytes, which is 0 once a source
    // has closed.
    std::vector<float> block(src.ReadBytes() / sizeof(float));
    for (int i = 0; i < count; ++i) {
      int rc = src.Read(block.data(), src.ReadBytes());
      if (rc < 0) return rc;
      // Appends only after a successful read and never clears, so after a failure out holds
      // exactly the good blocks. The failure tests count on this.
      out->insert(out->end(), block.begin(), block.end());
    }
    return 0;
  }
};

struct SimFormatCase {
  const char* name;
  int sinkRate;
  int sinkChannels;
  int recordRate;
};

class SimFormatTest : public ::testing::TestWithParam<SimFormatCase> {};

// The sink's own rate and channel count are reported as configured, while the recording format is
// derived: six channels still record as 2, and 96000 Hz records at 48000.
TEST_P(SimFormatTest, ReportsTheConfiguredSink) {
  SimConfig c;
  c.sinkRate = GetParam().sinkRate;
  c.sinkChannels = GetParam().sinkChannels;
  c.sinkName = "desk";
  SetSimConfig(c);
  MixFormat f;
  ASSERT_EQ(QueryMixFormat(&f), 0);  // ZELNOR_AUDIO=sim picks the simulation
  EXPECT_EQ(f.sinkName, "desk");
  EXPECT_EQ(f.monitorName, "desk.monitor");
  EXPECT_EQ(f.sinkRate, GetParam().sinkRate);
  EXPECT_EQ(f.sinkChannels, GetParam().sinkChannels);
  EXPECT_EQ(f.sampleRate, GetParam().recordRate);
  EXPECT_EQ(f.channels, 2);
  // This suite does not use the SimTest fixture, so it restores the defaults itself.
  SetSimConfig(SimConfig{});
}

INSTANTIATE_TEST_SUITE_P(Sinks, SimFormatTest,
                         ::testing::Values(SimFormatCase{"Stereo48000", 48000, 2, 48000},
                                           SimFormatCase{"Stereo44100", 44100, 2, 44100},
                                           SimFormatCase{"Stereo96000", 96000, 2, 48000},
                                           SimFormatCase{"SixChannels", 48000, 6, 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, EachChannelCarriesItsTone) {
  SimConfig c = Fast();
  c.left = {440, 0.5};
  c.right = {1000, 0.25};
  SetSimConfig(c);
  auto src = CreateLoopbackSource();
  ASSERT_EQ(src->Open(44100), 0);
  std::vector<float> pcm;
  ASSERT_EQ(Read(*src, 50, &pcm), 0);
  // 50 blocks of 441 frames are 22050 frames, half a second, which holds 220 whole cycles of 440
  // Hz and 500 of 1000 Hz.
  ASSERT_EQ(pcm.size(), 50u * 441 * 2);
  const auto left = Channel(pcm, 0), right = Channel(pcm, 1);
  EXPECT_NEAR(DominantFrequency(left, 44100), 440, 2);
  EXPECT_NEAR(DominantFrequency(right, 44100), 1000, 2);
  // A sine's RMS is its amplitude divided by the square root of 2: about 0.354 for 0.5 and 0.177
  // for 0.25.
  EXPECT_NEAR(Rms(left), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(Rms(right), 0.25 / std::sqrt(2.0), 0.01);
  // The phase runs on across reads: no click at the block edges.
  for (size_t i = 2; i < left.size(); ++i)
    ASSERT_LT(std::abs(left[i] - left[i - 1]), 0.5 * 2 * M_PI * 440 / 44100 * 1.01) << i;
}

TEST_F(SimTest, SilentSpansAreExactZerosAndOnlyThey) {
  SimConfig c = Fast();
  c.silent = {{0, 30}, {100, 150}};
  SetSimConfig(c);
  auto src = CreateSimLoopbackSource();
  ASSERT_EQ(src->Open(48000), 0);
  std::vector<bool> silentBlocks;
  for (int i = 0; i < 20; ++i) {
    // A fresh vector for each block, since Read appends and older samples would blur the per-block
    // result.
    std::vector<float> b;
    ASSERT_EQ(Read(*src, 1, &b), 0);
    silentBlocks.push_back(AllZero(b));
  }
  for (int i = 0; i < 20; ++i) {
    // Block i covers the milliseconds from 10i up to 10i + 10. The span {0, 30} therefore silences
    // blocks 0 to 2 and {100, 150} blocks 10 to 14; block 15 starts at the span's end and must
    // sound.
    const bool expected = i < 3 || (i >= 10 && i < 15);
    EXPECT_EQ(silentBlocks[i], expected) << "block " << i;
  }
}

TEST_F(SimTest, ReadsArePacedLikeADevice) {
  SetSimConfig(SimConfig{});  // real time
  auto src = CreateSimLoopbackSource();
  ASSERT_EQ(src->Open(48000), 0);
  std::vector<float> pcm;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Read(*src, 10, &pcm), 0);
  // Ten blocks of 10 ms must take at least 100 ms. Only the lower bound is checked, as a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

struct FailureCase {
  const char* name;
  SimFailure failure;
  int failAfterReads;
  int queryResult;
  int openResult;
  int goodReads;  // reads before the failing one (-1: none fails)
};

// SimTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class SimFailureTest : public SimTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SimFailureTest, FailsAsConfiguredAndEndsClosed) {
  const FailureCase& f = GetParam();
  SimConfig c = Fast();
  c.failure = f.failure;
  c.failAfterReads = f.failAfterReads;
  SetSimConfig(c);
  MixFormat fmt;
  EXPECT_EQ(QueryMixFormat(&fmt), f.queryResult);
  auto src = CreateLoopbackSource();
  EXPECT_EQ(src->Open(48000), f.openResult);
  if (f.openResult != 0) {
    EXPECT_EQ(src->SampleRate(), 0);
    // Two floats are one whole stereo frame, so the buffer is valid and the closed source is the
    // only reason left to refuse the read.
    float buf[2];
    EXPECT_EQ(src->Read(buf, sizeof buf), kAudioErrNotOpen);
    EXPECT_EQ(GetSimStats().opens, 0);
    return;
  }
  std::vector<float> pcm;
  const int rc = Read(*src, 10, &pcm);
  if (f.goodReads < 0) {
    EXPECT_EQ(rc, 0);
    // The source is still in scope and nothing failed, so it counts as open.
    EXPECT_EQ(GetSimStats().openNow, 1);
    return;
  }
  EXPECT_EQ(rc, kAudioErrRead);
  // Three good reads leave 3 * 480 * 2 = 2880 floats; the failing read adds nothing, and the reads
  // count below leaves it out too.
  EXPECT_EQ(pcm.size(), static_cast<size_t>(f.goodReads) * 480 * 2);
  EXPECT_EQ(src->ReadBytes(), 0u);  // closed by the failure
  const SimStats s = GetSimStats();
  EXPECT_EQ(s.opens, 1);
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(s.openNow, 0);
  EXPECT_EQ(s.reads, f.goodReads);
  // It opens again, and fails again the same way.
  ASSERT_EQ(src->Open(48000), 0);
  pcm.clear();
  EXPECT_EQ(Read(*src, 10, &pcm), kAudioErrRead);
}

// failAfterReads is the number of reads that succeed first: 0 fails the first read, 3 the fourth.
// The Query failure also makes Open fail, while the Open failure leaves the format query working.
INSTANTIATE_TEST_SUITE_P(
    Modes, SimFailureTest,
    ::testing::Values(FailureCase{"None", SimFailure::None, 0, 0, 0, -1},
                      FailureCase{"Query", SimFailure::Query, 0, kAudioErrNoServer,
                                  kAudioErrNoServer, 0},
                      FailureCase{"Open", SimFailure::Open, 0, 0, kAudioErrOpen, 0},
                      FailureCase{"FirstRead", SimFailure::Read, 0, 0, 0, 0},
                      FailureCase{"FourthRead", SimFailure::Read, 3, 0, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, MisuseIsRefusedAndStatsFollowTheSources) {
  SetSimConfig(Fast());
  {
    auto a = CreateSimLoopbackSource();
    auto b = CreateSimLoopbackSource();
    float buf[16] = {};
    // A refused Open must leave the source closed and usable, as the next line opens it.
    EXPECT_EQ(a->Open(0), kAudioErrArg);
    ASSERT_EQ(a->Open(48000), 0);
    EXPECT_EQ(a->Open(48000), kAudioErrBusy);
    ASSERT_EQ(b->Open(16000), 0);
    EXPECT_EQ(b->ReadBytes(), 160u * 8);
    // Each of these calls breaks one rule: 12 bytes are one and a half frames, then a null buffer
    // with a valid size, then a size of zero.
    EXPECT_EQ(a->Read(buf, 12), kAudioErrArg);
    EXPECT_EQ(a->Read(nullptr, 8), kAudioErrArg);
    EXPECT_EQ(a->Read(buf, 0), kAudioErrArg);
    EXPECT_EQ(GetSimStats().openNow, 2);
    a->Close();
    // The second Close must do nothing, so the count stays at 1.
    a->Close();
    EXPECT_EQ(GetSimStats().closes, 1);
    EXPECT_EQ(GetSimStats().openNow, 1);
  }  // b closes with its destruction
  const SimStats s = GetSimStats();
  // Only the two successful opens count, not the refused ones. The closes are a's explicit one and
  // b's destructor; a's destructor adds none.
  EXPECT_EQ(s.opens, 2);
  EXPECT_EQ(s.closes, 2);
  EXPECT_EQ(s.openNow, 0);
}

// A capture thread reading while the test thread watches the stats and reconfigures.
TEST_F(SimTest, ReaderThreadAndConfigChangesDoNotRace) {
  SetSimConfig(SimConfig{});
  std::atomic<bool> run{true};
  std::thread reader([&] {
    auto src = CreateLoopbackSource();
    if (src->Open(48000) != 0) return;
    std::vector<float> block(src->ReadBytes() / sizeof(float));
    while (run.load()) src->Read(block.data(), src->ReadBytes());
  });
  // Bounds the wait, so that a reader that could not open its source fails the test's progress
  // without hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (GetSimStats().reads < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SimConfig quiet;
  quiet.silent = {{0, 1'000'000}};
  SetSimConfig(quiet);  // applies to the next open only
  // Must come before the join, since the reader loops until it sees the flag. Its source is
  // destroyed as the thread function ends, so none is open after the join.
  run = false;
  reader.join();
  EXPECT_EQ(GetSimStats().openNow, 0);
}

}  // namespace
}  // namespace zelnor::platform::audio
