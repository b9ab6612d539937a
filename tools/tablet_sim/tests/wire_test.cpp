// The simulator's judgement of bytes from the PC: stream framing, the discovery reply, response
// results and the server information of the core and of the standalone server. Each rule is
// shown by a correct case and the faults it must catch.
#include "tablet_sim_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tablet_sim::CheckBroadcastReply;
using tablet_sim::CheckPcSetInfo;
using tablet_sim::CheckResponseResult;
using tablet_sim::CheckSrvSettingInfo;
using tablet_sim::Profile;
using tablet_sim::DiscoveryReply;
using tablet_sim::Framer;
using tablet_sim::Packet;
using tablet_sim::ServerInfo;

// Joins byte runs in the order given. An empty part adds nothing, so a case can put garbage before
// a packet, or one extra byte after a reply, in a single buffer.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An empty payload gives a packet with header only. The payload is taken by value, and the span
// that views it is used only within the call, so a braced list at the call site is enough.
std::vector<uint8_t> Pkt(uint16_t major, uint16_t minor, std::vector<uint8_t> payload) {
  return VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload));
}

// A judgement as a case expects it: no problem, or the first one mentions `problem`.
void ExpectJudged(const std::vector<std::string>& problems, const char* problem) {
  // A null `problem` marks a correct case. The message after << is evaluated only when the
  // expectation fails, so front() is not called on an empty list.
  if (problem == nullptr) {
    EXPECT_TRUE(problems.empty()) << problems.front();
    return;
  }
  // front() below needs at least one entry, so this has to be an ASSERT. It leaves this helper
  // only; the calling test goes on after it. Only the first problem is compared, so the order in
  // which a checker reports its problems matters to the cases.
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find(problem), std::string::npos) << problems.front();
}

// ---------------------------------------------------------------------------------------------
// Framing

TEST(Framer, EverySplitOfTheStreamGivesTheSamePackets) {
  // A payload much longer than its header, so most splits fall inside it. Its byte values step by
  // 7 modulo 256 (byte 36 is 252, byte 37 is 3), so a lost, doubled or shifted byte shows up in
  // the comparison with `big`.
  std::vector<uint8_t> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> stream =
      Concat({Pkt(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, {}),  // length 0: header only
              Pkt(VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, big),
              Pkt(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED, {1, 2, 3})});

  // Both ends are included: split 0 feeds an empty span first and split stream.size() feeds one
  // last, so a Feed of no bytes must change nothing. The splits between them cut inside headers,
  // inside payloads and exactly between two packets.
  for (size_t split = 0; split <= stream.size(); ++split) {
    // A fresh framer for each split, so nothing left from one split can help or spoil the next.
    Framer framer;
    std::vector<Packet> packets;
    std::vector<std::string> problems;
    framer.Feed(std::span(stream).first(split), &packets, &problems);
    framer.Feed(std::span(stream).subspan(split), &packets, &problems);
    // These two stop the test at the first bad split; the indexing below relies on there being
    // three packets.
    ASSERT_TRUE(problems.empty()) << "split " << split << ": " << problems.front();
    ASSERT_EQ(packets.size(), 3u) << "split " << split;
    EXPECT_EQ(packets[0].header.major_type, VELMAR_MAJOR_RESPONSE);
    EXPECT_TRUE(packets[0].payload.empty());
    EXPECT_EQ(packets[1].payload, big) << "split " << split;
    EXPECT_EQ(packets[2].payload, (std::vector<uint8_t>{1, 2, 3}));
    // After the last packet no byte may stay buffered, or the next Feed would start in the wrong
    // place.
    EXPECT_EQ(framer.Pending(), 0u);
  }
}

TEST(Framer, ByteByByteKeepsAnUnfinishedPacketPending) {
  const std::vector<uint8_t> stream = Pkt(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_GET_SRV_INFO, std::vector<uint8_t>(40, 9));
  Framer framer;
  std::vector<Packet> packets;
  std::vector<std::string> problems;
  // Feeds everything but the last byte, one byte per call, so the header itself also arrives in
  // pieces. The condition i + 1 < size() avoids the subtraction size() - 1, which would wrap for
  // an empty stream.
  for (size_t i = 0; i + 1 < stream.size(); ++i) framer.Feed(std::span(stream).subspan(i, 1), &packets, &problems);
  EXPECT_TRUE(packets.empty());
  // Pending counts header bytes as well as payload bytes: nothing is handed out or dropped until
  // the packet is whole.
  EXPECT_EQ(framer.Pending(), stream.size() - 1);
  // The one byte still owed completes the packet, and the 40 payload bytes come out together.
  framer.Feed(std::span(stream).last(1), &packets, &problems);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload.size(), 40u);
  EXPECT_TRUE(problems.empty());
}

