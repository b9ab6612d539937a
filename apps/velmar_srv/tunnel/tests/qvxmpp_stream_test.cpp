// The tunnel streams: what the tablet opens, what the library reads and posts, whole-packet
// writes from several threads, closes from either side. Over real loopback ICE and
// pseudo-TCP; threaded, so also run under TSan.
#include <atomic>
#include <thread>

#include "tablet_sim_wire.h"
#include "tunnel_test_util.h"
#include "velmar/velmar_protocol.h"

namespace tunnel_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

class StreamTest : public TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    if (IsSkipped()) return;
    LogInPc();
    tablet_ = SignInTablet();
    tabletJid_ = tablet_->BoundJid();
  }
  void TearDown() override {
    tablet_.reset();
    pc_.Deinitialize();
  }

  // The tablet opens both streams; the library posts OPEN for each.
  void OpenBoth() {
    const size_t before = CountSeen(UM_QVXMPP_STREAM_EVENT);
    tablet_->Open(0, kPcJid, "zelnor_tunnel:1:0");
    tablet_->Open(1, kPcJid, "zelnor_tunnel:1:1");
    ASSERT_TRUE(tablet_->WaitOpen(0));
    ASSERT_TRUE(tablet_->WaitOpen(1));
    ASSERT_TRUE(WaitForCount(UM_QVXMPP_STREAM_EVENT, before + 2));
  }

  // The bytes posted for that stream so far, in order; every record at most limit bytes.
  Bytes Received(int index, size_t limit = 65535) {
    Bytes bytes;
    for (const auto* r : RecordsOf<__QVXMPP_STREAM_DATA_INFO>(Seen(), UM_QVXMPP_STREAM_RECEIVE)) {
      EXPECT_GT(r->length, 0);
      EXPECT_LE(static_cast<size_t>(r->length), limit);
      if (r->streamIndex == index) bytes.insert(bytes.end(), r->data, r->data + r->length);
    }
    return bytes;
  }

  std::unique_ptr<google_test::TunnelTablet> tablet_;
  std::string tabletJid_;
};

TEST_F(StreamTest, BothStreamsOpenAsStreamsZeroAndOneOfThePeer) {
  OpenBoth();
  const auto events = RecordsOf<__QVXMPP_STREAM_EVENT_INFO>(Seen(), UM_QVXMPP_STREAM_EVENT);
  ASSERT_EQ(events.size(), 2u);
  std::vector<int> indexes;
  for (const auto* e : events) {
    EXPECT_STREQ(e->szJid, tabletJid_.c_str());
    EXPECT_EQ(e->flags, QVXMPP_STREAM_EVENT_OPEN);
    indexes.push_back(e->streamIndex);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int>{0, 1}));
}

struct DescriptionCase {
  const char* name;
  std::string description;
};

class DescriptionTest : public StreamTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(DescriptionTest, IsDeclinedWithoutAnEvent) {
  tablet_->Open(0, kPcJid, GetParam().description);
  EXPECT_TRUE(tablet_->WaitClosed(0));
  EXPECT_FALSE(tablet_->IsOpen(0));
  EXPECT_EQ(CountSeen(UM_QVXMPP_STREAM_EVENT), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptionTest,
    ::testing::Values(DescriptionCase{"Short", "zelnor_tunnel:1:"}, DescriptionCase{"OtherTag", "other_tunnel0:1:0"},
                      DescriptionCase{"NotADigit", "zelnor_tunnel:1:x"},
                      DescriptionCase{"IndexNine", "zelnor_tunnel:1:9"},
                      // A valid description of a stream this library does not have.
                      DescriptionCase{"IndexTwo", "zelnor_tunnel:1:2"},
                      DescriptionCase{"TooLong", "zelnor_tunnel:1:0" + std::string(1007, '0')}),
    [](const auto& info) { return std::string(info.param.name); });

struct FetchCase {
  const char* name;
  int fetchSize;  // 0: not set (1024)
  size_t limit;
};

class FetchTest : public StreamTest, public ::testing::WithParamInterface<FetchCase> {};

// What the tablet writes arrives in order, per stream, in chunks of at most the fetch size.
TEST_P(FetchTest, ChunksAreBoundedAndTheStreamsStayApart) {
  if (GetParam().fetchSize) pc_.SetFetchSize(GetParam().fetchSize);
  OpenBoth();
  const Bytes zero = Pattern(50000, 1), one = Pattern(30000, 99);
  for (size_t at = 0; at < zero.size(); at += 5000) {
    ASSERT_TRUE(tablet_->Send(0, Bytes(zero.begin() + at, zero.begin() + std::min(at + 5000, zero.size()))));
    if (at < one.size())
      ASSERT_TRUE(tablet_->Send(1, Bytes(one.begin() + at, one.begin() + std::min(at + 5000, one.size()))));
  }
  ASSERT_TRUE(WaitUntil([&] { return Received(0).size() >= zero.size() && Received(1).size() >= one.size(); }, 20s));
  EXPECT_EQ(Received(0, GetParam().limit), zero);
  EXPECT_EQ(Received(1, GetParam().limit), one);
}

INSTANTIATE_TEST_SUITE_P(Table, FetchTest,
                         ::testing::Values(FetchCase{"Default", 0, 1024}, FetchCase{"Small", 100, 100},
                                           FetchCase{"Largest", 65535, 65535},
                                           // Out of range: the size stays.
                                           FetchCase{"Zero", -5, 1024}, FetchCase{"TooLarge", 65536, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets written from three threads at once on stream 0 arrive whole, none mixed.
TEST_F(StreamTest, WritesFromSeveralThreadsArriveAsWholePackets) {
  OpenBoth();
  constexpr int kThreads = 3, kPackets = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        const Bytes payload = Pattern(3000 + 517 * t, static_cast<uint8_t>(t * 50 + i));
        const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, static_cast<uint16_t>(t),
                                               std::span<const uint8_t>(payload));
        int written = 0;
        if (pc_.StreamWrite(0, packet.data(), static_cast<int>(packet.size()), &written) != 1 ||
            written != static_cast<int>(packet.size()))
          ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return tablet_->Packets(0).size() >= kThreads * kPackets; }, 30s));
  EXPECT_TRUE(tablet_->FramingProblems(0).empty()) << ::testing::PrintToString(tablet_->FramingProblems(0));
  int next[kThreads] = {};
  for (const auto& p : tablet_->Packets(0)) {
    const int t = p.header.minor_type;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(p.payload, Pattern(3000 + 517 * t, static_cast<uint8_t>(t * 50 + next[t]))) << t << " " << next[t];
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPackets);
}

