// The tablet_sim program as run.sh and people run it: one line per step, exit status 0 only
// when every step passed.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "fake_pc.h"
#include "program_run.h"
#include "test_video.h"

namespace {

using tablet_sim_test::ProgramRun;
using tablet_sim_test::RunProgram;
using tablet_sim_test::Streams;

// The record is cleared first, so the fields not set here, the OS type among them, go out as zero.
// That is why the discover case expects "OS 0 6.1": type 0, then the two version bytes 6 and 1.
std::vector<uint8_t> GoodReply() {
  BROADCAST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.magic0 = VELMAR_BROADCAST_MAGIC0;
  data.magic1 = VELMAR_BROADCAST_MAGIC1;
  // Nine UTF-16 units, 18 bytes, are copied without their terminator; the zero after the name
  // comes from the memset above.
  std::memcpy(data.computerName, u"ZELNOR-PC", 9 * 2);
  data.OS_ver_major = 6;
  data.OS_ver_minor = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  // The record is a local, so its bytes are copied into the returned vector before it goes out of
  // scope.
  return {bytes, bytes + sizeof data};
}

// One run of the program with what it must return and print. The struct is an aggregate, and
// streams stands last with a default so that a case can leave it out.
struct CliCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores, as gtest demands.
  const char* name;
  // gtest finds this by argument-dependent lookup when it names a parameter in a report. Without
  // it the report would show the raw bytes of the struct.
  friend void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }
  bool withPc;  // a discovery responder and the five listeners
  const char* arguments;
  // The cases expect 0 when the steps passed or help was asked for, 1 when a step failed, and 2
  // when the command line itself was refused.
  int status;
  std::vector<const char*> lines;  // each must be in the output
  // Handed to RunProgram. The unknown step names stderr and the help text stdout, so these two
  // cases also pin down where the text goes.
  Streams streams = Streams::kBoth;
};

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, ReportsEachStep) {
  // Optionals, so that a case without a PC binds no port at all: NoPc depends on nothing answering
  // on the discovery port. Both objects live until the checks are done.
  std::optional<fake_pc::DiscoveryResponder> responder;
  std::optional<fake_pc::Listeners> listeners;
  if (GetParam().withPc) {
    // Both constructors bind their sockets before they return, so the program started below finds
    // the ports open from its first packet.
    responder.emplace(GoodReply());
    listeners.emplace();
  }
  const ProgramRun run = RunProgram(GetParam().arguments, GetParam().streams);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  // Each text is searched for on its own, so the order of the entries proves nothing. The whole
  // output goes into the failure message, since a missing line says little without the lines
  // around it.
  for (const char* line : GetParam().lines) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

// Listeners accept connections but answer nothing, which is how certify runs into its 200 ms
// limit. A step name that does not exist ends with status 2, while a known step with a bad
// argument, such as tap:10, fails as a step with status 1. The comma in tap:10,20 belongs to the
// point: the expected output reports it as one step.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Cli,
    testing::Values(
        CliCase{"DiscoverConnectWaitStop", true,
                "--discover-to 127.0.0.1 --source 127.0.0.2 --timeout 300 --steps discover,connect,wait:1,stop", 0,
                {"tablet_sim: discover: ok: \"ZELNOR-PC\" from 127.0.0.1:5111, OS 0 6.1",
                 "tablet_sim: connect: ok: control, data, sound, hid, cursor to 127.0.0.1 from 127.0.0.2",
                 "tablet_sim: wait:1: ok: 1 s, 5 connections open", "tablet_sim: stop: ok",
                 "tablet_sim: all 4 steps passed"}},
        CliCase{"RequestWithoutAnswer", true, "--server 127.0.0.1 --timeout 200 --steps connect,certify,stop", 1,
                {"tablet_sim: connect: ok",
                 "tablet_sim: certify: FAILED: TabletSim::Certify: no response to VELMAR_MINOR_CERTIFICATION within "
                 "200 ms"}},
        CliCase{"NoPc", false, "--discover-to 127.0.0.1 --timeout 200 --steps discover", 1,
                {"tablet_sim: discover: FAILED: TabletSim::Discover: no reply to the probe sent to 127.0.0.1:5111"}},
        CliCase{"UnknownStep", false, "--steps connect,fly", 2, {"unknown step 'fly'", "usage:"},
                Streams::kStderr},
        CliCase{"Help", false, "--steps connect --help", 0, {"usage: tablet_sim", "default steps: "},
                Streams::kStdout},
        CliCase{"TapNeedsTheDisplays", true, "--server 127.0.0.1 --timeout 300 --steps connect,tap:10,20", 1,
                {"tablet_sim: connect: ok", "tablet_sim: tap:10,20: FAILED: the displays are not known (srvinfo first)"}},
        CliCase{"BadInputSteps", false, "--steps tap:10", 1,
                {"tablet_sim: tap:10: FAILED: bad point '10'"}},
        CliCase{"UntypableCharacter", true, "--server 127.0.0.1 --timeout 300 --steps connect,type:a\xc3\xa9", 1,
                {"FAILED: no key for"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Input steps: the packets the PC reads on the HID connection, and the lock-key notifications
// it sends printed as lines.
TEST(InputCli, StepsSendTheirPacketsAndKeysWaitsForTheState) {
  // Declared before the script so that it outlives it: the script's thread uses its descriptors
  // until the inner block ends.
  fake_pc::Listeners listeners;
  // Filled on the script's thread and read on the test's. No lock is needed, because the block
  // below ends by joining the script before the first check.
  std::vector<std::vector<uint8_t>> received;
  ProgramRun run;
  {
    // The script must run on its own thread, since RunProgram holds the test's thread until the
    // program has ended. An ASSERT in here leaves just the lambda, and the test then goes on to
    // its own checks.
    fake_pc::Script pc([&] {
      const int control = listeners.WaitAccepted(VELMAR_PORT_TYPE_CONTROL, 20000).fd;
      const int hid = listeners.WaitAccepted(VELMAR_PORT_TYPE_HID, 20000).fd;
      // A connection that did not come within the 20 s is returned with descriptor -1.
      ASSERT_GE(control, 0);
      ASSERT_GE(hid, 0);
      // Eight packets are due: a press and a release for each of H, i and Caps Lock make six, then
      // one for rel and one for raw.
      for (int i = 0; i < 8; ++i) {
        VELMAR_HEADER header;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(fake_pc::ReadPacket(hid, &header, &payload, 20000));
        // The packet is put together again from its parsed header and payload, so that the
        // comparison below covers header bytes too.
        received.push_back(VelmarBuildPacket(header.major_type, header.minor_type, std::span<const uint8_t>(payload)));
      }
      // The bytes are caps, num, scroll and a zero. The step keys:1x0 wants caps on, scroll off
      // and takes either state of num, so the first state must leave it waiting and the second, 1
      // 1 0, must end it.
      for (std::vector<uint8_t> state : {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{1, 1, 0, 0}}) {
        ASSERT_TRUE(fake_pc::WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION,
                                                                 VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                                                                 std::span<const uint8_t>(state))));
      }
      // Zero is the end of the stream. A byte from the tablet on the control connection would give
      // 1 here, so this also checks that the input steps sent nothing there.
      EXPECT_EQ(fake_pc::NextReadOutcome(control, 20000), 0);
      // Just the sending direction is ended, which lets the tablet see our end of each stream. The
      // descriptors still belong to listeners, whose destructor closes them.
      for (const fake_pc::Listeners::Accepted& accepted : listeners.AcceptedSoFar()) shutdown(accepted.fd, SHUT_WR);
    });
    run = RunProgram("--server 127.0.0.1 --timeout 20000 --steps connect,type:Hi,caps,rel:-2,3,raw:3:0100,keys:1x0,stop");
  }
  EXPECT_EQ(run.status, 0) << run.output;
  // The first ten bytes are the header: 1 2, major type 2, the minor type and a 32-bit payload
  // length, all low byte first. In the key packets payload byte 1 holds the modifiers and byte 4
  // the key, so H is modifier 1 with 0x0b and its release is all zero. In the rel packet -2
  // becomes 0xfe, followed by 3 and wheel 0.
  const std::vector<std::vector<uint8_t>> expected = {
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0x0b, 0, 0, 0, 0, 0},  // Shift + h
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0, 0, 0, 0, 0},  // i
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0x39, 0, 0, 0, 0, 0},  // Caps Lock
      {1, 2, 2, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 2, 2, 0, 4, 0, 5, 0, 0, 0, 0, 0, 0xfe, 3, 0},
      {1, 2, 2, 0, 3, 0, 2, 0, 0, 0, 1, 0},
  };
  EXPECT_EQ(received, expected);
  // The two key-changed lines and the result of keys:1x0 form one string on purpose: it matches
  // only if they are printed in this order with nothing between them.
  for (const char* line :
       {"tablet_sim: type:Hi: ok: 2 keys", "tablet_sim: caps: ok: usage 0x39",
        "tablet_sim: rel:-2,3: ok: dx -2, dy 3, wheel 0",
        "tablet_sim: raw:3:0100: ok: VELMAR_MAJOR_DATA VELMAR_DATA_AP_MOUSE_INPUT, 2 payload bytes",
        "tablet_sim: key-changed caps=0 num=0 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 00 00 00\n"
        "tablet_sim: key-changed caps=1 num=1 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 01 01 00 00\n"
        "tablet_sim: keys:1x0: ok: caps=1 num=1 scroll=0",
        "tablet_sim: all 7 steps passed"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

// The PC of a video run: answers SET_DEVICE, takes the queue count, then streams frames.
struct VideoCliCase {
  // Names the test and also its PNG, so that the cases do not overwrite one another's picture.
  const char* name;
  friend void PrintTo(const VideoCliCase& c, std::ostream* os) { *os << c.name; }
  // Placed before --steps. It may be empty: the run still decodes, because every case passes --png
  // and that alone turns video on.
  const char* extraArguments;
  bool screenEx;   // what the PC sends; the tablet asks for it with --client-extra 4
  // The last of these is the gradient that the PNG is compared with; the ones before it are plain
  // pictures.
  int framesSent;
  const char* framesStep;
  // A failed frames step gives 1, yet the video report and the PNG are still checked after it.
  int status;
  std::vector<const char*> lines;
};

class VideoCli : public testing::TestWithParam<VideoCliCase> {};

TEST_P(VideoCli, DecodesAndReports) {
  const VideoCliCase& c = GetParam();
  // The variable may be unset, and building a string from a null pointer is undefined, hence the
  // fallback to /tmp.
  const char* dir = std::getenv("ZELNOR_RUNTIME_DIR");
  const std::string png = std::string(dir != nullptr ? dir : "/tmp") + "/" + c.name + ".png";
  constexpr int kWidth = 320, kHeight = 240;
  // The reference picture, made on the test's thread and only read by the script, which sends it
  // as the last frame.
  const test_video::Bgra last = test_video::Gradient(kWidth, kHeight);

  fake_pc::Listeners listeners;
  // The script writes these four results by reference; they are read once the inner block has
  // joined it.
  std::vector<uint8_t> device;
  uint32_t queueCount = 0;
  size_t frameBytes = 0;
  ProgramRun run;
  {
    fake_pc::Script pc([&] {
      const int control = listeners.WaitAccepted(VELMAR_PORT_TYPE_CONTROL, 20000).fd;
      const int data = listeners.WaitAccepted(VELMAR_PORT_TYPE_DATA, 20000).fd;
      ASSERT_GE(control, 0);
      ASSERT_GE(data, 0);
      VELMAR_HEADER header;
      // The payload is kept for the checks on the tablet's SET_DEVICE request at the end of the
      // test.
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &device, 20000));
      ASSERT_EQ(header.minor_type, VELMAR_MINOR_SET_DEVICE);
      // The answer is five bytes: result 1, then a 32-bit error of 0. The tablet does not go on to
      // its queue step without it.
      ASSERT_TRUE(fake_pc::WriteAll(
          control, VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_SET_DEVICE,
                                     std::span<const uint8_t>(std::vector<uint8_t>{1, 0, 0, 0, 0}))));
      std::vector<uint8_t> count;
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &count, 20000));
      ASSERT_EQ(header.major_type, VELMAR_MAJOR_NOTIFICATION);
      ASSERT_EQ(header.minor_type, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT);
      // Checked before the load below, which reads four bytes whatever the vector holds.
      ASSERT_EQ(count.size(), 4u);
      queueCount = VelmarLoad<uint32_t>(count.data());
      test_video::Encoder encoder(kWidth, kHeight);
      // With four frames the plain pictures get 0, 40 and 80 and the fourth is the gradient. Since
      // the pictures differ, a PNG written from an earlier frame would miss the comparison at the
      // end.
      for (int i = 0; i < c.framesSent; ++i) {
        const std::vector<uint8_t> frame =
            encoder.Encode(i + 1 == c.framesSent ? last : test_video::Solid(kWidth, kHeight, 0, uint8_t(i * 40), 99));
        // Counts the encoded frame without its packet header, which is what the program's bytes=
        // figure is held against.
        frameBytes += frame.size();
        ASSERT_TRUE(fake_pc::WriteAll(data, c.screenEx ? test_video::ScreenExPacket(frame, kWidth, kHeight)
                                                       : test_video::ScreenPacket(frame)));
      }
      // Close each side once the tablet has closed its own, so that its stop is orderly and quick.
      EXPECT_EQ(fake_pc::NextReadOutcome(control, 20000), 0);
      // Ending our sending side on the accepted connections is what the tablet's stop waits for;
      // the listeners close the descriptors later.
      for (const fake_pc::Listeners::Accepted& accepted : listeners.AcceptedSoFar()) shutdown(accepted.fd, SHUT_WR);
    });
    // The five steps are connect, setdevice, queue, the case's frames step and stop, which gives
    // the count in the "all 5 steps passed" line.
    run = RunProgram(std::string("--server 127.0.0.1 --timeout 20000 --png ") + png + " " + c.extraArguments +
                     " --steps connect,setdevice,queue:3," + c.framesStep + ",stop");
  }
  EXPECT_EQ(run.status, c.status) << run.output;
  for (const char* line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // Must be an ASSERT: had the script given up early, device would be empty and device[0] below
  // would read outside it.
  ASSERT_EQ(device.size(), sizeof(REQUEST_CLIENT_INFO));
  // The first byte of the request carries the --client-extra value: 4 in the ScreenEx case, 0
  // where the option is absent.
  EXPECT_EQ(device[0], c.screenEx ? VELMAR_CLIENT_EXTRA_SCREEN_EX : 0);
  EXPECT_EQ(queueCount, 3u);

  // Holds even in the case that fails: two frames sent and two decoded are reported although the
  // step asked for five. The text stops at fps= because the rate differs from run to run.
  const std::string report = "tablet_sim: video: frames=" + std::to_string(c.framesSent) +
                             " decoded=" + std::to_string(c.framesSent) + " errors=0 rejected=0 dropped=0 bytes=" +
                             std::to_string(frameBytes) + " size=320x240 fps=";
  EXPECT_NE(run.output.find(report), std::string::npos) << report << "\n" << run.output;
  // The line break after the path makes sure that the path ends the line.
  EXPECT_NE(run.output.find(" png=" + png + "\n"), std::string::npos) << run.output;
  test_video::Bgra written;
  std::string why;
  ASSERT_TRUE(test_video::ReadPng(png, &written, &why)) << why;
  // The picture has been through an encoder and a decoder, so it is held to a likeness of 30 dB
  // and not to equal pixels.
  EXPECT_GE(test_video::Psnr(last, written.pixels), 30.0);
}

