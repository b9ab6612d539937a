/*
 * Checks the Windows version, the minimum-version test and the computer name that programs are
 * given, mostly from tables of cases. A version string is turned into a WinVersionProfile, which
 * is either compared field by field or installed with SetSimProfile and then queried through
 * GetSysInfo. Names take the same path through SetSimComputerName. The scripted profile and name
 * outlive a single case, so each case sets its own before it asks. One test skips the scripted
 * values and asks the Linux implementation for the real host name.
 */
#include <gtest/gtest.h>

#include "sysinfo/sysinfo.h"
#include "sysinfo/sysinfo_internal.h"

namespace zelnor::platform {
namespace {

// Holds both the true version and the one reported to programs. They agree up to 6.2; for 6.3 and
// 10.0 the reported version stays 6.2, as Windows does for programs whose manifest does not name
// the newer release.
struct ProfileCase {
  const char* name;
  uint32_t major, minor, build;
  uint16_t spMajor;
  uint32_t reportedMajor, reportedMinor;
  bool hasProductInfo = true;  // GetProductInfo came with Vista
};

class VersionProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(VersionProfiles, MatchTheWindowsRelease) {
  const ProfileCase& c = GetParam();
  WinVersionProfile p;
  ASSERT_TRUE(ProfileForVersion(c.name, &p));
  EXPECT_EQ(p.major, c.major);
  EXPECT_EQ(p.minor, c.minor);
  EXPECT_EQ(p.build, c.build);
  EXPECT_EQ(p.spMajor, c.spMajor);
  // The same for all rows, so it is not a column of the table. The workstation product type below
  // is likewise fixed.
  EXPECT_EQ(p.spMinor, 0);
  EXPECT_EQ(p.reportedMajor, c.reportedMajor);
  EXPECT_EQ(p.reportedMinor, c.reportedMinor);
  EXPECT_EQ(p.productType, 1);  // VER_NT_WORKSTATION
  EXPECT_EQ(p.hasProductInfo, c.hasProductInfo);
  EXPECT_EQ(p.productInfo, c.hasProductInfo ? 0x30u : 0u);  // PRODUCT_PROFESSIONAL, or none
}

INSTANTIATE_TEST_SUITE_P(Table, VersionProfiles,
                         ::testing::Values(ProfileCase{"5.1", 5, 1, 2600, 3, 5, 1, false},
                                           ProfileCase{"6.0", 6, 0, 6002, 2, 6, 0},
                                           ProfileCase{"6.1", 6, 1, 7601, 1, 6, 1},
                                           ProfileCase{"6.2", 6, 2, 9200, 0, 6, 2},
                                           ProfileCase{"6.3", 6, 3, 9600, 0, 6, 2},
                                           ProfileCase{"10.0", 10, 0, 19045, 0, 6, 2}),
                         [](const auto& info) {
                           // Test names may hold letters, digits and underscores but no dots, so
                           // "6.1" becomes Windows_6_1.
                           std::string n = std::string("Windows_") + info.param.name;
                           for (char& c : n) c = c == '.' ? '_' : c;
                           return n;
                         });

// A plain TEST can use this suite name because the parameterized tests are registered under
// Table/VersionProfiles.
TEST(VersionProfiles, UnknownNamesAreRefusedAndFallBackToSeven) {
  WinVersionProfile p;
  // The match must be exact: a trailing space in "6.1 " or a missing minor number in "10" is
  // enough to be refused.
  for (const char* name : {"", "5.0", "5.2", "6.4", "6.1 ", "10", "11.0"}) {
    EXPECT_FALSE(ProfileForVersion(name, &p)) << name;
  }
  // Null, empty and unknown values all end at 6.1 build 7601. The cast gives the list one element
  // type; a bare nullptr beside string literals would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), "", "bogus"}) {
    WinVersionProfile fromEnv = ProfileFromWinVer(value);
    EXPECT_EQ(fromEnv.major, 6u);
    EXPECT_EQ(fromEnv.minor, 1u);
    EXPECT_EQ(fromEnv.build, 7601u);
  }
  // A known value must win over the fallback.
  EXPECT_EQ(ProfileFromWinVer("6.3").minor, 3u);
}

// The profile names the system that is running; the four numbers are the minimum that is asked
// for.
struct AtLeastCase {
  const char* name;
  const char* profile;
  uint32_t major, minor;
  uint16_t spMajor, spMinor;
  bool expected;
};

class IsAtLeast : public ::testing::TestWithParam<AtLeastCase> {};

// VerifyVersionInfo semantics: (major, minor, SP major, SP minor) against the true version.
TEST_P(IsAtLeast, ComparesTheTrueVersion) {
  const AtLeastCase& c = GetParam();
  WinVersionProfile p;
  ASSERT_TRUE(ProfileForVersion(c.profile, &p));
  SetSimProfile(p);
  EXPECT_EQ(GetSysInfo().IsAtLeast(c.major, c.minor, c.spMajor, c.spMinor), c.expected);
}

// The first field that differs decides. 6.1 SP1 against 6.0 SP9: minor 1 is above 0, so the
// service pack is not looked at. 10.0 against 5.99: major 10 is above 5, so 99 does not matter.
// With equal versions the service pack counts, so SP 1.0 fails against SP 1.1. The 6.3 profile
// passes for 6.3 although it reports 6.2, which shows that the true version is compared.
INSTANTIATE_TEST_SUITE_P(Edges, IsAtLeast,
                         ::testing::Values(AtLeastCase{"SevenSp1_Seven", "6.1", 6, 1, 0, 0, true},
                                           AtLeastCase{"SevenSp1_SevenSp1", "6.1", 6, 1, 1, 0, true},
                                           AtLeastCase{"SevenSp1_SevenSp1_1", "6.1", 6, 1, 1, 1, false},
                                           AtLeastCase{"SevenSp1_SevenSp2", "6.1", 6, 1, 2, 0, false},
                                           AtLeastCase{"SevenSp1_VistaSp9", "6.1", 6, 0, 9, 0, true},
                                           AtLeastCase{"SevenSp1_Eight", "6.1", 6, 2, 0, 0, false},
                                           AtLeastCase{"VistaSp2_Seven", "6.0", 6, 1, 0, 0, false},
                                           AtLeastCase{"EightOne_Eight", "6.3", 6, 2, 0, 0, true},
                                           AtLeastCase{"EightOne_EightOne", "6.3", 6, 3, 0, 0, true},
                                           AtLeastCase{"EightOne_6_4", "6.3", 6, 4, 0, 0, false},
                                           AtLeastCase{"EightOne_Ten", "6.3", 10, 0, 0, 0, false},
                                           AtLeastCase{"Ten_EightOne", "10.0", 6, 3, 0, 0, true},
                                           AtLeastCase{"Ten_Five", "10.0", 5, 99, 0, 0, true},
                                           AtLeastCase{"Ten_Eight", "10.0", 6, 2, 0, 0, true},
                                           // A higher version passes whatever service pack is asked.
                                           AtLeastCase{"Ten_SevenSp1", "10.0", 6, 1, 1, 0, true},
                                           AtLeastCase{"EightOne_SevenSp1", "6.3", 6, 1, 1, 0, true},
                                           AtLeastCase{"Ten_TenSp1", "10.0", 10, 0, 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  const char* host;
  const char* expected;
};

class ComputerName : public ::testing::TestWithParam<NameCase> {};

// The name is cut at the first dot, put in upper case and limited to 15 characters, the longest
// NetBIOS computer name.
TEST_P(ComputerName, IsShortUpperCasedAndCut) {
  SetSimComputerName(GetParam().host);
  EXPECT_EQ(GetSysInfo().ComputerName(), GetParam().expected);
}

// "build-server-0042.lab" loses its domain, which leaves 17 characters, and is then cut to the 15
// of "BUILD-SERVER-00". A name of exactly 15 characters stays whole, and an empty host name stays
// empty instead of getting a default.
INSTANTIATE_TEST_SUITE_P(Hosts, ComputerName,
                         ::testing::Values(NameCase{"Plain", "office-pc", "OFFICE-PC"},
                                           NameCase{"Domain", "desk.example.com", "DESK"},
                                           NameCase{"Exactly15", "abcdefghijklmno", "ABCDEFGHIJKLMNO"},
                                           NameCase{"Long", "build-server-0042.lab", "BUILD-SERVER-00"},
                                           NameCase{"LongNoDomain", "averyveryverylonghostname", "AVERYVERYVERYLO"},
                                           NameCase{"Default", "ZELNOR-SIM", "ZELNOR-SIM"},
                                           NameCase{"Empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The machine's host name is not known in advance, so the rules are checked and not a value.
// Calling CreateLinuxSysInfo directly keeps names scripted by earlier tests out of it.
TEST(ComputerName, RealHostNameIsAWindowsName) {
  std::string name = CreateLinuxSysInfo()->ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

}  // namespace
}  // namespace zelnor::platform
