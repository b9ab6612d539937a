// PC_SET_INFO as built by VelmarFillPcSetInfo, read back byte by byte at the protocol's offsets.
#include "velmar/velmar_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The three offsets fit nine entries of each kind: 11 + 9 * 144 = 1307, where the OS bytes start,
// and 1415 + 9 * 256 = 3719, the end of the record.
constexpr size_t kShort = 11;    // first short entry
constexpr size_t kLong = 1415;   // first long entry
constexpr size_t kOs = 1307;     // OS type, major, minor, OS_extra

// The record as raw bytes, written and read at the table's offsets, independent of the structs.
struct Image {
  std::array<uint8_t, 3719> b{};

  // Writes the low size bytes of value, least significant first, so Put(7, 5120, 2) stores 00 14.
  // The caller keeps at + size within the record.
  void Put(size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint64_t Get(size_t at, size_t size) const {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{b[at + i]} << (8 * i);
    return value;
  }
  void PutText(size_t at, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) Put(at + 2 * i, text[i], 2);
  }
  // Reads a fixed number of units and does not stop at a NUL, so a test can also check the padding
  // after a name.
  std::u16string Text(size_t at, size_t units) const {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) text += static_cast<char16_t>(Get(at + 2 * i, 2));
    return text;
  }
  // Both entries of display i as the table describes them.
  void PutEntry(size_t i, uint16_t index, std::u16string_view name, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    // A short entry is 144 bytes: index and name length take 4, the name field 64 units or 128
    // bytes, which puts x at 132. The long entry has 4-byte index and length fields, so its name
    // starts at 8 and x follows at 136.
    const size_t s = kShort + 144 * i;
    Put(s, index, 2);
    Put(s + 2, name.size(), 2);
    PutText(s + 4, name);
    // Negative coordinates are stored as two's complement: -1280 becomes 00 FB FF FF.
    Put(s + 132, static_cast<uint32_t>(x), 4);
    Put(s + 136, static_cast<uint32_t>(y), 4);
    Put(s + 140, w, 2);
    Put(s + 142, h, 2);
    const size_t l = kLong + 256 * i;
    Put(l, index, 4);
    Put(l + 4, name.size(), 4);
    PutText(l + 8, name);
    Put(l + 136, static_cast<uint32_t>(x), 4);
    Put(l + 140, static_cast<uint32_t>(y), 4);
    Put(l + 144, w, 4);
    Put(l + 148, h, 4);
    // Each described long entry carries a 1 here; the remaining 100 bytes of the entry stay zero.
    Put(l + 152, 1, 4);
  }
  bool ShortEntryIsZero(size_t i) const { return AllZero(kShort + 144 * i, 144); }
  bool LongEntryIsZero(size_t i) const { return AllZero(kLong + 256 * i, 256); }
  bool AllZero(size_t at, size_t size) const {
    for (size_t k = at; k < at + size; ++k) {
      if (b[k] != 0) return false;
    }
    return true;
  }
};

Image Build(const VelmarPcSetInfoInput& in) {
  PC_SET_INFO info;
  std::memset(&info, 0xCD, sizeof info);  // the builder must clear what it does not fill
  EXPECT_TRUE(VelmarFillPcSetInfo(&info, in));
  Image image;
  // The copy relies on PC_SET_INFO being no larger than the 3719 bytes of the image.
  std::memcpy(image.b.data(), &info, sizeof info);
  return image;
}

// Offset of the first byte where two images differ, for a readable failure.
testing::AssertionResult SameBytes(const Image& got, const Image& want) {
  for (size_t i = 0; i < got.b.size(); ++i) {
    if (got.b[i] != want.b[i]) {
      return testing::AssertionFailure() << "first difference at byte " << i << ": got " << int(got.b[i])
                                         << ", want " << int(want.b[i]);
    }
  }
  return testing::AssertionSuccess();
}

VelmarDisplayDesc TotalScreen(uint32_t w, uint32_t h) {
  return {VELMAR_TOTAL_SCREEN_INDEX, u"Total Screen", 0, 0, w, h, false};
}

