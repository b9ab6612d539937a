// The server's sound: the one-slot hand-over's rules, the mute rule, the packets of both
// Windows generations decoded back to the tone played, the mute watch and the XP mixer.
#include <gtest/gtest.h>

#include <thread>

#include "../../requests/tests/srv_log_capture.h"
#include "audio/audio.h"
#include "audio/volume.h"
#include "proc_files.h"
#include "srv_sound.h"
#include "sound_test_util.h"
#include "srv_sound_encoder.h"
#include "wait_until.h"

namespace audio = zelnor::platform::audio;

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Block(uint8_t fill, size_t size = 16) { return std::vector<uint8_t>(size, fill); }

// Each case offers block 2 to a fresh slot in the given state, then checks both the answer and
// whether a later Take really gets the block.
TEST(SrvSoundSlot, OfferRules) {
  struct Case {
    const char* name;
    bool xp;
    bool encoding;
    bool muted;
    SrvSoundSlot::Offer offer;
    bool taken;        // the encoder is woken for a block
    uint8_t content;   // the block it gets
  };
  const Case cases[] = {
      {"xp idle", true, false, false, SrvSoundSlot::Offer::kSignalled, true, 2},
      {"xp busy: not even copied", true, true, false, SrvSoundSlot::Offer::kDropped, false, 1},
      {"xp muted: copied, nobody woken", true, false, true, SrvSoundSlot::Offer::kCopied, false, 2},
      {"vista idle", false, false, false, SrvSoundSlot::Offer::kSignalled, true, 2},
      {"vista busy: copied, no signal", false, true, false, SrvSoundSlot::Offer::kCopied, false, 2},
      {"vista muted", false, false, true, SrvSoundSlot::Offer::kCopied, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrvSoundSlot slot;
    std::vector<uint8_t> out;
    if (c.encoding) {
      // Putting and taking block 1 without calling Done is what leaves the encoder busy.
      // OfferVista serves the XP case as well, since an idle slot treats both kinds of offer
      // alike.
      ASSERT_EQ(slot.OfferVista(Block(1), false), SrvSoundSlot::Offer::kSignalled);
      ASSERT_TRUE(slot.Take(&out, 0ms));
      ASSERT_TRUE(slot.Encoding());
    }
    const auto offer = c.xp ? slot.OfferXp(Block(2), c.muted) : slot.OfferVista(Block(2), c.muted);
    EXPECT_EQ(offer, c.offer);
    // Ending the busy state shows that a block offered meanwhile is not signalled afterwards
    // either: Done only clears the flag.
    if (c.encoding) slot.Done();
    out.clear();
    // Where no block was signalled, this waits out the whole 20 ms and returns false.
    const bool taken = slot.Take(&out, 20ms);
    EXPECT_EQ(taken, c.taken);
    if (taken) EXPECT_EQ(out, Block(c.content));
  }
}

TEST(SrvSoundSlot, WakeEndsAWaitingTakeAndEveryLaterOne) {
  SrvSoundSlot slot;
  std::vector<uint8_t> out;
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    slot.Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.Take(&out, 10s));
  // The waker acts after 50 ms and the limit is 10 s, so ending within 5 s shows that Wake ended
  // the wait, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  waker.join();
  // This offer does signal a block, yet Take must still refuse it, because the stop is permanent.
  slot.OfferVista(Block(3), false);
  EXPECT_FALSE(slot.Take(&out, 0ms));
}

// Only the mute flag 1 or a volume of 0 mutes: every volume under 100 % still plays.
TEST(SrvSoundMute, MutedExactlyByTheFlagOrVolumeZero) {
  struct Case {
    WPARAM mute;
    LPARAM volume;
    bool muted;
  };
  const Case cases[] = {{0, 100, false}, {0, 50, false}, {0, 1, false}, {0, 99, false},
                        {0, 0, true},    {1, 100, true}, {1, 0, true}};
  // OnMuteState only stores a flag, so the module needs neither a window poster nor an owner here.
  SrvSoundModule module(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mute " << c.mute << " volume " << c.volume);
    EXPECT_EQ(SrvSoundMutedBy(c.mute, c.volume), c.muted);
    // Starts from the opposite value, so a handler that stored nothing would fail the case.
    module.m_bSoundMuted->store(!c.muted);
    module.OnMuteState(c.mute, c.volume);
    EXPECT_EQ(module.m_bSoundMuted->load(), c.muted);
  }
}

