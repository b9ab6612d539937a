// Responses, the fixed packets and the streaming start's hand-over.
#include "request_test_util.h"
#include "srv_packets.h"
#include "srv_request_state.h"
#include "srv_streaming.h"

namespace {

// Compares the server's outgoing packets byte for byte, then checks the plan that
// PlanStreamingStart makes for the data, sound and cursor sockets. The packet tests pass a request
// header to a builder and expect its version and minor back in the answer. The plan is worked out
// from its input alone: for each socket it says whether to hand it over and whether to start its
// thread. The last test applies such plans to a small model of the sockets to follow several
// starts in a row.
TEST(Responses, CertificationCarriesTheAdmissionMode) {
  // Ten header bytes, then the payload, all little-endian: version 0x0201, major 1, minor 0,
  // length 4, and the mode 1 as a 32-bit value.
  EXPECT_EQ(Hex(SrvCertificationResponse(Request(VELMAR_MINOR_CERTIFICATION), 1)),
            "01 02 01 00 00 00 04 00 00 00 01 00 00 00");
  EXPECT_EQ(Hex(SrvCertificationResponse(Request(VELMAR_MINOR_CERTIFICATION), 0)),
            "01 02 01 00 00 00 04 00 00 00 00 00 00 00");
}

TEST(Responses, ServerInformationIs1311Bytes) {
  __SRV_SETTING_INFO info{};
  info.tilt = 1;
  info.monitorCount = 2;
  info.srvFlags = kSrvFlagServerInfo;
  const std::vector<uint8_t> packet = SrvServerInfoResponse(Request(VELMAR_MINOR_GET_SRV_INFO), info);
  ASSERT_EQ(packet.size(), 10u + 1311u);
  // The length bytes 1f 05 00 00 are 0x051f, which is 1311, so the ten header bytes are not
  // counted in it.
  EXPECT_EQ(Hex(std::vector<uint8_t>(packet.begin(), packet.begin() + 10)), "01 02 01 00 04 00 1f 05 00 00");
  // The record follows the header unchanged, byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 10, packet.end()), BytesOf(info));
}

// Every other request is answered with the five result bytes, in the request's minor.
TEST(Responses, OthersAreFifteenBytes) {
  // The five payload bytes are one result byte and a four-byte value: success is 01 with 0, and
  // the refusal below is 00 with 3.
  EXPECT_EQ(Hex(SrvResponsePacket(Request(VELMAR_MINOR_START), kSrvResultSuccess)),
            "01 02 01 00 05 00 05 00 00 00 01 00 00 00 00");
  EXPECT_EQ(Hex(SrvResponsePacket(Request(VELMAR_MINOR_START), kSrvResultRefused)),
            "01 02 01 00 05 00 05 00 00 00 00 03 00 00 00");
  for (uint16_t minor : {VELMAR_MINOR_CONFIRMATION, VELMAR_MINOR_SET_DEVICE, VELMAR_MINOR_SET_RESOLUTION,
                         VELMAR_MINOR_STOP, VELMAR_MINOR_CANCEL, VELMAR_MINOR_SOUND, VELMAR_MINOR_DISP_EXTEND}) {
    // The request's own length never leaks into the response.
    const std::vector<uint8_t> packet = SrvResponsePacket(Request(minor, 411), kSrvResultSuccess);
    ASSERT_EQ(packet.size(), VELMAR_RESPONSE_PACKET_SIZE);
    const auto header = VelmarLoad<VELMAR_HEADER>(packet.data());
    EXPECT_EQ(header.major_type, VELMAR_MAJOR_RESPONSE);
    EXPECT_EQ(header.minor_type, minor);
    EXPECT_EQ(header.message_length, 5u);
  }
}

TEST(Responses, KeepTheRequestsProtocolVersion) {
  // The request carries 0x0202 and the answer begins with 02 02, so the version is copied from the
  // request and not taken from the server's own.
  EXPECT_EQ(Hex(SrvResponsePacket(Header(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_STOP, 0, 0x0202), kSrvResultSuccess)),
            "02 02 01 00 06 00 05 00 00 00 01 00 00 00 00");
}

TEST(Responses, FixedPackets) {
  // These three are bare headers with length 0. The first two have major 3, while the last has
  // major 1, like the responses above.
  EXPECT_EQ(Hex(SrvKeepAlivePacket()), "01 02 03 00 06 00 00 00 00 00");
  EXPECT_EQ(Hex(SrvDisplayChangedPacket()), "01 02 03 00 03 00 00 00 00 00");
  EXPECT_EQ(Hex(SrvCheckConnectionAnswer()), "01 02 01 00 08 00 00 00 00 00");
}

// ---------------------------------------------------------------------------------------------
// The streaming start

struct StreamCase {
  const char* name;
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
  // The data, sound and cursor sockets, then four flags. The cases tell the flags apart: the first
  // is false in NoSoundSocket, the second true in Usb, the third true in Tunnel and the fourth
  // false in SoundOff.
  SrvStreamingStartInput input;
  SrvStreamingStartPlan plan;
  const char* logLine;  // a line the plan must log, or empty
};

// Both halves must match, since handing over without starting and starting without handing over
// are different, valid steps.
bool operator==(const SrvStreamStep& a, const SrvStreamStep& b) { return a.handOver == b.handOver && a.start == b.start; }

class StreamingStart : public LogTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamingStart, Plan) {
  const StreamCase& c = GetParam();
  const SrvStreamingStartPlan plan = PlanStreamingStart(c.input);
  // The two flags print as digits, so "data 10" means a hand-over without a start.
  EXPECT_TRUE(plan.data == c.plan.data) << "data " << plan.data.handOver << plan.data.start;
  EXPECT_TRUE(plan.sound == c.plan.sound) << "sound " << plan.sound.handOver << plan.sound.start;
  EXPECT_TRUE(plan.cursor == c.plan.cursor) << "cursor " << plan.cursor.handOver << plan.cursor.start;
  if (*c.logLine) EXPECT_TRUE(LogHas(c.logLine)) << CapturedLogText();
}