TEST(PcSetInfo, ThreeDisplaysAndTotalScreenMatchTheTableByteForByte) {
  // The total spans all three monitors: x runs from -1280 to 1920 + 1920 = 3840, which is 5120
  // wide, and y from -24 to 1200, which is 1224 high.
  const VelmarDisplayDesc displays[] = {
      {0, u"Primary", 0, 0, 1920, 1080, false},
      {1, u"DELL U2412M", 1920, 0, 1920, 1200, false},
      {2, u"Left", -1280, -24, 1280, 1024, false},
      {VELMAR_TOTAL_SCREEN_INDEX, u"Total Screen", -1280, -24, 5120, 1224, false},
  };
  VelmarPcSetInfoInput in;
  in.AutoTilt = 1;
  in.ScreenMode = 2;
  in.TotalWidth = 5120;
  in.TotalHeight = 1224;
  in.OS_ver_major = 6;
  in.OS_ver_minor = 1;
  in.OS_extra = VELMAR_SRV_OS_EXTRA_EDITION_READ;
  in.displays = displays;

  Image want;
  want.Put(0, 1, 1);
  // Byte 3 is expected to be 1 even for an input with no field set, as EmptyListCountsNothing
  // shows.
  want.Put(3, 1, 1);
  want.Put(4, 2, 1);
  // Four descriptors go in but the count is 3, because the Total Screen is neither counted nor
  // given an entry.
  want.Put(5, 3, 2);
  want.Put(7, 5120, 2);
  want.Put(9, 1224, 2);
  want.PutEntry(0, 0, u"Primary", 0, 0, 1920, 1080);
  want.PutEntry(1, 1, u"DELL U2412M", 1920, 0, 1920, 1200);
  want.PutEntry(2, 2, u"Left", -1280, -24, 1280, 1024);
  want.Put(kOs, 0, 1);
  want.Put(kOs + 1, 6, 1);
  want.Put(kOs + 2, 1, 1);
  // A plain 8 instead of the constant, so that a changed constant fails here.
  want.Put(kOs + 3, 8, 1);

  const Image got = Build(in);
  EXPECT_TRUE(SameBytes(got, want));
  EXPECT_TRUE(got.ShortEntryIsZero(3));
  EXPECT_TRUE(got.LongEntryIsZero(3));
}

TEST(PcSetInfo, TenDisplaysDescribeOnlyNineAndKeepTheOsBytes) {
  std::vector<std::u16string> names;
  std::vector<VelmarDisplayDesc> displays;
  // All names are stored before the first descriptor is made: descriptors only view their text,
  // and a growing vector would move the strings.
  for (uint16_t i = 0; i < 10; ++i) names.push_back(u"D" + std::u16string(1, char16_t(u'0' + i)));
  for (uint16_t i = 0; i < 10; ++i) displays.push_back({i, names[i], 800 * i, 0, 800, 600, false});
  displays.push_back(TotalScreen(8000, 600));

  VelmarPcSetInfoInput in;
  in.OS_type = 0;
  in.OS_ver_major = 10;
  in.OS_ver_minor = 0;
  in.OS_extra = VELMAR_SRV_OS_EXTRA_EDITION_READ;
  in.displays = displays;
  const Image got = Build(in);

  // The tenth display is dropped from the count as well as from the entries, since a tenth long
  // entry would start at 3719, past the end of the record.
  EXPECT_EQ(got.Get(5, 2), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(got.Get(kShort + 144 * i, 2), i) << "short entry " << i;
    EXPECT_EQ(got.Get(kLong + 256 * i, 4), i) << "long entry " << i;
    EXPECT_EQ(got.Text(kLong + 256 * i + 8, 2), names[i]);
  }
  // Entry 9 would start at the OS bytes.
  EXPECT_EQ(got.Get(kOs, 1), 0u);
  EXPECT_EQ(got.Get(kOs + 1, 1), 10u);
  EXPECT_EQ(got.Get(kOs + 2, 1), 0u);
  EXPECT_EQ(got.Get(kOs + 3, 1), 8u);
  // The gap between the OS bytes and the first long entry, 1311 to 1414, must be cleared too;
  // Build filled it with 0xCD.
  EXPECT_TRUE(got.AllZero(kOs + 4, kLong - (kOs + 4)));
}

TEST(PcSetInfo, EmptyListCountsNothing) {
  VelmarPcSetInfoInput in;
  Image want;
  want.Put(3, 1, 1);
  EXPECT_TRUE(SameBytes(Build(in), want));

  // A list holding just the Total Screen must give the same record as an empty one.
  const VelmarDisplayDesc onlyTotal[] = {TotalScreen(800, 600)};
  in.displays = onlyTotal;
  EXPECT_TRUE(SameBytes(Build(in), want));
}

TEST(PcSetInfo, NullDestinationIsRefused) {
  EXPECT_FALSE(VelmarFillPcSetInfo(nullptr, VelmarPcSetInfoInput{}));
}