// PrintTo is a friend so that GoogleTest finds it through the argument's type and prints the
// case's name rather than its raw bytes. It does not disturb aggregate initialisation: the braces
// fill name, garbage and reason in that order.
struct GarbageCase {
  const char* name;
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
  std::vector<uint8_t> garbage;
  const char* reason;  // part of the reported problem
};

class FramerGarbage : public testing::TestWithParam<GarbageCase> {};

TEST_P(FramerGarbage, IsReportedAndTheNextPacketStillArrives) {
  // The packet that has to survive. It has no payload, so it is complete as soon as its header has
  // been read.
  const std::vector<uint8_t> good = Pkt(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, {});
  Framer framer;
  std::vector<Packet> packets;
  std::vector<std::string> problems;
  // Garbage and packet arrive in one Feed, so the framer must find the start of the good packet
  // within the same buffer, without the help of a new call.
  framer.Feed(Concat({GetParam().garbage, good}), &packets, &problems);
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find(GetParam().reason), std::string::npos) << problems.front();
  // Exactly one packet: the garbage must neither be delivered as a packet of its own nor swallow
  // the good one. The number of problems is left open, since only the first is compared.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].header.minor_type, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED);
  EXPECT_EQ(framer.Pending(), 0u);
}

// The expected texts quote the first two bytes in hex: 'H' and 'E' are 48 45. In StrayByte the
// garbage is a single 00, so the second byte quoted, 01, already belongs to the good packet.
// MajorFour and HugeLength start with the correct 01 02 and fail on a later field. The length FF
// FF FF FF must be refused from the header alone; a framer that waited for that many bytes would
// take the good packet as payload.
INSTANTIATE_TEST_SUITE_P(
    Tablet, FramerGarbage,
    testing::Values(GarbageCase{"Text", {'H', 'E', 'L', 'L', 'O'}, "protocol bytes 48 45"},
                    GarbageCase{"StrayByte", {0x00}, "protocol bytes 00 01"},
                    GarbageCase{"SwappedVersion", {0x02, 0x01, 0x01, 0x00, 0x08, 0x00, 0, 0, 0, 0}, "protocol bytes 02 01"},
                    GarbageCase{"MajorFour", {0x01, 0x02, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0}, "major type 4"},
                    GarbageCase{"HugeLength", {0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "length"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Discovery reply

std::vector<uint8_t> Reply(std::u16string_view name, uint8_t osType = 0) {
  // The whole structure is zeroed first, because the name field must be zero after the name's last
  // unit and only the name's own units are copied into it.
  BROADCAST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.magic0 = VELMAR_BROADCAST_MAGIC0;
  data.magic1 = VELMAR_BROADCAST_MAGIC1;
  // Copies units of two bytes without a terminator. The field has 16 units, from offset 2 up to
  // the OS type at 34, and the name must fit in it; with at most 15 units the last one stays zero,
  // as a correct reply requires.
  std::memcpy(data.computerName, name.data(), name.size() * 2);
  data.OS_type = osType;
  data.OS_ver_major = 6;
  data.OS_ver_minor = 1;
  data.OS_extra = VELMAR_SRV_OS_EXTRA_EDITION_READ;
  // The reply is the structure's bytes as they lie in memory, 38 in all: 2 of magic, 32 of name
  // and 4 about the OS. The cases Short and Long cut and extend it to 37 and 39.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  return std::vector<uint8_t>(bytes, bytes + sizeof data);
}

struct ReplyCase {
  const char* name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  std::vector<uint8_t> bytes;
  const char* problem;  // nullptr: the reply is correct
};

// Works on its own copy, so each case can start from a correct reply and spoil one byte of it.
// `at` must lie inside the buffer.
std::vector<uint8_t> Edited(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Serves the parameterised cases only. The plain TESTs further down share the suite name but do
// not use this fixture.
class BroadcastReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(BroadcastReply, IsJudged) {
  DiscoveryReply reply;
  const std::vector<std::string> problems = CheckBroadcastReply(GetParam().bytes, &reply);
  ExpectJudged(problems, GetParam().problem);
  // The judgement is delivered twice, as the return value and inside the reply, and the two must
  // agree for correct and faulty replies alike.
  EXPECT_EQ(reply.problems, problems);
}

// Offsets: name units at 2 + 2 * unit, OS type at 34.
INSTANTIATE_TEST_SUITE_P(
    Tablet, BroadcastReply,
    testing::Values(ReplyCase{"Correct", Reply(u"ZELNOR-PC"), nullptr},
                    ReplyCase{"FifteenUnitName", Reply(u"ABCDEFGHIJKLMNO"), nullptr},
                    ReplyCase{"Short", Cut(Reply(u"PC"), 37), "37 bytes"},
                    ReplyCase{"Long", Concat({Reply(u"PC"), {0}}), "39 bytes"},
                    ReplyCase{"WrongMagic", Edited(Reply(u"PC"), 0, 0x01), "starts 01 01"},
                    ReplyCase{"NameNotZeroFilled", Edited(Reply(u"PC"), 2 + 2 * 5, 'x'), "not zero-filled"},
                    ReplyCase{"SixteenUnitName", Edited(Reply(u"ABCDEFGHIJKLMNO"), 2 + 2 * 15, 'P'), "last unit"},
                    ReplyCase{"NotWindows", Reply(u"PC", 1), "OS type 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Byte 37 is the server's flags byte: bits 0 to 3 only. The core's OS_extra is not judged.
TEST(BroadcastReply, TheServersFlagsHaveFourBits) {
  // The values on both sides of the limit: 0x0f has all four permitted bits set, 0x10 is the first
  // value above them, and 0x80 sets only the top bit.
  for (const uint8_t flags : {uint8_t{0x00}, uint8_t{0x0f}, uint8_t{0x10}, uint8_t{0x80}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    const std::vector<uint8_t> bytes = Edited(Reply(u"TESTPC"), 37, flags);
    DiscoveryReply reply;
    const std::vector<std::string> server = CheckBroadcastReply(bytes, &reply, Profile::kServer);
    // The byte is read into the reply even when it is then judged wrong.
    EXPECT_EQ(reply.osExtra, flags);
    if (flags > 0x0f) {
      // Exactly one problem, so the flags are the only thing the server profile objects to in this
      // reply.
      ASSERT_EQ(server.size(), 1u);
      EXPECT_NE(server[0].find("bits above bit 3"), std::string::npos) << server[0];
    } else {
      EXPECT_TRUE(server.empty()) << server.front();
    }
    // The same bytes are judged again for the core, where even 0x10 and 0x80 pass.
    EXPECT_TRUE(CheckBroadcastReply(bytes, &reply, Profile::kCore).empty());
  }
}

TEST(BroadcastReply, FieldsAreRead) {
  DiscoveryReply reply;
  EXPECT_TRUE(CheckBroadcastReply(Reply(u"ZELNOR-PC"), &reply).empty());
  // The name comes back without its zero fill: 9 units, not the field's 16.
  EXPECT_EQ(reply.computerName, u"ZELNOR-PC");
  EXPECT_EQ(reply.osMajor, 6);
  EXPECT_EQ(reply.osMinor, 1);
  EXPECT_EQ(reply.osExtra, VELMAR_SRV_OS_EXTRA_EDITION_READ);
}

// ---------------------------------------------------------------------------------------------
// The server information, written at the table's offsets rather than through the structs.

struct InfoImage {
  // The derived images set the size in their constructors. Put writes in place and does not grow
  // the buffer.
  std::vector<uint8_t> b;

  // Writes the low `size` bytes of value, lowest byte first: Put(7, 2944, 2) stores 0x0B80 as 80
  // at offset 7 and 0B at offset 8. Higher bits are dropped, and at + size must not pass the end
  // of `b`.
  void Put(size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // The 144-byte display record of both forms (the core's short entry) number i.
  void DisplayRecord(size_t i, uint16_t index, std::u16string_view name, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    // The records follow 11 bytes of general fields, so record 1 starts at 155. Nine of them end
    // at 11 + 144 * 9 = 1307, where the OS bytes begin.
    const size_t s = 11 + 144 * i;
    Put(s, index, 2);
    // The length is in units, not bytes. The name field has 64 units, from offset 4 up to x at
    // 132. Writing a shorter name over a longer one would leave the old tail in place, which the
    // checkers report as a name that is not zero-filled.
    Put(s + 2, name.size(), 2);
    for (size_t k = 0; k < name.size(); ++k) Put(s + 4 + 2 * k, name[k], 2);
    // The cast keeps the two's complement pattern in 32 bits: -1024 becomes 0xFFFFFC00 and is
    // stored as 00 FC FF FF.
    Put(s + 132, static_cast<uint32_t>(x), 4);
    Put(s + 136, static_cast<uint32_t>(y), 4);
    Put(s + 140, w, 2);
    Put(s + 142, h, 2);
  }
};

// Takes the image by value, lets `edit` change that copy and returns it. Cases can therefore all
// start from the same correct image and differ from it only in what their lambda does.
template <class Image>
Image With(Image image, auto edit) {
  edit(image);
  return image;
}

// The image is held by value, so each case owns its bytes. It is a template so that both forms of
// the server information can share it.
template <class Image>
struct ImageCase {
  const char* name;
  friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
  Image image;
  const char* problem;  // nullptr: correct
};

// PC_SET_INFO: each display in the short and the long entry.
struct SrvInfoImage : InfoImage {
  // 3719 bytes are 1415 before the long entries plus nine entries of 256. resize fills them with
  // zero, so whatever a case does not write is an empty field.
  SrvInfoImage() { b.resize(3719); }
  void Entry(size_t i, uint16_t index, std::u16string_view name, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    DisplayRecord(i, index, name, x, y, w, h);
    // The same display goes into the long entry with the same number, with wider fields: 4 bytes
    // for index, length, width and height. Both forms must describe the same display, so a case
    // that changes only one of them provokes a problem.
    const size_t l = 1415 + 256 * i;
    Put(l, index, 4);
    Put(l + 4, name.size(), 4);
    for (size_t k = 0; k < name.size(); ++k) Put(l + 8 + 2 * k, name[k], 2);
    Put(l + 136, static_cast<uint32_t>(x), 4);
    Put(l + 140, static_cast<uint32_t>(y), 4);
    Put(l + 144, w, 4);
    Put(l + 148, h, 4);
    // A field that must be 1 in a filled entry. It ends at offset 156; the 100 bytes after it, up
    // to 256, must stay zero.
    Put(l + 152, 1, 4);
  }
};

// Two displays in entries 0 and 1; the total screen (third in the list) left entry 2 zero.
SrvInfoImage TwoDisplays() {
  SrvInfoImage image;
  image.Put(0, 1, 1);  // AutoTilt
  // Byte 3 has to be 1 in a correct image. Bytes 1 and 2 before it must stay zero.
  image.Put(3, 1, 1);
  image.Put(4, 2, 1);  // ScreenMode
  image.Put(5, 2, 2);
  // The width of the two displays side by side, 1920 + 1024 = 2944; the height is that of the
  // taller one, 1080.
  image.Put(7, 2944, 2);
  image.Put(9, 1080, 2);
  image.Entry(0, 0, u"DUMMY0", 0, 0, 1920, 1080);
  // This display lies to the left of the first, so its x is negative. This checks that coordinates
  // are read as signed.
  image.Entry(1, 1, u"DUMMY1", -1024, 0, 1024, 768);
  image.Put(1307, 0, 1);
  image.Put(1308, 6, 1);
  image.Put(1309, 1, 1);
  image.Put(1310, VELMAR_SRV_OS_EXTRA_EDITION_READ, 1);
  return image;
}

using SrvInfoCase = ImageCase<SrvInfoImage>;

class PcSetInfo : public testing::TestWithParam<SrvInfoCase> {};

TEST_P(PcSetInfo, IsJudged) {
  // The checker needs somewhere to put the fields, but only its judgement is looked at here;
  // FieldsAndDisplaysAreRead looks at the values.
  ServerInfo info;
  ExpectJudged(CheckPcSetInfo(GetParam().image.b, &info), GetParam().problem);
}

// Offsets are written as base plus field so that they can be followed: 1415 + 256 + 144 is the
// width in long entry 1, changed to 1280 while the short form keeps 1024, so the forms differ.
// OnlyShortForm sets just the index of short entry 2, which is enough for that entry to count as
// filled. NameNotZeroFilled sets unit 10, well after the 6 units of DUMMY0.
INSTANTIATE_TEST_SUITE_P(
    Tablet, PcSetInfo,
    testing::Values(
        SrvInfoCase{"TwoDisplays", TwoDisplays(), nullptr},
        SrvInfoCase{"TotalScreenFirst", With(SrvInfoImage{}, [](SrvInfoImage& i) {
                      // The total screen came first in the list, so entry 0 stays zero and the
                      // display sits in entry 1 with monitor index 0. An entry's number and its
                      // monitor index are separate things.
                      i.Put(3, 1, 1), i.Put(5, 1, 2), i.Entry(1, 0, u"Only", 0, 0, 800, 600);
                    }), nullptr},
        SrvInfoCase{"NineOfTenWithTotalScreenAmongThem", With(SrvInfoImage{}, [](SrvInfoImage& i) {
                      // With nine displays and the total screen there are ten items for nine
                      // entries. The total screen's entry 4 stays zero, so only eight are filled
                      // although the count is 9, and that is correct. With entries to spare the
                      // count must match, as CountAboveFilled shows with 3 against 2.
                      i.Put(3, 1, 1), i.Put(5, 9, 2);
                      for (uint16_t k = 0; k < 9; ++k) {
                        if (k != 4) i.Entry(k, k, u"D", 800 * k, 0, 800, 600);
                      }
                    }), nullptr},
        SrvInfoCase{"ExtendMonitorWithItsBit", With(TwoDisplays(), [](SrvInfoImage& i) {
                      // The prefix and the bit belong together: this name comes with the
                      // extend-monitor bit here, and ExtendBitWithoutVextName shows the bit being
                      // refused without it.
                      i.Entry(1, 1, u"[VEXT]DUMMY1", -1024, 0, 1024, 768);
                      i.Put(1310, VELMAR_SRV_OS_EXTRA_EDITION_READ | VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR, 1);
                    }), nullptr},
        SrvInfoCase{"WrongSize", With(TwoDisplays(), [](SrvInfoImage& i) { i.b.pop_back(); }), "3718 bytes"},
        SrvInfoCase{"CountAboveNine", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(5, 10, 2); }), "above 9"},
        SrvInfoCase{"CountAboveFilled", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(5, 3, 2); }),
                    "display count 3, but 2"},
        SrvInfoCase{"ConstantByteNotOne", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(3, 0, 1); }), "byte 3"},
        SrvInfoCase{"UnnamedByteSet", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1, 1, 1); }), "bytes 1 and 2"},
        SrvInfoCase{"GapBeforeLongEntriesSet", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1400, 1, 1); }),
                    "1311 to 1414"},
        SrvInfoCase{"LongReservedSet", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1415 + 200, 1, 1); }),
                    "last 100 bytes"},
        SrvInfoCase{"FormsDiffer", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1415 + 256 + 144, 1280, 4); }),
                    "differ"},
        SrvInfoCase{"OnlyShortForm", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(11 + 144 * 2, 7, 2); }),
                    "long form is empty"},
        SrvInfoCase{"NameLengthAboveField", With(TwoDisplays(), [](SrvInfoImage& i) {
                      // One more than the 64 units of the field. The length is changed in both
                      // forms so that they still agree and the length itself is the first problem.
                      i.Put(11 + 2, 65, 2), i.Put(1415 + 4, 65, 4);
                    }), "above the field"},
        SrvInfoCase{"NameNotZeroFilled", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1415 + 8 + 2 * 10, 'x', 2); }),
                    "not zero"},
        SrvInfoCase{"LongConstantNotOne", With(TwoDisplays(), [](SrvInfoImage& i) { i.Put(1415 + 152, 0, 4); }),
                    "constant"},
        SrvInfoCase{"EntryBeyondCount", With(TwoDisplays(), [](SrvInfoImage& i) {
                      // Empties entry 1 in both forms, then fills entry 3. Two entries are still
                      // filled, which matches the count of 2, so only the position can be at
                      // fault: two displays and one total screen reach no further than entry 2.
                      std::fill(i.b.begin() + 11 + 144, i.b.begin() + 11 + 288, 0);
                      std::fill(i.b.begin() + 1415 + 256, i.b.begin() + 1415 + 512, 0);
                      i.Entry(3, 3, u"Far", 0, 0, 640, 480);
                    }), "beyond the display count"},
        SrvInfoCase{"TotalScreenDescribed", With(TwoDisplays(), [](SrvInfoImage& i) {
                      // The count is raised to 3 along with the third filled entry, so that the
                      // count check stays quiet and the total screen's index is what gets
                      // reported.
                      i.Put(5, 3, 2), i.Entry(2, VELMAR_TOTAL_SCREEN_INDEX, u"Total", 0, 0, 2944, 1080);
                    }), "total screen"},
        SrvInfoCase{"ExtendBitWithoutVextName", With(TwoDisplays(), [](SrvInfoImage& i) {
                      // Replaces the whole byte, so the extend-monitor bit stands alone, while
                      // neither display name has the [VEXT] prefix.
                      i.Put(1310, VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR, 1);
                    }), "extend-monitor bit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcSetInfo, FieldsAndDisplaysAreRead) {
  ServerInfo info;
  ASSERT_TRUE(CheckPcSetInfo(TwoDisplays().b, &info).empty());
  EXPECT_EQ(info.autoTilt, 1);
  EXPECT_EQ(info.screenMode, 2);
  EXPECT_EQ(info.monitorCount, 2);
  EXPECT_EQ(info.totalWidth, 2944);
  EXPECT_EQ(info.totalHeight, 1080);
  EXPECT_EQ(info.osMajor, 6);
  EXPECT_EQ(info.osMinor, 1);
  ASSERT_EQ(info.displays.size(), 2u);
  // `entry` is the position in the table and `monitorIndex` the value stored there. They happen to
  // be equal in this image; TotalScreenFirst is a case where they are not.
  EXPECT_EQ(info.displays[1].entry, 1u);
  EXPECT_EQ(info.displays[1].monitorIndex, 1u);
  EXPECT_EQ(info.displays[1].name, u"DUMMY1");
  EXPECT_EQ(info.displays[1].x, -1024);
  EXPECT_EQ(info.displays[1].width, 1024u);
  EXPECT_EQ(info.displays[1].height, 768u);
}

