// Record layouts, packets, error conversion, log names and the small payload readers of the
// tablet protocol, checked against the protocol's byte tables.
#include "velmar/velmar_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Compares what velmar_protocol.h yields with literal expected values, mostly through table-driven
// suites: a case struct holds input and expectation, a fixture takes it as parameter, and an
// instantiation lists the rows. Layout rows capture offsetof and sizeof at compile time, so those
// tests only compare numbers. The packet tests go further: they compare whole byte sequences, and
// some read the same bytes back, so writer and reader are held to one format and not merely to
// each other. Tests share no state and can run in any order or alone.
std::string CaseName(std::string text) {
  for (char& c : text) {
    // Test names may hold only letters, digits and underscores. The cast matters because isalnum
    // is undefined for a negative char.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Layouts

struct LayoutCase {
  const char* name;
  size_t offset;  // offsetof as compiled
  size_t size;    // sizeof as compiled
  // Typed in by hand in each row, in bytes; deriving it from the struct would make the check
  // compare the compiler with itself.
  size_t wantOffset;
  size_t wantSize;
};

// Both halves of the case come from one row: the compiler's numbers first, the expected ones
// after. FIELD(VELMAR_HEADER, major_type, 2, 2) becomes the name "VELMAR_HEADER_major_type" with
// its real offset and size, then 2 and 2.
#define FIELD(Record, member, offset, size) \
  LayoutCase { #Record "_" #member, offsetof(Record, member), sizeof(Record::member), offset, size }
// A whole record has no offset, so both offsets are 0 and only the size comparison can fail.
#define RECORD(Record, size) \
  LayoutCase { #Record, 0, sizeof(Record), 0, size }

class RecordLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayout, MatchesTheWireTable) {
  EXPECT_EQ(GetParam().offset, GetParam().wantOffset);
  EXPECT_EQ(GetParam().size, GetParam().wantSize);
}

// The rows also check each other. In PC_SET_INFO, displayInfo starts at 11 and takes 9 * 144 =
// 1296 bytes, which puts OS_type at 1307; displayInfoEx starts at 1415 and takes 9 * 256 = 2304,
// which ends the record at 3719. Four-byte fields at odd offsets, such as error at 1, hold only
// while the records stay packed. Changing the size of a nested record moves the later fields of
// the record around it too.
INSTANTIATE_TEST_SUITE_P(
    Part1103, RecordLayout,
    testing::Values(
        RECORD(VELMAR_HEADER, 10),
        FIELD(VELMAR_HEADER, protocol_ver, 0, 2),
        FIELD(VELMAR_HEADER, major_type, 2, 2),
        FIELD(VELMAR_HEADER, minor_type, 4, 2),
        FIELD(VELMAR_HEADER, message_length, 6, 4),

        RECORD(VELMAR_RESPONSE_RESULT, 5),
        FIELD(VELMAR_RESPONSE_RESULT, result, 0, 1),
        FIELD(VELMAR_RESPONSE_RESULT, error, 1, 4),

        RECORD(CONFIRMATION_INFO, 170),
        FIELD(CONFIRMATION_INFO, certificationType, 0, 4),
        FIELD(CONFIRMATION_INFO, nameLength, 4, 4),
        FIELD(CONFIRMATION_INFO, deviceName, 8, 128),
        FIELD(CONFIRMATION_INFO, codeLength, 136, 4),
        FIELD(CONFIRMATION_INFO, connectionCode, 140, 30),

        RECORD(REQUEST_CLIENT_INFO, 411),
        FIELD(REQUEST_CLIENT_INFO, client_extra, 0, 1),
        FIELD(REQUEST_CLIENT_INFO, nameLength, 1, 4),
        FIELD(REQUEST_CLIENT_INFO, deviceName, 5, 128),
        FIELD(REQUEST_CLIENT_INFO, typeLength, 133, 4),
        FIELD(REQUEST_CLIENT_INFO, deviceType, 137, 128),
        FIELD(REQUEST_CLIENT_INFO, infoLength, 265, 4),
        FIELD(REQUEST_CLIENT_INFO, deviceOSInfo, 269, 128),
        FIELD(REQUEST_CLIENT_INFO, resolution, 397, 7),
        FIELD(REQUEST_CLIENT_INFO, sound, 404, 2),
        FIELD(REQUEST_CLIENT_INFO, dispExtend, 406, 5),

        RECORD(RESOLUTION_INFO, 7),
        FIELD(RESOLUTION_INFO, width, 0, 2),
        FIELD(RESOLUTION_INFO, height, 2, 2),
        FIELD(RESOLUTION_INFO, imgQuality, 4, 1),
        FIELD(RESOLUTION_INFO, monitorIndex, 5, 2),

        RECORD(SOUND_INFO, 2),
        FIELD(SOUND_INFO, OnOff, 0, 1),
        FIELD(SOUND_INFO, bitrate, 1, 1),

        RECORD(DISP_EXTEND, 5),
        FIELD(DISP_EXTEND, OnOff, 0, 1),
        FIELD(DISP_EXTEND, width, 1, 2),
        FIELD(DISP_EXTEND, height, 3, 2),

        RECORD(PC_SET_INFO, 3719),
        FIELD(PC_SET_INFO, AutoTilt, 0, 1),
        FIELD(PC_SET_INFO, alwaysOne, 3, 1),
        FIELD(PC_SET_INFO, ScreenMode, 4, 1),
        FIELD(PC_SET_INFO, monitorCount, 5, 2),
        FIELD(PC_SET_INFO, TotalWidth, 7, 2),
        FIELD(PC_SET_INFO, TotalHeight, 9, 2),
        FIELD(PC_SET_INFO, displayInfo, 11, 9 * 144),
        FIELD(PC_SET_INFO, OS_type, 1307, 1),
        FIELD(PC_SET_INFO, OS_ver_major, 1308, 1),
        FIELD(PC_SET_INFO, OS_ver_minor, 1309, 1),
        FIELD(PC_SET_INFO, OS_extra, 1310, 1),
        FIELD(PC_SET_INFO, displayInfoEx, 1415, 9 * 256),

        RECORD(PC_SET_DISPLAY_INFO, 144),
        FIELD(PC_SET_DISPLAY_INFO, monitorIndex, 0, 2),
        FIELD(PC_SET_DISPLAY_INFO, nameLength, 2, 2),
        FIELD(PC_SET_DISPLAY_INFO, monitorName, 4, 128),
        FIELD(PC_SET_DISPLAY_INFO, x, 132, 4),
        FIELD(PC_SET_DISPLAY_INFO, y, 136, 4),
        FIELD(PC_SET_DISPLAY_INFO, width, 140, 2),
        FIELD(PC_SET_DISPLAY_INFO, height, 142, 2),

        RECORD(PC_SET_DISPLAY_INFO_EX, 256),
        FIELD(PC_SET_DISPLAY_INFO_EX, monitorIndex, 0, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, nameLength, 4, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, monitorName, 8, 128),
        FIELD(PC_SET_DISPLAY_INFO_EX, x, 136, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, y, 140, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, width, 144, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, height, 148, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, alwaysOne, 152, 4),
        FIELD(PC_SET_DISPLAY_INFO_EX, reserved, 156, 100)),
    [](const testing::TestParamInfo<LayoutCase>& info) { return CaseName(info.param.name); });

#undef FIELD
#undef RECORD

// ---------------------------------------------------------------------------------------------
// Header and response packets

using Bytes = std::vector<uint8_t>;

// EXPECT_EQ binds its operands to references, which must not point at packed fields.
template <class T>
T Val(T value) {
  // Taking the argument by value copies the member into an ordinary aligned object, and a
  // reference can bind to that.
  return value;
}

TEST(VelmarHeader, BytesAreLittleEndianWithVersionFirst) {
  // One byte in, so that the write is unaligned.
  std::array<uint8_t, 12> buffer{};
  // Four different length bytes make any swap visible. The ten header bytes fill indexes 1 to 10,
  // and the zeros expected at 0 and 11 show that the neighbours keep their value.
  VelmarWriteHeader(buffer.data() + 1, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, 0x0A0B0C0D);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
            (Bytes{0x00, 0x01, 0x02, 0x03, 0x00, 0x02, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x00}));

  VELMAR_HEADER header{};
  // The size given covers the header alone, although the header announces a huge payload: reading
  // it must not depend on the payload having arrived.
  ASSERT_TRUE(VelmarReadHeader(buffer.data() + 1, 10, &header));
  EXPECT_TRUE(VelmarIsValidHeader(header));
  EXPECT_EQ(Val(header.major_type), VELMAR_MAJOR_NOTIFICATION);
  EXPECT_EQ(Val(header.minor_type), VELMAR_NOTIFICATION_VIEW_CHANGED);
  EXPECT_EQ(Val(header.message_length), 0x0A0B0C0Du);
}

TEST(VelmarHeader, ZeroLengthHeaderIsAWholePacket) {
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, std::span<const uint8_t>());
  EXPECT_EQ(packet, (Bytes{0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));

  VELMAR_HEADER header{};
  ASSERT_TRUE(VelmarReadHeader(packet.data(), packet.size(), &header));
  EXPECT_TRUE(VelmarIsValidHeader(header));
  // message_length counts what follows the header and leaves the header itself out, here 10 + 0.
  EXPECT_EQ(VELMAR_HEADER_SIZE + header.message_length, packet.size());
}

TEST(VelmarHeader, RecordPacketCarriesTheRecordBytes) {
  // 2560 is 0x0A00 and 1600 is 0x0640, so after the OnOff byte the payload reads 00 0A 40 06. The
  // length field is 5, the packed size of the record.
  const DISP_EXTEND extend{1, 2560, 1600};
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_DISP_EXTEND, extend);
  EXPECT_EQ(packet, (Bytes{0x01, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00,  //
                           0x01, 0x00, 0x0A, 0x40, 0x06}));
}

struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool read;
  // Consulted only when read is true; in the rows that are too short it is a filler.
  bool valid;
};

