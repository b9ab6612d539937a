// The simulator against small fake PCs on the real ports: discovery, the five connections,
// check-connection answers, response checks, garbage, and the two ways of closing.
#include "tablet_sim.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "fake_pc.h"
#include "test_video.h"

namespace {

using namespace tablet_sim;
using fake_pc::Listeners;
using fake_pc::Script;

using fake_pc::LogSink;

// Checks about every 10 ms for roughly 5 seconds (500 × 10 ms), then once more, so a condition
// that turns true during the last sleep still counts. The condition may run up to 501 times, so it
// should have no side effects. It serves for state that another thread changes, such as the
// simulator's counters.
bool PollUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Starts from zeroed memory because the discovery check wants the name field zero-filled behind
// the name. Nine UTF-16 units, 18 bytes, are copied without a terminator, and the zeros behind
// them supply it. The test with a broken reply damages one of these zeros.
std::vector<uint8_t> GoodReply() {
  BROADCAST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.magic0 = VELMAR_BROADCAST_MAGIC0;
  data.magic1 = VELMAR_BROADCAST_MAGIC1;
  std::memcpy(data.computerName, u"ZELNOR-PC", 9 * 2);
  data.OS_ver_major = 6;
  data.OS_ver_minor = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  return {bytes, bytes + sizeof data};
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(Discovery, ProbeFromTheSourceAddressGetsTheCheckedReply) {
  fake_pc::DiscoveryResponder pc(GoodReply());
  LogSink log;
  TabletSim sim(log.Fn());
  DiscoveryOptions options;
  options.target = "127.0.0.1";
  // A second loopback address, different from the target, so that the sender the PC records shows
  // whether the source option took effect.
  options.source = "127.0.0.2";
  options.timeoutMs = 300;
  std::vector<DiscoveryReply> replies;
  ASSERT_EQ(sim.Discover(options, &replies), TSIM_OK) << sim.LastError();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].sender, "127.0.0.1:5111");
  EXPECT_EQ(replies[0].computerName, u"ZELNOR-PC");
  EXPECT_EQ(sim.ViolationCount(), 0u);

  const auto probes = pc.Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].senderAddress, "127.0.0.2");
  // The string is built from the whole datagram, so the comparison covers the length too: a
  // trailing zero byte, as the server profile's probe has, would fail here.
  EXPECT_EQ(std::string(probes[0].bytes.begin(), probes[0].bytes.end()), "VELMAR");
}

TEST(Discovery, BrokenReplyIsAViolation) {
  std::vector<uint8_t> reply = GoodReply();
  // The name's units start at byte 2, two bytes each, so this is byte 26, the low byte of unit 12.
  // The name fills units 0 to 8, which leaves its terminator at unit 9 intact and breaks nothing
  // but the fill behind it.
  reply[2 + 2 * 12] = 'x';  // after "ZELNOR-PC": no zero fill
  fake_pc::DiscoveryResponder pc(reply);
  LogSink log;
  TabletSim sim(log.Fn());
  DiscoveryOptions options;
  options.target = "127.0.0.1";
  options.timeoutMs = 300;
  std::vector<DiscoveryReply> replies;
  EXPECT_EQ(sim.Discover(options, &replies), TSIM_ERROR_VIOLATION);
  // A reply that fails its checks is still handed to the caller: the return value reports the
  // violation and the list holds the reply.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(sim.ViolationCount(), 1u);
  EXPECT_NE(sim.Violations()[0].find("zero-filled"), std::string::npos) << sim.Violations()[0];
}

TEST(Discovery, NoPcIsNoReply) {
  LogSink log;
  TabletSim sim(log.Fn());
  DiscoveryOptions options;
  options.target = "127.0.0.1";
  options.timeoutMs = 100;
  std::vector<DiscoveryReply> replies;
  // Silence is a timeout and not a violation. The 100 ms are spent in full on each run, which is
  // why they are short.
  EXPECT_EQ(sim.Discover(options, &replies), TSIM_ERROR_TIMEOUT);
  EXPECT_NE(sim.LastError().find("no reply"), std::string::npos) << sim.LastError();
}

// ---------------------------------------------------------------------------------------------
// Connections

struct ConnectCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
  // object's raw bytes.
  friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
  const char* source;
  // The connections to open, in this order. Those left out must stay closed, which the test checks
  // as well.
  std::vector<VELMAR_PORT_TYPE> order;
  int delayMs;
};

// The parameterized tests run as Tablet/Connections, apart from the plain test further down that
// uses Connections as its suite name. The two therefore don't clash over their fixture class.
class Connections : public testing::TestWithParam<ConnectCase> {};

TEST_P(Connections, ComeFromTheSourceOnTheChosenPortsOnly) {
  Listeners pc;
  LogSink log;
  TabletSim sim(log.Fn());
  ConnectOptions options;
  options.source = GetParam().source;
  options.order = GetParam().order;
  options.delayMs = GetParam().delayMs;
  ASSERT_EQ(sim.Connect(options), TSIM_OK) << sim.LastError();

  // The PC accepts on its own time, so each expected connection is waited for before the accepted
  // ones are counted. Counting first could miss a connection still on its way.
  for (VELMAR_PORT_TYPE type : GetParam().order) {
    const Listeners::Accepted accepted = pc.WaitAccepted(type);
    ASSERT_GE(accepted.fd, 0) << PortTypeName(type);
    EXPECT_EQ(accepted.peerAddress, GetParam().source) << PortTypeName(type);
    EXPECT_TRUE(sim.IsOpen(type));
  }
  EXPECT_EQ(pc.AcceptedSoFar().size(), GetParam().order.size());
  for (VELMAR_PORT_TYPE type : kAllConnections) {
    // For the incomplete group, control and cursor must be open and the other three must report
    // closed, so a connection opened without being asked for fails here.
    const bool chosen = std::count(GetParam().order.begin(), GetParam().order.end(), type) > 0;
    EXPECT_EQ(sim.IsOpen(type), chosen) << PortTypeName(type);
  }
  sim.Stop(0);
}

