// The server's log writer: the choice of its file, the bytes of a line, lines from many threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.h"
#include "srv_log.h"
#include "srv_log_reader.h"
#include "zelnor/utf16.h"

namespace {

using srv_test::ReadLogBytes;
using srv_test::ReadLogLines;

// This is 10 * 1024 * 1024 bytes. A file of exactly this size already counts as full.
constexpr off_t kLimit = 10485760;
// File times are set relative to this fixed moment, so the choice of the oldest does not depend on
// when the test runs.
constexpr time_t kBaseTime = 1700000000;
// Two brackets, ten characters of date, a blank and twelve of time make 25.
constexpr int kStampUnits = 25;  // "[YYYY-MM-DD hh:mm:ss:mmm]"

std::string NewFolder() {
  const std::string folder = zelnor_test::MakeTempFolder("srvlog", {"ZELNOR_TEST_SANDBOX", "TMPDIR"});
  EXPECT_FALSE(folder.empty());
  return folder;
}

std::string LogName(const std::string& folder, int index) {
  return folder + "/zelnor_log-" + std::to_string(index) + ".txt";
}

// The bytes of one line with a stamp and this message.
off_t LineBytes(size_t messageUnits) { return static_cast<off_t>((kStampUnits + messageUnits + 2) * 2); }

// A larger age means an older file. The defaults describe a file that does not exist, so F{}
// stands for that in the table.
struct FileSetup {
  enum Kind { Absent, File, Folder } kind = Absent;
  off_t size = 0;
  int age = 0;  // seconds its last write lies before a fixed time
};

// Both marks are negative, so no real size can be mistaken for them.
constexpr off_t kGone = -1;
constexpr off_t kFolder = -2;

struct ChoiceCase {
  const char* name;
  FileSetup files[2];
  int chosen;
  off_t after[2];  // what InitLogFile leaves: the size, kGone or kFolder
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// Returns void so that the ASSERT macros can be used. A failure only leaves this function, so the
// caller has to check for it.
void Prepare(const std::string& path, const FileSetup& setup) {
  if (setup.kind == FileSetup::Folder) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    return;
  }
  if (setup.kind == FileSetup::Absent) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file its size without writing the content, which keeps the cases of 10 MB quick.
  ASSERT_EQ(::ftruncate(fd, setup.size), 0);
  // The times are access and last write. They are set after the size, because changing the size
  // would move the last write to now.
  const struct timespec times[2] = {{kBaseTime - setup.age, 0}, {kBaseTime - setup.age, 0}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// kGone, kFolder or the size.
off_t StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kGone;
  return S_ISDIR(st.st_mode) ? kFolder : st.st_size;
}

class LogFileChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LogFileChoice, TakesTheFirstBelowTheLimitElseEmptiesTheOldest) {
  const ChoiceCase& c = GetParam();
  // Without files the folder is missing too, parents included.
  const std::string folder = NewFolder() + "/Quorvel/Zelnor Windows Server";
  // With no file in the case the folders stay missing, and InitLogFile has to create the whole
  // path.
  if (c.files[0].kind != FileSetup::Absent || c.files[1].kind != FileSetup::Absent) {
    std::filesystem::create_directories(folder);
  }
  // The macro ends the test when Prepare failed, which a plain call would not do.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(Prepare(LogName(folder, i), c.files[i]));

  ASSERT_TRUE(InitLogFile(folder));
  EXPECT_EQ(LogFileName(), LogName(folder, c.chosen));
  // Looks at both files before anything is logged, so this is the state that InitLogFile alone has
  // left.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(StateOf(LogName(folder, i)), c.after[i]) << "file " << i;

