// The server's sound on a real sound server: a 1 kHz tone on a 48 kHz null sink comes out as
// packets of 5 MPEG-1 Layer III frames that decode to the tone; at half volume packets still
// flow; muted, or silent, none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../../requests/tests/srv_log_capture.h"
#include "pulse_server.h"
#include "sound_test_util.h"
#include "srv_sound.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

class SrvSoundOnPulse : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pa_.Start({.rate = 48000, .channels = 2, .settle = true}), 0) << pa_.Log();
    tone_ = std::make_unique<zelnor::testing::TonePlayer>(pa_);
    ASSERT_EQ(tone_->Start({1000, 0.5}, {1000, 0.5}), 0);
    window_.Call([this] {
      window_.onMessage = [this](UINT m, WPARAM w, LPARAM l) {
        if (m == UM_SRV_MUTE_STATE) module_->OnMuteState(w, l);
      };
      module_->RegisterMuteCheck(6);
    });
  }
  void TearDown() override {
    window_.Call([this] {
      module_->StopVista();
      module_->UnregisterMuteCheck(6);
    });
    EXPECT_EQ(sound_test::SoundThreads(), 0u);
  }

  void Pactl(const std::string& args) {
    const std::string command = "PULSE_SERVER=" + pa_.Server() + " pactl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  size_t Packets() { return tablet_.Raw().size(); }
  bool WaitMoreThan(size_t count, std::chrono::milliseconds limit = 20s) {
    return zelnor_test::WaitUntil([&] { return Packets() > count; }, limit);
  }
  // No packet over a second, once what was in work has arrived.
  bool StaysQuiet() {
    std::this_thread::sleep_for(500ms);
    const size_t before = Packets();
    std::this_thread::sleep_for(1000ms);
    return Packets() == before;
  }

  zelnor::testing::PulseServer pa_;
  std::unique_ptr<zelnor::testing::TonePlayer> tone_;  // made once the server runs
  sound_test::TestWindow window_;
  sound_test::TabletEnd tablet_;
  std::shared_ptr<sound_test::TestWindow> poster_{&window_, [](sound_test::TestWindow*) {}};
  std::unique_ptr<SrvSoundModule> module_ = std::make_unique<SrvSoundModule>(poster_, nullptr);
};

TEST_F(SrvSoundOnPulse, ToneVolumeMuteAndSilence) {
  module_->EncodeThread().Param()->hSocket = tablet_.PcFd();
  bool started = false;
  window_.Call([&] { started = module_->StartVista(); });
  ASSERT_TRUE(started) << CapturedLogText();
  ASSERT_TRUE(WaitMoreThan(12)) << Packets();
  const auto raw = tablet_.Raw();
  // Once the encoder's delay is past: 5 frames of 192 bytes (64 kbit/s at 48 kHz), FF FB 54.
  for (size_t i = 2; i < raw.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(raw[i].size(), 10u + 5 * 192);
    EXPECT_EQ(std::vector<uint8_t>(raw[i].begin(), raw[i].begin() + 10),
              (std::vector<uint8_t>{0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0xC0, 0x03, 0x00, 0x00}));
    for (size_t f = 0; f < 5; ++f) {
      const size_t at = 10 + f * 192;
      EXPECT_EQ(std::vector<uint8_t>(raw[i].begin() + at, raw[i].begin() + at + 3),
                (std::vector<uint8_t>{0xFF, 0xFB, 0x54}));
    }
  }
  EXPECT_TRUE(tablet_.Problems().empty());
  EXPECT_NEAR(tablet_.Sink().Stats().left.hz, 1000.0, 10.0);
  EXPECT_NEAR(tablet_.Sink().Stats().right.hz, 1000.0, 10.0);

  // Half volume: reported as 50, and the sound goes on.
  Pactl("set-sink-volume " + pa_.SinkName() + " 50%");
  ASSERT_TRUE(zelnor_test::WaitUntil([&] {
    const auto posted = window_.Posted(UM_SRV_MUTE_STATE);
    return !posted.empty() && posted.back().lParam == 50;
  }));
  EXPECT_FALSE(module_->m_bSoundMuted->load());
  EXPECT_TRUE(WaitMoreThan(Packets() + 3));

  // Muted: nothing; unmuted: packets again.
  Pactl("set-sink-mute " + pa_.SinkName() + " 1");
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return module_->m_bSoundMuted->load(); }));
  EXPECT_TRUE(StaysQuiet());
  Pactl("set-sink-mute " + pa_.SinkName() + " 0");
  ASSERT_TRUE(zelnor_test::WaitUntil([&] { return !module_->m_bSoundMuted->load(); }));
  EXPECT_TRUE(WaitMoreThan(Packets() + 3));

  // Nothing playing: silent blocks make no packets, and the sound stays on.
  tone_->Stop();
  EXPECT_TRUE(StaysQuiet());
  EXPECT_TRUE(module_->Running());
}

}  // namespace