// The lambda makes each case's name part of the test's name, so names must be unique within the
// suite and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Connections,
    testing::Values(
        ConnectCase{"AllFiveFromTheSecondTablet", "127.0.0.2",
                    {std::begin(kAllConnections), std::end(kAllConnections)}, 0},
        ConnectCase{"ReversedWithDelays", "127.0.0.1",
                    {VELMAR_PORT_TYPE_CURSOR, VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_SOUND, VELMAR_PORT_TYPE_DATA,
                     VELMAR_PORT_TYPE_CONTROL},
                    20},
        ConnectCase{"IncompleteGroup", "127.0.0.2", {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_CURSOR}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connections, NoListenerIsAClearFailure) {
  LogSink log;
  TabletSim sim(log.Fn());
  ConnectOptions options;
  // No listener exists in this test, so the default order's first connection, control on port
  // 5112, is refused. The ports are the real, fixed ones: another process listening there would
  // change the result, and so would a test running in parallel with its own fake PC.
  EXPECT_EQ(sim.Connect(options), TSIM_ERROR);
  EXPECT_NE(sim.LastError().find("control (127.0.0.1:5112)"), std::string::npos) << sim.LastError();
  EXPECT_NE(sim.LastError().find("refused"), std::string::npos) << sim.LastError();
}

// ---------------------------------------------------------------------------------------------
// Fixture: a tablet connected to fake listeners, with the PC's side of each connection.

class Session : public testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test's body, so the bodies can rely on five
  // open connections and valid descriptors. TearDown runs even then. The 5-second limit is
  // generous because an expected answer ends the wait early; tests that wait for silence set a
  // shorter one.
  void SetUp() override {
    sim_.SetResponseTimeout(5000);
    ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
    for (VELMAR_PORT_TYPE type : kAllConnections) {
      // The accepted descriptor is the PC's end of the connection, filed under its port type.
      pcSide_[type] = pc_.WaitAccepted(type).fd;
      ASSERT_GE(pcSide_[type], 0);
    }
  }

  // The fake listeners never close their side: no need to wait for them.
  void TearDown() override { sim_.Stop(0); }

  // The PC's descriptor for a connection, valid once SetUp has passed. Tests read, write and shut
  // it down but don't close it.
  int Pc(VELMAR_PORT_TYPE type) const { return pcSide_[type]; }

  // The PC's script for one request: read it, check its type and size, answer with bytes.
  static void AnswerOneRequest(int fd, uint16_t minor, size_t requestSize, std::vector<std::vector<uint8_t>> chunks) {
    // The function returns void because the ASSERT macros leave it with a plain return. A failed
    // assertion ends this script early but not the test's body, which then gets its own error from
    // the simulator's call.
    VELMAR_HEADER header;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake_pc::ReadPacket(fd, &header, &payload));
    EXPECT_EQ(header.major_type, VELMAR_MAJOR_REQUEST);
    EXPECT_EQ(header.minor_type, minor);
    EXPECT_EQ(payload.size(), requestSize);
    // With no chunks the request is read and checked but gets no reply, which is how the cases
    // with a silent PC are played.
    for (const auto& chunk : chunks) {
      ASSERT_TRUE(fake_pc::WriteAll(fd, chunk));
      // Separate reads on the tablet's side are likely, not needed for the test to pass.
      if (chunks.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The order of these members matters. The log sink must exist before the simulator is built from
  // its function, and destruction runs backwards, so the simulator goes before the sink and the
  // listeners it uses.
  Listeners pc_;
  LogSink log_;
  TabletSim sim_{log_.Fn()};
  // Indexed by port type and filled by SetUp.
  int pcSide_[VELMAR_PORT_TYPE_COUNT] = {};
};

TEST_F(Session, CheckConnectionRequestsAreAnsweredWithExactBytesOnEveryConnection) {
  // Ten header bytes and no payload: 01 02, then the little-endian major type 0 (request), minor
  // type 8 and payload length 0. The expected answer differs in one place, the major type, which
  // is 1 for a response.
  constexpr uint8_t kRequest[] = {0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  constexpr uint8_t kAnswer[] = {0x01, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (VELMAR_PORT_TYPE type : {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_CURSOR}) {
    // The second round shows that the reader stands at a packet boundary again after a request
    // that came in two pieces, and that the counter goes up by one per request.
    for (int round = 1; round <= 2; ++round) {
      // Split inside the header: the answer must wait for the whole request.
      ASSERT_TRUE(fake_pc::WriteAll(Pc(type), std::span(kRequest).first(3)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(fake_pc::WriteAll(Pc(type), std::span(kRequest).subspan(3)));
      uint8_t answer[sizeof kAnswer];
      ASSERT_TRUE(fake_pc::ReadExact(Pc(type), answer, sizeof answer));
      EXPECT_EQ(std::memcmp(answer, kAnswer, sizeof answer), 0);
      // The PC can have the answer in hand before the simulator has counted it, so the counter is
      // polled and not read once.
      EXPECT_TRUE(PollUntil([&] { return sim_.CheckConnectionAnswers(type) == uint64_t(round); }))
          << PortTypeName(type) << " answers: " << sim_.CheckConnectionAnswers(type);
    }
  }
  // -ETIMEDOUT means that nothing more arrived within 50 ms. A duplicate answer to either round
  // would show up here as readable data.
  EXPECT_EQ(fake_pc::NextReadOutcome(Pc(VELMAR_PORT_TYPE_CONTROL), 50), -ETIMEDOUT) << "exactly one answer each";
  // The simulator answers these requests itself and doesn't queue them for WaitPacket.
  EXPECT_EQ(sim_.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
  EXPECT_EQ(sim_.ViolationCount(), 0u);
}

// A valid PC_SET_INFO answer cut into pieces in several ways.
std::vector<uint8_t> SrvInfoResponse() {
  // Zeroing first matters for more than the unused displays: the simulator rejects a nonzero byte
  // that belongs to no named field, as the SrvInfoUnnamedByteSet case shows.
  PC_SET_INFO info;
  std::memset(&info, 0, sizeof info);
  info.alwaysOne = 1;
  info.monitorCount = 1;
  info.TotalWidth = 800;
  info.TotalHeight = 600;
  info.displayInfo[0].nameLength = 6;
  // Six UTF-16 units are 12 bytes. The length field beside the name counts units, so it holds 6.
  std::memcpy(info.displayInfo[0].monitorName, u"DUMMY0", 12);
  info.displayInfo[0].width = 800;
  info.displayInfo[0].height = 600;
  // The extended entry repeats the name and size of the plain one for the same display.
  info.displayInfoEx[0].nameLength = 6;
  std::memcpy(info.displayInfoEx[0].monitorName, u"DUMMY0", 12);
  info.displayInfoEx[0].width = 800;
  info.displayInfoEx[0].height = 600;
  info.displayInfoEx[0].alwaysOne = 1;
  info.OS_ver_major = 6;
  info.OS_ver_minor = 1;
  return VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_GET_SRV_INFO, info);
}

// Cuts the bytes at running offsets and adds what is left as a last chunk. With {7, 5} the chunks
// are bytes 0 to 6, bytes 7 to 11 and everything from 12 on; as the length field sits at bytes 6
// to 9, the first cut falls inside it. The sizes must not add up to more than the input has, or
// the iterators run past its end. If they add up to exactly that, the last chunk is empty.
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& bytes, std::vector<size_t> sizes) {
  std::vector<std::vector<uint8_t>> chunks;
  size_t at = 0;
  for (size_t size : sizes) {
    chunks.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    at += size;
  }
  chunks.emplace_back(bytes.begin() + at, bytes.end());
  return chunks;
}

struct SplitCase {
  const char* name;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
  std::vector<size_t> sizes;  // the chunks before the rest
  bool notificationFirst;     // an unrelated notification glued in front
};

// Session already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SplitResponse : public Session, public testing::WithParamInterface<SplitCase> {};

TEST_P(SplitResponse, IsReassembled) {
  std::vector<uint8_t> bytes = SrvInfoResponse();
  if (GetParam().notificationFirst) {
    // A notification without payload, so just ten header bytes, directly followed by the response
    // in the same byte stream.
    std::vector<uint8_t> both = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, {});
    both.insert(both.end(), bytes.begin(), bytes.end());
    bytes = both;
  }
  // The script has to run beside the test's body, since GetSrvInfo sends the request and then
  // blocks until the script's chunks have come in.
  Script pc([&] { AnswerOneRequest(Pc(VELMAR_PORT_TYPE_CONTROL), VELMAR_MINOR_GET_SRV_INFO, 0, Chunks(bytes, GetParam().sizes)); });
  ServerInfo info;
  ASSERT_EQ(sim_.GetSrvInfo(&info), TSIM_OK) << sim_.LastError();
  ASSERT_EQ(info.displays.size(), 1u);
  EXPECT_EQ(info.displays[0].name, u"DUMMY0");
  EXPECT_EQ(info.totalWidth, 800);
  EXPECT_EQ(sim_.ViolationCount(), 0u);
  // GetSrvInfo has to pass over the notification to reach its response, but must not lose it: the
  // notification stays queued and WaitPacket finds it afterwards.
  if (GetParam().notificationFirst) {
    Packet notification;
    EXPECT_EQ(sim_.WaitPacket(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_NOTIFICATION,
                              VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, 1000, &notification),
              TSIM_OK);
  }
}

// The header has 10 bytes and this response's payload 3719. Nine single bytes leave the header's
// last byte to arrive with the payload. {10, 1000, 2000} leaves a rest of 719. In the last case
// the first write holds the 10-byte notification and 1500 bytes of the response, which are its
// header and 1490 payload bytes.
INSTANTIATE_TEST_SUITE_P(
    Tablet, SplitResponse,
    testing::Values(SplitCase{"Whole", {}, false},
                    SplitCase{"HeaderByteByByte", {1, 1, 1, 1, 1, 1, 1, 1, 1}, false},
                    SplitCase{"HeaderThenPayloadInParts", {10, 1000, 2000}, false},
                    SplitCase{"CutInsideTheLength", {7, 5}, false},
                    SplitCase{"AfterANotificationInOneWrite", {}, true},
                    SplitCase{"NotificationAndHalfTheResponse", {10 + 1500}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each request with an answer of the PC's, right or wrong.
enum class Request { kCertify, kSetDevice, kCheckConnection, kSrvInfo };

struct AnswerCase {
  const char* name;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
  Request request;
  std::vector<uint8_t> answer;  // empty: the PC stays silent
  // Judged twice: as the call's return value, and as whether the simulator must have recorded a
  // violation.
  int expected;
};

// The major type can be overridden so that a case can send a well-formed packet that is not a
// response at all.
std::vector<uint8_t> Response(uint16_t minor, std::vector<uint8_t> payload, uint16_t major = VELMAR_MAJOR_RESPONSE) {
  return VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload));
}

// Five payload bytes: the result, then the error as a little-endian 32-bit value. Result 0 with
// error 19 becomes 00 13 00 00 00.
std::vector<uint8_t> Result(uint16_t minor, uint8_t result, int32_t error) {
  return Response(minor, {result, uint8_t(error), uint8_t(error >> 8), uint8_t(error >> 16), uint8_t(error >> 24)});
}

class Answers : public Session, public testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AreChecked) {
  const AnswerCase& c = GetParam();
  // Replaces the fixture's 5 seconds, since the silent case waits the whole time out.
  sim_.SetResponseTimeout(300);
  const int control = Pc(VELMAR_PORT_TYPE_CONTROL);
  // The minor type the request must carry. The answer's own type comes with the case and may
  // differ on purpose, as in CertifyWrongMinor.
  const uint16_t minor = c.request == Request::kCertify           ? VELMAR_MINOR_CERTIFICATION
                         : c.request == Request::kSetDevice       ? VELMAR_MINOR_SET_DEVICE
                         : c.request == Request::kCheckConnection ? VELMAR_MINOR_CHKCONNECTION
                                                                  : VELMAR_MINOR_GET_SRV_INFO;
  // SET_DEVICE is the one request of these four that carries a payload.
  const size_t requestSize = c.request == Request::kSetDevice ? sizeof(REQUEST_CLIENT_INFO) : 0;
  std::vector<std::vector<uint8_t>> chunks;
  if (!c.answer.empty()) chunks.push_back(c.answer);
  // Declared outside the block so that the script and the variables its call used are gone before
  // the outcome is judged.
  int got = 0;
  {
    Script pc([&] { AnswerOneRequest(control, minor, requestSize, chunks); });
    VELMAR_RESPONSE_RESULT result{};
    uint32_t flag = 0;
    ServerInfo info;
    switch (c.request) {
      case Request::kCertify: got = sim_.Certify(&flag); break;
      case Request::kSetDevice: got = sim_.SetDevice(DeviceInfo{}, &result); break;
      case Request::kCheckConnection: got = sim_.CheckConnection(); break;
      case Request::kSrvInfo: got = sim_.GetSrvInfo(&info); break;
    }
  }
  EXPECT_EQ(got, c.expected) << sim_.LastError();
  // Violations are recorded exactly when one is expected. A timeout must not count as one, and
  // neither must a correctly formed refusal.
  EXPECT_EQ(sim_.ViolationCount() > 0, c.expected == TSIM_ERROR_VIOLATION) << sim_.LastError();
}

// TSIM_OK means that the answer was well formed, not that the PC agreed: a refusal with error 19
// passes and the caller reads the result field. Error 5 is rejected as unknown, and a success must
// come with error 0. Each wrong answer differs from an acceptable one in a single respect, so that
// the check meant for it is the one that fires.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Answers,
    testing::Values(
        AnswerCase{"CertifyRight", Request::kCertify, Response(VELMAR_MINOR_CERTIFICATION, {1, 0, 0, 0}), TSIM_OK},
        AnswerCase{"CertifyFiveBytes", Request::kCertify, Response(VELMAR_MINOR_CERTIFICATION, {1, 0, 0, 0, 0}),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"CertifyFlagAboveAByte", Request::kCertify, Response(VELMAR_MINOR_CERTIFICATION, {0, 1, 0, 0}),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"CertifyWrongMinor", Request::kCertify, Response(VELMAR_MINOR_CONFIRMATION, {1, 0, 0, 0}),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"CertifyAsData", Request::kCertify,
                   Response(VELMAR_DATA_SCREEN, {1, 0, 0, 0}, VELMAR_MAJOR_DATA), TSIM_ERROR_VIOLATION},
        AnswerCase{"CertifyNoAnswer", Request::kCertify, {}, TSIM_ERROR_TIMEOUT},
        AnswerCase{"SetDeviceSuccess", Request::kSetDevice, Result(VELMAR_MINOR_SET_DEVICE, 1, 0), TSIM_OK},
        AnswerCase{"SetDeviceRefusal", Request::kSetDevice, Result(VELMAR_MINOR_SET_DEVICE, 0, 19), TSIM_OK},
        AnswerCase{"SetDeviceFourBytes", Request::kSetDevice, Response(VELMAR_MINOR_SET_DEVICE, {1, 0, 0, 0}),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"SetDeviceResultSeven", Request::kSetDevice, Result(VELMAR_MINOR_SET_DEVICE, 7, 0),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"SetDeviceSuccessWithError", Request::kSetDevice, Result(VELMAR_MINOR_SET_DEVICE, 1, 2),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"SetDeviceUnknownError", Request::kSetDevice, Result(VELMAR_MINOR_SET_DEVICE, 0, 5),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"CheckConnectionRight", Request::kCheckConnection, Response(VELMAR_MINOR_CHKCONNECTION, {}),
                   TSIM_OK},
        AnswerCase{"CheckConnectionWithPayload", Request::kCheckConnection,
                   Response(VELMAR_MINOR_CHKCONNECTION, {0}), TSIM_ERROR_VIOLATION},
        AnswerCase{"SrvInfoShort", Request::kSrvInfo,
                   Response(VELMAR_MINOR_GET_SRV_INFO, std::vector<uint8_t>(sizeof(PC_SET_INFO) - 1)),
                   TSIM_ERROR_VIOLATION},
        AnswerCase{"SrvInfoUnnamedByteSet", Request::kSrvInfo,
                   [] {
                     auto bytes = SrvInfoResponse();
                     // Payload byte 1400, counted after the header. Without this change the answer
                     // is the one the split tests accept, so this single byte causes the
                     // violation.
                     bytes[VELMAR_HEADER_SIZE + 1400] = 1;
                     return bytes;
                   }(),
                   TSIM_ERROR_VIOLATION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, RequestPayloadsSitAtTheirOffsets) {
  const int control = Pc(VELMAR_PORT_TYPE_CONTROL);
  VELMAR_HEADER header;
  std::vector<uint8_t> confirmation, device;
  {
    // One script plays both requests in the order the body sends them. The payloads are kept for
    // the checks below, which run after the block has ended the script.
    Script pc([&] {
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &confirmation));
      ASSERT_TRUE(fake_pc::WriteAll(control, Result(VELMAR_MINOR_CONFIRMATION, 1, 0)));
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &device));
      ASSERT_TRUE(fake_pc::WriteAll(control, Result(VELMAR_MINOR_SET_DEVICE, 1, 0)));
    });
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim_.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim_.LastError();
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    DeviceInfo info;
    info.clientExtra = VELMAR_CLIENT_EXTRA_SCREEN_EX;
    info.name = u"Tab";
    info.resolution = RESOLUTION_INFO{1024, 768, 2, 100};
    info.sound = SOUND_INFO{1, 0};
    info.dispExtend = DISP_EXTEND{1, 2560, 1600};
    ASSERT_EQ(sim_.SetDevice(info, &result), TSIM_OK) << sim_.LastError();
  }
  // These load from any byte offset. The fields are packed without alignment, so some 32-bit
  // values start at odd offsets such as 1 and 133.
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) { return VelmarLoad<uint32_t>(b.data() + at); };
  auto u16 = [](const std::vector<uint8_t>& b, size_t at) { return VelmarLoad<uint16_t>(b.data() + at); };
  // The 170 bytes are type (0), name length (4), 128 bytes of name (8), code length (136) and 30
  // bytes of code (140). Lengths count UTF-16 units: "Tab" has 3, its letters are at 8, 10 and 12,
  // and the zero at 14 shows the fill behind them.
  ASSERT_EQ(confirmation.size(), 170u);
  EXPECT_EQ(u32(confirmation, 0), 1u);
  EXPECT_EQ(u32(confirmation, 4), 3u);
  EXPECT_EQ(u16(confirmation, 8), u'T');
  EXPECT_EQ(u16(confirmation, 12), u'b');
  EXPECT_EQ(u16(confirmation, 14), 0u);
  EXPECT_EQ(u32(confirmation, 136), 4u);
  EXPECT_EQ(u16(confirmation, 140), u'1');
  EXPECT_EQ(u16(confirmation, 146), u'4');

  // The flag byte is followed by three strings, each a 4-byte length and a 128-byte field, at 1,
  // 133 and 265. They end at 397, where the 7-byte resolution starts, then come 2 bytes of sound
  // at 404 and 5 of display extension at 406, which makes 411.
  ASSERT_EQ(device.size(), 411u);
  EXPECT_EQ(device[0], VELMAR_CLIENT_EXTRA_SCREEN_EX);
  EXPECT_EQ(u32(device, 1), 3u);
  EXPECT_EQ(u16(device, 5), u'T');
  // The test sets neither this string nor the next one, so the simulator supplies both.
  EXPECT_EQ(u32(device, 133), 10u);  // "tablet_sim"
  EXPECT_EQ(u32(device, 265), 5u);   // "Linux"
  EXPECT_EQ(u16(device, 269), u'L');
  EXPECT_EQ(u16(device, 397), 1024u);
  EXPECT_EQ(u16(device, 399), 768u);
  EXPECT_EQ(device[401], 2u);
  EXPECT_EQ(u16(device, 402), 100u);
  EXPECT_EQ(device[404], 1u);
  EXPECT_EQ(device[406], 1u);
  EXPECT_EQ(u16(device, 407), 2560u);
  EXPECT_EQ(u16(device, 409), 1600u);
}

