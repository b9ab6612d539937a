// The CURSOR and SOUND connections against a fake PC: packets read off real sockets, checked,
// counted and stamped; the sound request on the control connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_pc.h"
#include "tablet_sim.h"
#include "test_media.h"

namespace {

using namespace tablet_sim;
using test_media::Bytes;

constexpr int kWaitMs = 10000;  // generous: a loaded machine

// The name is used as given, so two tests that pass the same one write to the same file.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("ZELNOR_RUNTIME_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// For conditions that the Wait calls cannot express, such as a count reached after a violation has
// already ended the wait. The condition is tested before the clock, so one that already holds
// returns at once.
bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A tablet connected to a fake PC on all three connections. Members are destroyed in reverse
// order, so sim_ goes before the log sink and the listeners it works with; log_ must stay declared
// ahead of sim_, whose constructor uses it.
class Media : public testing::Test {
 protected:
  // Cursor and sound are enabled before Connect, and the test body then finds all three sockets
  // accepted. A failed ASSERT here makes googletest skip the body.
  void SetUp() override {
    ASSERT_EQ(sim_.EnableCursor(), TSIM_OK) << sim_.LastError();
    ASSERT_EQ(sim_.EnableSound(), TSIM_OK) << sim_.LastError();
    ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
    control_ = pc_.WaitAccepted(VELMAR_PORT_TYPE_CONTROL).fd;
    cursor_ = pc_.WaitAccepted(VELMAR_PORT_TYPE_CURSOR).fd;
    sound_ = pc_.WaitAccepted(VELMAR_PORT_TYPE_SOUND).fd;
    ASSERT_GE(control_, 0);
    ASSERT_GE(cursor_, 0);
    ASSERT_GE(sound_, 0);
  }
  // Runs even when SetUp failed halfway, so Stop may meet a tablet that never connected.
  void TearDown() override { sim_.Stop(0); }

  fake_pc::Listeners pc_;
  fake_pc::LogSink log_;
  TabletSim sim_{log_.Fn()};
  // The PC's ends of the connections; -1 until accepted.
  int control_ = -1, cursor_ = -1, sound_ = -1;
};

TEST_F(Media, CursorPacketsAreCountedByKindAndTheLastImageKept) {
  const Bytes png = test_media::Png(32, 32);
  const Bytes otherPng = test_media::Png(32, 32, true);
  Bytes stream;
  // Collects the packets in one buffer, so a single write delivers all five and the reader has to
  // find their borders from the headers.
  const auto add = [&](uint16_t minor, const Bytes& payload) {
    const Bytes p = test_media::Packet(VELMAR_MAJOR_DATA, minor, payload);
    stream.insert(stream.end(), p.begin(), p.end());
  };
  // Three positions with kinds 0, 2 and 1, and two images between the second and the third. The
  // images are given no kind here; both must be counted under 2, the kind of the position before
  // them.
  add(VELMAR_DATA_CUR_POSITION, test_media::CursorPosition(1, 100, 200, 0));
  add(VELMAR_DATA_CUR_POSITION, test_media::CursorPosition(1, 92, 192, 2));
  add(VELMAR_DATA_CURSOR_INPUT_EX, test_media::CursorImage(1, 92, 192, otherPng));
  add(VELMAR_DATA_CURSOR_INPUT_EX, test_media::CursorImage(1, 93, 192, png));
  add(VELMAR_DATA_CUR_POSITION, test_media::CursorPosition(0, -20, 5, 1));
  ASSERT_TRUE(fake_pc::WriteAll(cursor_, stream));
  // Returns once five packets are counted, so the statistics below are complete.
  ASSERT_EQ(sim_.WaitCursorPackets(5, kWaitMs), TSIM_OK) << sim_.LastError();

  const CursorStatistics stats = sim_.CursorStats();
  EXPECT_EQ(stats.positions, 3u);
  EXPECT_EQ(stats.images, 2u);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_EQ(stats.positionsByKind, (std::map<uint32_t, uint64_t>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(stats.imagesByKind, (std::map<uint32_t, uint64_t>{{2, 2}}));
  // The last fields come from the fifth packet, a position with the inside flag 0 and a negative
  // x, which must keep its sign.
  EXPECT_EQ(stats.lastKind, 1u);
  EXPECT_EQ(stats.lastX, -20);
  EXPECT_EQ(stats.lastInside, 0);
  // The later position must not wipe out what is known of the last image.
  EXPECT_EQ(stats.lastImageBytes, png.size());
  EXPECT_EQ(sim_.ViolationCount(), 0u);

  const std::vector<CursorArrival> arrivals = sim_.CursorArrivals();
  ASSERT_EQ(arrivals.size(), 5u);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].index, i);
    // Equal stamps are allowed, since packets from one write can be read within the same clock
    // tick.
    EXPECT_GE(arrivals[i].arrival, arrivals[i - 1].arrival);
  }
  EXPECT_TRUE(arrivals[2].image);

