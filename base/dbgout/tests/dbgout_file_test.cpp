// Log files: the folder, the names and the choice between the two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dbgout_test_support.h"

namespace {

using dbgout_test::DbgOutTest;
using dbgout_test::Exists;
using dbgout_test::ReadFile;
using dbgout_test::SplitLines;
using dbgout_test::WithoutStamp;

// Checks which of the two log files a line lands in: files of chosen sizes and times are put on
// disk, lines are logged through DbgOut, and the results are read back. A table of cases drives
// the rotation test, while the other tests steer the folder through environment variables and the
// file name through the log-name setter. A folder once found is cached, so a changed environment
// takes effect only after the cache is cleared or when the earlier lookup failed.
constexpr off_t kMax = DBG_MAX_FILE_SIZE;
// Means "do not create" in a case and "not there" from SizeOf, so the two compare equal without a
// special branch. No real file has this size.
constexpr off_t kAbsent = -1;

off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : kAbsent;
}

std::string Tail(const std::string& path, size_t n) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    const off_t size = lseek(fd, 0, SEEK_END);
    // Asking for no more than the file holds keeps the read offset from going negative: with n =
    // 200, a 60-byte file is read from offset 0.
    std::string text(static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(n))), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), size - static_cast<off_t>(text.size()));
    close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A sparse file of the given size, last written at the given second.
void MakeFile(const std::string& path, off_t size, time_t mtime) {
    if (size == kAbsent) return;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    // Set last, since creating and resizing the file also change its modification time.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct RotationCase {
    const char* name;
    off_t size0, size1;
    time_t mtime0, mtime1;
    // Index of the file that must receive the first line; the other one is 1 - chosen.
    int chosen;
    bool emptied;
    int next;  // file of the line after
};
// GoogleTest picks this up to show the case name in failures instead of the raw bytes of the
// struct.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotationTest : public DbgOutTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, ChoosesTheFileAndKeepsToIt) {
    const RotationCase& c = GetParam();
    std::filesystem::create_directories(LogFolder());
    MakeFile(LogFile(0), c.size0, c.mtime0);
    MakeFile(LogFile(1), c.size1, c.mtime1);
    const std::string chosen = LogFile(c.chosen), other = LogFile(1 - c.chosen);
    const off_t chosenBefore = c.chosen == 0 ? c.size0 : c.size1;
    const off_t otherBefore = c.chosen == 0 ? c.size1 : c.size0;

    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"first"));
    if (c.emptied) {
        const auto lines = SplitLines(ReadFile(chosen));
        // Exactly one line shows that the old content is gone and that the new line was written
        // after the emptying.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(EndsWith(WithoutStamp(lines[0]), "] first ")) << lines[0];
    } else {
        const off_t after = SizeOf(chosen);
        // An absent file counts as -1; raising that to 0 demands that the file now holds
        // something.
        EXPECT_GT(after, std::max<off_t>(chosenBefore, 0));
        EXPECT_TRUE(EndsWith(Tail(chosen, 200), "] first \r\n"));
    }
    // For an absent file this compares -1 with -1, so it also shows that the file was not created.
    EXPECT_EQ(SizeOf(other), otherBefore);

    const off_t chosenAfterFirst = SizeOf(chosen), otherAfterFirst = SizeOf(other);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"second"));
    EXPECT_TRUE(EndsWith(Tail(LogFile(c.next), 200), "] second \r\n"));
    if (c.next == c.chosen) {
        EXPECT_GT(SizeOf(chosen), chosenAfterFirst);
        EXPECT_EQ(SizeOf(other), otherAfterFirst);
    } else {
        // The first line took the chosen file over the maximum, so the second must leave it
        // untouched.
        EXPECT_EQ(SizeOf(chosen), chosenAfterFirst);
    }
}

// The order of these times matters only when both files are over the maximum.
constexpr time_t kEarlier = 1600000000, kLater = 1600000100;

