// The tablet_sim program with the PC's cursor and sound: the sound:on/off steps, the waits for
// cursor and sound packets, and the closing lines scripts read.
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_pc.h"
#include "program_run.h"
#include "test_media.h"

namespace {

using tablet_sim_test::ProgramRun;
using tablet_sim_test::RunProgram;
using test_media::Bytes;

// The number after "key=" in the output; NAN when it is not there.
double Field(const std::string& output, const std::string& key) {
  // The leading space makes the key match as a whole word, so asking for "hz" does not stop inside
  // "left_hz=". The first match in the output counts.
  const size_t at = output.find(" " + key + "=");
  // NAN fails an EXPECT_NEAR, because no comparison with it holds, so a missing key cannot pass
  // for a value.
  if (at == std::string::npos) return NAN;
  // The 2 skips the space and the equals sign: for left_hz the number starts 9 characters past the
  // match. strtod stops at the first character that cannot belong to the number.
  return std::strtod(output.c_str() + at + key.size() + 2, nullptr);
}

// One run of the program. Each text in lines must occur somewhere in the output; their order is
// not checked.
struct MediaCliCase {
  const char* name;
  friend void PrintTo(const MediaCliCase& c, std::ostream* os) { *os << c.name; }
  bool brokenCursor;  // the image announces one byte more than it carries
  // Also steers the fake PC: with 0 it answers a second sound request, otherwise it expects none,
  // as the program ends before sound:off.
  int status;
  std::vector<std::string> lines;
};

class MediaCli : public testing::TestWithParam<MediaCliCase> {};

TEST_P(MediaCli, ReportsCursorAndSound) {
  const MediaCliCase& c = GetParam();
  const char* dir = std::getenv("ZELNOR_RUNTIME_DIR");
  // The case name in the path keeps one case from reading the picture another one wrote.
  const std::string png = std::string(dir != nullptr ? dir : "/tmp") + "/" + c.name + "-cursor.png";
  std::string why;
  const std::vector<Bytes> frames = test_media::EncodeTone(48000, 2, 440, 1000, 1.0, 0.5f, &why);
  // The script sends frames 0 to 23. One second at 48000 Hz and 1152 samples a frame gives about
  // 41, so the tone is long enough.
  ASSERT_GE(frames.size(), 24u) << why;
  const Bytes image = test_media::Png(32, 32);

  fake_pc::Listeners listeners;
  // Filled by the script while the program runs, and read only after the block below has ended the
  // script.
  std::vector<Bytes> soundRequests;
  ProgramRun run;
  {
    // The script has to exist before RunProgram is called, because the program waits for its
    // answers. An ASSERT in the lambda leaves only the lambda, not the test.
    fake_pc::Script pc([&] {
      const int control = listeners.WaitAccepted(VELMAR_PORT_TYPE_CONTROL, 20000).fd;
      const int sound = listeners.WaitAccepted(VELMAR_PORT_TYPE_SOUND, 20000).fd;
      const int cursor = listeners.WaitAccepted(VELMAR_PORT_TYPE_CURSOR, 20000).fd;
      ASSERT_GE(control, 0);
      ASSERT_GE(sound, 0);
      ASSERT_GE(cursor, 0);
      // Keeps the request for the checks at the end and answers with result 1 and four zero bytes,
      // which the program prints as "result 1, error 0".
      const auto answerSound = [&] {
        VELMAR_HEADER header;
        Bytes payload;
        ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &payload, 20000));
        ASSERT_EQ(header.minor_type, VELMAR_MINOR_SOUND);
        soundRequests.push_back(payload);
        ASSERT_TRUE(fake_pc::WriteAll(control, test_media::Packet(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_SOUND,
                                                                  Bytes{1, 0, 0, 0, 0})));
      };
      answerSound();
      // The picture has 131 bytes: a 149-byte payload less the 18 bytes before the image. The
      // broken case announces 132.
      const uint32_t n = static_cast<uint32_t>(image.size()) + (c.brokenCursor ? 1 : 0);
      Bytes stream = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION,
                                        test_media::CursorPosition(1, 92, 192, 2));
      const Bytes imagePacket = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CURSOR_INPUT_EX,
                                                   test_media::CursorImage(1, 92, 192, image, n));
      stream.insert(stream.end(), imagePacket.begin(), imagePacket.end());
      ASSERT_TRUE(fake_pc::WriteAll(cursor, stream));
      // Six packets of four 384-byte frames: 1536 bytes each, 9216 together, the total in the
      // expected closing line.
      for (size_t at = 0; at + 4 <= 24; at += 4) {
        ASSERT_TRUE(fake_pc::WriteAll(sound, test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND,
                                                                test_media::Concat(frames, at, 4))));
      }
      if (c.status == 0) answerSound();
      // Close each side once the tablet has closed its own, so that its stop is orderly and quick.
      EXPECT_EQ(fake_pc::NextReadOutcome(control, 20000), 0);
      // SHUT_WR ends only the sending direction, which the tablet reads as the end of the stream.
      for (const fake_pc::Listeners::Accepted& accepted : listeners.AcceptedSoFar()) shutdown(accepted.fd, SHUT_WR);
    });
    // Blocks until the program exits. In cursors:2:20 and sounds:6:20 the first number is the
    // packets to wait for, the second the seconds allowed.
    run = RunProgram("--server 127.0.0.1 --timeout 20000 --cursor-png " + png +
                     " --steps connect,sound:on,cursors:2:20,sounds:6:20,sound:off,stop");
  }
  EXPECT_EQ(run.status, c.status) << run.output;
  for (const std::string& line : c.lines) {
    // "PNG" is replaced by this run's path, which depends on the environment and so cannot stand
    // in the table.
    const std::string want = line == "PNG" ? " png=" + png + "\n" : line;
    EXPECT_NE(run.output.find(want), std::string::npos) << want << "\n" << run.output;
  }
  if (c.status != 0) return;
  ASSERT_EQ(soundRequests.size(), 2u);
  EXPECT_EQ(soundRequests[0], (Bytes{1, 0}));
  EXPECT_EQ(soundRequests[1], (Bytes{0, 0}));
  // The space after the number keeps 131 from matching a longer one such as 1310.
  EXPECT_NE(run.output.find("image n=" + std::to_string(image.size()) + " "), std::string::npos) << run.output;
  // Different tones left and right, so swapped or mixed channels would show.
  EXPECT_NEAR(Field(run.output, "left_hz"), 440, 10) << run.output;
  EXPECT_NEAR(Field(run.output, "right_hz"), 1000, 10) << run.output;
  EXPECT_NEAR(Field(run.output, "left_rms_db"), -9.0, 1.0) << run.output;
  std::ifstream in(png, std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), image);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, MediaCli,
    testing::Values(
        MediaCliCase{"CursorAndTone", false, 0,
                     {"tablet_sim: sound:on: ok: result 1, error 0", "tablet_sim: cursors:2:20: ok: 2 cursor packets",
                      "tablet_sim: sounds:6:20: ok: 6 sound packets, 24 frames", "tablet_sim: sound:off: ok",
                      "tablet_sim: cursor: kind=2 position=1 image=1\n",
                      "tablet_sim: cursor: packets=2 position=1 image=1 rejected=0 last=92,192 inside=1 image n=",
                      "PNG",
                      "tablet_sim: sound: packets=6 frames=24 rejected=0 errors=0 bytes=9216 rate=48000 channels=2 "
                      "frame_bytes=384 left_hz="}},
        // The broken image never counts, and fails the step that sees it (sound:on or cursors:,
        // whichever runs when it comes) at once instead of waiting out the 20 s.
        MediaCliCase{"BrokenImage", true, 1,
                     {": FAILED: ", "cursor image length 132 does not fit the 149 payload bytes", "rejected=1",
                      "png=-\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaCliOptions, BadStepsAreRefused) {
  // Each string breaks the step syntax in its own way: a word other than on or off, a count that
  // is no number, one number too many, no count.
  for (const char* steps : {"sound:maybe", "cursors:x", "sounds:1:2:3", "cursors:"}) {
    const ProgramRun run = RunProgram(std::string("--steps ") + steps);
    EXPECT_NE(run.status, 0) << steps << "\n" << run.output;
  }
}

}  // namespace