// Runs the whole module against simulated audio. Starts, stops and message handling go through
// window_.Call, because they belong on the window thread; packets arrive at tablet_, whose
// descriptor a test hands over first. The members' order matters: module_ is declared last, so it
// is destroyed before the window and the tablet end it uses.
class SrvSoundRun : public testing::Test {
 protected:
  void SetUp() override {
    ClearCapturedLog();
    // The same 1 kHz tone on both channels, which the decoded packets are later measured against.
    audio::SimConfig config;
    config.left = {1000.0, 0.5};
    config.right = {1000.0, 0.5};
    audio::SetSimConfig(config);
  }
  void TearDown() override {
    // Stopping is harmless when nothing runs, so both generations are stopped without tracking
    // which one a test started.
    window_.Call([this] {
      module_->StopVista();
      module_->StopXp();
    });
    module_.reset();
    EXPECT_EQ(sound_test::SoundThreads(), 0u);
  }
  // A start without a stream writer sends to the descriptor in the encoding thread's record, so
  // this has to come before Start.
  void HandTheSocketOver() { module_->EncodeThread().Param()->hSocket = tablet_.PcFd(); }
  bool Start(bool xp) {
    bool ok = false;
    window_.Call([&] { ok = xp ? module_->StartXp() : module_->StartVista(); });
    return ok;
  }
  void Stop(bool xp) {
    window_.Call([&] { xp ? module_->StopXp() : module_->StopVista(); });
  }
  // Counts packets since the fixture was made, not since the last start; a test that starts more
  // than once must add the count it had before.
  bool WaitPackets(size_t count, std::chrono::milliseconds limit = 20s) {
    return zelnor_test::WaitUntil([&] { return tablet_.Raw().size() >= count; }, limit);
  }

  sound_test::TestWindow window_;
  sound_test::TabletEnd tablet_;
  // The deleter does nothing, because window_ is a member and the shared pointer must not free it.
  std::shared_ptr<sound_test::TestWindow> poster_{&window_, [](sound_test::TestWindow*) {}};
  std::unique_ptr<SrvSoundModule> module_ = std::make_unique<SrvSoundModule>(poster_, nullptr);
};

// Packets of `frames` MP3 frames at 64 kbit/s, whole on the wire, and the tone comes back.
TEST_F(SrvSoundRun, PacketsHoldTheFramesOfOneBlockAndDecodeToTheTone) {
  struct Case {
    bool xp;
    int frames;
    uint32_t rate;
  };
  const Case cases[] = {{false, 5, 48000}, {false, 1, 48000}, {false, 10, 48000}, {true, 5, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.xp ? "xp" : "vista") << ", frames " << c.frames);
    const size_t before = tablet_.Raw().size();
    window_.onMessage = nullptr;
    if (c.xp) {
      window_.Call([this] {
        // The recorder's full buffers arrive as window messages, and OnWimData is what passes them
        // to the encoder and gives them back, so without this handler the XP case would get no
        // packets.
        window_.onMessage = [this](UINT m, WPARAM w, LPARAM l) {
          if (m == MM_WIM_DATA) module_->OnWimData(w, l);
        };
      });
    }
    module_->m_nSoundFrameCount = c.frames;
    HandTheSocketOver();
    ASSERT_TRUE(Start(c.xp)) << CapturedLogText();
    // The encoder's delay is past after the first packets.
    const size_t wanted = before + 4 + static_cast<size_t>(12 / c.frames);
    // Beyond `before`, this waits for 16 packets at 1 frame each, 6 at 5 frames and 5 at 10
    // frames, since small packets need a larger number to cover the same stretch of sound.
    ASSERT_TRUE(WaitPackets(wanted)) << tablet_.Raw().size();
    Stop(c.xp);
    EXPECT_EQ(sound_test::SoundThreads(), 0u);
    const auto raw = tablet_.Raw();
    // The first two packets of a run are skipped: the encoder holds samples back at the start, so
    // they may carry fewer frames than the block had.
    for (size_t i = before + 2; i < raw.size(); ++i) {
      const std::vector<uint8_t>& p = raw[i];
      // Stops the test before the fixed offsets below could read past a short packet.
      ASSERT_GE(p.size(), 13u);
      EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 6), (std::vector<uint8_t>{1, 2, 2, 0, 1, 0}));
      uint32_t n = 0;
      // The payload length follows the six fixed bytes and leaves the 10-byte header out: five
      // frames of 192 bytes give n = 960 in a packet of 970 bytes.
      std::memcpy(&n, p.data() + 6, 4);
      EXPECT_EQ(n, p.size() - 10);
      EXPECT_EQ(p[10], 0xFF);
      EXPECT_EQ(p[11], 0xFB);
      std::vector<std::span<const uint8_t>> frames;
      std::vector<tablet_sim::Mp3Frame> headers;
      EXPECT_TRUE(tablet_sim::CutMp3Frames(std::span<const uint8_t>(p).subspan(10), &frames, &headers).empty());
      EXPECT_EQ(frames.size(), static_cast<size_t>(c.frames));
      for (const auto& h : headers) {
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_EQ(h.bitrate, 64000u);
        EXPECT_EQ(h.channels, 2u);
      }
    }
    EXPECT_TRUE(tablet_.Problems().empty()) << tablet_.Problems().front();
    const auto stats = tablet_.Sink().Stats();
    EXPECT_NEAR(stats.left.hz, 1000.0, 10.0);
    EXPECT_NEAR(stats.right.hz, 1000.0, 10.0);
    // The socket stays in the record for the window to take back.
    EXPECT_EQ(module_->EncodeThread().Param()->hSocket.load(), tablet_.PcFd());
  }
}