// ScreenEx and Screen cover the two packet forms a frame can come in. TooFewFrames sends two
// frames and waits for five, so its step has to run out of time and say how far it got.
INSTANTIATE_TEST_SUITE_P(
    Tablet, VideoCli,
    testing::Values(
        VideoCliCase{"ScreenEx", "--client-extra 4", true, 4, "frames:4:20", 0,
                     {"tablet_sim: queue:3: ok", "tablet_sim: frames:4:20: ok: 4 decoded after",
                      "tablet_sim: all 5 steps passed"}},
        VideoCliCase{"Screen", "--video", false, 3, "frames:3", 0, {"tablet_sim: frames:3: ok: 3 decoded"}},
        VideoCliCase{"TooFewFrames", "", false, 2, "frames:5:1", 1,
                     {"tablet_sim: frames:5:1: FAILED: TabletSim::WaitFrames: 2 of 5 frames decoded"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same steps against the core's PC and the standalone server's: what each step prints in
// either profile. The server's run is what run.sh --server shows.
constexpr const char* kProfileSteps =
    "--steps discover,connect,certify,confirm,setdevice,keepalives:2,srvinfo,start,stop-stream,start,wait:0,view:0,"
    "no-data:data,invalid-data:cursor,chk,cancel,stop";

// One run against ProfilePc. The PC's profile and the tablet's are set apart, so a case can also
// let the tablet find out by itself whom it talks to.
struct ProfileCliCase {
  const char* name;
  friend void PrintTo(const ProfileCliCase& c, std::ostream* os) { *os << c.name; }
  // What the fake PC plays. The tablet's own choice is the --profile in arguments, if there is
  // one.
  tablet_sim::Profile pc;
  // When it holds no --steps, kProfileSteps is appended to it as it stands, which is why "--code
  // 1234 " ends in a space.
  const char* arguments;
  int status;
  std::vector<const char*> lines;  // each must be in the output
};

class ProfileCli : public testing::TestWithParam<ProfileCliCase> {};

TEST_P(ProfileCli, PrintsEachStep) {
  fake_pc::PcOptions options;
  options.profile = GetParam().pc;
  // Discovery and listeners are up when the constructor returns, so the program can be started
  // straight away.
  fake_pc::ProfilePc pc(options);
  // The discover step listens for replies this long.
  std::string arguments = std::string("--discover-to 127.0.0.1 --timeout 1000 ") + GetParam().arguments;
  if (arguments.find("--steps") == std::string::npos) arguments += kProfileSteps;
  const ProgramRun run = RunProgram(arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  for (const char* line : GetParam().lines) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

// The keep-alive count is left out between two texts, since how many arrive depends on timing. The
// core sends the key-lock state after its START answer, so the start lines do not mention it; it
// shows up as two key-changed lines, one for each of the two starts.
const ProfileCliCase kCoreCli{
    "Core", tablet_sim::Profile::kCore, "--code 1234 ", 0,
    {"tablet_sim: discover: ok: \"ZELNOR-PC\" from 127.0.0.1:5111, OS 0 6.1 extra 0x08\n",
     "tablet_sim: connect: ok: control, data, sound, hid, cursor to 127.0.0.1\n",
     "tablet_sim: certify: ok: automatic admission 1\n", "tablet_sim: confirm: ok: automatic, result 1, error 0\n",
     "tablet_sim: setdevice: ok: result 1, error 0\n", "tablet_sim: keepalives:2: ok: ",
     " keep-alives (check-connection requests, answered)\n",
     "tablet_sim: srvinfo: ok: 1 displays, total 1024x768, OS 0 6.1 extra 0x08, auto tilt 0, screen mode 2; "
     "[0] index 0 \"DUMMY0\" 0,0 1024x768\n",
     "tablet_sim: start: ok: result 1, error 0\ntablet_sim: stop-stream: ok: result 1, error 0\n"
     "tablet_sim: start: ok: result 1, error 0\n",
     "tablet_sim: wait:0: ok: 0 s, 5 connections open, 0 check-connection requests answered, 0 packets queued\n",
     "tablet_sim: view:0: ok\n", "tablet_sim: no-data:data: ok: PORT_NO_DATA for data (port 5113, type 3)\n",
     "tablet_sim: invalid-data:cursor: ok: PORT_INVALID_DATA for cursor (port 5116, type 6)\n",
     "tablet_sim: chk: ok\n", "tablet_sim: cancel: ok: sent; the core answers nothing\n", "tablet_sim: stop: ok\n",
     "tablet_sim: key-changed caps=0 num=1 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 01 00 00\n"
     "tablet_sim: key-changed caps=0 num=1 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 01 00 00\n",
     "tablet_sim: all 17 steps passed\n"}};

// The same 17 steps with the server's answers. Its key-lock state comes before the START answer,
// so each start line reports it. START also switches keep-alives off, hence 0 of them in wait:0,
// and CANCEL is answered before the five connections are closed.
const ProfileCliCase kServerCli{
    "Server", tablet_sim::Profile::kServer, "--profile srv --code 1234 ", 0,
    {"tablet_sim: discover: ok: probe \"VELMAR\\0\": \"TESTPC\" from 127.0.0.1:5111, OS 0 6.1, flags 0x08 (server "
     "information)\n",
     "tablet_sim: connect: ok: control, data, sound, hid, cursor to 127.0.0.1\n",
     "tablet_sim: certify: ok: admission type 1 (automatic)\n",
     "tablet_sim: confirm: ok: automatic, result 1, error 0\n", "tablet_sim: setdevice: ok: result 1, error 0\n",
     "tablet_sim: keepalives:2: ok: ", " keep-alives (SRV_CHECKCONNECTION notifications, unanswered)\n",
     "tablet_sim: srvinfo: ok: 1 displays, total 1024x768, OS 0 6.1, flags 0x08 (server information), tilt 0, touch 1, "
     "display mode 1, streaming 2, quality 2; [0] index 0 \"ACPI\\NXVDRXDisp\" 0,0 1024x768\n",
     "tablet_sim: start: ok: result 1, error 0; key-lock state first: caps=0 num=1 scroll=0\n"
     "tablet_sim: stop-stream: ok: result 1, error 0\n"
     "tablet_sim: start: ok: result 1, error 0; key-lock state first: caps=0 num=1 scroll=0\n",
     "tablet_sim: wait:0: ok: 0 s, 5 connections open, 0 keep-alives, 0 packets queued\n",
     "tablet_sim: view:0: ok\n", "tablet_sim: no-data:data: ok: PORT_NO_DATA for data (port 5113, type 3)\n",
     "tablet_sim: invalid-data:cursor: ok: PORT_INVALID_DATA for cursor (port 5116, type 6)\n",
     "tablet_sim: chk: ok\n", "tablet_sim: cancel: ok: result 1, error 0; the server closed the 5 connections\n",
     "tablet_sim: stop: ok\n",
     "tablet_sim: key-changed caps=0 num=1 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 01 00 00\n"
     "tablet_sim: key-changed caps=0 num=1 scroll=0 bytes=01 02 03 00 04 00 04 00 00 00 00 01 00 00\n",
     "tablet_sim: all 17 steps passed\n"}};

// In ServerChosenByItsInformation the discover line still has the core's form, because the switch
// happens at srvinfo. The two wrong codes differ in the error: the core answers 2 and the server
// 3.
INSTANTIATE_TEST_SUITE_P(
    Tablet, ProfileCli,
    testing::Values(
        kCoreCli, kServerCli,
        // Without --profile the server's information turns the tablet to its forms: its
        // keep-alives are counted as such from then on.
        ProfileCliCase{"ServerChosenByItsInformation", tablet_sim::Profile::kServer,
                       "--code 1234 --steps discover,connect,certify,confirm,setdevice,srvinfo,keepalives:2,start,"
                       "stop-stream,start,view:0,no-data:data,invalid-data:cursor,chk,cancel,stop",
                       0,
                       {"tablet_sim: discover: ok: \"TESTPC\" from 127.0.0.1:5111, OS 0 6.1 extra 0x08\n",
                        "tablet_sim: srvinfo: ok: the server's 1311 bytes, srv profile from now on: 1 displays",
                        "tablet_sim: start: ok: result 1, error 0; key-lock state first: caps=0 num=1 scroll=0\n",
                        "tablet_sim: cancel: ok: result 1, error 0; the server closed the 5 connections\n",
                        "tablet_sim: all 16 steps passed\n"}},
        ProfileCliCase{"CoreWrongCode", tablet_sim::Profile::kCore, "--code 9999 --steps connect,confirm", 1,
                       {"tablet_sim: confirm: FAILED: the PC refused: result 0, error 2\n"}},
        ProfileCliCase{"ServerWrongCode", tablet_sim::Profile::kServer,
                       "--profile srv --code 9999 --steps connect,confirm", 1,
                       {"tablet_sim: confirm: FAILED: the PC refused: result 0, error 3\n"}},
        ProfileCliCase{"UnknownProfile", tablet_sim::Profile::kCore, "--profile server", 2, {"usage:"}},
        ProfileCliCase{"UnknownConnection", tablet_sim::Profile::kServer, "--profile srv --steps connect,no-data:video",
                       1, {"tablet_sim: no-data:video: FAILED: unknown connection 'video'\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The program against the server's stream, as run.sh --server runs it: the picture, the cursor
// lines and the extend and resolution steps.
TEST(ServerStreamCli, PrintsTheStreamAndWritesThePicture) {
  fake_pc::PcOptions options;
  options.profile = tablet_sim::Profile::kServer;
  options.screenFrames = 3;
  // Inside flag, x, y and kind. The pointer goes from outside to inside twice, at the second and
  // the fourth place, so entered:2 is met. Kind 0 occurs once and kind 255 three times, which are
  // the counts in the expected cursor lines.
  options.cursor = {{0, 0, 0, 255}, {1, 100, 200, 0}, {0, 0, 0, 255}, {1, 5, 5, 255}};
  fake_pc::ProfilePc pc(options);
  // mkdtemp writes the real name over the six X, so this has to be an array and not a pointer to a
  // literal.
  char folder[] = "/tmp/tablet_sim_cli_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string png = std::string(folder) + "/last.png";
  // The fake server sends its frames and cursor places while it handles START, so frames, cursors
  // and entered have to follow start. Twelve steps in all.
  const ProgramRun run = RunProgram(
      "--profile srv --code 1234 --client-extra 4 --timeout 5000 --png " + png +
      " --steps connect,confirm,setdevice,srvinfo,resolution:1024x768:0,extend:on:200x3000,start,frames:3,cursors:4,"
      "entered:2,no-data:data,stop");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           "tablet_sim: resolution:1024x768:0: ok: 1024x768 on monitor 0, result 1, error 0\n",
           "tablet_sim: extend:on:200x3000: ok: on 200x3000, result 1, error 0, then SRV_STATUS_CHANGED\n",
           "tablet_sim: entered:2: ok: 2 CURSOR_ENTERED notifications\n",
           "tablet_sim: no-data:data: ok: PORT_NO_DATA for data (port 5113, type 3)\n",
           "tablet_sim: cursor: kind=0 position=1 image=0\ntablet_sim: cursor: kind=255 position=3 image=0\n",
           "tablet_sim: cursor: packets=4 position=4 image=0 rejected=0 last=5,5 inside=1 image n=0 png=-\n",
           "tablet_sim: cursor: entered=2\n",
           "tablet_sim: video: frames=3 decoded=3 errors=0 rejected=0 dropped=0 bytes=",
           "size=320x240",
           "tablet_sim: all 12 steps passed\n",
       }) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("png=" + png + "\n"), std::string::npos) << run.output;
  // Proves what went over the wire, not just what was printed. After the ten header bytes with
  // length 7 come the width 00 04, which is 0x0400 or 1024, and the height 00 03, which is 768,
  // both low byte first.
  EXPECT_EQ(pc.FirstReceived(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_SET_RESOLUTION),
            (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00,  //
                                  0x00, 0x04, 0x00, 0x03, 0x01, 0x00, 0x00}));
  test_video::Bgra picture;
  std::string why;
  ASSERT_TRUE(test_video::ReadPng(png, &picture, &why)) << why;
  // The size is settled first, so that the comparison below works on two pictures of the same
  // dimensions.
  ASSERT_EQ(picture.width, 320);
  ASSERT_EQ(picture.height, 240);
  EXPECT_GE(test_video::Psnr(test_video::Gradient(320, 240), picture.pixels), 30.0);
  // rmdir takes an empty directory only, so the picture has to go first.
  std::remove(png.c_str());
  rmdir(folder);
}

// One step of the server's that must fail, with the text giving the reason.
struct ServerStepCase {
  const char* name;
  friend void PrintTo(const ServerStepCase& c, std::ostream* os) { *os << c.name; }
  // False makes the fake server grant DISP_EXTEND and leave out the SRV_STATUS_CHANGED that should
  // follow, which the tablet has to report as a protocol violation.
  bool statusAfterExtend;
  const char* steps;
  int status;
  const char* line;
};

class ServerStepCli : public testing::TestWithParam<ServerStepCase> {};

TEST_P(ServerStepCli, FailsWithTheReason) {
  fake_pc::PcOptions options;
  options.profile = tablet_sim::Profile::kServer;
  options.statusAfterExtend = GetParam().statusAfterExtend;
  fake_pc::ProfilePc pc(options);
  const ProgramRun run = RunProgram(std::string("--profile srv --code 1234 --timeout 2000 --steps ") + GetParam().steps);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_NE(run.output.find(GetParam().line), std::string::npos) << GetParam().line << "\n" << run.output;
}

// ExtendTwice is refused because the server turns down a request for the state it is already in.
// In EnteredNeverCame no cursor places are set, so the server sends no notification, and the
// step's own limit of 1000 ms applies, not the 2000 ms of --timeout.
INSTANTIATE_TEST_SUITE_P(
    Tablet, ServerStepCli,
    testing::Values(
        ServerStepCase{"ExtendTwice", true, "connect,confirm,setdevice,extend:on,extend:on", 1,
                       "tablet_sim: extend:on: FAILED: the PC refused: result 0, error 3\n"},
        ServerStepCase{"ExtendWithoutStatus", false, "connect,confirm,setdevice,extend:on", 1,
                       "tablet_sim: extend:on: FAILED: protocol violation: TabletSim::DispExtend: the server granted "
                       "DISP_EXTEND without SRV_STATUS_CHANGED"},
        ServerStepCase{"ExtendBadWord", true, "connect,extend:maybe", 1,
                       "tablet_sim: extend:maybe: FAILED: bad step 'extend:maybe'\n"},
        ServerStepCase{"ExtendOffWithSize", true, "connect,extend:off:800x600", 1,
                       "tablet_sim: extend:off:800x600: FAILED: bad step 'extend:off:800x600'\n"},
        ServerStepCase{"ResolutionWithoutHeight", true, "connect,resolution:1024:0", 1,
                       "tablet_sim: resolution:1024:0: FAILED: bad step 'resolution:1024:0'\n"},
        ServerStepCase{"EnteredNeverCame", true, "connect,confirm,setdevice,start,entered:1:1", 1,
                       "tablet_sim: entered:1:1: FAILED: TabletSim::WaitCursorEntered: 0 CURSOR_ENTERED notifications of 1 in "
                       "1000 ms\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither --video nor --png is given, so the step has to fail by itself; with no connect step and
// no PC, nothing else can be the cause.
TEST(VideoCliOptions, FramesWithoutVideoFails) {
  const ProgramRun run = RunProgram("--steps frames:1");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("tablet_sim: frames:1: FAILED: video is off (--video)"), std::string::npos) << run.output;
}

}  // namespace