TEST_F(Session, GarbageFromThePcIsReportedAndReadingGoesOn) {
  // Four bytes that cannot begin a packet, glued in front of a valid one. The reader has to find
  // the next header within data it already holds.
  std::vector<uint8_t> bytes = {'J', 'U', 'N', 'K'};
  const uint8_t position[] = {1, 2};
  const auto good = VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION, std::span<const uint8_t>(position));
  bytes.insert(bytes.end(), good.begin(), good.end());
  ASSERT_TRUE(fake_pc::WriteAll(Pc(VELMAR_PORT_TYPE_CURSOR), bytes));
  Packet packet;
  ASSERT_EQ(sim_.WaitPacket(VELMAR_PORT_TYPE_CURSOR, VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION, 5000, &packet),
            TSIM_OK);
  EXPECT_EQ(packet.payload, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(packet.connection, VELMAR_PORT_TYPE_CURSOR);
  // The skipped run counts as one violation, not one per byte, and its text gives the length.
  ASSERT_EQ(sim_.ViolationCount(), 1u);
  EXPECT_NE(sim_.Violations()[0].find("cursor: skipped 4 bytes"), std::string::npos) << sim_.Violations()[0];
  EXPECT_TRUE(sim_.IsOpen(VELMAR_PORT_TYPE_CURSOR));
}