// Muted, or silent, no packet is made; unmuting resumes them.
TEST_F(SrvSoundRun, MutedOrSilentSendsNothing) {
  // Set before the start, so even the first block captured is already a muted one.
  module_->m_bSoundMuted->store(true);
  HandTheSocketOver();
  ASSERT_TRUE(Start(false));
  // A block of 5 x 1152 samples at 48000 Hz lasts 120 ms, so 800 ms leaves time for about six
  // blocks that must not become packets.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(tablet_.Raw().size(), 0u);
  // Flag 0 with volume 50 meets neither mute condition, so this clears the muted state while the
  // threads keep running.
  window_.Call([this] { module_->OnMuteState(0, 50); });
  EXPECT_TRUE(WaitPackets(3));
  Stop(false);

  audio::SimConfig silent = audio::GetSimConfig();
  silent.silent = {{0, 3600000}};
  audio::SetSimConfig(silent);
  // The unmuted part above has already sent packets, so silence is judged by the count not
  // growing.
  const size_t before = tablet_.Raw().size();
  ASSERT_TRUE(Start(false));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(tablet_.Raw().size(), before);
  // Silence only holds packets back; it must not end the threads.
  EXPECT_TRUE(module_->Running());
}

TEST_F(SrvSoundRun, StartingAgainLeavesOneEncodingThread) {
  HandTheSocketOver();
  ASSERT_TRUE(Start(false));
  // A second start with no stop between them; the counts below show that the threads of the first
  // do not stay beside the new ones.
  ASSERT_TRUE(Start(false));
  EXPECT_EQ(zelnor_test::ThreadsNamed("SoundEncode"), 1u);
  EXPECT_EQ(zelnor_test::ThreadsNamed("SoundCapture"), 1u);
  EXPECT_TRUE(WaitPackets(2));
}

// XP: a buffer of any other size than frames x 4608 is given back without being encoded;
// the recorder fills it again.
TEST_F(SrvSoundRun, XpBufferOfAnotherSizeIsRequeuedUnencoded) {
  // Atomic because the window thread counts while the test thread reads.
  std::atomic<int> shortened{0};
  std::atomic<int> taken{0};
  window_.Call([&] {
    window_.onMessage = [&](UINT m, WPARAM w, LPARAM l) {
      if (m != MM_WIM_DATA) return;
      // Every buffer 0 comes back short.
      if (w == 0) {
        // Four bytes are one 16-bit stereo sample: at 5 frames a full buffer is 23040 bytes, so
        // 23036 is reported and must be refused.
        EXPECT_EQ(module_->OnWimData(w, l - 4), 0);
        ++shortened;
      } else {
        // OnWimData returns 1 only when the block went to the encoder, so the sum counts accepted
        // blocks.
        taken += module_->OnWimData(w, l);
      }
    };
  });
  HandTheSocketOver();
  ASSERT_TRUE(Start(true));
  // Buffer 0 keeps coming back: it was requeued each time.
  EXPECT_TRUE(zelnor_test::WaitUntil([&] { return shortened.load() >= 3; }, 20s));
  Stop(true);
  // The buffers are filled in turn, so between three returns of buffer 0 come two rounds of
  // buffers 1 and 2. Of those four full blocks only two must be accepted, as a busy encoder drops
  // some.
  EXPECT_GE(taken.load(), 2);
  EXPECT_GE(tablet_.Raw().size(), 1u);
}