TEST(PcSetInfo, LongNamesAreCutToTheField) {
  const std::u16string longName(70, u'n');
  char16_t stored[64] = u"Primary";  // a zero-filled name array as the display list keeps it
  const VelmarDisplayDesc displays[] = {
      {0, std::u16string_view(stored, 64), 0, 0, 800, 600, false},
      {1, longName, 800, 0, 1024, 768, false},
      TotalScreen(1824, 768),
  };
  VelmarPcSetInfoInput in;
  in.displays = displays;
  const Image got = Build(in);

  // The view is 64 units long, but the length sent stops at the first NUL: 7 for "Primary".
  EXPECT_EQ(got.Get(kShort + 2, 2), 7u);
  EXPECT_EQ(got.Get(kLong + 4, 4), 7u);
  const size_t s = kShort + 144, l = kLong + 256;
  // A plain name may fill all 64 units, leaving no room for a terminator, so the length field
  // alone marks its end.
  EXPECT_EQ(got.Get(s + 2, 2), 64u);
  EXPECT_EQ(got.Get(l + 4, 4), 64u);
  EXPECT_EQ(got.Text(s + 4, 64), longName.substr(0, 64));
  EXPECT_EQ(got.Get(s + 132, 4), 800u);  // x right after the name is intact
  EXPECT_EQ(got.Get(l + 136, 4), 800u);
}

// The extend-mode monitor is named "[VEXT]" + its name, cut to 63 units.
struct VextCase {
  size_t nameUnits;
  // The smaller of 6 + nameUnits and 63, where 6 is the length of "[VEXT]".
  size_t sentUnits;
};

class VextName : public testing::TestWithParam<VextCase> {};

TEST_P(VextName, PrefixedAndCutInBothEntries) {
  std::u16string name;
  // Running letters instead of one repeated letter make a shifted or wrongly cut name show up in
  // the comparison.
  for (size_t i = 0; i < GetParam().nameUnits; ++i) name += static_cast<char16_t>(u'a' + i % 26);
  const VelmarDisplayDesc displays[] = {
      {0, u"Primary", 0, 0, 1920, 1080, false},
      {1, name, 1920, 0, 1280, 800, true},
      TotalScreen(3200, 1080),
  };
  VelmarPcSetInfoInput in;
  in.displays = displays;
  const Image got = Build(in);

  const std::u16string want = (u"[VEXT]" + name).substr(0, GetParam().sentUnits);
  const size_t s = kShort + 144, l = kLong + 256;
  EXPECT_EQ(got.Get(s + 2, 2), GetParam().sentUnits);
  EXPECT_EQ(got.Get(l + 4, 4), GetParam().sentUnits);
  // Compares the whole field, so the units after the name must be zero. At 63 units that still
  // leaves one NUL at the end.
  EXPECT_EQ(got.Text(s + 4, 64), want + std::u16string(64 - want.size(), u'\0'));
  EXPECT_EQ(got.Text(l + 8, 64), want + std::u16string(64 - want.size(), u'\0'));
  // Compared for equality, so the extend bit must be set with no other bit beside it.
  EXPECT_EQ(got.Get(kOs + 3, 1), VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR);
  EXPECT_EQ(got.Get(kShort + 2, 2), 7u);  // the other display keeps its plain name
}

// The lengths sit around the cut: 57 + 6 = 63 just fits, 58 loses one unit, and 64 would fill the
// field even without the prefix.
INSTANTIATE_TEST_SUITE_P(Lengths, VextName,
                         testing::Values(VextCase{12, 18}, VextCase{0, 6}, VextCase{57, 63}, VextCase{58, 63},
                                         VextCase{60, 63}, VextCase{64, 63}),
                         [](const testing::TestParamInfo<VextCase>& info) {
                           return "name" + std::to_string(info.param.nameUnits);
                         });

TEST(PcSetInfo, OsExtraBits) {
  std::vector<VelmarDisplayDesc> displays;
  // Only the last of the ten, index 9, is marked as the extend-mode monitor.
  for (uint16_t i = 0; i < 10; ++i) displays.push_back({i, u"D", 0, 0, 800, 600, i == 9});
  displays.push_back(TotalScreen(8000, 600));

  VelmarPcSetInfoInput in;
  in.OS_extra = VELMAR_SRV_OS_EXTRA_EDITION_READ;
  in.displays = displays;
  // The extend-mode monitor is the tenth display, which is not described.
  EXPECT_EQ(Build(in).Get(kOs + 3, 1), VELMAR_SRV_OS_EXTRA_EDITION_READ);

  // This bit comes from the flag and is added to the caller's OS_extra, not put in its place.
  in.bNoExistVirtualDisplay = true;
  EXPECT_EQ(Build(in).Get(kOs + 3, 1), VELMAR_SRV_OS_EXTRA_EDITION_READ | VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT);

  // Index 8 is the last display that gets an entry, so now the extend bit appears. in.displays
  // refers to this vector, so the change reaches the next Build without assigning it again.
  displays[8].isExtendModeMonitor = true;
  EXPECT_EQ(Build(in).Get(kOs + 3, 1), VELMAR_SRV_OS_EXTRA_EDITION_READ | VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT |
                                           VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR);
}

}  // namespace
