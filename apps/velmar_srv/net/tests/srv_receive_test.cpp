// Cutting received bytes into messages: one table of writes, each read on its own (a write
// is read before the next is made, as a pause between them would give).
#include "srv_receive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "srv_test_util.h"
#include "velmar/velmar_srv_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These two index the socket pairs, receive states, posters and result lists in the test below,
// and say in each Write and Expected which connection is meant.
constexpr int kControl = 0;
constexpr int kHid = 1;

// Payload bytes count up from fill and wrap at 256, so a byte lost, doubled or moved at a read
// boundary shows when the whole packet is compared.
Bytes Packet(uint16_t major, uint16_t minor, size_t length, uint8_t fill) {
  Bytes payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(fill + i);
  return VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload));
}

// A header claiming more than the receiver takes, without its payload.
Bytes OverlongHeader(uint32_t length) {
  Bytes header(VELMAR_HEADER_SIZE);
  VelmarWriteHeader(header.data(), VELMAR_MAJOR_REQUEST, VELMAR_MINOR_SET_DEVICE, length);
  return header;
}

// Puts messages or pieces of them back to back, as one read may deliver them.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Takes the half-open range from..to, with offsets counted from the first header byte:
// Slice(kCheck, 4, 10) is the last six bytes of a ten-byte message. Nothing is checked, so to must
// not pass the end of bytes.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

struct Write {
  int connection;  // kControl or kHid
  Bytes bytes;
};

// One message that must be posted. Order counts within a connection only: each connection has its
// own poster, so the order between the two is not compared.
struct Expected {
  int connection;
  UINT message;
  Bytes packet;  // header and payload as sent
};

// One row of either table: the writes in order, the posts they must cause and log lines that must
// appear. Posts are checked for completeness, but log lines only for presence, so an empty
// logLines does not claim that nothing was logged.
struct ReceiveCase {
  std::string name;
  std::vector<Write> writes;
  std::vector<Expected> messages;
  std::vector<std::string> logLines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of dumping
// the struct's raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

// These constants are initialised from top to bottom, and later ones are built from earlier ones:
// kSkipped needs kCheck, and kTwentyThousand needs kLargest. Moving one above what it uses would
// build it from an empty vector.
const Bytes kCertification = Packet(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CERTIFICATION, 0, 0);
const Bytes kConfirmation = Packet(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION, 170, 0x30);
const Bytes kCheck = Packet(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, 0, 0);
// 411 payload bytes and the 10 of the header make 421, the total that the cases cut at 100 or 300.
const Bytes kSetDevice = Packet(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_SET_DEVICE, 411, 0x41);
const Bytes kTouch = Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_PC_TOUCH_INPUT, 40, 0x90);
const Bytes kViewChanged = Packet(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, 4, 1);
// Sits exactly on the limit and must be taken, while kSkipped claims one byte more and must not.
// With the limit at 8192 the whole packet is 8202 bytes.
const Bytes kLargest = Packet(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_GET_SRV_INFO, kSrvMaxMessageLength, 7);
// A payload made of headers: the receiver must skip it by its length, not look for 01 02.
const Bytes kSkipped = [] {
  // Fills up with ten-byte headers until the claimed length is reached, then cuts the surplus: 10
  // + 8193 is 8203 bytes, the loop stops at 8210 and the resize drops 7. A receiver that lost its
  // place would find valid check messages in here and post them.
  Bytes b = OverlongHeader(kSrvMaxMessageLength + 1);
  while (b.size() < VELMAR_HEADER_SIZE + kSrvMaxMessageLength + 1) b.insert(b.end(), kCheck.begin(), kCheck.end());
  b.resize(VELMAR_HEADER_SIZE + kSrvMaxMessageLength + 1);
  return b;
}();