class HeaderCheck : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, ReadsAndJudges) {
  const HeaderCase& c = GetParam();
  VELMAR_HEADER header{};
  // An empty vector may hand over a null pointer, so the size has to be judged before any byte is
  // touched. A wrong answer ends the test here, since the header would mean nothing.
  ASSERT_EQ(VelmarReadHeader(c.bytes.data(), c.bytes.size(), &header), c.read);
  if (c.read) {
    EXPECT_EQ(VelmarIsValidHeader(header), c.valid);
  }
}

// Reading and validity are separate verdicts: ten bytes are enough to read, whatever they say.
// MajorHighByte holds major 0x0100, which a check of the low byte alone would mistake for a
// request. Notification announces four payload bytes that are not there and is still valid, so
// validity says nothing about completeness.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheck,
    testing::Values(HeaderCase{"Request", {1, 2, 0, 0, 4, 0, 0, 0, 0, 0}, true, true},
                    HeaderCase{"Notification", {1, 2, 3, 0, 5, 0, 4, 0, 0, 0}, true, true},
                    HeaderCase{"MajorMaxIsNeverSent", {1, 2, 4, 0, 0, 0, 0, 0, 0, 0}, true, false},
                    HeaderCase{"MajorHighByte", {1, 2, 0, 1, 0, 0, 0, 0, 0, 0}, true, false},
                    HeaderCase{"VersionSwapped", {2, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},
                    HeaderCase{"NineBytes", {1, 2, 0, 0, 0, 0, 0, 0, 0}, false, false},
                    HeaderCase{"Empty", {}, false, false}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(VelmarResponse, FifteenBytes) {
  // Guard byte after the packet must stay untouched.
  std::array<uint8_t, 16> buffer;
  // A nonzero fill proves that the packet's zero bytes are really written, such as the failure
  // result and the upper bytes of the error.
  buffer.fill(0xEE);
  VelmarWriteResponsePacket(buffer.data(), VELMAR_MINOR_CONNECT_PORT,
                            {RESULT_FAILURE, VELMAR_ERROR_OTHER_DEVICE_CONNECTED});
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
            (Bytes{0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00,  //
                   0x00, 0x09, 0x00, 0x00, 0x00, 0xEE}));

  // Written over the previous packet without a new fill. The error value goes out as given even
  // beside a success result; it is not cleared.
  VelmarWriteResponsePacket(buffer.data(), VELMAR_MINOR_START, {RESULT_SUCCESS, 0x01020304});
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
            (Bytes{0x01, 0x02, 0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00,  //
                   0x01, 0x04, 0x03, 0x02, 0x01, 0xEE}));
}