// A tablet that stops reading: the write waits (bounded), then fails with what went out; the
// stream is broken from then on, so no later packet follows the fragment.
TEST_F(StreamTest, AWriteThatCannotFinishFailsAndBreaksTheStream) {
  OpenBoth();
  tablet_->SetReading(1, false);
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_DATA, 1, std::span<const uint8_t>(Pattern(200000, 3)));
  int result = 1, written = 0, tries = 0;
  while (result == 1 && tries++ < 50) result = pc_.StreamWrite(1, packet.data(), static_cast<int>(packet.size()), &written);
  EXPECT_NE(result, 1);
  EXPECT_LT(written, static_cast<int>(packet.size()));
  EXPECT_GT(written, 0);
  const Bytes small = VelmarBuildPacket(VELMAR_MAJOR_DATA, 2, {});
  EXPECT_NE(pc_.StreamWrite(1, small.data(), static_cast<int>(small.size()), &written), 1);
  EXPECT_EQ(written, 0);
  // Stream 0 is untouched.
  EXPECT_EQ(pc_.StreamWrite(0, small.data(), static_cast<int>(small.size()), &written), 1);
}

struct BadWriteCase {
  const char* name;
  int index;
  bool data;
  int length;
};

class BadWriteTest : public StreamTest, public ::testing::WithParamInterface<BadWriteCase> {};

TEST_P(BadWriteTest, FailsWithNothingWritten) {
  OpenBoth();
  const Bytes bytes(16, 1);
  int written = -1;
  EXPECT_EQ(pc_.StreamWrite(GetParam().index, GetParam().data ? bytes.data() : nullptr, GetParam().length, &written), 0);
  EXPECT_EQ(written, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BadWriteTest,
                         ::testing::Values(BadWriteCase{"IndexTwo", 2, true, 16}, BadWriteCase{"Negative", -1, true, 16},
                                           BadWriteCase{"NoData", 0, false, 16},
                                           BadWriteCase{"NegativeLength", 0, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, AWriteBeforeTheStreamOpensFails) {
  const Bytes small = VelmarBuildPacket(VELMAR_MAJOR_DATA, 2, {});
  int written = -1;
  EXPECT_EQ(pc_.StreamWrite(0, small.data(), static_cast<int>(small.size()), &written), 0);
  EXPECT_EQ(written, 0);
}

// The peer's close: what it wrote before comes first, then CLOSE for that stream only.
TEST_F(StreamTest, ThePeersCloseComesAfterItsLastBytes) {
  OpenBoth();
  const Bytes last = Pattern(20000, 5);
  ASSERT_TRUE(tablet_->Send(1, last));
  tablet_->Close(1);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto* e : RecordsOf<__QVXMPP_STREAM_EVENT_INFO>(Seen(), UM_QVXMPP_STREAM_EVENT))
      if (e->flags == QVXMPP_STREAM_EVENT_CLOSE) return true;
    return false;
  }, 20s));
  size_t closeAt = 0, lastDataAt = 0;
  const auto& seen = Seen();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].message == UM_QVXMPP_STREAM_RECEIVE) lastDataAt = i;
    if (seen[i].message == UM_QVXMPP_STREAM_EVENT &&
        static_cast<const __QVXMPP_STREAM_EVENT_INFO*>(seen[i].record.get())->flags == QVXMPP_STREAM_EVENT_CLOSE)
      closeAt = i;
  }
  EXPECT_LT(lastDataAt, closeAt);
  EXPECT_EQ(Received(1), last);
  const auto* close = static_cast<const __QVXMPP_STREAM_EVENT_INFO*>(seen[closeAt].record.get());
  EXPECT_EQ(close->streamIndex, 1);
  EXPECT_STREQ(close->szJid, tabletJid_.c_str());
  EXPECT_TRUE(tablet_->IsOpen(0));
  const Bytes small = VelmarBuildPacket(VELMAR_MAJOR_DATA, 2, {});
  int written = 0;
  EXPECT_NE(pc_.StreamWrite(1, small.data(), static_cast<int>(small.size()), &written), 1);
}