TEST_F(Session, PcClosingTheControlConnectionEndsTheWait) {
  const int control = Pc(VELMAR_PORT_TYPE_CONTROL);
  // The request is read first, so the simulator is already waiting for its answer when the
  // connection ends. shutdown() ends the stream in both directions but leaves the descriptor open.
  Script pc([&] {
    VELMAR_HEADER header;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &payload));
    shutdown(control, SHUT_RDWR);
  });
  uint32_t flag = 0;
  // The wait must end because of the closed connection. With the fixture's 5-second limit, a call
  // that ignored the close would report a timeout instead.
  EXPECT_EQ(sim_.Certify(&flag), TSIM_ERROR_CLOSED) << sim_.LastError();
  EXPECT_EQ(sim_.WaitClosed(VELMAR_PORT_TYPE_CONTROL, 5000), TSIM_OK);
  EXPECT_FALSE(sim_.IsOpen(VELMAR_PORT_TYPE_CONTROL));
  EXPECT_TRUE(sim_.IsOpen(VELMAR_PORT_TYPE_DATA));
}

struct CloseCase {
  const char* name;
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
  bool drop;
  // What the PC's next read gives: 0 for an orderly end of the stream, -ECONNRESET for a reset.
  int peerSees;
};

class Closing : public Session, public testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, PeerSeesAnEndOrAReset) {
  if (GetParam().drop) {
    EXPECT_EQ(sim_.Drop(), TSIM_OK);
  } else {
    // The listeners keep their side open, so Stop waits its bound and closes anyway.
    EXPECT_EQ(sim_.Stop(100), TSIM_OK);
  }
  for (VELMAR_PORT_TYPE type : kAllConnections) {
    EXPECT_EQ(fake_pc::NextReadOutcome(Pc(type)), GetParam().peerSees) << PortTypeName(type);
    EXPECT_FALSE(sim_.IsOpen(type));
  }
  EXPECT_EQ(sim_.Stop(), TSIM_OK) << "a second close is harmless";
}