// With both files over, the strictly older one is emptied and is then small enough for the next
// line too, so next equals chosen. Equal times do not count as older for file 0, which is why the
// tie picks file 1.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RotationTest,
    ::testing::Values(
        RotationCase{"NoFiles", kAbsent, kAbsent, 0, 0, 0, false, 0},
        RotationCase{"File0Small", 100, kMax + 1, kLater, kEarlier, 0, false, 0},
        // Not over at the maximum; the first line takes it over, so the next goes to file 1.
        RotationCase{"File0AtMaximum", kMax, kAbsent, kLater, 0, 0, false, 1},
        RotationCase{"File0OverFile1Absent", kMax + 1, kAbsent, kLater, 0, 1, false, 1},
        RotationCase{"File0OverFile1Small", kMax + 1, 100, kLater, kEarlier, 1, false, 1},
        RotationCase{"BothOverFile0Older", kMax + 1, kMax + 1, kEarlier, kLater, 0, true, 0},
        RotationCase{"BothOverFile1Older", kMax + 1, kMax + 1, kLater, kEarlier, 1, true, 1},
        RotationCase{"BothOverSameTime", kMax + 1, kMax + 1, kLater, kLater, 1, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbgOutTest, LongDataFolderIsNotCut) {
    std::string dir = dataDir_;
    for (int i = 0; i < 6; ++i) dir += "/" + std::string(50, static_cast<char>('a' + i));
    // Six parts of 51 characters add 306, so this holds whatever the length of dataDir_.
    ASSERT_GT(dir.size(), 300u);
    UseDataFolder(dir);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"deep"));
    const std::string file = dir + "/Quorvel/Zelnor Windows Server/Zelnor Windows Server-0.log";
    const auto lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_TRUE(EndsWith(lines[0], "] deep "));
}

TEST_F(DbgOutTest, WithoutXdgDataHomeUsesHomeLocalShare) {
    const char* oldHome = getenv("HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", dataDir_.c_str(), 1);
    for (const char* xdg : {"", "relative/data"}) {  // a relative path is ignored, as XDG wants
        setenv("XDG_DATA_HOME", xdg, 1);
        // Without this the second pass would reuse the folder cached by the first and never look
        // at the relative path.
        DlResetFolderCacheForTest();
        ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"home"));
    }
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
    const std::string file =
        dataDir_ + "/.local/share/Quorvel/Zelnor Windows Server/Zelnor Windows Server-0.log";
    // One line from each of the two XDG_DATA_HOME values.
    EXPECT_EQ(SplitLines(ReadFile(file)).size(), 2u) << file;
}

TEST_F(DbgOutTest, LogNameEmptyUntilSettingsAreApplied) {
    // An empty name is stored as given, which makes the file name just "-0.log".
    DlSetDebugParamLogName("");
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"unnamed"));
    EXPECT_TRUE(EndsWith(ReadFile(LogFolder() + "/-0.log"), "] unnamed \r\n"));
    EXPECT_FALSE(Exists(LogFile(0)));

    // Applying the settings replaces the empty log name with the default one, so the next line
    // goes to LogFile(0).
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_TRACE);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"named"));
    EXPECT_TRUE(EndsWith(ReadFile(LogFile(0)), "] named \r\n"));
}

TEST_F(DbgOutTest, LogNameNullKeepsTheNameOrRestoresAnEmptyOne) {
    DlSetDebugParamLogName("NXVDRDispLib");
    // Null changes nothing while a name is set; only an empty name is replaced by the default, as
    // the second half shows.
    DlSetDebugParamLogName(nullptr);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"kept"));
    EXPECT_TRUE(EndsWith(ReadFile(LogFolder() + "/NXVDRDispLib-0.log"), "] kept \r\n"));

    DlSetDebugParamLogName("");
    DlSetDebugParamLogName(nullptr);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"default"));
    EXPECT_TRUE(EndsWith(ReadFile(LogFile(0)), "] default \r\n"));
}

TEST_F(DbgOutTest, DataFolderIsLookedUpOnce) {
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"one"));
    const std::string elsewhere = dataDir_ + "/elsewhere";
    setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"two"));
    EXPECT_EQ(SplitLines(ReadFile(LogFile(0))).size(), 2u);
    // The cached folder is used without a fresh lookup, so the new one is not even created.
    EXPECT_FALSE(Exists(elsewhere));
}

TEST_F(DbgOutTest, FailedFolderLookupIsTriedAgain) {
    const std::string blocker = dataDir_ + "/blocker";
    MakeFile(blocker, 0, kLater);
    UseDataFolder(blocker + "/data");  // under a regular file: cannot be created
    // The result tells that the line passed the filter and was formatted; a failed file write is
    // not reported to the caller.
    EXPECT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 1, 0, L"lost"));

    // No cache reset is needed here: a failed lookup leaves the cache empty, so the next line
    // reads the environment again.
    setenv("XDG_DATA_HOME", dataDir_.c_str(), 1);
    ASSERT_TRUE(DbgOut(DBG_GENERAL, DBG_ERR, "F", 2, 0, L"found"));
    const auto lines = SplitLines(ReadFile(LogFile(0)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "] found "));
}

}  // namespace