std::vector<ReceiveCase> Cases() {
  // The splits fall at different places on purpose. Four bytes of kCheck are less than a header
  // and give the short-data warnings; 100 bytes of kSetDevice hold the whole header and lack only
  // payload. Of the 8203 skipped bytes the first read brings 5000, so the receiver has to remember
  // the 3203 still to skip and then find kCheck right behind them. In the interleaved case one HID
  // write ends a touch message and brings three bytes of the next.
  return {
      {"TwoRequestsInOneWrite",
       {{kControl, Join({kCertification, kConfirmation})}},
       {{kControl, UM_SRV_PACKET_REQUEST, kCertification}, {kControl, UM_SRV_PACKET_REQUEST, kConfirmation}},
       {}},
      {"HeaderSplitFourAndSix",
       {{kControl, Slice(kCheck, 0, 4)}, {kControl, Slice(kCheck, 4, 10)}},
       {{kControl, UM_SRV_PACKET_CHKCONNECTION, kCheck}},
       {"[CVelmar_SrvDlg::OnReceive] WARNNING : recieved data byte is smaller than 10 bytes.",
        "[CVelmar_SrvDlg::OnReceive] WARNNING : m_iRemainDataSize : 4."}},
      {"SetDeviceAsOneHundredAndThreeHundredTwentyOne",
       {{kControl, Slice(kSetDevice, 0, 100)}, {kControl, Slice(kSetDevice, 100, 421)}},
       {{kControl, UM_SRV_PACKET_REQUEST, kSetDevice}},
       {}},
      {"LengthAboveTheLimitIsSkippedAndTheNextMessageTaken",
       {{kControl, Slice(kSkipped, 0, 5000)}, {kControl, Join({Slice(kSkipped, 5000, kSkipped.size()), kCheck})}},
       {{kControl, UM_SRV_PACKET_CHKCONNECTION, kCheck}},
       {"[CVelmar_SrvDlg::OnReceive] ERROR : header->message_length is 8193",
        "[CVelmar_SrvDlg::OnReceive] ERROR : Socket Port Num : 5112."}},
      {"LargestPayloadAcrossReads",
       {{kControl, Slice(kLargest, 0, 8192)}, {kControl, Slice(kLargest, 8192, kLargest.size())}},
       {{kControl, UM_SRV_PACKET_REQUEST, kLargest}},
       {}},
      {"ControlAndHidFragmentsInterleaved",
       {{kControl, Slice(kConfirmation, 0, 7)},
        {kHid, Slice(kTouch, 0, 25)},
        {kControl, Slice(kConfirmation, 7, 90)},
        {kHid, Join({Slice(kTouch, 25, kTouch.size()), Slice(kTouch, 0, 3)})},
        {kControl, Join({Slice(kConfirmation, 90, kConfirmation.size()), kViewChanged})},
        {kHid, Slice(kTouch, 3, kTouch.size())}},
       {{kControl, UM_SRV_PACKET_REQUEST, kConfirmation},
        {kControl, UM_SRV_PACKET_NOTIFICATION, kViewChanged},
        {kHid, UM_SRV_PACKET_HID_DATA, kTouch},
        {kHid, UM_SRV_PACKET_HID_DATA, kTouch}},
       {}},
      {"MinorEightIsTheCheckWhateverTheMajor",
       {{kControl, Join({Packet(VELMAR_MAJOR_DATA, 8, 2, 0), Packet(VELMAR_MAJOR_NOTIFICATION, 8, 0, 0)})}},
       {{kControl, UM_SRV_PACKET_CHKCONNECTION, Packet(VELMAR_MAJOR_DATA, 8, 2, 0)},
        {kControl, UM_SRV_PACKET_CHKCONNECTION, Packet(VELMAR_MAJOR_NOTIFICATION, 8, 0, 0)}},
       {}},
      {"ResponseAndUnknownMajorAreDroppedWithTheirPayloads",
       {{kControl, Join({Packet(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_START, 5, 0x01), Packet(7, 2, 3, 0x01)})},
        {kControl, kViewChanged}},
       {{kControl, UM_SRV_PACKET_NOTIFICATION, kViewChanged}},
       {"[CVelmar_SrvDlg::OnReceive] ERROR :tmp_header->major_type == VELMAR_MAJOR_RESPONSE).",
        "[CVelmar_SrvDlg::OnReceive] ERROR :tmp_header->major_type == Unknown Type).",
        "[CVelmar_SrvDlg::OnReceive] ERROR : tmp_header[2] = 07."}},
  };
}