  // The choice holds, also when the chosen file grows past the limit.
  WriteLog(L"[LogFileChoice] one\n");
  WriteLog(L"[LogFileChoice] two\n");
  // A missing file starts at 0 bytes, not at the -1 that marks it as gone.
  const off_t before = c.after[c.chosen] == kGone ? 0 : c.after[c.chosen];
  // Each message has 19 characters, so a line takes (25 + 19 + 2) * 2 = 92 bytes and the file
  // grows by 184.
  EXPECT_EQ(StateOf(LogName(folder, c.chosen)), before + 2 * LineBytes(19));
  EXPECT_EQ(StateOf(LogName(folder, 1 - c.chosen)), c.after[1 - c.chosen]);
}

using F = FileSetup;
// The sizes sit right at the edge: kLimit - 1 is still chosen, kLimit is not. With equal write
// times the first file is emptied. An empty file is gone afterwards even if it was there before,
// and the first one is still the file chosen.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFileChoice,
    ::testing::Values(
        // First start: both are created by the probe and deleted again, being empty.
        ChoiceCase{"FirstStart", {F{}, F{}}, 0, {kGone, kGone}},
        ChoiceCase{"SmallFirst", {F{F::File, 1000, 5}, F{}}, 0, {1000, kGone}},
        ChoiceCase{"FirstJustBelowTheLimit", {F{F::File, kLimit - 1, 5}, F{}}, 0, {kLimit - 1, kGone}},
        ChoiceCase{"FirstAtTheLimit", {F{F::File, kLimit, 5}, F{}}, 1, {kLimit, kGone}},
        ChoiceCase{"FirstFullSecondSmall", {F{F::File, kLimit + 5, 100}, F{F::File, 300, 200}}, 1, {kLimit + 5, 300}},
        ChoiceCase{"FirstEmptySecondSmall", {F{F::File, 0, 100}, F{F::File, 300, 200}}, 0, {kGone, 300}},
        ChoiceCase{"FirstSmallSecondEmpty", {F{F::File, 300, 100}, F{F::File, 0, 200}}, 0, {300, kGone}},
        // Both full: the one written longest ago is emptied and the other stays.
        ChoiceCase{"BothFullFirstOlder", {F{F::File, kLimit, 100}, F{F::File, kLimit + 1, 10}}, 0, {kGone, kLimit + 1}},
        ChoiceCase{"BothFullSecondOlder", {F{F::File, kLimit + 1, 10}, F{F::File, kLimit, 100}}, 1, {kLimit + 1, kGone}},
        ChoiceCase{"BothFullSameTime", {F{F::File, kLimit, 50}, F{F::File, kLimit, 50}}, 0, {kGone, kLimit}},
        // One that cannot be opened is never chosen.
        ChoiceCase{"FirstCannotBeOpened", {F{F::Folder}, F{}}, 1, {kFolder, kGone}},
        ChoiceCase{"FirstCannotBeOpenedSecondFull", {F{F::Folder}, F{F::File, kLimit, 5}}, 1, {kFolder, kGone}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFolder, IsTheServersFolderInTheDataFolder) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data && *data) << "run by run-test.sh";
  EXPECT_EQ(GetLogFolder(), std::string(data) + "/Quorvel/Zelnor Windows Server");
  struct stat st {};
  // The folder has to exist once its name has been asked for.
  EXPECT_EQ(::stat(GetLogFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

std::string Utf16LeBytes(std::u16string_view text) {
  const std::vector<uint8_t> bytes = zelnor::Utf16LeBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

// The stamp's local time in milliseconds since the epoch; -1 when it is not a stamp.
int64_t StampMilliseconds(const std::string& stamp) {
  static const std::regex kStamp(R"(^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d):(\d{3})\]$)");
  std::smatch m;
  // The -1 lies before any current time, so a malformed stamp fails the comparison with the start
  // time.
  if (!std::regex_match(stamp, m, kStamp)) return -1;
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // Lets mktime work out whether daylight saving applies. The 0 from the initialisation would mean
  // standard time and could put summer stamps an hour off.
  t.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&t)) * 1000 + std::stoi(m[7]);
}

int64_t NowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The message is written by a stored function, so that it runs after the log file was chosen and
// between the two clock readings, not while the table is built.
struct LineCase {
  const char* name;
  std::function<void()> write;
  std::u16string expected;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLine, IsTheStampThenTheMessageWithCrLfInUtf16) {
  ASSERT_TRUE(InitLogFile(NewFolder()));
  // The stamp must lie between the readings taken just before and after the write, both in whole
  // milliseconds like the stamp.
  const int64_t before = NowMilliseconds();
  GetParam().write();
  const int64_t after = NowMilliseconds();

  const std::string bytes = ReadLogBytes(LogFileName());
  ASSERT_GE(bytes.size(), static_cast<size_t>(kStampUnits * 2));
  // In UTF-16LE "[" is the byte 5B and a zero. The length 2 is given because the literal contains
  // that zero.
  EXPECT_EQ(bytes.substr(0, 2), std::string("[\0", 2)) << "no byte-order mark";
  std::string stamp;
  // Takes the low byte of each two-byte unit, which is enough because a stamp is plain ASCII.
  for (int i = 0; i < kStampUnits; ++i) stamp.push_back(bytes[2 * i]);
  const int64_t at = StampMilliseconds(stamp);
  EXPECT_GE(at, before) << stamp;
  EXPECT_LE(at, after) << stamp;
  // Compares everything after the 50 bytes of the stamp, so extra bytes at the end fail too. The
  // line end is CR and LF as two units of two bytes.
  EXPECT_EQ(bytes.substr(kStampUnits * 2), Utf16LeBytes(GetParam().expected) + std::string("\r\0\n\0", 4));
}

// WriteLogLine takes its length in bytes: "[g] %s stays" and its line feed are 13 units, so 26
// bytes. The last unit gives way to CR LF, and "%s" stays because this call does no formatting. A
// length of 0 still gives a line with a stamp.
INSTANTIATE_TEST_SUITE_P(
    Messages, LogLine,
    ::testing::Values(
        LineCase{"EndBecomesCrLf", [] { WriteLog(L"[CVelmar_SrvDlg::OnClose] ==>\n"); },
                 u"[CVelmar_SrvDlg::OnClose] ==>"},
        LineCase{"WindowsFormats",
                 [] {
                   // The formats follow Microsoft's rules for wide strings: %s takes wide text, %S
                   // and %hs take narrow text, and %I64d takes 64 bits. The value -5000000000
                   // would not fit into 32.
                   WriteLog(L"[f] %s|%S|%hs|%d|%ld|%I64d|%c|%C|0x%08x\n", L"wide", "narrow", "short", -3, 70000,
                            static_cast<int64_t>(-5000000000), L'w', 'n', 0x1234u);
                 },
                 u"[f] wide|narrow|short|-3|70000|-5000000000|w|n|0x00001234"},
        LineCase{"NarrowTextIsUtf8", [] { WriteLog(L"[f] %S\n", "한글 テキスト"); }, u"[f] 한글 テキスト"},
        LineCase{"AboveTheBasicPlane", [] { WriteLog(L"[f] %s\n", L"\U0001F600"); }, u"[f] \U0001F600"},
        LineCase{"Long", [] { WriteLog(L"[f] %s\n", std::wstring(20000, L'x').c_str()); },
                 u"[f] " + std::u16string(20000, u'x')},
        // The last character goes whatever it is.
        LineCase{"LastCharacterIsDropped", [] { WriteLog(L"abc"); }, u"ab"},
        LineCase{"WrittenAsIs", [] { WriteLogLine(u"[g] %s stays\n", 13 * 2); }, u"[g] %s stays"},
        LineCase{"Empty", [] { WriteLogLine(u"", 0); }, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogThreads, LinesFromEightThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  ASSERT_TRUE(InitLogFile(NewFolder()));
  // Lines of different lengths, so that a torn or mixed one cannot look whole.
  auto padding = [](int t, int i) {
    return std::wstring(static_cast<size_t>((i * 7 + t) % 97), static_cast<wchar_t>(L'a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, since the loop changes it while threads run. The padding
    // function can be taken by reference because it outlives the join below.
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) WriteLog(L"[Worker] t=%d i=%d %s\n", t, i, padding(t, i).c_str());
    });
  }
  // All writers must have ended before the file is read, or the count of lines would vary.
  for (std::thread& th : threads) th.join();

  const std::vector<std::string> lines = ReadLogLines(LogFileName());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  static const std::regex kLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[Worker\] t=(\d) i=(\d+) ([a-h]*)$)");
  // Holds the line number expected next from each thread. Threads may mix in any order, but the
  // lines of one thread must rise by one, which reveals lost, repeated and swapped lines.
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    // The pattern also accepts the digits 8 and 9, which would index past the array.
    ASSERT_LT(t, kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    EXPECT_EQ(m[3].str(), std::string((i * 7 + t) % 97, static_cast<char>('a' + t))) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