// The first value says the socket is detached, the second that its thread runs.
constexpr SrvStreamSocket kFree{false, false};
constexpr SrvStreamSocket kStreaming{true, true};
// Still detached though no thread runs: such a socket cannot be handed over again, so its step is
// empty and an error is logged, while the other sockets go on.
constexpr SrvStreamSocket kHeldByEndedThread{true, false};
constexpr SrvStreamStep kHandOver{true, true};
constexpr SrvStreamStep kNothing{false, false};

// Sound is the socket whose two halves come apart: SoundOff hands it over without a start, Usb and
// NoSoundSocket start it without a hand-over. Tunnel starts all three threads and hands over no
// socket. In TunnelCursorRunning sound is off and the cursor thread already runs, which leaves
// only the data thread to start.
INSTANTIATE_TEST_SUITE_P(
    Sockets, StreamingStart,
    ::testing::Values(
        StreamCase{"First", {kFree, kFree, kFree, true, false, false, true}, {kHandOver, kHandOver, kHandOver}, ""},
        StreamCase{"SoundOff", {kFree, kFree, kFree, true, false, false, false},
                   {kHandOver, {true, false}, kHandOver}, ""},
        // SOUND before START handed the sound socket over already: the others still stream.
        StreamCase{"SoundThenStart", {kFree, kStreaming, kFree, true, false, false, true},
                   {kHandOver, kNothing, kHandOver}, "[CVelmar_SrvDlg::PacketParser_Req] m_Socket_Sound already streams, skipped\n"},
        // STOP ends the screen thread (its socket comes back) and leaves the cursor thread.
        StreamCase{"StartAfterStop", {kFree, kStreaming, kStreaming, true, false, false, true},
                   {kHandOver, kNothing, kNothing}, "m_Socket_Cursor already streams, skipped\n"},
        StreamCase{"SocketHeldByAnEndedThread", {kFree, kFree, kHeldByEndedThread, true, false, false, true},
                   {kHandOver, kHandOver, kNothing}, "[CVelmar_SrvDlg::PacketParser_Req] ERROR: Didn't Detach m_Socket_Cursor.\n"},
        StreamCase{"DataHeldByAnEndedThread", {kHeldByEndedThread, kFree, kFree, true, false, false, true},
                   {kNothing, kHandOver, kHandOver}, "ERROR: Didn't Detach m_Socket_Data.\n"},
        StreamCase{"SoundHeldByAnEndedThread", {kFree, kHeldByEndedThread, kFree, true, false, false, true},
                   {kHandOver, kNothing, kHandOver}, "ERROR: Didn't Detach m_Socket_Sound.\n"},
        StreamCase{"Usb", {kFree, kFree, kFree, true, true, false, true}, {kHandOver, {false, true}, kHandOver},
                   "[CVelmar_SrvDlg::PacketParser_Req] ignore sound socket on usb\n"},
        StreamCase{"NoSoundSocket", {kFree, kFree, kFree, false, false, false, true}, {kHandOver, {false, true}, kHandOver}, ""},
        StreamCase{"Tunnel", {kFree, kFree, kFree, true, false, true, true}, {{false, true}, {false, true}, {false, true}},
                   "[CVelmar_SrvDlg::PacketParser_Req] google stream does not uses thread socket\n"},
        StreamCase{"TunnelCursorRunning", {kFree, kFree, {false, true}, true, false, true, false},
                   {{false, true}, kNothing, kNothing}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// START, STOP, START and SOUND, START with the flags as the dialog keeps them: every START
// streams the screen.
TEST_F(LogTest, EveryStartStreams) {
  struct Stream {
    SrvStreamSocket socket;
    void Apply(const SrvStreamStep& step) {
      // A step can only set flags; they are cleared by Stop alone, so a socket that is not stopped
      // stays in use across starts.
      if (step.handOver) socket.detached = true;
      if (step.start) socket.threadRunning = true;
    }
    void Stop() { socket = {}; }  // the thread gives its socket back as it ends
  } data, sound, cursor;
  auto start = [&] {
    // The plan is made from all three sockets before any step is applied, so no step sees the
    // effect of another.
    const SrvStreamingStartPlan plan =
        PlanStreamingStart({data.socket, sound.socket, cursor.socket, true, false, false, true});
    data.Apply(plan.data);
    sound.Apply(plan.sound);
    cursor.Apply(plan.cursor);
  };
  // SOUND hands the sound socket to its encoding thread.
  sound.socket = kStreaming;
  // Sound already streams and gets no step; data and cursor are free, so both are handed over and
  // started.
  start();
  EXPECT_TRUE(data.socket.threadRunning && cursor.socket.threadRunning);
  // STOP ends only the screen thread.
  data.Stop();
  // Only data is free again, the same state as StartAfterStop: it gets a full step, while cursor
  // and sound keep their running threads.
  start();
  EXPECT_TRUE(data.socket.detached && data.socket.threadRunning);
  EXPECT_TRUE(cursor.socket.threadRunning && sound.socket.threadRunning);
}

}  // namespace