// ---------------------------------------------------------------------------------------------
// ZELNOR_ERROR to VELMAR_ERROR

static_assert(VelmarErrorFromZelnorError(-40) == 28 && VelmarErrorFromZelnorError(-133) == 48);

struct ErrorCase {
  int zelnor;
  int32_t velmar;
};

class ErrorConversion : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorConversion, FollowsTheTable) {
  EXPECT_EQ(VelmarErrorFromZelnorError(GetParam().zelnor), GetParam().velmar);
}

// The rows sit at the edges of each mapped run and in the gaps between runs. -20 to -24 ends at
// 24, and -25 already falls back to 12. 12 is also the proper result for -1, so that row alone
// cannot tell a mapping from the fallback. Zero and positive codes fall back too: 40 gives 12
// where -40 gives 28. INT_MIN catches a conversion that negates its argument as an int.
INSTANTIATE_TEST_SUITE_P(
    Part1103, ErrorConversion,
    testing::Values(ErrorCase{-1, 12}, ErrorCase{-2, 13}, ErrorCase{-7, 18}, ErrorCase{-8, 12},
                    ErrorCase{-9, 12}, ErrorCase{-10, 19}, ErrorCase{-11, 12}, ErrorCase{-19, 12},
                    ErrorCase{-20, 20}, ErrorCase{-24, 24}, ErrorCase{-25, 12}, ErrorCase{-29, 12},
                    ErrorCase{-30, 25}, ErrorCase{-31, 26}, ErrorCase{-32, 27}, ErrorCase{-33, 12},
                    ErrorCase{-39, 12}, ErrorCase{-40, 28}, ErrorCase{-41, 12}, ErrorCase{-45, 12},
                    ErrorCase{-50, 29}, ErrorCase{-60, 30}, ErrorCase{-70, 31}, ErrorCase{-80, 32},
                    ErrorCase{-90, 33}, ErrorCase{-100, 34}, ErrorCase{-110, 12}, ErrorCase{-119, 12},
                    ErrorCase{-120, 35}, ErrorCase{-131, 46}, ErrorCase{-133, 48}, ErrorCase{-134, 12},
                    ErrorCase{-1000, 12}, ErrorCase{INT_MIN, 12}, ErrorCase{0, 12}, ErrorCase{1, 12},
                    ErrorCase{40, 12}, ErrorCase{INT_MAX, 12}),
    [](const testing::TestParamInfo<ErrorCase>& info) {
      const int z = info.param.zelnor;
      // A minus sign is not allowed in a test name, hence the words. Widening comes before
      // negation because -INT_MIN does not fit an int; the name becomes minus2147483648.
      return (z < 0 ? "minus" + std::to_string(-static_cast<int64_t>(z)) : "plus" + std::to_string(z));
    });

