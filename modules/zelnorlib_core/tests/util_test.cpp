// Windows version tests over the emulated profile, the computer name, names for the log.
#include <gtest/gtest.h>

#include <cstring>

#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"

namespace {

// The expected win8OrLater is the answer for minor version 2, so it turns true at 6.2.
struct VersionCase {
  const char* profile;
  uint32_t major, minor;
  bool win8OrLater;
};

class OsVersion : public ::testing::TestWithParam<VersionCase> {};

// The profile is set for the whole process, so each case sets its own before asking. For 10.0 the
// minor is 0, below the 2 asked for, yet the answer must be true: the major has to count as well.
// Asking for minor + 1 shows that verifyOsVersion wants an exact match.
TEST_P(OsVersion, TrueVersionIsFoundEvenWhenTheReportedOneIsCapped) {
  zelnor::platform::WinVersionProfile profile;
  ASSERT_TRUE(zelnor::platform::ProfileForVersion(GetParam().profile, &profile));
  zelnor::platform::SetSimProfile(profile);
  uint32_t major = 0, minor = 0;
  EXPECT_TRUE(queryOsVersion(&major, &minor));
  EXPECT_EQ(major, GetParam().major);
  EXPECT_EQ(minor, GetParam().minor);
  EXPECT_EQ(verifyOsVersionOrGreater(2), GetParam().win8OrLater);
  EXPECT_TRUE(verifyOsVersion(GetParam().major, GetParam().minor));
  EXPECT_FALSE(verifyOsVersion(GetParam().major, GetParam().minor + 1));
}

INSTANTIATE_TEST_SUITE_P(Profiles, OsVersion,
                         ::testing::Values(VersionCase{"6.0", 6, 0, false}, VersionCase{"6.1", 6, 1, false},
                                           VersionCase{"6.2", 6, 2, true}, VersionCase{"6.3", 6, 3, true},
                                           VersionCase{"10.0", 10, 0, true}),
                         [](const auto& info) {
                           // Test names may not contain dots, so "6.1" becomes "Windows61".
                           std::string n = std::string("Windows") + info.param.profile;
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// The buffer is filled with 'x' first, so an untouched byte 10 proves that nothing was written
// behind the ten characters. A caller has to bound or terminate the text itself.
TEST(ComputerName, CopiesTheNameWithoutATerminator) {
  zelnor::platform::SetSimComputerName("PC-OF-TEST");
  char dest[128];
  std::memset(dest, 'x', sizeof dest);
  ASSERT_EQ(ZelnorCore_GetComputerName(dest), 0);
  EXPECT_EQ(std::string(dest, 10), "PC-OF-TEST");
  EXPECT_EQ(dest[10], 'x');
}

// Holding the converter as a function pointer lets one test body serve the tables of several
// enums.
struct NameCase {
  const char* label;
  const char* (*convert)(int);
  int value;
  const char* expected;
};

class EnumNames : public ::testing::TestWithParam<NameCase> {};

// The comparison is by content and exact, so the trailing spaces of a padded name count too.
TEST_P(EnumNames, KnownAndUnknownValues) {
  EXPECT_STREQ(GetParam().convert(GetParam().value), GetParam().expected);
}

// Two kinds of unknown are kept apart for the notification type: 99 is a value with a name of its
// own, while 7 has none and gets the INVALID text. The labels become test names, so they must be
// unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Tables, EnumNames,
    ::testing::Values(
        NameCase{"NotiType", ZelnorCore_Convert_NOTI_TYPE_to_STRING, 3, "ZELNOR_NOTI_TYPE_OPTION"},
        NameCase{"NotiTypeUnknown99", ZelnorCore_Convert_NOTI_TYPE_to_STRING, 99, "ZELNOR_NOTI_TYPE_UNKNOWN"},
        NameCase{"NotiTypeInvalid", ZelnorCore_Convert_NOTI_TYPE_to_STRING, 7, "INVALID_NOTI_TYPE"},
        NameCase{"NotiSubtype", ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING, 1024,
                 "ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND"},
        NameCase{"NotiSubtypeInvalid", ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING, 7, "INVALID_NOTI_SUBTYPE"},
        NameCase{"Major", ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING, 4, "VELMAR_MAJOR_MAX"},
        NameCase{"MajorInvalid", ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING, 5, "INVALID_MAJOR_TYPE"},
        NameCase{"NetworkPadded", ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING, 0, "CLIENT_NETWORK_WIFI      "},
        NameCase{"NetworkInvalid", ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING, 5,
                 "INVALID_CLIENT_NETWORK_TYPE"}),
    [](const auto& info) { return std::string(info.param.label); });

// There are two fallbacks. A known major with no name for the minor, -1 included, answers "NO
// MINOR TYPE"; a major outside the table, such as 5, answers "INVALID_MINOR_TYPE" whatever the
// minor is.
TEST(EnumNames, MinorNamesDependOnTheMajor) {
  EXPECT_STREQ(ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(VELMAR_MAJOR_REQUEST, 8), "VELMAR_MINOR_CHKCONNECTION");
  EXPECT_STREQ(ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(VELMAR_MAJOR_DATA, 10), "NO MINOR TYPE");
  EXPECT_STREQ(ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(VELMAR_MAJOR_RESPONSE, 1), "NO MINOR TYPE");
  EXPECT_STREQ(ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(VELMAR_MAJOR_REQUEST, -1), "NO MINOR TYPE");
  EXPECT_STREQ(ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(5, 0), "INVALID_MINOR_TYPE");
}

}  // namespace