struct CloseCase {
  const char* name;
  int which;  // 0 or 1: StreamClose of that index; 2: StreamCloseAll
  const char* jid;  // "peer": the tablet's JID; nullptr: none; otherwise as given
  bool closes;
};

class OwnCloseTest : public StreamTest, public ::testing::WithParamInterface<CloseCase> {};

// Our own close reaches the tablet and posts nothing; a JID of someone else closes nothing.
TEST_P(OwnCloseTest, ClosesThePeersStreamsWithoutAnEvent) {
  OpenBoth();
  const CloseCase& c = GetParam();
  const std::string jid = c.jid && std::string(c.jid) == "peer" ? tabletJid_ : (c.jid ? c.jid : "");
  const char* arg = c.jid ? jid.c_str() : nullptr;
  const int result = c.which == 2 ? pc_.StreamCloseAll(arg) : pc_.StreamClose(arg, c.which);
  if (c.which != 2) EXPECT_EQ(result, c.closes ? 1 : 0);
  for (int index = 0; index < 2; ++index) {
    const bool closed = c.closes && (c.which == 2 || c.which == index);
    if (closed) {
      EXPECT_TRUE(tablet_->WaitClosed(index)) << index;
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(tablet_->IsOpen(index)) << index;
    }
  }
  EXPECT_EQ(CountSeen(UM_QVXMPP_STREAM_EVENT), 2u);  // the two OPENs only
}

INSTANTIATE_TEST_SUITE_P(Table, OwnCloseTest,
                         ::testing::Values(CloseCase{"ZeroAnyPeer", 0, nullptr, true},
                                           CloseCase{"OneOfThePeer", 1, "peer", true},
                                           CloseCase{"OneOfAnother", 1, "bob@localhost/tablet", false},
                                           CloseCase{"AllOfThePeer", 2, "peer", true},
                                           CloseCase{"AllOfAnyone", 2, nullptr, true},
                                           CloseCase{"AllOfAnother", 2, "bob@localhost/tablet", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tablet opens a stream it already has (it starts over): it is declined, ours close and
// the server hears of both.
TEST_F(StreamTest, ASecondTunnelForAnOpenStreamClosesBoth) {
  OpenBoth();
  tablet_->Open(2, kPcJid, "zelnor_tunnel:1:0");
  EXPECT_TRUE(tablet_->WaitClosed(2));
  EXPECT_TRUE(tablet_->WaitClosed(0));
  EXPECT_TRUE(tablet_->WaitClosed(1));
  ASSERT_TRUE(WaitForCount(UM_QVXMPP_STREAM_EVENT, 4));
  const auto events = RecordsOf<__QVXMPP_STREAM_EVENT_INFO>(Seen(), UM_QVXMPP_STREAM_EVENT);
  EXPECT_EQ(events[2]->flags, QVXMPP_STREAM_EVENT_CLOSE);
  EXPECT_EQ(events[3]->flags, QVXMPP_STREAM_EVENT_CLOSE);
  EXPECT_EQ(events[2]->streamIndex + events[3]->streamIndex, 1);
}

// Logout and Deinitialize while a writer waits on a full stream: the writer ends, the tablet
// sees its streams end, and the logout is reported.
TEST_F(StreamTest, LogoutEndsABlockedWriterAndTheStreams) {
  OpenBoth();
  tablet_->SetReading(0, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_DATA, 1, std::span<const uint8_t>(Pattern(100000, 3)));
    int written = 0;
    while (pc_.StreamWrite(0, packet.data(), static_cast<int>(packet.size()), &written) == 1) {
    }
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pc_.GoogleLogout(nullptr), 1);
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(tablet_->WaitClosed(0));
  EXPECT_TRUE(tablet_->WaitClosed(1));
  EXPECT_EQ(States(Seen()).back(), QVXMPP_STATE_CLOSED);
  EXPECT_EQ(pc_.Deinitialize(), 1);
}

}  // namespace
}  // namespace tunnel_test