// ---------------------------------------------------------------------------------------------
// Log names

static_assert(VelmarMinorTypeName(VELMAR_MAJOR_RESPONSE, 1) != nullptr && VelmarMinorTypeName(5, 0) == nullptr);

struct NameCase {
  unsigned major;
  unsigned minor;
  const char* name;  // nullptr: the caller prints "INVALID_MINOR_TYPE"
};

class MinorNames : public testing::TestWithParam<NameCase> {};

TEST_P(MinorNames, FollowTheUtilitiesTable) {
  const char* got = VelmarMinorTypeName(GetParam().major, GetParam().minor);
  if (GetParam().name == nullptr) {
    EXPECT_EQ(got, nullptr);
  } else {
    ASSERT_NE(got, nullptr);
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(got, GetParam().name);
  }
}

// Two kinds of unknown are kept apart: a minor without a name under majors 0 to 4 gives the text
// "NO MINOR TYPE", while a major from 5 up gives null. Major 4 belongs to the first kind even
// though a header carrying it is judged invalid.
INSTANTIATE_TEST_SUITE_P(
    Part1111, MinorNames,
    testing::Values(NameCase{0, 0, "VELMAR_MINOR_CERTIFICATION"}, NameCase{0, 10, "VELMAR_MINOR_DISP_EXTEND"},
                    NameCase{0, 12, "VELMAR_MINOR_CONNECT_SETTINGS"}, NameCase{0, 13, "NO MINOR TYPE"},
                    NameCase{1, 0, "NO MINOR TYPE"}, NameCase{1, 1, "NO MINOR TYPE"},
                    NameCase{2, 0, "VELMAR_DATA_SCREEN"}, NameCase{2, 8, "VELMAR_DATA_SCREEN_EX"},
                    NameCase{2, 9, "NO MINOR TYPE"}, NameCase{2, 10, "NO MINOR TYPE"},
                    NameCase{3, 2, "VELMAR_NOTIFICATION_VIEW_CHANGED"},
                    NameCase{3, 7, "VELMAR_NOTIFICATION_USBC_STATUS"}, NameCase{3, 8, "NO MINOR TYPE"},
                    NameCase{3, 0xFFFF, "NO MINOR TYPE"}, NameCase{4, 0, "NO MINOR TYPE"},
                    NameCase{5, 0, nullptr}, NameCase{0xFFFF, 1, nullptr}),
    [](const testing::TestParamInfo<NameCase>& info) {
      // Built from the numbers because names must be unique within the suite, and "NO MINOR TYPE"
      // occurs in many rows.
      return "major" + std::to_string(info.param.major) + "_minor" + std::to_string(info.param.minor);
    });