  const std::string path = TempPath("cursor.png");
  ASSERT_EQ(sim_.WriteCursorPng(path), TSIM_OK) << sim_.LastError();
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them C++ would read this
  // line as the declaration of a function.
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, png);
}

// A bad layout is a violation and is not counted; the stream goes on after it.
TEST_F(Media, BrokenCursorPacketIsRejectedAndTheStreamGoesOn) {
  const Bytes png = test_media::Png(32, 32);
  // The length field says one byte more than the picture has, while the packet header still
  // matches the payload. Only the cursor layout is wrong, so the reader can find the next packet.
  Bytes stream = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CURSOR_INPUT_EX,
                                    test_media::CursorImage(1, 0, 0, png, static_cast<uint32_t>(png.size()) + 1));
  const Bytes good = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION, test_media::CursorPosition(1, 1, 2, 0));
  stream.insert(stream.end(), good.begin(), good.end());
  ASSERT_TRUE(fake_pc::WriteAll(cursor_, stream));
  // The broken packet ends a wait that cannot be met at once; the good one still comes.
  EXPECT_EQ(sim_.WaitCursorPackets(2, kWaitMs), TSIM_ERROR_VIOLATION);
  // The wait above may return before the good packet has been read, hence the polling. The packets
  // count leaves out rejected ones, so it ends at 1, not 2.
  ASSERT_TRUE(PollUntil([&] { return sim_.CursorStats().packets == 1; }));
  const CursorStatistics stats = sim_.CursorStats();
  EXPECT_EQ(stats.rejected, 1u);
  EXPECT_EQ(stats.images, 0u);
  EXPECT_EQ(stats.positions, 1u);
  ASSERT_EQ(sim_.ViolationCount(), 1u);
  EXPECT_NE(sim_.Violations()[0].find("does not fit"), std::string::npos) << sim_.Violations()[0];
  // A rejected image is not kept, so there is no picture to write.
  EXPECT_EQ(sim_.WriteCursorPng(TempPath("none.png")), TSIM_ERROR_NO_PICTURE);
}

TEST_F(Media, SoundPacketsAreDecodedAndStamped) {
  std::string why;
  const std::vector<Bytes> frames = test_media::EncodeTone(48000, 2, 440, 1000, 1.5, 0.5f, &why);
  // 1.5 seconds hold about 62 frames of 1152 samples, well over the 40 asked for.
  ASSERT_GE(frames.size(), 40u) << why;
  uint64_t packets = 0;
  // Sends only full groups of four; up to three frames at the end stay unsent, which is why the
  // frame count below is packets * 4 and not frames.size().
  for (size_t at = 0; at + 4 <= frames.size(); at += 4, ++packets) {
    ASSERT_TRUE(fake_pc::WriteAll(sound_, test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND,
                                                             test_media::Concat(frames, at, 4))));
  }
  ASSERT_EQ(sim_.WaitSoundPackets(packets, kWaitMs), TSIM_OK) << sim_.LastError();
  const SoundStatistics stats = sim_.SoundStats();
  EXPECT_EQ(stats.packets, packets);
  EXPECT_EQ(stats.frames, packets * 4);
  // Four frames of 384 bytes.
  EXPECT_EQ(stats.lastPayloadBytes, 1536u);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_NEAR(stats.left.hz, 440, 10);
  EXPECT_NEAR(stats.right.hz, 1000, 10);
  // An amplitude of 0.5 gives 20 * log10(0.5 / sqrt(2)) = -9.03 dB.
  EXPECT_NEAR(stats.left.rmsDb, -9.03, 1.0);
  EXPECT_GE(stats.lastArrival, stats.firstArrival);
  EXPECT_EQ(sim_.SoundArrivals().size(), packets);
  EXPECT_EQ(sim_.ViolationCount(), 0u);
}

