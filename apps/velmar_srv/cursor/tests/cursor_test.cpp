// The cursor thread: its packets for each place and shape, the report when the cursor enters
// the area, the frame gate, the secure desktop's cursor through the real nxvdrsvc, and
// the ends of a send.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "cursor_thread_fixture.h"
#include "service_peer.h"
#include "srv_cursor.h"
#include "svc_cursor.h"
#include "wait_until.h"

namespace {

using namespace srv_cursor_test;
using zelnor_test::WaitUntil;

struct PayloadCase {
  const char* name;
  SrvCursorInfo info;
  SrvCursorArea area;
  VelmarCursorPosition want;
};

// A shape's number in a packet is its position in kStandardCursorHandles, so these two must come
// out as 0 and 13 in the cases below.
const cur::CursorHandle kArrow = cur::kStandardCursorHandles[0];
const cur::CursorHandle kHelp = cur::kStandardCursorHandles[13];

class CursorPayload : public ::testing::TestWithParam<PayloadCase> {};

// Both sides are turned into packet bytes before they are compared, so a case covers the writer as
// well as the payload, and a mismatch shows the bytes that differ.
TEST_P(CursorPayload, PlaceAndKind) {
  const PayloadCase& c = GetParam();
  const VelmarCursorPosition got = SrvCursorPayload(&c.info, c.area);
  EXPECT_EQ(Packet(got), Packet(c.want));
}

// The expected values are the visible flag, x, y and the shape number. x and y count from the
// area's corner: pointer -700 in an area that starts at -800 gives 100. The right and bottom edges
// are exclusive, so with width 1024 x = 1023 is inside and 1024 is not, and an empty area contains
// nothing. Outside, the place is zeroed and the shape is 255. An unknown shape inside is 255 too,
// so only the first field tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorPayload,
    ::testing::Values(
        PayloadCase{"ArrowInside", {1, kArrow, 100, 200}, {0, 0, 1024, 768}, {1, 100, 200, 0}},
        PayloadCase{"HelpInside", {1, kHelp, 0, 0}, {0, 0, 1024, 768}, {1, 0, 0, 13}},
        PayloadCase{"RightEdgeIsOutside", {1, kArrow, 1024, 10}, {0, 0, 1024, 768}, {0, 0, 0, 255}},
        PayloadCase{"BottomEdgeIsOutside", {1, kArrow, 10, 768}, {0, 0, 1024, 768}, {0, 0, 0, 255}},
        PayloadCase{"LastPixelInside", {1, kArrow, 1023, 767}, {0, 0, 1024, 768}, {1, 1023, 767, 0}},
        PayloadCase{"UnknownShapeInside", {1, cur::kCustomCursorHandleBase + 3, 5, 6}, {0, 0, 1024, 768},
                    {1, 5, 6, 255}},
        PayloadCase{"TransparentInside", {0, cur::kNullCursorHandle, 5, 6}, {0, 0, 1024, 768}, {1, 5, 6, 255}},
        PayloadCase{"AreaLeftOfThePrimary", {1, kArrow, -700, 20}, {-800, 0, 800, 600}, {1, 100, 20, 0}},
        PayloadCase{"LeftOfTheArea", {1, kArrow, -1, 20}, {0, 0, 800, 600}, {0, 0, 0, 255}},
        PayloadCase{"EmptyArea", {1, kArrow, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 255}}),
    [](const ::testing::TestParamInfo<PayloadCase>& i) { return std::string(i.param.name); });