TEST(MajorNames, ZeroToFourThenNull) {
  const char* const want[] = {"VELMAR_MAJOR_REQUEST", "VELMAR_MAJOR_RESPONSE", "VELMAR_MAJOR_DATA",
                              "VELMAR_MAJOR_NOTIFICATION", "VELMAR_MAJOR_MAX"};
  // The array index is the major type, so the order of the names is part of what is checked.
  for (unsigned major = 0; major < std::size(want); ++major) EXPECT_STREQ(VelmarMajorTypeName(major), want[major]);
  EXPECT_EQ(VelmarMajorTypeName(5), nullptr);
  EXPECT_EQ(VelmarMajorTypeName(0xFFFF), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Payload readers

struct U32Case {
  size_t length;
  bool ok;
};

class U32Payload : public testing::TestWithParam<U32Case> {};

TEST_P(U32Payload, NeedsFourBytes) {
  // Exactly `length` bytes of a heap block at an odd address, so ASan sees any over-read.
  std::vector<uint8_t> block(GetParam().length + 1);
  // For length 0 this points just past the block, which is allowed as long as nothing reads
  // through it.
  uint8_t* payload = block.data() + 1;
  const uint8_t value[] = {0x07, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  std::memcpy(payload, value, std::min(GetParam().length, sizeof value));

  // A value no accepted row produces, so that a refused read can be seen to leave the output
  // alone.
  uint32_t out = 0xFFFFFFFF;
  EXPECT_EQ(VelmarReadU32Payload(payload, GetParam().length, &out), GetParam().ok);
  // With length 8 the result is still 7: only the first four bytes count, and the longer payload
  // is accepted, unlike the exact size that record payloads need.
  EXPECT_EQ(out, GetParam().ok ? 7u : 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Lengths, U32Payload,
                         testing::Values(U32Case{0, false}, U32Case{3, false}, U32Case{4, true}, U32Case{8, true}),
                         [](const testing::TestParamInfo<U32Case>& info) {
                           return "length" + std::to_string(info.param.length);
                         });

TEST(U32Payload, NullPayloadIsRefused) {
  uint32_t out = 0;
  // The length would be sufficient, so the null pointer alone must cause the refusal.
  EXPECT_FALSE(VelmarReadU32Payload(nullptr, 4, &out));
}

TEST(ScreenPage, AboveThreeCountsAsThree) {
  EXPECT_EQ(VelmarClampScreenPage(0), 0u);
  EXPECT_EQ(VelmarClampScreenPage(VELMAR_SCREEN_DISPLAY_PAGE), 1u);
  EXPECT_EQ(VelmarClampScreenPage(3), 3u);
  EXPECT_EQ(VelmarClampScreenPage(7), 3u);
  // A clamp done in signed arithmetic would see -1 here and let it through.
  EXPECT_EQ(VelmarClampScreenPage(UINT32_MAX), 3u);
}

TEST(RecordPayload, OnlyTheExactSize) {
  CONFIRMATION_INFO sent{};
  sent.certificationType = CERTIFICATION_TYPE_AUTO;
  sent.nameLength = static_cast<uint32_t>(VelmarPutText(sent, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), u"Tab S9"));
  // Eighteen characters go into a field of 30 bytes, which holds 15 UTF-16 units. The count
  // returned is what was stored, not what was offered, and no unit is kept back for a terminator.
  sent.codeLength = static_cast<uint32_t>(
      VelmarPutText(sent, VELMAR_TEXT(CONFIRMATION_INFO, connectionCode), u"0123456789ABCDEFGH"));
  EXPECT_EQ(sent.codeLength, VELMAR_CONNECTION_CODE_UNITS);
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION, sent);
  // Points into packet, which must therefore outlive every read below.
  const uint8_t* payload = packet.data() + VELMAR_HEADER_SIZE;

  CONFIRMATION_INFO got{};
  EXPECT_FALSE(VelmarReadRecordPayload(payload, 169, &got));
  // Only 170 bytes follow the header, so the size must be refused before anything is copied.
  EXPECT_FALSE(VelmarReadRecordPayload(payload, 171, &got));
  ASSERT_TRUE(VelmarReadRecordPayload(payload, 170, &got));
  EXPECT_EQ(Val(got.certificationType), static_cast<uint32_t>(CERTIFICATION_TYPE_AUTO));
  EXPECT_EQ(VelmarGetText(got, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), got.nameLength), u"Tab S9");
  EXPECT_EQ(VelmarGetText(got, VELMAR_TEXT(CONFIRMATION_INFO, connectionCode), got.codeLength), u"0123456789ABCDE");
  // A length from the wire beyond the field is cut to the field.
  EXPECT_EQ(VelmarGetText(got, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), 0xFFFFFFFFu).size(), VELMAR_NAME_UNITS);
}

TEST(Ports, FiveThousandOneHundredTenPlusType) {
  EXPECT_EQ(VelmarPortOfType(VELMAR_PORT_TYPE_USBC), 5110);
  EXPECT_EQ(VelmarPortOfType(VELMAR_PORT_TYPE_BROADCAST), 5111);
  EXPECT_EQ(VelmarPortOfType(VELMAR_PORT_TYPE_CONTROL), 5112);
  EXPECT_EQ(VelmarPortOfType(VELMAR_PORT_TYPE_CURSOR), 5116);
  // The types run from 0 to 6, giving ports 5110 to 5116, so the count is one more than the
  // cursor's type.
  EXPECT_EQ(VELMAR_PORT_TYPE_COUNT, 7);
}

}  // namespace