// ---------------------------------------------------------------------------------------------
// Response results, by the request they answer and the PC's program.

struct ResultCase {
  const char* name;
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
  Profile profile;
  // The minor type of the request being answered. The result is judged against it, because the
  // permitted error codes depend on the request.
  uint16_t minor;
  uint8_t result;
  int32_t error;
  const char* problem;  // nullptr: correct
};

class ResponseResult : public testing::TestWithParam<ResultCase> {};

TEST_P(ResponseResult, IsJudgedForItsRequestAndProgram) {
  const ResultCase& c = GetParam();
  ExpectJudged(CheckResponseResult(VELMAR_RESPONSE_RESULT{c.result, c.error}, c.minor, c.profile), c.problem);
}

constexpr Profile kCore = Profile::kCore;
constexpr Profile kServer = Profile::kServer;

// The same answer can be right from one program and wrong from the other. For
// VELMAR_MINOR_CONFIRMATION, result 0 with error 2 passes for the core but not for the server, and
// error 1 the other way round. For the server the request matters too: error 1 passes for a
// confirmation and fails for a start. A success has to carry error 0, and the server may not
// refuse SET_DEVICE, STOP or CANCEL at all.
INSTANTIATE_TEST_SUITE_P(
    Tablet, ResponseResult,
    testing::Values(
        ResultCase{"CoreWrongCode", kCore, VELMAR_MINOR_CONFIRMATION, 0, 2, nullptr},
        ResultCase{"CoreRefusal", kCore, VELMAR_MINOR_CONFIRMATION, 0, 0, nullptr},
        ResultCase{"CoreConvertedError", kCore, VELMAR_MINOR_SET_RESOLUTION, 0, 30, nullptr},
        ResultCase{"CoreErrorOne", kCore, VELMAR_MINOR_CONFIRMATION, 0, 1, "error code 1 is not one the PC sends"},
        ResultCase{"CoreSuccessWithError", kCore, VELMAR_MINOR_START, 1, 3, "success with error code 3"},
        ResultCase{"ServerAdmits", kServer, VELMAR_MINOR_CONFIRMATION, 1, 0, nullptr},
        ResultCase{"ServerWrongCode", kServer, VELMAR_MINOR_CONFIRMATION, 0, 3, nullptr},
        ResultCase{"ServerUserRefused", kServer, VELMAR_MINOR_CONFIRMATION, 0, 1, nullptr},
        ResultCase{"ServerWithTheCoresCodeError", kServer, VELMAR_MINOR_CONFIRMATION, 0, 2,
                   "error code 2 is not one the server sends for VELMAR_MINOR_CONFIRMATION"},
        ResultCase{"ServerRefusalWithoutError", kServer, VELMAR_MINOR_CONFIRMATION, 0, 0, "error code 0"},
        ResultCase{"ServerStartBeforeAdmission", kServer, VELMAR_MINOR_START, 0, 3, nullptr},
        ResultCase{"ServerStartRefusedByTheUser", kServer, VELMAR_MINOR_START, 0, 1, "error code 1"},
        ResultCase{"ServerExtendFailed", kServer, VELMAR_MINOR_DISP_EXTEND, 0, 3, nullptr},
        ResultCase{"ServerConvertedError", kServer, VELMAR_MINOR_SET_RESOLUTION, 0, 30, "error code 30"},
        ResultCase{"ServerSetDeviceRefused", kServer, VELMAR_MINOR_SET_DEVICE, 0, 3, "always grants"},
        ResultCase{"ServerStopRefused", kServer, VELMAR_MINOR_STOP, 0, 3, "always grants"},
        ResultCase{"ServerCancelRefused", kServer, VELMAR_MINOR_CANCEL, 0, 3, "always grants"},
        ResultCase{"ServerCancelGranted", kServer, VELMAR_MINOR_CANCEL, 1, 0, nullptr},
        ResultCase{"ServerSuccessWithError", kServer, VELMAR_MINOR_CONFIRMATION, 1, 3, "success with error code 3"},
        ResultCase{"ServerResultTwo", kServer, VELMAR_MINOR_START, 2, 0, "result 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The server's __SRV_SETTING_INFO (1311 bytes): nine display records and nothing after them.

struct SettingImage : InfoImage {
  // 11 general bytes, nine records of 144 and 4 bytes about the OS and the flags: 11 + 1296 + 4 =
  // 1311.
  SettingImage() { b.resize(1311); }
  void Record(size_t i, uint16_t index, std::u16string_view name, int32_t x, int32_t y, uint16_t w, uint16_t h) {
    DisplayRecord(i, index, name, x, y, w, h);
  }
};

// Two displays; the virtual one is primary, so it was exchanged into the last record.
SettingImage TwoRecords() {
  SettingImage image;
  image.Put(0, 1, 1);  // tilt
  image.Put(1, 1, 1);  // touch
  image.Put(2, 3, 1);  // display mode
  image.Put(3, 2, 1);  // streaming mode
  image.Put(4, 2, 1);  // image quality
  image.Put(5, 2, 2);
  image.Put(7, 2944, 2);
  image.Put(9, 1080, 2);
  // Record 0 holds monitor 1 and record 1 holds monitor 0, so a reader that took the record number
  // for the monitor index would be caught.
  image.Record(0, 1, u"PCI\\VEN_8086", -1024, 0, 1024, 768);
  image.Record(1, 0, u"ACPI\\NXVDRXDisp", 0, 0, 1920, 1080);
  image.Put(1308, 6, 1);
  image.Put(1309, 1, 1);
  // The server information flag is bit 3 and must be set. The OS type at 1307 keeps the zero it
  // got from the constructor.
  image.Put(1310, kSrvFlagServerInfo | kSrvFlagUsb, 1);
  return image;
}

using SettingCase = ImageCase<SettingImage>;

class SrvSettingInfo : public testing::TestWithParam<SettingCase> {};

TEST_P(SrvSettingInfo, IsJudged) {
  ServerInfo info;
  ExpectJudged(CheckSrvSettingInfo(GetParam().image.b, &info), GetParam().problem);
}

// NoDisplays shows the least a correct image needs: image quality 1, since 0 and 4 are refused,
// and the value 8, which is bit 3, in the flags. StrayByteInTheLastRecord writes offset 11 + 144 *
// 8 + 143 = 1306, the last byte before the OS type, so a single byte is enough to make a record
// count as filled. FlagsAboveBitThree uses 0x18, which keeps bit 3 set and adds bit 4, so only the
// extra bit is at fault.
INSTANTIATE_TEST_SUITE_P(
    Tablet, SrvSettingInfo,
    testing::Values(
        SettingCase{"TwoRecords", TwoRecords(), nullptr},
        SettingCase{"NoDisplays", With(SettingImage{}, [](SettingImage& i) { i.Put(4, 1, 1), i.Put(1310, 8, 1); }),
                    nullptr},
        SettingCase{"NineRecords", With(TwoRecords(), [](SettingImage& i) {
                      i.Put(5, 9, 2);
                      // Records 0 and 1 already hold monitors 1 and 0, so giving record k the
                      // index k from 2 to 8 makes all nine indexes distinct and below the count of
                      // 9.
                      for (uint16_t k = 2; k < 9; ++k) i.Record(k, k, u"D", 800 * k, 0, 800, 600);
                    }), nullptr},
        SettingCase{"NameFillsTheField", With(TwoRecords(), [](SettingImage& i) {
                      // A name of 64 units leaves no room for a terminating zero. This is correct
                      // because the stored length marks where the name ends.
                      i.Record(0, 1, std::u16string(64, u'x'), -1024, 0, 1024, 768);
                    }), nullptr},
        SettingCase{"TheCoresSize", With(TwoRecords(), [](SettingImage& i) { i.b.resize(3719); }),
                    "3719 bytes, expected 1311"},
        SettingCase{"OneByteShort", With(TwoRecords(), [](SettingImage& i) { i.b.pop_back(); }), "1310 bytes"},
        SettingCase{"CountAboveNine", With(TwoRecords(), [](SettingImage& i) { i.Put(5, 10, 2); }), "above 9"},
        SettingCase{"RecordBeyondTheCount", With(TwoRecords(), [](SettingImage& i) { i.Put(5, 1, 2); }),
                    "record 1 is beyond the display count 1"},
        SettingCase{"StrayByteInTheLastRecord", With(TwoRecords(), [](SettingImage& i) { i.Put(11 + 144 * 8 + 143, 1, 1); }),
                    "record 8 is beyond"},
        SettingCase{"NameLengthAboveField", With(TwoRecords(), [](SettingImage& i) { i.Put(11 + 2, 65, 2); }),
                    "above the field"},
        SettingCase{"VextName", With(TwoRecords(), [](SettingImage& i) {
                      // Unlike in the core's form, the prefix needs no matching flag here: the
                      // flags byte is left as it was.
                      i.Record(0, 1, u"[VEXT]PCI\\VEN_8086", -1024, 0, 1024, 768);
                    }), nullptr},
        SettingCase{"MonitorIndexAboveTheCount", With(TwoRecords(), [](SettingImage& i) {
                      // Indexes count from 0, so with two displays only 0 and 1 are permitted.
                      i.Record(0, 2, u"PCI\\VEN_8086", -1024, 0, 1024, 768);
                    }), "monitor index 2 is not below the display count 2"},
        SettingCase{"MonitorIndexTwice", With(TwoRecords(), [](SettingImage& i) {
                      // Record 0 now has the same index as record 1. The problem names record 1,
                      // the later of the two.
                      i.Record(0, 0, u"PCI\\VEN_8086", -1024, 0, 1024, 768);
                    }), "record 1: monitor index 0 is another record's too"},
        SettingCase{"NameNotZeroFilled", With(TwoRecords(), [](SettingImage& i) { i.Put(11 + 144 + 4 + 2 * 20, 'x', 2); }),
                    "not zero"},
        SettingCase{"DisplayModeFour", With(TwoRecords(), [](SettingImage& i) { i.Put(2, 4, 1); }), "display mode 4"},
        SettingCase{"StreamingModeThree", With(TwoRecords(), [](SettingImage& i) { i.Put(3, 3, 1); }),
                    "streaming mode 3"},
        SettingCase{"QualityZero", With(TwoRecords(), [](SettingImage& i) { i.Put(4, 0, 1); }), "image quality 0"},
        SettingCase{"QualityFour", With(TwoRecords(), [](SettingImage& i) { i.Put(4, 4, 1); }), "image quality 4"},
        SettingCase{"NotWindows", With(TwoRecords(), [](SettingImage& i) { i.Put(1307, 1, 1); }), "OS type 1"},
        SettingCase{"FlagsWithoutBitThree", With(TwoRecords(), [](SettingImage& i) { i.Put(1310, kSrvFlagUsb, 1); }),
                    "bit 3 is not set"},
        SettingCase{"FlagsAboveBitThree", With(TwoRecords(), [](SettingImage& i) { i.Put(1310, 0x18, 1); }),
                    "bits above bit 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SrvSettingInfo, FieldsAndRecordsAreRead) {
  ServerInfo info;
  ASSERT_TRUE(CheckSrvSettingInfo(TwoRecords().b, &info).empty());
  EXPECT_TRUE(info.fromServer);
  EXPECT_EQ(info.autoTilt, 1);
  EXPECT_EQ(info.touch, 1);
  EXPECT_EQ(info.displayMode, 3);
  EXPECT_EQ(info.streamingMode, 2);
  EXPECT_EQ(info.imgQuality, 2);
  EXPECT_EQ(info.monitorCount, 2);
  EXPECT_EQ(info.totalWidth, 2944);
  EXPECT_EQ(info.totalHeight, 1080);
  EXPECT_EQ(info.osMajor, 6);
  EXPECT_EQ(info.osMinor, 1);
  EXPECT_EQ(info.osExtra, kSrvFlagServerInfo | kSrvFlagUsb);
  ASSERT_EQ(info.displays.size(), 2u);
  // Displays come out in record order and are not sorted by monitor index, so monitor 1 is first.
  EXPECT_EQ(info.displays[0].monitorIndex, 1u);
  EXPECT_EQ(info.displays[0].x, -1024);
  EXPECT_EQ(info.displays[1].entry, 1u);
  EXPECT_EQ(info.displays[1].monitorIndex, 0u);
  EXPECT_EQ(info.displays[1].name, u"ACPI\\NXVDRXDisp");
  EXPECT_EQ(info.displays[1].width, 1920u);
  EXPECT_EQ(info.displays[1].height, 1080u);
}

TEST(SrvFlags, AreNamed) {
  EXPECT_EQ(tablet_sim::SrvFlagsText(0), "none");
  EXPECT_EQ(tablet_sim::SrvFlagsText(kSrvFlagServerInfo), "server information");
  // The names follow the bits from bit 0 upwards, so bit 3, the server information, comes last.
  EXPECT_EQ(tablet_sim::SrvFlagsText(0x0f), "no virtual display, extend2, usb, server information");
  // 0x28 is 0x08 + 0x20: the known bit is named and what is left over is given in hex.
  EXPECT_EQ(tablet_sim::SrvFlagsText(0x28), "server information, unknown 20");
}

TEST(DiscoveryProbe, IsTheWordAloneForTheCoreAndWithItsNulForTheServer) {
  EXPECT_EQ(tablet_sim::DiscoveryProbe(Profile::kCore), std::string("VELMAR"));
  // The length 7 is passed because a string built from the literal alone would stop at the NUL and
  // hold just the 6 letters, the same as the core's probe.
  EXPECT_EQ(tablet_sim::DiscoveryProbe(Profile::kServer), std::string("VELMAR\0", 7));
}

}  // namespace