TEST(CursorPacket, TheWireBytes) {
  const SrvCursorInfo arrow{1, kArrow, 100, 200};
  // Ten header bytes come first, with the payload length 0x0D = 13 in the last four, low byte
  // first. The payload is one visible byte and three 4-byte little-endian numbers: x 0x64 = 100, y
  // 0xC8 = 200 and shape 0. That makes 23 bytes.
  EXPECT_EQ(Packet(SrvCursorPayload(&arrow, {0, 0, 1024, 768})),
            (Bytes{0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x64,
                   0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // No cursor information at all must look the same to the tablet as a pointer outside the area.
  EXPECT_EQ(Packet(SrvCursorPayload(nullptr, {0, 0, 1024, 768})), kOutside);
}

TEST(CursorIndex, StandardHandlesInOrderAndAnyOther) {
  for (int i = 0; i < cur::kStandardCursorCount; ++i) {
    EXPECT_EQ(SrvGetCursorIndex(cur::kStandardCursorHandles[i]), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(SrvGetCursorIndex(cur::kNullCursorHandle), 255u);
  EXPECT_EQ(SrvGetCursorIndex(cur::kCustomCursorHandleBase), 255u);
  // The lookup needs an exact handle: one next to a standard handle is still unknown.
  EXPECT_EQ(SrvGetCursorIndex(cur::kStandardCursorHandles[0] + 1), 255u);
  // The thread tests set shapes by name and expect these numbers, so the way from name to handle
  // to index is pinned here.
  EXPECT_EQ(SrvGetCursorIndex(cur::CursorHandleForName("left_ptr")), 0u);
  EXPECT_EQ(SrvGetCursorIndex(cur::CursorHandleForName("watch")), 2u);
}

// The real nxvdrsvc, its cursor answers scripted over its socket (SECURE-CURSOR, -HANG).
// Without an X display it answers only what it is told.
class SecureCursorService : public nxvdrsvc_peer::ServiceProcess {
 public:
  SecureCursorService() {
    unsetenv("DISPLAY");  // the daemon inherits it
    started_ = Start();
  }
  ::testing::AssertionResult Ready() const { return started_; }
  // Answers every request with these values from now on.
  void Answer(NXVDRSVC_CURSOR_ANSWER a) {
    // Kept so that Hang(false) can restore the same answer without the test repeating it.
    answer_ = a;
    // The command takes the handle before the flags, while the initializers in the tests give the
    // flags third and the handle last.
    EXPECT_EQ(Ask("SECURE-CURSOR " + std::to_string(a.x) + " " + std::to_string(a.y) + " " +
                  std::to_string(a.cursor) + " " + std::to_string(a.flags)),
              "OK 0\n");
  }
  // Takes requests and never answers them; false: answers the last values again.
  void Hang(bool hang) {
    if (hang) {
      EXPECT_EQ(Ask("SECURE-CURSOR-HANG"), "OK 0\n");
    } else {
      Answer(answer_);
    }
  }
  // The service's own count of requests, which lets a test prove that it was not asked.
  uint64_t Requests() { return StatusOf("SECURE-CURSOR-STATUS").requests; }

 private:
  ::testing::AssertionResult started_ = ::testing::AssertionFailure();
  NXVDRSVC_CURSOR_ANSWER answer_{0, 0, 1, 0};
};

TEST(QVGetCursorInfo, TheServiceAnswer) {
  SecureCursorService svc;
  ASSERT_TRUE(svc.Ready());
  auto objects = plat::CreateSharedObjects();
  // The negative x shows that the sign survives both the text command and the way back through the
  // service.
  svc.Answer({-5, 70, 1, kHelp});
  SrvCursorInfo info;
  ASSERT_EQ(QVGetCursorInfo(*objects, &info, 2000), TRUE);
  EXPECT_EQ(info.x, -5);
  EXPECT_EQ(info.y, 70);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_EQ(info.hCursor, kHelp);
}

TEST(QVGetCursorInfo, NoAnswerInTimeIsNoCursorEvenWithBytesInTheMapping) {
  SecureCursorService svc;
  ASSERT_TRUE(svc.Ready());
  auto objects = plat::CreateSharedObjects();
  // An answer first: its bytes stay in the mapping.
  svc.Answer({10, 20, 1, kArrow});
  SrvCursorInfo first;
  // The long wait makes sure that this answer has arrived, so the later failure can only come from
  // the hang.
  ASSERT_EQ(QVGetCursorInfo(*objects, &first, 5000), TRUE);
  ASSERT_EQ(first.x, 10);
  svc.Hang(true);
  // Marked after the successful call, so that only lines of the timed-out one are searched.
  const LogMark log;
  // Values that differ from the earlier answer: if the stale 10, 20 were copied out, or the output
  // cleared, the checks below would notice.
  SrvCursorInfo info{7, kHelp, 1, 2};
  EXPECT_EQ(QVGetCursorInfo(*objects, &info, 30), FALSE);
  EXPECT_EQ(info.x, 1);
  EXPECT_EQ(info.hCursor, kHelp);
  // 258 is WAIT_TIMEOUT, so the call ended by its 30 ms limit and not by another error.
  EXPECT_TRUE(log.Has("[QVGetCursorInfo] error: wfso, ret: 258")) << log.Text();
}

TEST(QVGetCursorInfo, NoServiceIsNoCursor) {
  auto objects = plat::CreateSharedObjects();
  SrvCursorInfo info;
  EXPECT_EQ(QVGetCursorInfo(*objects, &info, 30), FALSE);
}


TEST_F(CursorThreadTest, FollowsThePointerAndItsShape) {
  cur::SetSimCursorPosition(100, 200);
  cur::SetSimCursorName("left_ptr");
  Start();
  EXPECT_TRUE(tablet_->Until(Inside(100, 200, 0)));
  cur::SetSimCursorName("watch");
  EXPECT_TRUE(tablet_->Until(Inside(100, 200, 2)));
  // A name without a standard shape changes only the shape number; the pointer stays visible at
  // its place.
  cur::SetSimCursorName("no-such-cursor-name");
  EXPECT_TRUE(tablet_->Until(Inside(100, 200, 255)));
  // The area is 1024 wide, so this is the first column outside it.
  cur::SetSimCursorPosition(1024, 200);
  EXPECT_TRUE(tablet_->Until(kOutside));
  // The area is read again before every packet.
  shared_->x = 1000;
  // The pointer has not moved: 1024 - 1000 = 24. The shape is still the unknown one set above.
  EXPECT_TRUE(tablet_->Until(Inside(24, 200, 255)));
}

TEST_F(CursorThreadTest, EnteringTheAreaIsReportedOncePerEntry) {
  // Starting outside makes the later move a real entry, and the count of 0 below a meaningful
  // start.
  cur::SetSimCursorPosition(2000, 10);
  Start();
  ASSERT_TRUE(tablet_->Until(kOutside));
  EXPECT_EQ(poster_->Count(UM_SRV_CURSOR_STATE_CHANGED), 0u);
  cur::SetSimCursorPosition(10, 10);
  ASSERT_TRUE(tablet_->Until(Inside(10, 10, 0)));
  cur::SetSimCursorPosition(20, 10);
  ASSERT_TRUE(tablet_->Until(Inside(20, 10, 0)));
  // After the drain another packet from inside must arrive, so the thread has gone on sending from
  // within the area. The count must stay at 1, because only the change from outside to inside is
  // reported.
  tablet_->Drain();
  ASSERT_TRUE(tablet_->Until(Inside(20, 10, 0)));
  EXPECT_EQ(poster_->Count(UM_SRV_CURSOR_STATE_CHANGED), 1u);
  cur::SetSimCursorPosition(2000, 10);
  ASSERT_TRUE(tablet_->Until(kOutside));
  cur::SetSimCursorPosition(30, 10);
  ASSERT_TRUE(tablet_->Until(Inside(30, 10, 0)));
  EXPECT_EQ(poster_->Count(UM_SRV_CURSOR_STATE_CHANGED), 2u);
  EXPECT_TRUE(log_.Has("[CursorThread] 0 => 1, inrect changed")) << log_.Text();
}

TEST_F(CursorThreadTest, AClosedGateSendsNothingAndAnEntryMeanwhileIsReportedAfter) {
  cur::SetSimCursorPosition(2000, 10);
  Start();
  ASSERT_TRUE(tablet_->Until(kOutside));
  // Closing the gate holds the thread back before its next packet.
  gate_.ResetEvent();
  // A packet may have been on its way when the gate closed.
  std::this_thread::sleep_for(20ms);
  tablet_->Drain();
  cur::SetSimCursorPosition(10, 10);
  EXPECT_TRUE(tablet_->Quiet(200ms));
  // The pointer is already inside, but a thread held at the gate has not noticed the entry yet.
  EXPECT_EQ(poster_->Count(UM_SRV_CURSOR_STATE_CHANGED), 0u);
  gate_.SetEvent();
  // Next and not Until: the very first packet after the gate opens must carry the new place, with
  // no old outside packet before it.
  EXPECT_EQ(tablet_->Next(), Inside(10, 10, 0));
  // Polled, because the packet's arrival does not tell the test whether the report has been posted
  // yet.
  EXPECT_TRUE(WaitUntil([&] { return poster_->Count(UM_SRV_CURSOR_STATE_CHANGED) == 1; }));
}

TEST_F(CursorThreadTest, AClosedGateStillLetsTheThreadStop) {
  gate_.ResetEvent();
  Start();
  EXPECT_TRUE(tablet_->Quiet(100ms));
  // Stop has to wake a thread that waits at the gate; kClosed means it ended properly although the
  // gate never opened.
  EXPECT_EQ(thread_.Stop(), SrvThread::StopResult::kClosed);
  // The socket is back in the record for the window to attach again.
  EXPECT_EQ(thread_.Param()->hSocket.load(), serverFd_);
}

TEST_F(CursorThreadTest, AFailedReadAsksTheServiceAndLeavesItWhenTheReadWorksAgain) {
  SecureCursorService svc;
  ASSERT_TRUE(svc.Ready());
  // Place and shape differ from the simulated pointer's, so each packet shows which of the two
  // sources it came from.
  svc.Answer({300, 400, 1, kHelp});
  cur::SetSimCursorPosition(100, 200);
  Start();
  ASSERT_TRUE(tablet_->Until(Inside(100, 200, 0)));
  EXPECT_EQ(secure_->load(), 0);
  cur::SetSimCursorReadFails(true);
  ASSERT_TRUE(tablet_->Until(Inside(300, 400, 13)));
  EXPECT_EQ(secure_->load(), 1);
  // An answer that does not come in time is no cursor: outside.
  svc.Hang(true);
  // The fixture limits each question to 30 ms, so the thread keeps sending while the service
  // hangs.
  ASSERT_TRUE(tablet_->Until(kOutside));
  EXPECT_TRUE(log_.Has("[CursorThread] ERROR: QVGetCursorInfo, fRet: 0")) << log_.Text();
  // The service answers again before the read is repaired, so the return to 100, 200 is due to the
  // read alone.
  svc.Hang(false);
  cur::SetSimCursorReadFails(false);
  ASSERT_TRUE(tablet_->Until(Inside(100, 200, 0)));
  EXPECT_EQ(secure_->load(), 0);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[CursorThread] enter secure desktop"), std::string::npos) << log;
  EXPECT_NE(log.find("[CursorThread] leave secure desktop"), std::string::npos) << log;
}

TEST_F(CursorThreadTest, BeforeWindows7OnlyTheReadCounts) {
  SecureCursorService svc;
  ASSERT_TRUE(svc.Ready());
  // Must be set before Start, which copies links_ into the thread's function.
  links_.win7OrLater = [] { return false; };
  cur::SetSimCursorReadFails(true);
  Start();
  ASSERT_TRUE(tablet_->Until(kOutside));
  // The service is running and ready, so a count of 0 means that the thread did not turn to it.
  EXPECT_EQ(svc.Requests(), 0u);
  EXPECT_EQ(secure_->load(), 0);
}

TEST_F(CursorThreadTest, AClosedConnectionEndsTheThreadAndAsksForTheDisconnect) {
  Start();
  // One whole packet proves that the thread is sending before the connection is closed under it.
  ASSERT_FALSE(tablet_->Next().empty());
  tablet_->Close();
  ASSERT_TRUE(WaitUntil([&] { return !thread_.Running(); }));
  EXPECT_EQ(poster_->Count(UM_SRV_CLOSESOCKET_FROM_WT), 1u);
  // The thread hands the descriptor back even after a failed send; the fixture's TearDown takes it
  // from there and closes it.
  EXPECT_EQ(thread_.Param()->hSocket.load(), serverFd_);
  EXPECT_TRUE(log_.Has("[CursorThread] error: send cursor data, length: 23")) << log_.Text();
  EXPECT_TRUE(log_.Has("[CursorThread] <==")) << log_.Text();
}

TEST_F(CursorThreadTest, OfflineAFailedSendEndsAtOnce) {
  // Set before Start, so the first failed send already finds the machine offline.
  shared_->online = false;
  Start();
  ASSERT_FALSE(tablet_->Next().empty());
  tablet_->Close();
  ASSERT_TRUE(WaitUntil([&] { return !thread_.Running(); }));
  EXPECT_EQ(poster_->Count(UM_SRV_CLOSESOCKET_FROM_WT), 1u);
  EXPECT_TRUE(log_.Has("[CursorThread] error: InternetGetConnectedStateEx")) << log_.Text();
}

// A tunnel client's packets go to the tunnel's stream, not to the connection; a write the
// tunnel refuses ends the thread and asks for the disconnect.
TEST_F(CursorThreadTest, ATunnelClientsPacketsGoToItsStream) {
  // The thread writes packets while the test searches them, hence the mutex; result is atomic so
  // that the test can change it between writes.
  struct Stream {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> packets;
    std::atomic<int> result{1};
  };
  // links_ and the thread's copy of it both hold the callback, and links_ outlives the test body,
  // so the stream is shared and not a local object.
  auto stream = std::make_shared<Stream>();
  links_.streamWrite = [stream](std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(stream->mu);
    stream->packets.emplace_back(packet.begin(), packet.end());
    return stream->result.load();
  };
  cur::SetSimCursorPosition(100, 200);
  cur::SetSimCursorName("left_ptr");
  Start();
  const std::vector<uint8_t> inside = Inside(100, 200, 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(stream->mu);
    return std::find(stream->packets.begin(), stream->packets.end(), inside) != stream->packets.end();
  }));
  // From now on the callback answers 0 in place of 1, which the thread takes as a refused write.
  stream->result = 0;
  ASSERT_TRUE(WaitUntil([&] { return !thread_.Running(); }));
  EXPECT_EQ(poster_->Count(UM_SRV_CLOSESOCKET_FROM_WT), 1u);
  EXPECT_TRUE(log_.Has("[CursorThread] error in StreamWrite, result: 0")) << log_.Text();
  // Nothing went to the connection, which stays in the record for the window.
  EXPECT_TRUE(tablet_->Quiet(std::chrono::milliseconds(0)));
  EXPECT_EQ(thread_.Param()->hSocket.load(), serverFd_);
  EXPECT_TRUE(log_.Has("[CursorThread] google stream does not uses thread socket")) << log_.Text();
}

TEST_F(CursorThreadTest, AReconnectRequestMovesThePacketsToTheNewConnection) {
  cur::SetSimCursorPosition(1, 2);
  Start();
  ASSERT_TRUE(tablet_->Until(Inside(1, 2, 0)));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  TabletEnd second(sv[0]);
  // The descriptor goes in before the flag. The other way round the thread could see the request,
  // fetch -1 and treat the reconnect as failed.
  shared_->reconnectFd = sv[1];
  shared_->reconnect = true;
  // Whole packets from the first on the new connection.
  EXPECT_EQ(second.Next(), Inside(1, 2, 0));
  EXPECT_TRUE(log_.Has("[CursorThread] info: port: 5116, reconnect success")) << log_.Text();
  thread_.Stop();
  EXPECT_EQ(thread_.Param()->hSocket.load(), sv[1]);
}

TEST_F(CursorThreadTest, AFailedReconnectEndsTheThread) {
  Start();
  ASSERT_FALSE(tablet_->Next().empty());
  // reconnectFd is still -1, so the connect callback has no connection to give.
  shared_->reconnect = true;
  ASSERT_TRUE(WaitUntil([&] { return !thread_.Running(); }));
  EXPECT_EQ(poster_->Count(UM_SRV_CLOSESOCKET_FROM_WT), 1u);
  EXPECT_TRUE(log_.Has("[CursorThread] info: port: 5116, reconnect error")) << log_.Text();
}

TEST(CursorEntered, TheNotificationBytes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SrvConnectionWriter writer;
  writer.Attach(sv[1]);
  SendCursorEntered(writer);
  // Larger than the 10 bytes expected, so that extra bytes would show in the length received.
  uint8_t got[16];
  ASSERT_EQ(::recv(sv[0], got, sizeof got, 0), 10);
  // The same ten-byte header as a position packet's, with a length of 0 and no payload.
  EXPECT_EQ(Bytes(got, got + 10), (Bytes{0x01, 0x02, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Without a connection: only a log line.
  writer.Detach();
  const LogMark log;
  SendCursorEntered(writer);
  EXPECT_TRUE(log.Has("[CVelmar_SrvDlg::ProcessCursorStateChanged] error: failed to send notification"));
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