class SrvReceiveTable : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SrvReceiveTable, PostsWholeMessagesWhateverTheReadBoundaries) {
  const ReceiveCase& c = GetParam();
  // Of each pair, end 0 is read by the receiver and end 1 is written by the test.
  int pairs[2][2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[kControl]), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[kHid]), 0);
  // One state for each connection: the bytes left over from a read are kept there until the next
  // one. The number given is the port named in the log texts.
  SrvReceiveState states[2] = {SrvReceiveState(5112), SrvReceiveState(5115)};
  srv_test::RecordingPoster posters[2];

  srv_test::LogCapture log;
  for (const Write& w : c.writes) {
    ASSERT_EQ(write(pairs[w.connection][1], w.bytes.data(), w.bytes.size()), static_cast<ssize_t>(w.bytes.size()));
    // A single call has to take the whole write. The largest write in the table is 8192 bytes, so
    // a longer one may need more than one call and fail here.
    ASSERT_EQ(states[w.connection].ReceiveAndPost(pairs[w.connection][0], posters[w.connection]),
              static_cast<ssize_t>(w.bytes.size()));
  }
  // Everything written has been read by now. The sockets are blocking ones, so getting -EAGAIN
  // also shows that the call does not wait for data.
  EXPECT_EQ(states[kControl].ReceiveAndPost(pairs[kControl][0], posters[kControl]), -EAGAIN);
  const std::string text = log.Stop();

  std::vector<srv_test::RecordingPoster::Posted> got[2] = {posters[kControl].Take(), posters[kHid].Take()};
  size_t next[2] = {0, 0};
  for (const Expected& e : c.messages) {
    // Counts the expected messages of each connection separately; after the loop it is the number
    // that should have been posted there.
    const size_t i = next[e.connection]++;
    ASSERT_LT(i, got[e.connection].size()) << "message " << i << " on connection " << e.connection << " missing";
    const auto& posted = got[e.connection][i];
    EXPECT_EQ(posted.message, e.message);
    // Gives null when the record is missing or of another type, which the next line turns into a
    // failure before anything is read through it.
    const auto* packet = dynamic_cast<const SrvPacket*>(posted.record.get());
    ASSERT_NE(packet, nullptr);
    // Puts the record back into the form it was sent in, so that one comparison covers header and
    // payload. The copy relies on the record's header having the same byte layout as the sent one.
    Bytes whole(VELMAR_HEADER_SIZE);
    std::memcpy(whole.data(), &packet->header, VELMAR_HEADER_SIZE);
    whole.insert(whole.end(), packet->payload.begin(), packet->payload.end());
    EXPECT_EQ(whole, e.packet) << "message " << i << " on connection " << e.connection;
  }
  // The loop finds missing or wrong messages; these two find extra ones, such as a dropped
  // response posted after all.
  EXPECT_EQ(got[kControl].size(), next[kControl]);
  EXPECT_EQ(got[kHid].size(), next[kHid]);
  for (const std::string& line : c.logLines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  for (auto& p : pairs) {
    close(p[0]);
    close(p[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SrvReceiveTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The Google tunnel delivers each stream's bytes in chunks of at most the fetch size; each
// stream has its own state, and a chunk is cut wherever it ends.
constexpr int kStream0 = 0;
constexpr int kStream1 = 1;

// Messages filling exactly 20,000 bytes: two of the largest payload, then the rest.
const Bytes kTwentyThousand = [] {
  // Leaves room for the third header: 20000 - 2 * 8202 - 10 is 3586 payload bytes.
  const size_t rest = 20000 - 2 * kLargest.size() - VELMAR_HEADER_SIZE;
  return Join({kLargest, kLargest, Packet(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, rest, 3)});
}();

std::vector<ReceiveCase> TunnelCases() {
  // 15 bytes in all. When it is cut from a chunk that also holds the 14 bytes of kViewChanged,
  // those 14 are what the log line reports as left.
  const Bytes response = Packet(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_START, 5, 0x01);
  const Bytes keepAliveAsNotification = Packet(VELMAR_MAJOR_NOTIFICATION, VELMAR_MINOR_CHKCONNECTION, 0, 0);
  // The lengths in the log lines follow from the chunks. A first chunk of 1024 bytes with the
  // overlong header leaves 1014 once those 10 bytes are taken. The third chunk of the fetch-sized
  // case ends two bytes into kCheck, so 2 is carried over to the next chunk.
  return {
      {"HeaderSplitFourAndSix",
       {{kStream0, Slice(kCheck, 0, 4)}, {kStream0, Slice(kCheck, 4, 10)}},
       {{kStream0, UM_SRV_PACKET_CHKCONNECTION, kCheck}},
       {"[CVelmar_SrvDlg::OnGoogleReceive] WARNING: ulRevLength: 4",
        "[CVelmar_SrvDlg::OnGoogleReceive] WARNNING: pRevBuffer[3] = 00",
        "[CVelmar_SrvDlg::OnGoogleReceive] INFO: m_iRemainDataSize: 4"}},
      {"ThreeMessagesInOneChunkInOrder",
       {{kStream0, Join({kConfirmation, kViewChanged, kTouch})}},
       {{kStream0, UM_SRV_PACKET_REQUEST, kConfirmation},
        {kStream0, UM_SRV_PACKET_NOTIFICATION, kViewChanged},
        {kStream0, UM_SRV_PACKET_HID_DATA, kTouch}},
       {}},
      {"TenByteMessageHasNoPayload", {{kStream0, kCertification}}, {{kStream0, UM_SRV_PACKET_REQUEST, kCertification}}, {}},
      {"MinorEightWithMajorThreeIsTheCheck",
       {{kStream0, keepAliveAsNotification}},
       {{kStream0, UM_SRV_PACKET_CHKCONNECTION, keepAliveAsNotification}},
       {}},
      {"ResponseIsDroppedAndCuttingGoesOn",
       {{kStream0, Join({response, kViewChanged})}},
       {{kStream0, UM_SRV_PACKET_NOTIFICATION, kViewChanged}},
       {"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: tmp_header->major_type == VELMAR_MAJOR_RESPONSE",
        "[CVelmar_SrvDlg::OnGoogleReceive] WARNNING: pRevBuffer[2] = 01",
        "[CVelmar_SrvDlg::OnGoogleReceive] ERROR: ulRevLength = 14"}},
      // The default fetch size cuts every message longer than 1024 bytes.
      {"PayloadAcrossFetchSizedChunksIsPostedOnceWhole",
       {{kStream0, Slice(kLargest, 0, 1024)},
        {kStream0, Slice(kLargest, 1024, 2048)},
        {kStream0, Join({Slice(kLargest, 2048, kLargest.size()), Slice(kCheck, 0, 2)})},
        {kStream0, Slice(kCheck, 2, 10)}},
       {{kStream0, UM_SRV_PACKET_REQUEST, kLargest}, {kStream0, UM_SRV_PACKET_CHKCONNECTION, kCheck}},
       {"[CVelmar_SrvDlg::OnGoogleReceive] INFO: m_iRemainDataSize: 2"}},
      {"ChunkOfTwentyThousandBytes",
       {{kStream1, kTwentyThousand}},
       {{kStream1, UM_SRV_PACKET_REQUEST, kLargest},
        {kStream1, UM_SRV_PACKET_REQUEST, kLargest},
        {kStream1, UM_SRV_PACKET_NOTIFICATION, Slice(kTwentyThousand, 2 * kLargest.size(), 20000)}},
       {}},
      // Skipped by its length, across chunks, as on TCP: what follows is cut as usual.
      {"LengthAboveTheLimitIsSkippedAndTheNextMessageTaken",
       {{kStream0, Slice(kSkipped, 0, 1024)}, {kStream0, Join({Slice(kSkipped, 1024, kSkipped.size()), kCheck})}},
       {{kStream0, UM_SRV_PACKET_CHKCONNECTION, kCheck}},
       {"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: header->message_length is 8193",
        "[CVelmar_SrvDlg::OnGoogleReceive] ERROR: ulRevLength = 1014"}},
      {"StreamFragmentsInterleavedStayApart",
       {{kStream0, Slice(kSetDevice, 0, 6)},
        {kStream1, Slice(kConfirmation, 0, 100)},
        {kStream0, Slice(kSetDevice, 6, 300)},
        {kStream1, Join({Slice(kConfirmation, 100, kConfirmation.size()), Slice(kTouch, 0, 9)})},
        {kStream0, Join({Slice(kSetDevice, 300, kSetDevice.size()), kCheck})},
        {kStream1, Slice(kTouch, 9, kTouch.size())}},
       {{kStream0, UM_SRV_PACKET_REQUEST, kSetDevice},
        {kStream0, UM_SRV_PACKET_CHKCONNECTION, kCheck},
        {kStream1, UM_SRV_PACKET_REQUEST, kConfirmation},
        {kStream1, UM_SRV_PACKET_HID_DATA, kTouch}},
       {}},
  };
}

class SrvTunnelReceiveTable : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SrvTunnelReceiveTable, PostsEachStreamsWholeMessagesWhateverTheChunks) {
  const ReceiveCase& c = GetParam();
  // The same receive state as for TCP, here given the stream number in place of a port and the
  // tunnel's own log texts.
  SrvReceiveState states[2] = {SrvReceiveState(kStream0, kSrvTunnelReceiveTexts),
                               SrvReceiveState(kStream1, kSrvTunnelReceiveTexts)};
  srv_test::RecordingPoster posters[2];
  srv_test::LogCapture log;
  // Chunks are handed over directly, with no socket and no result to check; an incomplete message
  // stays in its stream's state until a later chunk completes it.
  for (const Write& w : c.writes) states[w.connection].FeedAndPost(w.bytes, posters[w.connection]);
  const std::string text = log.Stop();

  std::vector<srv_test::RecordingPoster::Posted> got[2] = {posters[kStream0].Take(), posters[kStream1].Take()};
  size_t next[2] = {0, 0};
  for (const Expected& e : c.messages) {
    const size_t i = next[e.connection]++;
    ASSERT_LT(i, got[e.connection].size()) << "message " << i << " on stream " << e.connection << " missing";
    const auto& posted = got[e.connection][i];
    EXPECT_EQ(posted.message, e.message);
    // As the TCP receiver posts: the record carries header and payload, wParam and lParam are 0.
    EXPECT_EQ(posted.wParam, 0u);
    // Both are 0, so whoever handles the message has to take everything from the record.
    EXPECT_EQ(posted.lParam, 0);
    const auto* packet = dynamic_cast<const SrvPacket*>(posted.record.get());
    ASSERT_NE(packet, nullptr);
    Bytes whole(VELMAR_HEADER_SIZE);
    std::memcpy(whole.data(), &packet->header, VELMAR_HEADER_SIZE);
    whole.insert(whole.end(), packet->payload.begin(), packet->payload.end());
    EXPECT_EQ(whole, e.packet) << "message " << i << " on stream " << e.connection;
  }
  // As in the TCP test, a count above the expected one means that a message was posted which
  // should have been dropped or kept back.
  EXPECT_EQ(got[kStream0].size(), next[kStream0]);
  EXPECT_EQ(got[kStream1].size(), next[kStream1]);
  for (const std::string& line : c.logLines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The TCP receiver's texts are not the tunnel's.
  EXPECT_EQ(text.find("[CVelmar_SrvDlg::OnReceive]"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SrvTunnelReceiveTable, ::testing::ValuesIn(TunnelCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SrvReceive, TheEndOfTheStreamIsReportedAndLogged) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SrvReceiveState state(5115);
  srv_test::RecordingPoster poster;
  // Closed before anything was written, so the first read meets the end of the stream at once.
  close(pair[1]);
  srv_test::LogCapture log;
  // 0 means that the peer has closed, unlike -EAGAIN, which means that nothing has come yet; a
  // caller can tell the two apart by the result alone.
  EXPECT_EQ(state.ReceiveAndPost(pair[0], poster), 0);
  EXPECT_NE(log.Stop().find("[CVelmar_SrvDlg::OnReceive] ERROR : received data size is 0, port: 5115"),
            std::string::npos);
  close(pair[0]);
}

}  // namespace
