// The log line byte for byte, and which lines go where.
#include <errno.h>

#include <string>

#include "dbgout_test_support.h"

namespace {

using dbgout_test::DbgOutTest;
using dbgout_test::Exists;
using dbgout_test::Prefix;
using dbgout_test::ReadFile;
using dbgout_test::SplitLines;
using dbgout_test::WithoutStamp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Logs through DbgOut and compares what arrives on stderr and in the log file with text built by
// Prefix. The fixture gives every test a fresh data folder and settings that send lines to the
// file only; a test that looks at stderr applies its own with DlSetDebugParam first. Those
// settings and the project name are process-wide, so they hold until the next call changes them.
// CaptureStderr has to come before the logging call, and GetCapturedStderr ends the capture and
// returns the text. Tables cover the area names, level names and filter rules.
const std::string kDefaultProject = "Zelnor Windows Server";

TEST_F(DbgOutTest, LineIsExactOnStderrAndInTheFile) {
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
    CaptureStderr();
    EXPECT_TRUE(DbgOut(DBG_SOCKET, DBG_ERR, "ZelnorCore_Socket_Send", 42, 0,
                       L"send failed %d on %s port %S", -3, L"DATA", "5113"));
    // The message is followed by a space and "\r\n", which are part of the line's format. The
    // stderr copy carries no time stamp; the file copy does, and is otherwise the same.
    const std::string expected = Prefix("DBG_SOCKET", "DBG_ERR", kDefaultProject,
                                        "ZelnorCore_Socket_Send", 42) +
                                 "send failed -3 on DATA port 5113 \r\n";
    EXPECT_EQ(GetCapturedStderr(), expected);

    const std::string file = ReadFile(LogFile(0));
    const auto lines = SplitLines(file);
    // ASSERT leaves the test here on a wrong count, so lines[0] below is never read from an empty
    // vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutStamp(lines[0]) + "\r\n", expected);
    // SplitLines also accepts a last line without an ending, and the check above adds "\r\n"
    // itself, so the file's real last two bytes are checked separately.
    EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
}

// Relies on the fixture's settings, file level DBG_TRACE and console level DBG_NONE. The wide
// argument has characters of 2, 3 and 4 UTF-8 bytes; the narrow one is UTF-8 already and must come
// out unchanged.
TEST_F(DbgOutTest, FileCopyIsUtf8) {
    EXPECT_TRUE(DbgOut(DBG_UI, DBG_ERR, "Fn", 1, 0, L"%s %S", L"\u00fc\u20ac\U0001F600",
                       "caf\xc3\xa9"));
    const auto lines = SplitLines(ReadFile(LogFile(0)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutStamp(lines[0]), Prefix("DBG_UI", "DBG_ERR", kDefaultProject, "Fn", 1) +
                                          "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80 caf\xc3\xa9 ");
}

// Shared by both name suites: value is passed as the line's area in one and as its level in the
// other.
struct NameCase {
    const char* name;
    uint32_t value;
    const char* printed;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because TestWithParam would bring in a second ::testing::Test
// base beside the one of DbgOutTest.
class AreaNameTest : public DbgOutTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AreaNameTest, PrintsTheAreaAsAWhole) {
    // With all 32 bits enabled, even the unassigned bit 0x8000 passes the area filter and gets as
    // far as being named.
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_NONE);
    CaptureStderr();
    EXPECT_TRUE(DbgOut(GetParam().value, DBG_ERR, "F", 7, 0, L"m"));
    EXPECT_EQ(GetCapturedStderr(),
              Prefix(GetParam().printed, "DBG_ERR", kDefaultProject, "F", 7) + "m \r\n");
}

// The name belongs to the whole value, not to its bits: 0x3 is DBG_GENERAL and DBG_AIR together
// and prints as unknown, while DBG_ALL has a name of its own.
INSTANTIATE_TEST_SUITE_P(
    Areas, AreaNameTest,
    ::testing::Values(NameCase{"General", DBG_GENERAL, "DBG_GENERAL"},
                      NameCase{"Air", DBG_AIR, "DBG_AIR"},
                      NameCase{"Usb", DBG_USB, "DBG_USB"},
                      NameCase{"Itunes", DBG_ITUNES, "DBG_ITUNES"},
                      NameCase{"Adb", DBG_ADB, "DBG_ADB"},
                      NameCase{"Client", DBG_CLIENT, "DBG_CLIENT"},
                      NameCase{"Disp", DBG_DISP, "DBG_DISP"},
                      NameCase{"Cursor", DBG_CURSOR, "DBG_CURSOR"},
                      NameCase{"Socket", DBG_SOCKET, "DBG_SOCKET"},
                      NameCase{"Hid", DBG_HID, "DBG_HID"},
                      NameCase{"Application", DBG_APPLICATION, "DBG_APPLICATION"},
                      NameCase{"Sound", DBG_SOUND, "DBG_SOUND"},
                      NameCase{"Google", DBG_GOOGLE, "DBG_GOOGLE"},
                      NameCase{"Sdk", DBG_SDK, "DBG_SDK"},
                      NameCase{"Ui", DBG_UI, "DBG_UI"},
                      NameCase{"All", DBG_ALL, "DBG_ALL"},
                      NameCase{"TwoAreas", 0x3u, "DBG_AREA_UNKNOWN"},
                      NameCase{"UnusedBit", 0x8000u, "DBG_AREA_UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

class LevelNameTest : public DbgOutTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LevelNameTest, PrintsTheLevel) {
    // The highest possible console level lets every row through, including 0x10000, which is a
    // file setting and has no name as a line's level.
    DlSetDebugParam(DBG_ALL, 0xFFFFFFFFu, DBG_NONE);
    CaptureStderr();
    EXPECT_TRUE(DbgOut(DBG_GENERAL, GetParam().value, "F", 7, 0, L"m"));
    EXPECT_EQ(GetCapturedStderr(),
              Prefix("DBG_GENERAL", GetParam().printed, kDefaultProject, "F", 7) + "m \r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelNameTest,
    ::testing::Values(NameCase{"None", DBG_NONE, "DBG_NONE"}, NameCase{"Err", DBG_ERR, "DBG_ERR"},
                      NameCase{"Warn", DBG_WARN, "DBG_WARN"},
                      NameCase{"Trace", DBG_TRACE, "DBG_TRACE"},
                      NameCase{"Info", DBG_INFO, "DBG_INFO"},
                      NameCase{"Verb", DBG_VERB, "DBG_VERB"},
                      NameCase{"Six", 6u, "DBG_LEVEL_UNKNOWN"},
                      NameCase{"FlaggedFileLevel", DBG_FILE_LEVEL_FLAGGED, "DBG_LEVEL_UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbgOutTest, ProjectNameIsPrintedAndEmptyPrintsEmpty) {
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_NONE);
    // Has to follow DlSetDebugParam, which would replace the empty name with the default. Left
    // empty, it is printed as the word "empty".
    DlSetDebugParamProjectName("");
    CaptureStderr();
    DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"a");
    DlSetDebugParamProjectName("NXVDRDisp");
    DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"b");
    DlSetDebugParamProjectName(nullptr);  // keeps the name
    DbgOut(DBG_GENERAL, DBG_ERR, "F", 3, 0, L"c");
    EXPECT_EQ(GetCapturedStderr(), Prefix("DBG_GENERAL", "DBG_ERR", "empty", "F", 1) + "a \r\n" +
                                       Prefix("DBG_GENERAL", "DBG_ERR", "NXVDRDisp", "F", 2) +
                                       "b \r\n" +
                                       Prefix("DBG_GENERAL", "DBG_ERR", "NXVDRDisp", "F", 3) +
                                       "c \r\n");

    // Applying settings restores the empty name only.
    DlSetDebugParamProjectName("");
    // The same call that leaves a set name alone brings the default back here, because the name is
    // empty again.
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_NONE);
    CaptureStderr();
    DbgOut(DBG_GENERAL, DBG_ERR, "F", 4, 0, L"d");
    EXPECT_EQ(GetCapturedStderr(),
              Prefix("DBG_GENERAL", "DBG_ERR", kDefaultProject, "F", 4) + "d \r\n");
}

// One row holds the settings, the line that is logged, and the expected outcome. The return value
// is separate from the two destinations because a line can be formatted and still reach neither.
struct FilterCase {
    const char* name;
    uint32_t areas, consoleLevel, fileLevel;
    uint32_t area, level;
    unsigned char fileFlag;
    bool returns, toStderr, toFile;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTest : public DbgOutTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, SendsTheLineWhereItBelongs) {
    const FilterCase& c = GetParam();
    DlSetDebugParam(c.areas, c.consoleLevel, c.fileLevel);
    CaptureStderr();
    EXPECT_EQ(DbgOut(c.area, c.level, "F", 9, c.fileFlag, L"line"), c.returns);
    const std::string err = GetCapturedStderr();
    // The captured text is added to the failure message, to show what was printed when nothing
    // should have been.
    EXPECT_EQ(!err.empty(), c.toStderr) << err;
    // A missing file and an empty one both count as not written.
    EXPECT_EQ(Exists(LogFile(0)) && !ReadFile(LogFile(0)).empty(), c.toFile);
}

// A line passes when it shares an area bit with the mask and its level is not above the
// destination's. In ConsoleOnly, level 3 is within console level 4 but above file level 2. With
// DBG_FILE_LEVEL_FLAGGED the file takes a line by its flag being exactly 1, whatever its level,
// and DbgOut returns true even when flag 0 or 2 keeps it out. With the mask at 0, even DBG_ALL
// shares no bit.
INSTANTIATE_TEST_SUITE_P(
    Settings, FilterTest,
    ::testing::Values(
        FilterCase{"NothingBeforeSettings", 0, 5, 5, DBG_ALL, DBG_ERR, 1, false, false, false},
        FilterCase{"NoSharedArea", DBG_SOCKET, 5, 5, DBG_HID, DBG_ERR, 0, false, false, false},
        FilterCase{"AllWithOneAreaEnabled", DBG_HID, 5, 5, DBG_ALL, DBG_ERR, 0, true, true, true},
        FilterCase{"SharedBit", DBG_HID, 5, 5, DBG_HID | DBG_UI, DBG_ERR, 0, true, true, true},
        FilterCase{"LevelAboveBoth", DBG_ALL, 2, 3, DBG_UI, DBG_INFO, 1, false, false, false},
        FilterCase{"ConsoleOnly", DBG_ALL, 4, 2, DBG_UI, DBG_TRACE, 0, true, true, false},
        FilterCase{"FileOnly", DBG_ALL, 2, 4, DBG_UI, DBG_TRACE, 0, true, false, true},
        FilterCase{"AtBothLevels", DBG_ALL, 3, 3, DBG_UI, DBG_TRACE, 0, true, true, true},
        FilterCase{"FlaggedFileFlag1", DBG_ALL, 0, DBG_FILE_LEVEL_FLAGGED, DBG_UI, DBG_VERB, 1,
                   true, false, true},
        FilterCase{"FlaggedFileFlag0GoesNowhere", DBG_ALL, 0, DBG_FILE_LEVEL_FLAGGED, DBG_UI,
                   DBG_VERB, 0, true, false, false},
        FilterCase{"FlaggedFileFlagOtherThan1", DBG_ALL, 0, DBG_FILE_LEVEL_FLAGGED, DBG_UI,
                   DBG_VERB, 2, true, false, false},
        FilterCase{"FlaggedFileConsoleStillByLevel", DBG_ALL, 3, DBG_FILE_LEVEL_FLAGGED, DBG_UI,
                   DBG_WARN, 0, true, true, false},
        FilterCase{"FileFlagIgnoredAtOtherFileLevels", DBG_ALL, 0, 3, DBG_UI, DBG_INFO, 1, false,
                   false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbgOutTest, KeepsTheCallersErrno) {
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_TRACE);
    for (int i = 0; i < 2; ++i) {  // the first line creates the folder, the second finds it
        // Set anew in each round, so the second one doesn't depend on what the first left behind.
        // A caller may log a failed call and read errno afterwards, which works only if DbgOut
        // restores it.
        errno = ENOTCONN;
        EXPECT_TRUE(DbgOut(DBG_SOCKET, DBG_ERR, "F", 1, 0, L"connect failed %d", errno));
        EXPECT_EQ(errno, ENOTCONN);
    }
}

TEST_F(DbgOutTest, LongMessageIsCutAndKeepsTheLineEnd) {
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
    const std::wstring longText(3000, L'x');
    CaptureStderr();
    EXPECT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "Long", 1, 0, L"%s", longText.c_str()));
    // A short line after the cut one shows that nothing of the long text is carried over.
    EXPECT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "Next", 2, 0, L"next"));
    const std::string err = GetCapturedStderr();

    const std::string prefix = Prefix("DBG_GENERAL", "DBG_ERR", kDefaultProject, "Long", 1);
    // The limit covers prefix, message and ending together. A prefix of 100 characters, for
    // instance, leaves kMaxLineChars - 103 for the message, the 3 being the space and "\r\n".
    const std::string first =
        prefix + std::string(dbgout::kMaxLineChars - prefix.size() - 3, 'x') + " \r\n";
    const std::string second =
        Prefix("DBG_GENERAL", "DBG_ERR", kDefaultProject, "Next", 2) + "next \r\n";
    EXPECT_EQ(first.size(), dbgout::kMaxLineChars);
    EXPECT_EQ(err, first + second);

    const auto lines = SplitLines(ReadFile(LogFile(0)));
    ASSERT_EQ(lines.size(), 2u);
    // With the stamp removed, the file line is still kMaxLineChars long, so the stamp doesn't
    // count towards the limit.
    EXPECT_EQ(WithoutStamp(lines[0]) + "\r\n", first);
    EXPECT_EQ(WithoutStamp(lines[1]) + "\r\n", second);
}

// Here the function name alone uses up the line, so the prefix itself is cut and no character of
// the message fits. The call still returns true, and the last 3 characters stay reserved for the
// ending, so the next line can't run into this one.
TEST_F(DbgOutTest, OverlongPrefixStillEndsTheLine) {
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_NONE);
    const std::string function(3000, 'f');
    CaptureStderr();
    EXPECT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, function.c_str(), 1, 0, L"lost"));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.size(), dbgout::kMaxLineChars);
    EXPECT_EQ(err.substr(err.size() - 3), " \r\n");
    EXPECT_EQ(err.find("lost"), std::string::npos);
}

}  // namespace