TEST_F(Media, SoundPayloadNotEndingOnAFrameIsAViolation) {
  std::string why;
  const std::vector<Bytes> frames = test_media::EncodeTone(48000, 2, 440, 1000, 0.3, 0.5f, &why);
  ASSERT_GE(frames.size(), 4u) << why;
  // Three whole frames and 100 bytes of a fourth, 1252 bytes in all. The fourth header announces
  // 384 bytes, so that frame passes the end, and the whole packet is refused, good frames
  // included.
  Bytes payload = test_media::Concat(frames, 0, 3);
  payload.insert(payload.end(), frames[3].begin(), frames[3].begin() + 100);  // part of a frame
  ASSERT_TRUE(fake_pc::WriteAll(sound_, test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, payload)));
  // A single frame is a valid payload too; it shows that the connection is still read after the
  // violation.
  ASSERT_TRUE(fake_pc::WriteAll(sound_, test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, frames[0])));
  EXPECT_EQ(sim_.WaitSoundPackets(2, kWaitMs), TSIM_ERROR_VIOLATION);
  ASSERT_TRUE(PollUntil([&] { return sim_.SoundStats().packets == 1; }));
  EXPECT_EQ(sim_.SoundStats().rejected, 1u);
  ASSERT_EQ(sim_.ViolationCount(), 1u);
  EXPECT_NE(sim_.Violations()[0].find("passes the end"), std::string::npos) << sim_.Violations()[0];
}

// sound on and off go out as VELMAR_MINOR_SOUND requests with a SOUND_INFO and take the PC's result.
TEST_F(Media, SoundRequestCarriesOnOffAndTakesTheResult) {
  struct Case {
    uint8_t onOff;
    uint8_t answer;
  };
  // All three requests use the same connection one after another, so each answer must be consumed
  // before the next round.
  for (const Case c : {Case{1, RESULT_SUCCESS}, Case{0, RESULT_SUCCESS}, Case{1, RESULT_FAILURE}}) {
    // The casts make the bytes print as numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "on/off " << int(c.onOff) << " answer " << int(c.answer));
    VELMAR_HEADER header{};
    std::vector<uint8_t> payload;
    VELMAR_RESPONSE_RESULT result{};
    int rc = TSIM_ERROR;
    {
      // Started before Sound is called, because Sound waits for the answer this script writes.
      fake_pc::Script pc([&] {
        if (!fake_pc::ReadPacket(control_, &header, &payload)) return;
        fake_pc::WriteAll(control_, test_media::Packet(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_SOUND,
                                                       Bytes{c.answer, 0, 0, 0, 0}));
      });
      rc = sim_.Sound(SOUND_INFO{c.onOff, 0}, &result);
    }  // the PC's side has finished: what it read is ours to look at
    // A refusal by the PC is still a completed exchange: the call returns TSIM_OK and the refusal
    // shows only in result.
    ASSERT_EQ(rc, TSIM_OK) << sim_.LastError();
    EXPECT_EQ(result.result, c.answer);
    EXPECT_EQ(header.major_type, VELMAR_MAJOR_REQUEST);
    EXPECT_EQ(header.minor_type, VELMAR_MINOR_SOUND);
    EXPECT_EQ(payload, (Bytes{c.onOff, 0}));
  }
}

}  // namespace