INSTANTIATE_TEST_SUITE_P(Tablet, Closing,
                         testing::Values(CloseCase{"Stop", false, 0}, CloseCase{"Drop", true, -ECONNRESET}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, DroppingOneConnectionResetsOnlyThatOne) {
  ASSERT_EQ(sim_.Drop(VELMAR_PORT_TYPE_DATA), TSIM_OK);
  EXPECT_EQ(fake_pc::NextReadOutcome(Pc(VELMAR_PORT_TYPE_DATA)), -ECONNRESET);
  // Nothing to read within 50 ms: the control connection has been neither ended nor reset.
  EXPECT_EQ(fake_pc::NextReadOutcome(Pc(VELMAR_PORT_TYPE_CONTROL), 50), -ETIMEDOUT);
  EXPECT_FALSE(sim_.IsOpen(VELMAR_PORT_TYPE_DATA));
  EXPECT_TRUE(sim_.IsOpen(VELMAR_PORT_TYPE_CONTROL));

  // The rest still works.
  Script pc([&] {
    AnswerOneRequest(Pc(VELMAR_PORT_TYPE_CONTROL), VELMAR_MINOR_CHKCONNECTION, 0,
                     {Response(VELMAR_MINOR_CHKCONNECTION, {})});
  });
  // A full request and answer proves more than IsOpen does: the control connection still carries
  // data both ways after its neighbour was reset.
  EXPECT_EQ(sim_.CheckConnection(), TSIM_OK) << sim_.LastError();
}

// ---------------------------------------------------------------------------------------------
// The same steps against the core's PC and the standalone server's, each in its own bytes; what
// differs is in each profile's table of expectations.

struct ProfileExpectations {
  const char* name;
  friend void PrintTo(const ProfileExpectations& c, std::ostream* os) { *os << c.name; }
  // The form the fake PC speaks. The tablet's side is set separately below, so the default can be
  // tested too.
  Profile pc;
  std::optional<Profile> tablet;  // SetProfile; none: the simulator's default
  std::vector<uint8_t> probe;
  std::u16string computerName;
  bool keepAlivesAnswered;     // the tablet answers each of the PC's keep-alives
  bool fromServer;             // the server information's form
  bool keyLockWithTheAnswer;   // the key-lock state is there when START's answer is
  bool cancelAnswered;         // and the PC closes every connection
  int32_t wrongCodeError;
  int32_t refusalError;        // the user said no
};

// The values are matched to the fields by position. A new field between the flags would shift the
// later values, and as bool and int convert into each other the compiler may not object, so both
// tables must change together with the struct. The core reports a user's refusal with error 0,
// leaving the result field alone to tell it from an admission.
const ProfileExpectations kCoreExpectations{
    "Core", Profile::kCore, std::nullopt, {'V', 'E', 'L', 'M', 'A', 'R'}, u"ZELNOR-PC", true, false, false, false,
    2, 0};
const ProfileExpectations kServerExpectations{
    "Server", Profile::kServer, Profile::kServer, {'V', 'E', 'L', 'M', 'A', 'R', 0}, u"TESTPC", false, true, true,
    true, 3, 1};

std::string AllViolations(const TabletSim& sim) {
  std::string text;
  for (const std::string& violation : sim.Violations()) text += violation + "\n";
  return text;
}

class ProfileSession : public testing::TestWithParam<ProfileExpectations> {
 protected:
  // Must run before Connect, since it creates the PC that listens. The profile in the given
  // options is overwritten with the parameter's. SetProfile is skipped when the table has no
  // tablet profile, so the core's run also covers the simulator's default.
  void StartPc(fake_pc::PcOptions options) {
    options.profile = GetParam().pc;
    pc_.emplace(std::move(options));
    if (GetParam().tablet) sim_.SetProfile(*GetParam().tablet);
    sim_.SetResponseTimeout(5000);
  }
  void TearDown() override { sim_.Stop(1000); }

  std::optional<fake_pc::ProfilePc> pc_;
  LogSink log_;
  TabletSim sim_{log_.Fn()};
};

TEST_P(ProfileSession, RunsTheSameStepsInItsPcsForms) {
  const ProfileExpectations& e = GetParam();
  StartPc({});
  fake_pc::ProfilePc& pc = *pc_;

  DiscoveryOptions discovery;
  discovery.target = "127.0.0.1";
  discovery.timeoutMs = 300;
  // Taken after StartPc, which may have changed the profile: the server's probe is one byte longer
  // than the core's, with a zero at its end.
  discovery.probe = DiscoveryProbe(sim_.CurrentProfile());
  std::vector<DiscoveryReply> replies;
  ASSERT_EQ(sim_.Discover(discovery, &replies), TSIM_OK) << sim_.LastError();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].computerName, e.computerName);
  EXPECT_EQ(replies[0].osExtra, kSrvFlagServerInfo);
  ASSERT_EQ(pc.Probes().size(), 1u);
  EXPECT_EQ(pc.Probes()[0].bytes, e.probe);

  ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
  uint32_t admission = 0;
  ASSERT_EQ(sim_.Certify(&admission), TSIM_OK) << sim_.LastError();
  EXPECT_EQ(admission, 1u);
  VELMAR_RESPONSE_RESULT result{};
  ASSERT_EQ(sim_.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim_.LastError();
  EXPECT_EQ(result.result, RESULT_SUCCESS);
  ASSERT_EQ(sim_.SetDevice(DeviceInfo{}, &result), TSIM_OK) << sim_.LastError();
  EXPECT_EQ(result.result, RESULT_SUCCESS);

  // From SET_DEVICE on the PC checks the idle tablet.
  ASSERT_EQ(sim_.WaitKeepAlives(3, 5000), TSIM_OK) << sim_.LastError();
  if (e.keepAlivesAnswered) {
    EXPECT_TRUE(PollUntil([&] { return pc.KeepAliveAnswers() >= 3; })) << pc.KeepAliveAnswers();
  } else {
    // The PC counts a keep-alive once its write returns: the tablet may have read it before.
    EXPECT_TRUE(PollUntil([&] { return pc.KeepAlivesSent() >= 3; })) << pc.KeepAlivesSent();
    // Checked after three keep-alives have gone out, so an answer had its occasion. Both sides are
    // asked: the PC received none and the simulator counted none.
    EXPECT_EQ(pc.KeepAliveAnswers(), 0u);
    EXPECT_EQ(sim_.CheckConnectionAnswers(VELMAR_PORT_TYPE_CONTROL), 0u);
  }

  ServerInfo info;
  ASSERT_EQ(sim_.GetSrvInfo(&info), TSIM_OK) << sim_.LastError();
  EXPECT_EQ(info.fromServer, e.fromServer);
  EXPECT_EQ(info.osExtra, kSrvFlagServerInfo);
  ASSERT_EQ(info.displays.size(), 1u);
  EXPECT_EQ(info.displays[0].width, 1024u);
  EXPECT_EQ(info.displays[0].height, 768u);

  // STOP keeps the connections: a second START is granted on them.
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(sim_.Start(&result), TSIM_OK) << "round " << round << ": " << sim_.LastError();
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    // Read without polling on purpose. The server's key-lock state must already be there when
    // Start returns, whereas the core's may follow later, which the poll below allows for.
    if (e.keyLockWithTheAnswer) {
      EXPECT_EQ(sim_.KeyLockChangeCount(), round);
    }
    EXPECT_TRUE(PollUntil([&] { return sim_.KeyLockChangeCount() == round; })) << sim_.KeyLockChangeCount();
    ASSERT_EQ(sim_.StopStream(&result), TSIM_OK) << sim_.LastError();
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    for (VELMAR_PORT_TYPE type : kAllConnections) EXPECT_TRUE(sim_.IsOpen(type)) << PortTypeName(type);
  }
  // A notification header with minor type 4 and payload length 4, followed by the four state
  // bytes.
  EXPECT_EQ(sim_.KeyLockChanges()[0].bytes,
            (std::array<uint8_t, 14>{0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0, 1, 0, 0}));

  // Off the display page the keep-alives come again.
  const uint64_t keepAlives = sim_.KeepAlives();
  ASSERT_EQ(sim_.ViewChanged(0), TSIM_OK);
  // The wait takes a total and not an increase, so the count from before the view change serves as
  // the base.
  EXPECT_EQ(sim_.WaitKeepAlives(keepAlives + 2, 5000), TSIM_OK) << sim_.LastError();

  ASSERT_EQ(sim_.PortNoData(VELMAR_PORT_TYPE_DATA), TSIM_OK);
  ASSERT_EQ(sim_.PortInvalidData(VELMAR_PORT_TYPE_CURSOR), TSIM_OK);
  ASSERT_EQ(sim_.CheckConnection(), TSIM_OK) << sim_.LastError();  // answered after the two were read
  // The payload is two little-endian 32-bit values. f9 13 is 0x13f9, which is 5113, the data
  // connection's port; the second value is 3.
  EXPECT_EQ(pc.FirstReceived(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_PORT_NO_DATA),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x00, 0x09, 0x00, 0x08, 0x00, 0x00, 0x00,  //
                                  0xf9, 0x13, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  // The same layout for the cursor connection: 0x13fc is port 5116, followed by 6.
  EXPECT_EQ(pc.FirstReceived(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_PORT_INVALID_DATA),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x00, 0x0b, 0x00, 0x08, 0x00, 0x00, 0x00,  //
                                  0xfc, 0x13, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00}));

  // Cleared so that the success left by StopStream can't pass for an answer to Cancel.
  result = VELMAR_RESPONSE_RESULT{};
  ASSERT_EQ(sim_.Cancel(&result), TSIM_OK) << sim_.LastError();
  // Against the core Cancel returns without an answer, so the PC may not have read the request
  // yet.
  EXPECT_TRUE(PollUntil([&] { return !pc.FirstReceived(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CANCEL).empty(); }));
  if (e.cancelAnswered) {
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    EXPECT_EQ(result.error, 0);
    // No polling here: by the time Cancel returns in the server's form, the simulator must already
    // see its connections as closed.
    for (VELMAR_PORT_TYPE type : kAllConnections) EXPECT_FALSE(sim_.IsOpen(type)) << PortTypeName(type);
    EXPECT_TRUE(pc.WaitEnded(5000));
  } else {
    // The core leaves the connections open, so this wait is expected to run out.
    EXPECT_FALSE(pc.WaitEnded(100));
    for (VELMAR_PORT_TYPE type : kAllConnections) EXPECT_TRUE(sim_.IsOpen(type)) << PortTypeName(type);
  }
  EXPECT_EQ(sim_.ViolationCount(), 0u) << AllViolations(sim_);
}