// Runs the selection against simulated mixers and checks the result, the log line and the values
// left in the mixer. A refused or impossible selection must leave the values as they were.
TEST(SrvSoundMixer, TheFirstRecordingSourceIsSelected) {
  struct Case {
    const char* name;
    audio::SimMixer mixer;
    bool ok;
    const char* log;
  };
  audio::SimMixer three;
  // The second source is the selected one at first, so success means the selection really moved.
  three.values = {0, 1, 0};
  audio::SimMixer many;
  many.sources.assign(25, {0x1, audio::kMixerComponentSrcLine, "Line"});
  // All values start at 1, which tells the sources that were cleared from those past the bound
  // that were not touched.
  many.values.assign(25, 1);
  audio::SimMixer none;
  none.mixers = 0;
  audio::SimMixer noWaveIn;
  noWaveIn.hasWaveIn = false;
  audio::SimMixer failing;
  failing.failWrite = true;
  const Case cases[] = {
      {"three sources", three, true, "index: 2, lineId: 0x10000003, componentType: 0x00001002, name: Line In."},
      {"more than the list holds", many, true, "index: 19, fValue: 0x00000001"},
      {"no mixer", none, false, "mixerGetNumDevs() : mixer not found."},
      {"no recording line", noWaveIn, false, "ERROR : waveIn not found."},
      {"selection refused", failing, false, "ERROR : failed to select items."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so a matching line cannot come from an earlier one.
    ClearCapturedLog();
    audio::SetSimMixer(c.mixer);
    EXPECT_EQ(SrvSelectFirstRecordingSource(), c.ok);
    EXPECT_TRUE(LogHas(c.log)) << CapturedLogText();
    const audio::SimMixer after = audio::SimMixerState();
    if (c.ok) {
      EXPECT_EQ(after.values[0], 1u);
      for (size_t i = 1; i < audio::kMaxMixerSources && i < after.values.size(); ++i) EXPECT_EQ(after.values[i], 0u);
      // Sources past the bounded list are left as they were.
      for (size_t i = audio::kMaxMixerSources; i < after.values.size(); ++i) EXPECT_EQ(after.values[i], 1u);
      EXPECT_TRUE(LogHas("[Set_StreoMix_InXP]Function end."));
    } else {
      // Nothing is written.
      const std::vector<uint32_t> before =
          c.mixer.values.empty() ? std::vector<uint32_t>(c.mixer.sources.size(), 0) : c.mixer.values;
      // A mixer set up without values is expected to read as 0 for each of its sources.
      EXPECT_EQ(after.values, before);
    }
  }
}

// Follows one module through the volume watch, the XP polling thread and an unreachable sound
// server. The window has no message handler here, so posted states are only recorded and a change
// of the muted flag comes from the registration itself.
TEST(SrvSoundMuteWatch, ReportsTheOutputsMuteAndVolume) {
  sound_test::TestWindow window;
  std::shared_ptr<sound_test::TestWindow> poster(&window, [](sound_test::TestWindow*) {});
  SrvSoundModule module(poster, nullptr);
  audio::SetSimVolume({true, 40});
  window.Call([&] { module.RegisterMuteCheck(6); });
  EXPECT_TRUE(module.m_bSoundMuted->load());  // read at registration
  EXPECT_EQ(audio::SimVolumeWatches(), 1);
  audio::SetSimVolume({false, 50});
  // Read without waiting: the simulated change must have posted its message by the time
  // SetSimVolume returns.
  const auto posted = window.Posted(UM_SRV_MUTE_STATE);
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().wParam, 0u);
  EXPECT_EQ(posted.back().lParam, 50);
  window.Call([&] { module.UnregisterMuteCheck(6); });
  EXPECT_EQ(audio::SimVolumeWatches(), 0);

  // XP polls the speakers' controls.
  audio::SetSimVolume({false, 0});
  window.Call([&] { module.RegisterMuteCheck(5); });
  // The polling thread posts in its own time, so this has to wait, unlike the check of the volume
  // watch above.
  EXPECT_TRUE(zelnor_test::WaitUntil([&] { return !window.Posted(UM_SRV_MUTE_STATE_XP).empty(); }, 10s));
  EXPECT_EQ(window.Posted(UM_SRV_MUTE_STATE_XP).front().lParam, 0);
  EXPECT_EQ(zelnor_test::ThreadsNamed("MuteCheck"), 1u);
  window.Call([&] { module.UnregisterMuteCheck(5); });
  // Unregistering must have ended the polling thread by the time it returns, as nothing waits
  // here.
  EXPECT_EQ(zelnor_test::ThreadsNamed("MuteCheck"), 0u);

  // No server: muted until told otherwise.
  audio::SetSimVolumeUnreachable(true);
  // Cleared first, so the true expected below can only come from the failed registration's
  // default.
  module.m_bSoundMuted->store(false);
  window.Call([&] { module.RegisterMuteCheck(6); });
  EXPECT_TRUE(module.m_bSoundMuted->load());
  EXPECT_TRUE(LogHas("set mute default value to 1"));
  // The simulated volume is global, so it is made reachable again before the test ends.
  audio::SetSimVolumeUnreachable(false);
  window.Call([&] { module.UnregisterMuteCheck(6); });
}

}  // namespace
