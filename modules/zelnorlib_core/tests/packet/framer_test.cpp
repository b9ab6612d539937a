// Received bytes to packets: reassembly across reads, resynchronisation on damaged streams,
// packets the ring can never hold, and reads sized by the ring's room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "packet_fakes.h"
#include "zelnorcore.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_packet.h"

namespace {

using packet_fakes::Packet;
using packet_fakes::Wire;
using Bytes = std::vector<uint8_t>;

// Joins byte runs in order, so a case can set stray bytes beside whole packets. One stray byte and
// a 17-byte packet give an 18-byte read.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Test payload bytes that depend on their position. The i * 7 term alone would repeat every 256
// bytes, so data shifted by a whole block would still compare equal; i >> 8 moves each block on by
// one. With seed 1 the bytes start 1, 8, 15, and index 256 holds 2 where index 0 holds 1.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// A header with any bytes at all, for headers the parser must judge.
Bytes RawHeader(uint8_t b0, uint8_t b1, uint16_t major, uint16_t minor, uint32_t length) {
  Bytes header(VELMAR_HEADER_SIZE);
  header[0] = b0;
  header[1] = b1;
  // The fields lie packed at offsets 2, 4 and 6 in this machine's byte order. The 4-byte length is
  // not aligned there, so it is copied rather than stored through a pointer.
  std::memcpy(&header[2], &major, 2);
  std::memcpy(&header[4], &minor, 2);
  std::memcpy(&header[6], &length, 4);
  return header;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes behind the whole match, so overlapping matches are not counted twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Warnings and errors of the core, as the console shows them.
// The resync's lines, each from "delete" to the end of its number.
std::vector<std::string> DropLines(const std::string& text) {
  std::vector<std::string> found;
  for (size_t at = text.find("] delete "); at != std::string::npos; at = text.find("] delete ", at + 1)) {
    // The 9 is the length of "remain : ", so the search starts at the number's first digit and
    // ends just behind its last. The +2 below skips "] ", which is matched but not kept.
    const size_t end = text.find_first_not_of("0123456789", text.find("remain : ", at) + 9);
    found.push_back(text.substr(at + 2, end - at - 2));
  }
  return found;
}

// Collects the core's log from construction until Stop. There is no destructor to end the capture,
// and googletest allows one stderr capture at a time, so a test must reach Stop on every path.
class LogCapture {
 public:
  LogCapture() {
    DlSetDebugParam(DBG_ALL, DBG_WARN, DBG_NONE);
    ::testing::internal::CaptureStderr();
  }
  std::string Stop() {
    std::string text = ::testing::internal::GetCapturedStderr();
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
    return text;
  }
};

// A connection whose ring takes received bytes, with the core started and the fakes emptied.
struct Feeder {
  // The fakes' records and Global are shared by the whole process, so a new Feeder wipes what the
  // previous one delivered. Keep one alive at a time. A small capacity makes the ring's
  // wrap-around easy to reach.
  explicit Feeder(size_t capacity = ZELNOR_READ_BUFFER_SIZE) : connection(std::make_shared<_CLIENT_TCP_CONNECTION>()) {
    packet_fakes::Reset();
    connection->ConnectionDataQueue.set_capacity(capacity);
    Global.ZelnorCoreState = 1;
  }
  ~Feeder() { Global.ZelnorCoreState = 0; }

  int Feed(const Bytes& bytes) { return Feed(bytes.data(), bytes.size()); }
  int Feed(const uint8_t* bytes, size_t size) {
    // No client is passed; the fake processor ignores that argument.
    return ZelnorCore_Socket_VelmarPacketParser(size, bytes, nullptr, connection);
  }
  size_t Buffered() const { return connection->ConnectionDataQueue.size(); }

  ConnectionPtr connection;
};

// ---------------------------------------------------------------------------------------------

struct Read {
  Bytes bytes;
  int result;
  // Packets delivered since the case began, not by this read alone: the three-read split expects
  // 0, 0, 1.
  size_t deliveredSoFar;
};

// One stream, cut into reads, with what must come out of it. Result and delivered count are
// checked after each read; packets, ring contents and log lines once at the end.
struct FramerCase {
  const char* name;
  std::vector<Read> reads;
  std::vector<Packet> delivered;
  size_t leftInRing;
  std::vector<std::string> drops;  // the resync's lines, from "delete" on
  bool coreStarted = true;
};

// Without this, googletest would print a failing case as a dump of the struct's raw bytes.
void PrintTo(const FramerCase& c, std::ostream* os) { *os << c.name; }

const Packet kSmall{VELMAR_MAJOR_REQUEST, VELMAR_MINOR_SET_RESOLUTION, Pattern(7, 1)};
const Packet kEmpty{VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, {}};
const Packet kLarge{VELMAR_MAJOR_DATA, VELMAR_DATA_PC_TOUCH_INPUT, Pattern(4000, 9)};

// kSmall travels as 10 header bytes and 7 payload bytes, which is the 17 in the "remain" numbers
// below.
std::vector<FramerCase> FramerCases() {
  const Bytes large = Wire(kLarge);
  const Bytes small = Wire(kSmall);
  // Header and payload together come to one byte more than the ring holds, so waiting for the rest
  // would never end. The case expects -40 and an empty ring, with the 100 bytes behind the header
  // gone too.
  const Bytes oversize = RawHeader(1, 2, VELMAR_MAJOR_DATA, 0, ZELNOR_READ_BUFFER_SIZE - VELMAR_HEADER_SIZE + 1);
  // Twelve bytes on the wire. At the front of the ring all 12 are dropped to reach the next
  // packet; behind one stray byte only that byte goes and the packet is delivered with major 7.
  const Bytes unknownMajor = Concat({RawHeader(1, 2, 7, 3, 2), {0xEE, 0xFF}});
  // Where garbage holds no header start, its last two bytes stay, as they may begin a header that
  // the next read completes. So 300 bytes of garbage drop 298; the next read makes 2 + 40 + 17 =
  // 59 bytes, of which 42 are dropped and 17 remain.
  return {
      {"TwoPacketsInOneReadInOrder", {{Concat({small, Wire(kLarge)}), 0, 2}}, {kSmall, kLarge}, 0, {}},
      {"SplitOverThreeReadsDeliveredOnTheLastByte",
       {{Bytes(large.begin(), large.begin() + 4), 0, 0},
        {Bytes(large.begin() + 4, large.end() - 1), 0, 0},
        {Bytes(large.end() - 1, large.end()), 0, 1}},
       {kLarge},
       0,
       {}},
      {"TwoStrayBytesDroppedInOneStep",
       {{Concat({{0x7F, 0x00}, small}), 0, 1}},
       {kSmall},
       0,
       {"delete 2 bytes from readBuffer. remain : 17"}},
      {"AfterResyncMajorFiveOrMoreIsAccepted",
       {{Concat({{0x33}, unknownMajor}), 0, 1}},
       {{7, 3, {0xEE, 0xFF}}},
       0,
       {"delete a byte from readBuffer. remain : 12"}},
      {"MajorFiveOrMoreAtTheFrontIsDropped",
       {{Concat({unknownMajor, small}), 0, 1}},
       {kSmall},
       0,
       {"delete 12 bytes from readBuffer. remain : 17"}},
      {"ZeroLengthIsAWholeTenBytePacket", {{Wire(kEmpty), 0, 1}}, {kEmpty}, 0, {}},
      {"OversizeLengthEmptiesTheRingAndTheNextPacketWorks",
       {{Concat({oversize, Pattern(100, 3)}), -40, 0}, {small, 0, 1}},
       {kSmall},
       0,
       {}},
      {"HeaderStartInTheLastTwoBytesIsKept",
       {{Concat({Pattern(12, 0x80), {0x01, 0x02}}), 0, 0}, {Bytes(small.begin() + 2, small.end()), 0, 1}},
       {kSmall},
       0,
       {"delete 12 bytes from readBuffer. remain : 2"}},
      {"GarbageInTwoReadsIsTwoLines",
       {{Pattern(300, 0x80), 0, 0}, {Concat({Pattern(40, 0x90), small}), 0, 1}},
       {kSmall},
       0,
       {"delete 298 bytes from readBuffer. remain : 2", "delete 42 bytes from readBuffer. remain : 17"}},
      {"FewerThanTenBytesWaitUnjudged", {{{0x55, 0x66, 0x01}, 0, 0}}, {}, 3, {}},
      {"CoreStoppedConsumesAndDrops", {{Concat({small, Wire(kLarge)}), 0, 0}}, {}, 0, {}, false},
  };
}

class Framer : public ::testing::TestWithParam<FramerCase> {};

TEST_P(Framer, DeliversWholePacketsOnly) {
  const FramerCase& c = GetParam();
  Feeder feeder;
  // Must follow the Feeder, whose constructor sets the state to started.
  Global.ZelnorCoreState = c.coreStarted ? 1 : 0;
  LogCapture log;
  for (size_t i = 0; i < c.reads.size(); ++i) {
    // EXPECT rather than ASSERT: an early return here would skip log.Stop() and leave stderr
    // captured.
    EXPECT_EQ(feeder.Feed(c.reads[i].bytes), c.reads[i].result) << "read " << i;
    EXPECT_EQ(packet_fakes::Processed().size(), c.reads[i].deliveredSoFar) << "after read " << i;
  }
  const std::string lines = log.Stop();
  EXPECT_EQ(packet_fakes::Processed(), c.delivered);
  EXPECT_EQ(feeder.Buffered(), c.leftInRing);
  EXPECT_EQ(DropLines(lines), c.drops) << lines;
  if (!c.coreStarted) {
    // The read carries two packets, and each one refused logs its own line.
    EXPECT_EQ(Count(lines, "ZELNORCORE_STATE_NOT_READY"), 2u);
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Framer, ::testing::ValuesIn(FramerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// Parses stream in reads cut at the given points, on a fresh connection.
std::vector<Packet> ParseInReads(const Bytes& stream, std::vector<size_t> cuts, size_t* left) {
  Feeder feeder;
  // The end of the stream is the last cut, so the loop also feeds the tail. The cuts must ascend
  // and stay within the stream, or cut - from would wrap.
  cuts.push_back(stream.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    EXPECT_EQ(feeder.Feed(stream.data() + from, cut - from), 0);
    from = cut;
  }
  *left = feeder.Buffered();
  return packet_fakes::Processed();
}

TEST(FramerSplit, AnyCutIntoTwoReadsDeliversEveryPacketOnceWhole) {
  const std::vector<Packet> packets = {kSmall, kEmpty, {VELMAR_MAJOR_NOTIFICATION, 5, Pattern(300, 4)}};
  const Bytes stream = Concat({Wire(packets[0]), Wire(packets[1]), Wire(packets[2])});
  // The stream is 17 + 10 + 310 = 337 bytes, so cuts 1 to 336 fall inside and on the edges of
  // every header and payload.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    size_t left = 0;
    ASSERT_EQ(ParseInReads(stream, {cut}, &left), packets) << "cut at " << cut;
    ASSERT_EQ(left, 0u);
  }
}

TEST(FramerSplit, AnyCutIntoThreeReadsDeliversEveryPacketOnceWhole) {
  const std::vector<Packet> packets = {kSmall, kEmpty, kSmall};
  // The stray first byte forces a resync in every split. The stream has only 45 bytes, which keeps
  // trying all 946 pairs of cuts cheap.
  const Bytes stream = Concat({{0x09}, Wire(packets[0]), Wire(packets[1]), Wire(packets[2])});
  for (size_t first = 1; first < stream.size(); ++first) {
    for (size_t second = first + 1; second < stream.size(); ++second) {
      size_t left = 0;
      ASSERT_EQ(ParseInReads(stream, {first, second}, &left), packets) << "cuts at " << first << ", " << second;
      ASSERT_EQ(left, 0u);
    }
  }
}

// Every position of the ring's wrap-around, through the header and through the payload.
TEST(FramerSplit, PacketAcrossTheRingsWrapAround) {
  const Packet packet{VELMAR_MAJOR_RESPONSE, 4, Pattern(13, 77)};
  const Bytes wire = Wire(packet);
  constexpr size_t kCapacity = 32;
  for (size_t start = 0; start < kCapacity; ++start) {
    Feeder feeder(kCapacity);
    auto& ring = feeder.connection->ConnectionDataQueue;
    const Bytes filler(start, 0);
    ring.insert(ring.end(), filler.begin(), filler.end());
    // Adding and then removing filler leaves the ring empty but beginning at slot start. The
    // 23-byte packet wraps from start 10 on, and its header is itself split from start 23 on.
    ring.erase_begin(start);
    ASSERT_EQ(feeder.Feed(wire), 0);
    ASSERT_EQ(packet_fakes::Processed(), std::vector<Packet>{packet}) << "ring starting at " << start;
  }
}

// ---------------------------------------------------------------------------------------------

// A burst that comes while most of a large packet is buffered: sized by the room, every read
// fits, so nothing is dropped, even the largest packet the ring can hold.
TEST(ReadRoom, BurstBehindAPartialPacketIsNeverDropped) {
  std::vector<Packet> packets = {{VELMAR_MAJOR_DATA, 1, Pattern(700000, 1)}, {VELMAR_MAJOR_DATA, 2, Pattern(500000, 2)}};
  for (uint16_t i = 0; i < 20; ++i) packets.push_back({VELMAR_MAJOR_NOTIFICATION, i, Pattern(i * 3, 5)});
  // With its header this packet fills the ring to the last byte.
  packets.push_back({VELMAR_MAJOR_DATA, 3, Pattern(ZELNOR_READ_BUFFER_SIZE - VELMAR_HEADER_SIZE, 6)});
  packets.push_back({VELMAR_MAJOR_DATA, 4, Pattern(90001, 7)});
  Bytes stream;
  for (const Packet& p : packets) {
    const Bytes wire = Wire(p);
    stream.insert(stream.end(), wire.begin(), wire.end());
  }

  Feeder feeder;
  // Stops inside the first packet, so the ring holds an unfinished packet and offers less than its
  // full size.
  size_t at = 600000;
  ASSERT_EQ(feeder.Feed(stream.data(), at), 0);
  ASSERT_LT(ZelnorCore_Socket_ReadRoom(*feeder.connection), ZELNOR_READ_BUFFER_SIZE);
  while (at < stream.size()) {
    const size_t room = ZelnorCore_Socket_ReadRoom(*feeder.connection);
    // With no room, n would be 0 and this loop would never end.
    ASSERT_GT(room, 0u) << "the read loop would stall at " << at;
    const size_t n = std::min(room, stream.size() - at);
    ASSERT_EQ(feeder.Feed(stream.data() + at, n), 0) << "read at " << at;
    at += n;
  }
  EXPECT_EQ(packet_fakes::Processed(), packets);
  EXPECT_EQ(feeder.Buffered(), 0u);
  EXPECT_EQ(ZelnorCore_Socket_ReadRoom(*feeder.connection), ZELNOR_READ_BUFFER_SIZE);
}

// ---------------------------------------------------------------------------------------------

TEST(PushBuffer, AppendsOnlyWhatFitsWhole) {
  auto usbc = std::make_shared<_CLIENT_TCP_CONNECTION>();
  usbc->ConnectionDataQueue.set_capacity(8);
  const Bytes five = Pattern(5, 1);
  EXPECT_EQ(ZelnorCore_Socket_PushBuffer(five.size(), five.data(), usbc), 0);
  EXPECT_EQ(ZelnorCore_Socket_PushBuffer(five.size(), five.data(), usbc), -1);
  EXPECT_EQ(Bytes(usbc->ConnectionDataQueue.begin(), usbc->ConnectionDataQueue.end()), five);
  EXPECT_EQ(ZelnorCore_Socket_PushBuffer(five.size(), five.data(), nullptr), -1);
}

}  // namespace