enum class Admitted { kYes, kWrongCode, kUserRefused };

struct AdmissionCase {
  const char* name;
  uint32_t type;
  std::u16string tabletCode;
  std::u16string pcCode;
  // Set against the outcome where the code decides: the right code gets in although the user would
  // refuse, and a wrong one fails although the user would admit. Only the passive type depends on
  // this value.
  bool userAdmits;
  Admitted admitted;
};

// A class of its own, so that these tests form a separate suite with the same PC setup and the
// same two tables.
class ProfileAdmission : public ProfileSession {};

TEST_P(ProfileAdmission, IsAnsweredInThePcsErrors) {
  const ProfileExpectations& e = GetParam();
  // The cases run inside one test per profile, and the trace names the case in a failure message.
  // A failed ASSERT ends the whole test, so later cases don't run then.
  for (const AdmissionCase& c : {
           AdmissionCase{"RightCode", CERTIFICATION_TYPE_AUTO, u"1234", u"1234", false, Admitted::kYes},
           // 15 units: the server's 28-byte field and the value after it hold them.
           AdmissionCase{"FifteenUnits", CERTIFICATION_TYPE_AUTO, u"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMNO", false,
                         Admitted::kYes},
           AdmissionCase{"WrongCode", CERTIFICATION_TYPE_AUTO, u"1243", u"1234", true, Admitted::kWrongCode},
           AdmissionCase{"LongerCode", CERTIFICATION_TYPE_AUTO, u"12345", u"1234", true, Admitted::kWrongCode},
           AdmissionCase{"UserAdmits", VELMAR_CERTIFICATION_TYPE_PASSIVE, u"", u"1234", true, Admitted::kYes},
           AdmissionCase{"UserRefuses", VELMAR_CERTIFICATION_TYPE_PASSIVE, u"", u"1234", false, Admitted::kUserRefused},
       }) {
    SCOPED_TRACE(c.name);
    {
      fake_pc::PcOptions options;
      options.code = c.pcCode;
      options.userAdmits = c.userAdmits;
      StartPc(options);
      ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
      VELMAR_RESPONSE_RESULT result{};
      ASSERT_EQ(sim_.Confirm(c.type, u"Tab", c.tabletCode, &result), TSIM_OK) << sim_.LastError();
      EXPECT_EQ(result.result, c.admitted == Admitted::kYes ? RESULT_SUCCESS : RESULT_FAILURE);
      // Admission must come with error 0. Which code stands for the other two outcomes depends on
      // the PC: 2 and 0 from the core, 3 and 1 from the server.
      EXPECT_EQ(result.error, c.admitted == Admitted::kWrongCode     ? e.wrongCodeError
                              : c.admitted == Admitted::kUserRefused ? e.refusalError
                                                                     : 0);
      // The same simulator serves all the cases and its count is not reset here, so a violation in
      // one case also fails those after it.
      EXPECT_EQ(sim_.ViolationCount(), 0u) << AllViolations(sim_);

      // The code's units from offset 140 on, the length at 136: the same bytes to both.
      const std::vector<uint8_t> packet = pc_->FirstReceived(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION);
      ASSERT_EQ(packet.size(), VELMAR_HEADER_SIZE + 170u);
      const uint8_t* payload = packet.data() + VELMAR_HEADER_SIZE;
      EXPECT_EQ(VelmarLoad<uint32_t>(payload), c.type);
      EXPECT_EQ(VelmarLoad<uint32_t>(payload + 136), c.tabletCode.size());
      // The expected field is the code padded with zeros to 15 units: "1234" is followed by
      // eleven. A code in the table must not be longer than 15, or the subtraction wraps around to
      // a huge count.
      std::u16string sent(15, u'\0');
      std::memcpy(sent.data(), payload + 140, 30);
      EXPECT_EQ(sent, c.tabletCode + std::u16string(15 - c.tabletCode.size(), u'\0'));
      // The tablet disconnects before its PC is destroyed below, so the next case connects afresh
      // to a new PC on the same ports.
      sim_.Stop(1000);
    }
    pc_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Tablet, ProfileSession, testing::Values(kCoreExpectations, kServerExpectations),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Tablet, ProfileAdmission, testing::Values(kCoreExpectations, kServerExpectations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileChoice, TheServersSizeOfTheServerInformationTurnsTheTabletToItsForms) {
  fake_pc::PcOptions options;
  options.profile = Profile::kServer;
  fake_pc::ProfilePc pc(options);
  LogSink log;
  TabletSim sim(log.Fn());
  sim.SetResponseTimeout(5000);
  ASSERT_EQ(sim.Connect(ConnectOptions{}), TSIM_OK) << sim.LastError();
  VELMAR_RESPONSE_RESULT result{};
  ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.SetDevice(DeviceInfo{}, &result), TSIM_OK) << sim.LastError();
  // SetProfile is not called in this test, and the steps so far don't tell the two PCs apart, so
  // the default still stands.
  EXPECT_EQ(sim.CurrentProfile(), Profile::kCore);
  ServerInfo info;
  // The server's form has 1311 payload bytes and the core's 3719, and that size turns the profile.
  // It does so because no profile was set: in ProfileMismatch, where kCore is set explicitly, the
  // same answer is a violation.
  ASSERT_EQ(sim.GetSrvInfo(&info), TSIM_OK) << sim.LastError();
  EXPECT_TRUE(info.fromServer);
  EXPECT_EQ(sim.CurrentProfile(), Profile::kServer);
  ASSERT_EQ(sim.Start(&result), TSIM_OK) << sim.LastError();
  // From here on the server's rules apply: the key-lock state has to be there with START's answer,
  // and Cancel waits for its answer.
  EXPECT_EQ(sim.KeyLockChangeCount(), 1u);
  ASSERT_EQ(sim.Cancel(&result), TSIM_OK) << sim.LastError();
  EXPECT_EQ(result.result, RESULT_SUCCESS);
  for (VELMAR_PORT_TYPE type : kAllConnections) EXPECT_FALSE(sim.IsOpen(type)) << PortTypeName(type);
  EXPECT_EQ(sim.ViolationCount(), 0u) << AllViolations(sim);
}

// A tablet of one profile against the other program's PC: the first step where the forms
// differ is caught.
enum class MismatchStep { kKeepAlive, kSrvInfo, kStart, kWrongCode, kUserRefusal, kCancel };

struct MismatchCase {
  const char* name;
  friend void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }
  Profile tablet;
  Profile pc;
  MismatchStep step;
  int expected;
  const char* problem;  // in the last error
};

