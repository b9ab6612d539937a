/*
 * Tests a registry kept in text files, one folder per key, through its raw and typed calls, the
 * Win32-shaped RegKey and the autostart entry that follows the Run value. The file-based tests
 * share a fixture that gives each a fresh temporary folder; they write through reg_ and often read
 * through a second instance, so the result must have reached the files. Parameterised suites run
 * tables of values, key names, broken lines and commands through one body each. Two tests fork a
 * child, for a crash and for concurrent writers. The last test uses the process-wide registry
 * instead.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "registry/reg_api.h"
#include "registry/registry.h"
#include "registry/registry_files_internal.h"

namespace zelnor::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kHKCU = RegRoot::CurrentUser;
constexpr auto kHKLM = RegRoot::LocalMachine;
// Three levels with a blank in the last name, so creating it must also create parents and keep the
// blank in the folder name.
constexpr char kKey[] = "SOFTWARE\\Quorvel\\NOT USED";

// Shifts put the low byte first whatever the host's byte order: 0x12345678 gives 78 56 34 12.
RegValue Dword(uint32_t v) {
  return {kRegDword, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
// Copies the UTF-16 units unchecked, unpaired surrogates and inner zeros included, low byte first.
// The terminator adds two bytes, so u"a" gives 61 00 00 00 and an empty text gives 00 00 rather
// than no data.
RegValue Sz(std::u16string_view s) {
  RegValue v{kRegSz, {}};
  for (char16_t u : s) {
    v.data.push_back(uint8_t(u));
    v.data.push_back(uint8_t(u >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = getenv("ZELNOR_TEST_SANDBOX");
    dir_ = std::string(sandbox && *sandbox ? sandbox : "/tmp") + "/registry-XXXXXX";
    // mkdtemp replaces the six X's in place, so it must work on dir_ itself, which then names the
    // folder really made. On failure the assertion ends SetUp before a registry is opened there.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    reg_ = CreateFileRegistry(dir_);
  }
  // Runs after a failed assertion too, so a failing test does not leave its folder behind. reg_ is
  // still alive at this point.
  void TearDown() override { fs::remove_all(dir_); }

  // A second instance reads only what reached the files.
  std::unique_ptr<Registry> Reopen() const { return CreateFileRegistry(dir_); }

  // Takes the path as it is on disk, with slashes and a root folder such as "HKCU". It does no
  // escaping, so it suits only key names that are stored unchanged.
  fs::path KeyFolder(const char* root, const char* relative) const { return fs::path(dir_) / root / relative; }

  // Looks at this folder alone, not at subkeys, and throws if the folder does not exist.
  int TempFilesIn(const fs::path& folder) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      // With start position 0, rfind can match only at the beginning, which makes this a prefix
      // test; the comparison then adds 1 or 0.
      n += e.path().filename().string().rfind(kTempFilePrefix, 0) == 0;
    }
    return n;
  }

  std::string dir_;
  std::unique_ptr<Registry> reg_;
};

// name becomes part of the test's name, so it must be unique within the suite and hold only
// letters, digits and underscores.
struct RoundTripCase {
  const char* name;
  RegValue value;
};

// RegistryTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RegistryRoundTrip : public RegistryTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The fresh instance forces the value through its text form. Type and data must both match, so a
// value whose bytes do not suit its type may not be repaired, padded or turned into another type
// on the way.
TEST_P(RegistryRoundTrip, ValueComesBackByteExact) {
  const RegValue& in = GetParam().value;
  ASSERT_EQ(reg_->SetValue(kHKCU, kKey, "value", in), RegStatus::Ok);
  RegValue out;
  ASSERT_EQ(Reopen()->GetValue(kHKCU, kKey, "value", &out), RegStatus::Ok);
  EXPECT_EQ(out.type, in.type);
  EXPECT_EQ(out.data, in.data);
}

std::vector<uint8_t> AllBytes() {
  std::vector<uint8_t> v;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) v.push_back(uint8_t(i));
  return v;
}

// Besides well-formed values, the table holds data that does not fit its type: odd byte counts,
// missing terminators, a two-byte DWORD and unpaired surrogates. SzEmpty stores a two-byte
// terminator while SzEmptyData stores nothing, and the two must stay different. SzInnerZero passes
// its length of 3, since a string built from the bare literal would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryRoundTrip,
    ::testing::Values(
        RoundTripCase{"DwordZero", Dword(0)}, RoundTripCase{"DwordMax", Dword(0xFFFFFFFF)},
        RoundTripCase{"DwordPattern", Dword(0x12345678)}, RoundTripCase{"SzEmpty", Sz(u"")},
        RoundTripCase{"SzEscapes", Sz(u"q\" b\\ n\n r\r t\t bell\a del\x7f ; [x] @=")},
        RoundTripCase{"SzKorean", Sz(u"가상 확장 디스플레이")},
        RoundTripCase{"SzSurrogatePair", Sz(u"smile \U0001F600 end")},
        RoundTripCase{"SzUnpairedSurrogates", Sz(std::u16string{u'a', 0xD800, u'b', 0xDC00})},
        RoundTripCase{"SzInnerZero", Sz(std::u16string(u"a\0b", 3))},
        RoundTripCase{"SzOddLength", RegValue{kRegSz, {0x41, 0x00, 0x42}}},
        RoundTripCase{"SzNoTerminator", RegValue{kRegSz, {0x41, 0x00}}},
        RoundTripCase{"SzEmptyData", RegValue{kRegSz, {}}},
        RoundTripCase{"BinaryEmpty", RegValue{kRegBinary, {}}},
        RoundTripCase{"BinaryAllBytes", RegValue{kRegBinary, AllBytes()}},
        RoundTripCase{"DwordShort", RegValue{kRegDword, {1, 2}}},
        RoundTripCase{"MultiSz", RegValue{7, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}}},
        // A connection code's 15 units and the byte without meaning.
        RoundTripCase{"Sz31Bytes", RegValue{kRegSz, {0x31, 0, 0x32, 0, 0x33, 0, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        RoundTripCase{"SzUnterminatedText", RegValue{kRegSz, {0x2F, 0, 0x78, 0, 0x20, 0, 0x2D, 0}}},
        RoundTripCase{"ExpandSz", RegValue{kRegExpandSz, {0x25, 0, 0x41, 0, 0x25, 0, 0, 0}}},
        RoundTripCase{"MultiSzScrambledNoTerminator", RegValue{kRegMultiSz, {0x12, 0xF3, 0xFF, 0xFF, 0x01, 0x00}}},
        RoundTripCase{"MultiSzEmpty", RegValue{kRegMultiSz, {0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the values easily mistaken for absence. The getters return an optional, so 0, an empty
// text and an empty blob must come back as present values and not as nullopt.
TEST_F(RegistryTest, TypedHelpersRoundTrip) {
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "zero", 0), RegStatus::Ok);
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "max", 0xFFFFFFFF), RegStatus::Ok);
  ASSERT_EQ(reg_->SetString(kHKCU, kKey, "empty", u""), RegStatus::Ok);
  ASSERT_EQ(reg_->SetString(kHKCU, kKey, "korean", u"한국어 \U0001F600"), RegStatus::Ok);
  ASSERT_EQ(reg_->SetBinary(kHKCU, kKey, "nothing", {}), RegStatus::Ok);
  ASSERT_EQ(reg_->SetBinary(kHKCU, kKey, "bytes", {0, 1, 0xFF}), RegStatus::Ok);

  auto reg = Reopen();
  EXPECT_EQ(reg->GetDword(kHKCU, kKey, "zero"), 0u);
  EXPECT_EQ(reg->GetDword(kHKCU, kKey, "max"), 0xFFFFFFFFu);
  EXPECT_EQ(reg->GetString(kHKCU, kKey, "empty"), u"");
  EXPECT_EQ(reg->GetString(kHKCU, kKey, "korean"), u"한국어 \U0001F600");
  EXPECT_EQ(reg->GetBinary(kHKCU, kKey, "nothing"), std::vector<uint8_t>{});
  EXPECT_EQ(reg->GetBinary(kHKCU, kKey, "bytes"), (std::vector<uint8_t>{0, 1, 0xFF}));
}

// Takes one key through its states in order: no key, key without values, value stored, value
// deleted, key deleted. Each step needs the one before. GetValue tells a missing key from a
// missing value, while GetDword gives nullopt for both.
TEST_F(RegistryTest, MissingKeyMissingValueAndStoredZeroDiffer) {
  RegValue v;
  EXPECT_EQ(reg_->GetValue(kHKCU, kKey, "zero", &v), RegStatus::NoKey);
  EXPECT_FALSE(reg_->KeyExists(kHKCU, kKey));
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "zero"), std::nullopt);

  ASSERT_EQ(reg_->CreateKey(kHKCU, kKey), RegStatus::Ok);
  // Creating the deep key must have created its parent as well.
  EXPECT_TRUE(reg_->KeyExists(kHKCU, "SOFTWARE\\Quorvel"));
  // Creating a key that already exists is a success, so callers need not look first.
  EXPECT_EQ(reg_->CreateKey(kHKCU, kKey), RegStatus::Ok);
  EXPECT_EQ(reg_->GetValue(kHKCU, kKey, "zero", &v), RegStatus::NoValue);
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "zero"), std::nullopt);

  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "zero", 0), RegStatus::Ok);
  // An optional holding 0 is not equal to nullopt, which is what separates this from the checks
  // above.
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "zero"), 0u);

  EXPECT_EQ(reg_->DeleteValue(kHKCU, kKey, "zero"), RegStatus::Ok);
  EXPECT_EQ(reg_->GetValue(kHKCU, kKey, "zero", &v), RegStatus::NoValue);
  EXPECT_EQ(reg_->DeleteValue(kHKCU, kKey, "zero"), RegStatus::NoValue);
  EXPECT_EQ(reg_->DeleteValue(kHKCU, "SOFTWARE\\Nobody", "zero"), RegStatus::NoKey);
  // The refused deletion must not have created the key while looking for it.
  EXPECT_FALSE(reg_->KeyExists(kHKCU, "SOFTWARE\\Nobody"));

  // Deleting a key takes its values and subkeys with it; the parent stays.
  ASSERT_EQ(reg_->SetDword(kHKCU, std::string(kKey) + "\\Sub", "x", 1), RegStatus::Ok);
  EXPECT_EQ(reg_->DeleteKey(kHKCU, kKey), RegStatus::Ok);
  EXPECT_FALSE(reg_->KeyExists(kHKCU, kKey));
  EXPECT_EQ(reg_->GetDword(kHKCU, std::string(kKey) + "\\Sub", "x"), std::nullopt);
  EXPECT_TRUE(reg_->KeyExists(kHKCU, "SOFTWARE\\Quorvel"));
  EXPECT_EQ(reg_->DeleteKey(kHKCU, kKey), RegStatus::NoKey);
}

// The typed getters compare the stored type and give nullopt instead of converting: the text "1"
// is not read as the number 1, nor as a blob, although its bytes are there.
TEST_F(RegistryTest, ValueOfAnotherTypeIsNotReadAsThisType) {
  ASSERT_EQ(reg_->SetString(kHKCU, kKey, "text", u"1"), RegStatus::Ok);
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "number", 1), RegStatus::Ok);
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "text"), std::nullopt);
  EXPECT_EQ(reg_->GetBinary(kHKCU, kKey, "text"), std::nullopt);
  EXPECT_EQ(reg_->GetString(kHKCU, kKey, "number"), std::nullopt);
  // A REG_DWORD of the wrong size is not a number.
  ASSERT_EQ(reg_->SetValue(kHKCU, kKey, "short", RegValue{kRegDword, {1, 0}}), RegStatus::Ok);
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "short"), std::nullopt);
}

// Uses the same key and value name under both roots. If they shared storage, the second write
// would replace 1 with 2 and the first check would fail.
TEST_F(RegistryTest, RootsAreKeptApart) {
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "log_area", 1), RegStatus::Ok);
  ASSERT_EQ(reg_->SetDword(kHKLM, kKey, "log_area", 2), RegStatus::Ok);
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "log_area"), 1u);
  EXPECT_EQ(reg_->GetDword(kHKLM, kKey, "log_area"), 2u);
}

// What users and the README point at.
TEST_F(RegistryTest, KeyFileIsReadableText) {
  ASSERT_EQ(reg_->SetDword(kHKLM, kKey, "log_area", 0xFFFFFFFF), RegStatus::Ok);
  ASSERT_EQ(reg_->SetString(kHKLM, kKey, "name", u"text"), RegStatus::Ok);
  ASSERT_EQ(reg_->SetBinary(kHKLM, kKey, "blob", {1, 2}), RegStatus::Ok);
  // Opens the file by its path instead of through the registry, so the checks below fix the folder
  // layout and the text format that people read and edit.
  std::ifstream in(KeyFolder("HKLM", "SOFTWARE/Quorvel/NOT USED") / kValuesFileName);
  ASSERT_TRUE(in) << "no key file where the README says";
  std::stringstream text;
  text << in.rdbuf();
  // The line breaks on both sides pin the whole line: 0xFFFFFFFF is written as eight lower-case
  // hex digits with nothing after them.
  EXPECT_NE(text.str().find("\n\"log_area\"=dword:ffffffff\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\n\"name\"=\"text\"\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\n\"blob\"=hex:01,02\n"), std::string::npos) << text.str();
}

// Two key names that must remain two keys once they are turned into folders.
struct KeyPair {
  const char* name;
  const char* first;
  const char* second;
};

class RegistryKeyNames : public RegistryTest, public ::testing::WithParamInterface<KeyPair> {};

// Odd names work and never land in another key's folder (or outside the registry).
TEST_P(RegistryKeyNames, DistinctKeysStayApart) {
  const KeyPair& p = GetParam();
  ASSERT_EQ(reg_->SetString(kHKCU, p.first, "which", u"first"), RegStatus::Ok);
  // If both names led to one folder, this write would replace "first", and the first check below
  // would read "second".
  ASSERT_EQ(reg_->SetString(kHKCU, p.second, "which", u"second"), RegStatus::Ok);
  auto reg = Reopen();
  EXPECT_EQ(reg->GetString(kHKCU, p.first, "which"), u"first");
  EXPECT_EQ(reg->GetString(kHKCU, p.second, "which"), u"second");
  // Only the root folder may appear in dir_. Taken as a plain path, "..\x" would climb out of HKCU
  // and show up here as "x".
  for (const auto& e : fs::directory_iterator(fs::path(dir_))) {
    EXPECT_EQ(e.path().filename(), "HKCU") << "written outside the root folder";
  }
}

// Each pair is a likely collision. "a/b" is one name but "a\b" is two levels. "a%2Fb" is what
// "a/b" could turn into if the percent sign were not escaped too, and "%2Ex" plays the same part
// for ".x". As a path, "x\." would be x itself, and "x\.values.reg" and "x\.lock" would clash with
// the registry's own files in x's folder.
INSTANTIATE_TEST_SUITE_P(
    Escaping, RegistryKeyNames,
    ::testing::Values(KeyPair{"Spaces", "SOFTWARE\\Quorvel\\NOT USED", "SOFTWARE\\Quorvel\\NOT_USED"},
                      KeyPair{"SlashInName", "a/b", "a\\b"},
                      KeyPair{"PercentInName", "a%2Fb", "a/b"},
                      KeyPair{"LeadingDot", ".x", "%2Ex"},
                      KeyPair{"DotDot", "..\\x", "x"},
                      KeyPair{"Dot", ".", "x\\."},
                      KeyPair{"OwnValuesFileName", "x\\.values.reg", "x"},
                      KeyPair{"OwnLockFileName", "x\\.lock", "x"},
                      KeyPair{"ControlCharacter", "tab\there", "tab here"},
                      KeyPair{"Korean", "소프트웨어\\키", "소프트웨어"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, BadNamesAreRefused) {
  // One more than 255, the usual limit for a single file name on Linux.
  const std::string tooLong(256, 'k');
  // A leading, trailing or doubled backslash leaves an empty name at one level. Reading is refused
  // with BadName just as writing is, so a bad name is not mistaken for a missing key.
  for (std::string key : {std::string("\\a"), std::string("a\\"), std::string("a\\\\b"), tooLong}) {
    RegValue v;
    EXPECT_EQ(reg_->SetDword(kHKCU, key, "v", 1), RegStatus::BadName) << key;
    EXPECT_EQ(reg_->GetValue(kHKCU, key, "v", &v), RegStatus::BadName) << key;
  }
  // The bytes FF and FE do not occur in UTF-8, so this value name has no text form.
  EXPECT_EQ(reg_->SetDword(kHKCU, kKey, "\xff\xfe", 1), RegStatus::BadName);
}

// A .reg file writes the unnamed value as a bare @, so a value really named "@" is the one that
// could be confused with it. Both are stored in one key and must read back apart.
TEST_F(RegistryTest, UnnamedValueIsItsOwnValue) {
  ASSERT_EQ(reg_->SetString(kHKCU, kKey, "", u"default"), RegStatus::Ok);
  ASSERT_EQ(reg_->SetString(kHKCU, kKey, "@", u"at"), RegStatus::Ok);
  auto reg = Reopen();
  EXPECT_EQ(reg->GetString(kHKCU, kKey, ""), u"default");
  EXPECT_EQ(reg->GetString(kHKCU, kKey, "@"), u"at");
}

// A writer that dies between its temp file and the rename leaves the old value.
TEST_F(RegistryTest, CrashBeforeRenameKeepsOldValue) {
  // Differs from the 0 of a child that completed its write, so the parent can tell that the
  // planned crash happened.
  constexpr int kCrashed = 42;
  ASSERT_EQ(reg_->SetDword(kHKLM, kKey, "v", 1), RegStatus::Ok);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Called after the fork, so it changes only the child's memory and the parent's later writes
    // still reach their rename.
    SetCrashBeforeRenameForTest(kCrashed);
    CreateFileRegistry(dir_)->SetDword(kHKLM, kKey, "v", 2);
    // _exit skips the exit handlers and buffered output copied from the parent; returning instead
    // would run the rest of the test in both processes.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kCrashed) << "the writer never reached the crash point";

  const fs::path folder = KeyFolder("HKLM", "SOFTWARE/Quorvel/NOT USED");
  // The abandoned temp file shows that the child got as far as writing it, and the next check
  // shows that readers ignore it.
  EXPECT_EQ(TempFilesIn(folder), 1);
  EXPECT_EQ(Reopen()->GetDword(kHKLM, kKey, "v"), 1u);

  ASSERT_EQ(reg_->SetDword(kHKLM, kKey, "v", 3), RegStatus::Ok);
  EXPECT_EQ(Reopen()->GetDword(kHKLM, kKey, "v"), 3u);
  // The next successful write also clears away what the dead writer left.
  EXPECT_EQ(TempFilesIn(folder), 0);
}

// Read-modify-write from another process and from threads on the same key loses nothing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kWrites = 60;
  // Counts failures instead of asserting because it also runs in the forked child, where a
  // recorded test failure would stay in the child's memory. The prefix keeps the writers' value
  // names apart, so no writer overwrites another's value on purpose.
  auto writeAll = [&](Registry& reg, const std::string& prefix) {
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) {
      failures += reg.SetDword(kHKCU, kKey, prefix + std::to_string(i), uint32_t(i)) != RegStatus::Ok;
    }
    return failures;
  };

  // The fork comes before the threads start: a child gets only the calling thread, and a lock held
  // by another thread at that moment would stay locked in it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The exit status is the child's only way to report its result.
  if (pid == 0) _exit(writeAll(*CreateFileRegistry(dir_), "proc_") == 0 ? 0 : 1);

  int failuresA = 0, failuresB = 0;
  // A second instance on the same folder, so a lock that each instance kept for itself would not
  // hold threads a and b apart.
  auto other = Reopen();
  std::thread a([&] { failuresA = writeAll(*reg_, "threadA_"); });
  std::thread b([&] { failuresB = writeAll(*other, "threadB_"); });
  // Each thread writes its own counter, and the joins make both safe to read below.
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);

  // All 180 values, 60 from each writer, must be present. If two writers started from the same old
  // file, the one that replaced it last would drop the other's value.
  auto reg = Reopen();
  for (const char* prefix : {"proc_", "threadA_", "threadB_"}) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(reg->GetDword(kHKCU, kKey, prefix + std::to_string(i)), uint32_t(i)) << prefix << i;
    }
  }
}

// line is a std::string and not a pointer because the NulByte case has a zero byte in the middle.
struct BadLine {
  const char* name;
  std::string line;
};

class RegistryMalformedLine : public RegistryTest, public ::testing::WithParamInterface<BadLine> {};

// A hand-edited file with a bad line: the line is skipped, its neighbours still read, and
// the next write keeps them.
TEST_P(RegistryMalformedLine, IsSkippedAndNeighboursSurvive) {
  // Makes the key's folder, which opening an ofstream would not do. It also means reg_ has met
  // this key before the file changes behind its back, so the reads below must go to the file.
  ASSERT_EQ(reg_->CreateKey(kHKCU, kKey), RegStatus::Ok);
  {
    // The enclosing block closes the stream, so the text is on disk before the registry reads it.
    // Binary mode states that the mixed line ends are meant as written.
    std::ofstream out(KeyFolder("HKCU", "SOFTWARE/Quorvel/NOT USED") / kValuesFileName, std::ios::binary);
    // Starts with a UTF-8 byte order mark and ends the first line with \r\n, as Windows editors
    // may save it, while the other lines end with \n. The bad line stands between two good ones,
    // so reading must recover after it.
    out << "\xEF\xBB\xBF\"good1\"=dword:00000001\r\n" << GetParam().line << "\n\"good2\"=\"two\"\n";
  }
  RegValue v;
  // NoValue means that the key as a whole is still readable and only this entry is absent.
  EXPECT_EQ(reg_->GetValue(kHKCU, kKey, "bad", &v), RegStatus::NoValue);
  EXPECT_EQ(reg_->GetDword(kHKCU, kKey, "good1"), 1u);
  EXPECT_EQ(reg_->GetString(kHKCU, kKey, "good2"), u"two");

  // Writing one value has to carry over the neighbours it did not touch.
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "good3", 3), RegStatus::Ok);
  auto reg = Reopen();
  EXPECT_EQ(reg->GetDword(kHKCU, kKey, "good1"), 1u);
  EXPECT_EQ(reg->GetString(kHKCU, kKey, "good2"), u"two");
  EXPECT_EQ(reg->GetDword(kHKCU, kKey, "good3"), 3u);
}

// DwordTooLong has nine hex digits, and 0x100000000 is one more than 32 bits can hold. In NotUtf8,
// C3 opens a two-byte sequence that 28 cannot continue. NulByte gives its length of 11, or the
// string would end at the zero. ControlCharInString uses z after \x01 because a hex escape takes
// in every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Lines, RegistryMalformedLine,
    ::testing::Values(BadLine{"NoEquals", "\"bad\" dword:1"},
                      BadLine{"UnquotedName", "bad=dword:1"},
                      BadLine{"UnknownForm", "\"bad\"=qword:1"},
                      BadLine{"DwordNotHex", "\"bad\"=dword:zz"},
                      BadLine{"DwordTooLong", "\"bad\"=dword:100000000"},
                      BadLine{"TextAfterValue", "\"bad\"=dword:1 junk"},
                      BadLine{"UnterminatedString", "\"bad\"=\"text"},
                      BadLine{"UnknownEscape", "\"bad\"=\"a\\qb\""},
                      BadLine{"ShortUnicodeEscape", "\"bad\"=\"\\u12\""},
                      BadLine{"NotUtf8", "\"bad\"=\"\xC3\x28\""},
                      BadLine{"ControlCharInString", "\"bad\"=\"a\x01z\""},
                      BadLine{"NulByte", std::string("\"bad\"=\"a\0z\"", 11)},
                      BadLine{"BadHexByte", "\"bad\"=hex:01,0g"},
                      BadLine{"TrailingComma", "\"bad\"=hex:01,"},
                      BadLine{"BadHexType", "\"bad\"=hex(zz):00"},
                      BadLine{"UnterminatedName", "\"bad=dword:1"},
                      BadLine{"Garbage", "\x01\x02\xff\xfe garbage"}),
    [](const auto& info) { return std::string(info.param.name); });

// Types 2 and 7 are written as raw bytes with the type number in brackets, even where the data is
// readable text. The number lets the type come back, since plain "hex:" stands for REG_BINARY.
TEST_F(RegistryTest, KeyFileNamesTheNewTypesAsRegFilesDo) {
  ASSERT_EQ(reg_->SetValue(kHKCU, kKey, "path", RegValue{kRegExpandSz, {0x25, 0, 0, 0}}), RegStatus::Ok);
  ASSERT_EQ(reg_->SetValue(kHKCU, kKey, "list", RegValue{kRegMultiSz, {0x61, 0, 0, 0, 0, 0}}), RegStatus::Ok);
  std::ifstream in(KeyFolder("HKCU", "SOFTWARE/Quorvel/NOT USED") / kValuesFileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"path\"=hex(2):25,00,00,00"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"list\"=hex(7):61,00,00,00,00,00"), std::string::npos) << text.str();
}

TEST_F(RegistryTest, ListValuesKeepsTheFirstWriteOrder) {
  std::vector<std::pair<std::string, RegValue>> values;
  // A missing key is reported as such and not as an empty list.
  EXPECT_EQ(reg_->ListValues(kHKCU, kKey, &values), RegStatus::NoKey);
  for (const char* name : {"c", "a", "b"}) ASSERT_EQ(reg_->SetDword(kHKCU, kKey, name, 1), RegStatus::Ok);
  ASSERT_EQ(reg_->SetDword(kHKCU, kKey, "a", 2), RegStatus::Ok);  // replaced in place
  ASSERT_EQ(reg_->DeleteValue(kHKCU, kKey, "c"), RegStatus::Ok);
  ASSERT_EQ(Reopen()->ListValues(kHKCU, kKey, &values), RegStatus::Ok);
  // Had the second write moved "a" to the end, the order c, a, b would have become c, b, a, and
  // without c the list would start with "b".
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, "a");
  EXPECT_EQ(values[0].second, Dword(2));
  EXPECT_EQ(values[1].first, "b");
}

// The Win32-shaped layer, as code written against RegCreateKeyExW and RegQueryValueExW uses it.
TEST_F(RegistryTest, RegKeyGivesTheWin32Codes) {
  RegKey key(*reg_);
  uint32_t disposition = 0;
  // Open does not create the key, and a failed Open leaves the handle closed. That is why the
  // query below fails on the handle and not on the missing value.
  EXPECT_EQ(key.Open(kHKCU, kKey), kErrorFileNotFound);
  EXPECT_FALSE(key.IsOpen());
  uint32_t size = 4;
  EXPECT_EQ(key.QueryValue("x", nullptr, nullptr, &size), kErrorInvalidHandle);

  ASSERT_EQ(key.Create(kHKCU, kKey, &disposition), kErrorSuccess);
  EXPECT_EQ(disposition, kRegCreatedNewKey);
  // Creating again on the same open handle succeeds; only the disposition tells a new key from an
  // existing one.
  ASSERT_EQ(key.Create(kHKCU, kKey, &disposition), kErrorSuccess);
  EXPECT_EQ(disposition, kRegOpenedExistingKey);

  // The remaining bytes are zero. The length of 31 is odd on purpose: counting in whole UTF-16
  // units would give 30 or 32.
  const uint8_t code[31] = {0x31, 0, 0x32, 0};
  ASSERT_EQ(key.SetValue("auto_code", kRegSz, code, sizeof code), kErrorSuccess);

  uint32_t type = 0;
  // Without a buffer, a size of 0 does not count as too small; the call succeeds and reports the
  // 31 bytes needed.
  size = 0;
  EXPECT_EQ(key.QueryValue("auto_code", &type, nullptr, &size), kErrorSuccess) << "the size alone";
  EXPECT_EQ(size, 31u);
  EXPECT_EQ(type, kRegSz);

  // One byte too short for the value. The filling 0xEE differs from the value's first byte, 0x31,
  // so a partial copy would show.
  uint8_t small[30];
  std::memset(small, 0xEE, sizeof small);
  size = sizeof small;
  EXPECT_EQ(key.QueryValue("auto_code", &type, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 31u) << "the size needed";
  EXPECT_EQ(small[0], 0xEE) << "the buffer is untouched";

  uint8_t big[64] = {};
  // size goes in as the room available and comes out as the length stored, so it must be set again
  // before a call that passes a buffer.
  size = sizeof big;
  EXPECT_EQ(key.QueryValue("auto_code", &type, big, &size), kErrorSuccess);
  EXPECT_EQ(size, 31u);
  EXPECT_EQ(std::memcmp(big, code, sizeof code), 0);

  size = sizeof big;
  EXPECT_EQ(key.QueryValue("missing", &type, big, &size), kErrorFileNotFound);
  EXPECT_EQ(key.DeleteValue("missing"), kErrorFileNotFound);
  EXPECT_EQ(key.DeleteValue("auto_code"), kErrorSuccess);
  EXPECT_EQ(key.DeleteValue("auto_code"), kErrorFileNotFound);

  // Opened before the parent key is deleted through the registry itself. The handle stays open but
  // its key is gone, so its calls give kErrorFileNotFound and not kErrorInvalidHandle.
  RegKey other(*reg_);
  EXPECT_EQ(other.Open(kHKCU, kKey), kErrorSuccess);
  ASSERT_EQ(reg_->DeleteKey(kHKCU, "SOFTWARE\\Quorvel"), RegStatus::Ok);
  EXPECT_EQ(other.QueryValue("x", nullptr, nullptr, &size), kErrorFileNotFound) << "a deleted key";
  EXPECT_EQ(other.DeleteValue("x"), kErrorFileNotFound);
  EXPECT_EQ(key.Open(kHKCU, kKey), kErrorFileNotFound);

  key.Close();
  // The key is missing and the handle is closed; the closed handle decides the code.
  EXPECT_EQ(key.SetValue("x", kRegDword, code, 4), kErrorInvalidHandle);
  EXPECT_STREQ(RegErrorText(kErrorFileNotFound), "The system cannot find the file specified.");
  EXPECT_STREQ(RegErrorText(kErrorMoreData), "More data is available.");
  // An unknown code gives null, so callers must check before they print the text.
  EXPECT_EQ(RegErrorText(12345), nullptr);
}

// command is the Run value's text in UTF-16, exec the UTF-8 text expected after "Exec=" in the
// entry.
struct ExecCase {
  const char* name;
  std::u16string command;
  std::string exec;
};

class AutostartExec : public ::testing::TestWithParam<ExecCase> {};

// Exec per the Desktop Entry rules: the program always quoted, inside quotes " ` $ \ escaped
// with a backslash, % doubled, then the string escapes (a backslash doubled again).
TEST_P(AutostartExec, QuotesAsTheDesktopEntryRulesSay) {
  const std::string text = AutostartEntryText(GetParam().command);
  // The line breaks make exec match the whole line, so stray text after the command would fail.
  EXPECT_NE(text.find("\nExec=" + GetParam().exec + "\n"), std::string::npos) << text;
  // The group header must be the very first text of the entry.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
}

// In Specials, quoting puts one backslash before each of $, ` and \. The string escapes then
// double every backslash, so $ and ` end up behind two and the single backslash becomes four. An
// argument is quoted only when it needs it: -startup stays bare, while the semicolon in -x;y
// brings quotes.
INSTANTIATE_TEST_SUITE_P(
    Commands, AutostartExec,
    ::testing::Values(
        ExecCase{"PlainPath", u"/opt/velmar/zelnor_pc_program -startup", "\"/opt/velmar/zelnor_pc_program\" -startup"},
        ExecCase{"QuotedPathWithBlanks", u"\"/opt/my velmar/prog\" -startup", "\"/opt/my velmar/prog\" -startup"},
        ExecCase{"Specials", u"\"/opt/a$b`c\\d\" -startup", "\"/opt/a\\\\$b\\\\`c\\\\\\\\d\" -startup"},
        ExecCase{"ArgumentWithQuote", u"/opt/prog -x\"y", "\"/opt/prog\" \"-x\\\\\"y\""},
        ExecCase{"Percent", u"/opt/100%/prog", "\"/opt/100%%/prog\""},
        ExecCase{"ArgumentWithSpecials", u"/opt/prog -x;y", "\"/opt/prog\" \"-x;y\""},
        ExecCase{"Korean", u"/opt/벨마/prog -startup", "\"/opt/벨마/prog\" -startup"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Run value and its autostart entry, in the sandbox's XDG_CONFIG_HOME.
TEST_F(RegistryTest, RunValueWritesAndRemovesTheAutostartEntry) {
  const char* config = getenv("XDG_CONFIG_HOME");
  // Without this variable the XDG default is .config in the user's own home, so the test stops
  // before it writes anything there.
  ASSERT_TRUE(config && *config) << "run-test.sh sets it inside the sandbox";
  const fs::path entry = AutostartEntryPath();
  EXPECT_EQ(entry, fs::path(config) / "autostart" / "Velmar.desktop");
  // An entry left by an earlier run would fail the first check that none exists.
  fs::remove(entry);
  // Opens the file anew on each call; a missing file reads as empty text, so the searches below
  // fail cleanly.
  auto read = [&] {
    std::ifstream in(entry);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // A program with a blank in its folder, as Windows finds it in an unquoted Run value.
  const fs::path folder = fs::path(dir_) / "my programs";
  fs::create_directories(folder);
  // Makes a real file to be found, as cutting the command at its first blank would take ".../my"
  // for the program. The temporary stream closes at the end of the statement.
  std::ofstream(folder / "velmar").put('\n');
  const std::string program = (folder / "velmar").string();
  std::u16string command = u"";
  // Widens byte by byte, which is right as long as the sandbox path is ASCII.
  for (char c : program + " -startup") command.push_back(static_cast<char16_t>(c));
  // Written without terminator, as the tray program does.
  RegValue value{kRegSz, {}};
  for (char16_t u : command) {
    value.data.push_back(uint8_t(u));
    value.data.push_back(uint8_t(u >> 8));
  }

  // Each of these two writes matches the trigger only in part: the right root with another value
  // name, then the right name under the other root.
  ASSERT_EQ(reg_->SetValue(kHKCU, kRunKey, "Other", value), RegStatus::Ok);
  ASSERT_EQ(reg_->SetValue(kHKLM, kRunKey, "Velmar", value), RegStatus::Ok);
  EXPECT_FALSE(fs::exists(entry)) << "only the current user's Velmar";

  // Named after the program that wrote the value, not after the value.
  SetAutostartEntryName("Some Program");
  ASSERT_EQ(reg_->SetValue(kHKCU, kRunKey, "Velmar", value), RegStatus::Ok);
  // Set back as soon as the value is written, because the name is not part of the fixture and
  // would carry over to later tests.
  SetAutostartEntryName(kAutostartValueName);
  // The stored command had no quotes, yet the whole path, blank included, must come out as one
  // quoted program with -startup left outside.
  EXPECT_NE(read().find("\nExec=\"" + program + "\" -startup\n"), std::string::npos) << read();
  EXPECT_NE(read().find("\nName=Some Program\n"), std::string::npos) << read();

  ASSERT_EQ(reg_->DeleteValue(kHKCU, kRunKey, "Velmar"), RegStatus::Ok);
  EXPECT_FALSE(fs::exists(entry));

  ASSERT_EQ(reg_->SetValue(kHKCU, kRunKey, "Velmar", value), RegStatus::Ok);
  // Makes sure there is an entry to remove, or the check after the deletion would prove nothing.
  ASSERT_TRUE(fs::exists(entry));
  // Names neither the Run key nor the value, so the entry's removal has to follow from the whole
  // subtree going.
  ASSERT_EQ(reg_->DeleteKey(kHKCU, "SOFTWARE\\Microsoft\\Windows"), RegStatus::Ok);
  EXPECT_FALSE(fs::exists(entry)) << "a deleted parent key takes the Run value with it";

  ASSERT_EQ(reg_->SetValue(kHKCU, kRunKey, "Velmar", value), RegStatus::Ok);
  // The two zero bytes are a terminator alone. The write itself succeeds and the value is stored,
  // but the entry from the line above must go.
  ASSERT_EQ(reg_->SetValue(kHKCU, kRunKey, "Velmar", RegValue{kRegSz, {0, 0}}), RegStatus::Ok);
  EXPECT_FALSE(fs::exists(entry)) << "an empty command starts nothing";
}

// The process's registry with ZELNOR_REGISTRY=sim never touches the settings home.
TEST(ProcessRegistry, SimBackendStaysOutOfTheHome) {
  // Set before this test first asks for the registry, and left set for the rest of the process.
  setenv("ZELNOR_REGISTRY", "sim", 1);
  Registry& reg = GetRegistry();
  ASSERT_EQ(reg.SetDword(kHKCU, "SOFTWARE\\Zelnor Windows Server", "resolution", 7), RegStatus::Ok);
  // Asks GetRegistry again instead of using reg: both calls must lead to the same store, or the 7
  // would be missing.
  EXPECT_EQ(GetRegistry().GetDword(kHKCU, "SOFTWARE\\Zelnor Windows Server", "resolution"), 7u);
  const char* home = getenv("ZELNOR_HOME");
  // With ZELNOR_HOME unset there is no folder to look in, so the check is left out.
  if (home) {
    EXPECT_FALSE(fs::exists(fs::path(home) / "registry"));
  }
}

}  // namespace
}  // namespace zelnor::platform