class ProfileMismatch : public testing::TestWithParam<MismatchCase> {};

TEST_P(ProfileMismatch, IsCaughtAtTheFirstDifferentStep) {
  const MismatchCase& c = GetParam();
  fake_pc::PcOptions options;
  options.profile = c.pc;
  // Matters to the refusal step alone; the other steps are decided by the code.
  options.userAdmits = false;
  // Keep-alives would be caught before the step the case is about.
  options.keepAliveMs = c.step == MismatchStep::kKeepAlive ? 20 : 60000;
  fake_pc::ProfilePc pc(options);
  LogSink log;
  TabletSim sim(log.Fn());
  // Set even when it is the default kCore. An explicit choice is held to, while an unset one would
  // adapt to the server information and hide the mismatch.
  sim.SetProfile(c.tablet);
  sim.SetResponseTimeout(1000);
  ASSERT_EQ(sim.Connect(ConnectOptions{}), TSIM_OK) << sim.LastError();
  VELMAR_RESPONSE_RESULT result{};
  ServerInfo info;
  int got = TSIM_OK;
  // In these two steps the admission itself is what differs, so they take the place of the
  // successful one that the remaining steps need first.
  if (c.step == MismatchStep::kWrongCode) {
    got = sim.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"9999", &result);
  } else if (c.step == MismatchStep::kUserRefusal) {
    got = sim.Confirm(VELMAR_CERTIFICATION_TYPE_PASSIVE, u"Tab", u"", &result);
  } else {
    ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim.LastError();
    ASSERT_EQ(sim.SetDevice(DeviceInfo{}, &result), TSIM_OK) << sim.LastError();
    switch (c.step) {
      // To a server's tablet the core's keep-alive is a forbidden request and does not count as a
      // keep-alive. The violation is recorded while the wait itself runs into its timeout.
      case MismatchStep::kKeepAlive: got = sim.WaitKeepAlives(1, 300); break;
      case MismatchStep::kSrvInfo: got = sim.GetSrvInfo(&info); break;
      case MismatchStep::kStart: got = sim.Start(&result); break;
      case MismatchStep::kCancel: got = sim.Cancel(&result); break;
      default: break;
    }
  }
  EXPECT_EQ(got, c.expected) << sim.LastError();
  // The text can be in either place: the keep-alive's problem is among the violations while the
  // call reports a timeout, and a missing answer to Cancel is in the last error.
  const std::string seen = AllViolations(sim) + sim.LastError();
  EXPECT_NE(seen.find(c.problem), std::string::npos) << seen;
  sim.Stop(1000);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, ProfileMismatch,
    testing::Values(
        MismatchCase{"ServerTabletCoreKeepAlive", Profile::kServer, Profile::kCore, MismatchStep::kKeepAlive,
                     TSIM_ERROR_TIMEOUT, "check-connection request from the server"},
        MismatchCase{"ServerTabletCoreInformation", Profile::kServer, Profile::kCore, MismatchStep::kSrvInfo,
                     TSIM_ERROR_VIOLATION, "has 3719 payload bytes, expected 1311"},
        MismatchCase{"CoreTabletServerInformation", Profile::kCore, Profile::kServer, MismatchStep::kSrvInfo,
                     TSIM_ERROR_VIOLATION, "has 1311 payload bytes, expected 3719"},
        MismatchCase{"ServerTabletCoreStart", Profile::kServer, Profile::kCore, MismatchStep::kStart,
                     TSIM_ERROR_VIOLATION, "without sending the key-lock state"},
        MismatchCase{"ServerTabletCoreWrongCode", Profile::kServer, Profile::kCore, MismatchStep::kWrongCode,
                     TSIM_ERROR_VIOLATION, "error code 2 is not one the server sends"},
        MismatchCase{"CoreTabletServerUserRefusal", Profile::kCore, Profile::kServer, MismatchStep::kUserRefusal,
                     TSIM_ERROR_VIOLATION, "error code 1 is not one the PC sends"},
        MismatchCase{"ServerTabletCoreCancel", Profile::kServer, Profile::kCore, MismatchStep::kCancel,
                     TSIM_ERROR_TIMEOUT, "no response to VELMAR_MINOR_CANCEL"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's stream after START, by the tablet's client_extra: its screen packets decoded,
// its 23-byte cursor packets judged in its form, one CURSOR_ENTERED per entry into the area.
class ServerStream : public testing::TestWithParam<uint8_t> {};

TEST_P(ServerStream, ScreenAndCursorAreTakenInTheServersForms) {
  // The parameter is the client_extra byte sent with SET_DEVICE; this bit selects which form of
  // screen packet the server sends.
  const bool screenEx = (GetParam() & VELMAR_CLIENT_EXTRA_SCREEN_EX) != 0;
  fake_pc::PcOptions options;
  options.profile = Profile::kServer;
  options.keepAliveMs = 60000;
  options.screenFrames = 3;
  // Each entry is inside, x, y and kind. Inside goes 0, 1, 1, 0, 1, so the area is entered twice,
  // at the second and the fifth packet; the third is a move within it. The kinds are 255 three
  // times and 0 and 1 once each, which are the counts checked below.
  options.cursor = {{0, 0, 0, 255}, {1, 100, 200, 0}, {1, 101, 200, 1}, {0, 0, 0, 255}, {1, 5, 5, 255}};
  fake_pc::ProfilePc pc(options);
  LogSink log;
  TabletSim sim(log.Fn());
  sim.SetProfile(Profile::kServer);
  sim.SetResponseTimeout(5000);
  // Video and cursor handling are switched on before connecting, so they are in place before START
  // sets the stream going.
  ASSERT_EQ(sim.EnableVideo(), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.EnableCursor(), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.Connect(ConnectOptions{}), TSIM_OK) << sim.LastError();
  VELMAR_RESPONSE_RESULT result{};
  ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim.LastError();
  DeviceInfo device;
  device.clientExtra = GetParam();
  ASSERT_EQ(sim.SetDevice(device, &result), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.Start(&result), TSIM_OK) << sim.LastError();

  ASSERT_EQ(sim.WaitFrames(3, 20000), TSIM_OK) << sim.LastError();
  const VideoStatistics video = sim.VideoStats();
  EXPECT_EQ(video.framesReceived, 3u);
  EXPECT_EQ(video.screenExFrames, screenEx ? 3u : 0u);
  EXPECT_EQ(video.decodeErrors, 0u);
  Picture picture;
  ASSERT_EQ(sim.LastPicture(&picture), TSIM_OK);
  ASSERT_EQ(picture.width, 320u);
  ASSERT_EQ(picture.height, 240u);
  // Compared by a threshold of 30 dB and not for equality, which leaves room for coding loss while
  // a wrong picture still fails.
  EXPECT_GE(test_video::Psnr(test_video::Gradient(320, 240), picture.bgra), 30.0);

  ASSERT_EQ(sim.WaitCursorPackets(5, 5000), TSIM_OK) << sim.LastError();
  const CursorStatistics cursor = sim.CursorStats();
  EXPECT_EQ(cursor.positionsByKind, (std::map<uint32_t, uint64_t>{{0, 1}, {1, 1}, {255, 3}}));
  EXPECT_EQ(cursor.images, 0u);
  EXPECT_EQ(cursor.lastInside, 1);
  EXPECT_EQ(cursor.lastX, 5);
  EXPECT_EQ(cursor.lastY, 5);
  ASSERT_EQ(sim.WaitCursorEntered(2, 5000), TSIM_OK) << sim.LastError();
  // The PC sent everything before it read this request: no third entry is on its way.
  ASSERT_EQ(sim.CheckConnection(), TSIM_OK) << sim.LastError();
  EXPECT_EQ(sim.CursorEntered(), 2u);
  EXPECT_EQ(sim.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
  EXPECT_EQ(sim.ViolationCount(), 0u) << AllViolations(sim);
  sim.Stop(1000);
}

// Zero asks for the plain screen packets, the flag for the extended ones; everything else in the
// test is the same for both.
INSTANTIATE_TEST_SUITE_P(Tablet, ServerStream, testing::Values(uint8_t{0}, VELMAR_CLIENT_EXTRA_SCREEN_EX),
                         [](const auto& info) { return info.param != 0 ? "ScreenEx" : "Screen"; });

// The server answers a DISP_EXTEND that turns the virtual monitor on or off and then says its
// displays changed; a repeat is refused. A server that forgets the notification is caught.
TEST(ServerExtend, AGrantedDispExtendIsFollowedByTheStatusNotification) {
  // The second pass plays a server that leaves the notification out, to show that the simulator
  // notices.
  for (const bool status : {true, false}) {
    SCOPED_TRACE(status ? "with the notification" : "without it");
    fake_pc::PcOptions options;
    options.profile = Profile::kServer;
    options.keepAliveMs = 60000;
    options.statusAfterExtend = status;
    fake_pc::ProfilePc pc(options);
    LogSink log;
    TabletSim sim(log.Fn());
    sim.SetProfile(Profile::kServer);
    sim.SetResponseTimeout(2000);
    ASSERT_EQ(sim.Connect(ConnectOptions{}), TSIM_OK) << sim.LastError();
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"Tab", u"1234", &result), TSIM_OK) << sim.LastError();
    ASSERT_EQ(sim.SetDevice(DeviceInfo{}, &result), TSIM_OK) << sim.LastError();  // extend off

    // The return value is kept and not asserted at once, because the second pass expects a
    // violation here. The result field reports the grant in both passes.
    const int granted = sim.DispExtend(DISP_EXTEND{1, 200, 3000}, &result);
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    // A 5-byte payload: 01 for on, then the width and height as little-endian 16-bit values. 200
    // is C8 00 and 3000 is B8 0B.
    EXPECT_EQ(pc.FirstReceived(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_DISP_EXTEND),
              (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00,  //
                                    0x01, 0xC8, 0x00, 0xB8, 0x0B}));
    if (!status) {
      EXPECT_EQ(granted, TSIM_ERROR_VIOLATION);
      EXPECT_NE(AllViolations(sim).find("granted DISP_EXTEND without SRV_STATUS_CHANGED"), std::string::npos)
          << AllViolations(sim);
      continue;
    }
    ASSERT_EQ(granted, TSIM_OK) << sim.LastError();
    // The extension is already on, so the request is refused although the size differs. The
    // refusal is a valid answer, hence TSIM_OK, and no notification may be expected after it.
    ASSERT_EQ(sim.DispExtend(DISP_EXTEND{1, 1280, 800}, &result), TSIM_OK) << sim.LastError();
    EXPECT_EQ(result.result, RESULT_FAILURE);
    EXPECT_EQ(result.error, kSrvErrorRefused);
    ASSERT_EQ(sim.DispExtend(DISP_EXTEND{0, 0, 0}, &result), TSIM_OK) << sim.LastError();
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    // Each notification was taken by the request it followed.
    ASSERT_EQ(sim.CheckConnection(), TSIM_OK) << sim.LastError();
    // Turning the extension on and then off were both granted and each brought a notification. An
    // empty queue shows that DispExtend consumed them.
    EXPECT_EQ(sim.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
    EXPECT_EQ(sim.ViolationCount(), 0u) << AllViolations(sim);
  }
}

}  // namespace
