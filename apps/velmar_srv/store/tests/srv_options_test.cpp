// The server's options in the shared registry key, and its Run value.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.h"
#include "process/process.h"
#include "registry/reg_api.h"
#include "registry/registry.h"
#include "srv_log.h"
#include "srv_log_reader.h"
#include "srv_options.h"
#include "srv_os_version.h"
#include "sysinfo/sysinfo.h"
#include "zelnor/str_scramble.h"
#include "zelnor/utf16.h"

namespace {

namespace reg = zelnor::platform;
using reg::RegRoot;
using reg::RegValue;
using srv_test::SrvLogWatch;
using zelnor::Utf16LeBytes;

// Each test puts the simulated registry into a known state, lets a new SrvOptionMembers read it
// with CheckReg_Option, then compares the members, the bytes left in the registry and often the
// log lines. The registry is the only thing carried from one simulated start to the next. It is
// shared by the whole test program, as are the Windows profile and g_nFFmpegLog, so the fixture's
// SetUp has to run before anything is stored. Writes are checked the other way round:
// SetReg_Option or AutoStart runs on filled members and a further start reads the result.
constexpr RegRoot kHKCU = RegRoot::CurrentUser;

reg::Registry& Registry() { return reg::GetRegistry(); }

// Gives the value with its type and exact bytes, so a test can tell 31 zero bytes from 32. Any
// status but Ok becomes nullopt, which the tests use as "not there". Pass reg::kRunKey to look at
// the autostart value instead of an option.
std::optional<RegValue> Stored(const char* name, const char* key = kSrvOptionKey) {
  RegValue v;
  if (Registry().GetValue(kHKCU, key, name, &v) != reg::RegStatus::Ok) return std::nullopt;
  return v;
}

std::optional<uint32_t> StoredDword(const char* name) { return Registry().GetDword(kHKCU, kSrvOptionKey, name); }

// A failed ASSERT leaves only this helper, not the test that called it. A caller that must stop
// there wraps the call in ASSERT_NO_FATAL_FAILURE.
void Store(const char* name, const RegValue& value) {
  ASSERT_EQ(Registry().SetValue(kHKCU, kSrvOptionKey, name, value), reg::RegStatus::Ok);
}
void StoreDword(const char* name, uint32_t value) {
  ASSERT_EQ(Registry().SetDword(kHKCU, kSrvOptionKey, name, value), reg::RegStatus::Ok);
}
void Forget(const char* name) { Registry().DeleteValue(kHKCU, kSrvOptionKey, name); }

// Takes raw bytes, not text, because the tests need strings that are unterminated, have an odd
// length or are longer than the reader accepts.
RegValue Sz(std::vector<uint8_t> bytes) { return RegValue{reg::kRegSz, std::move(bytes)}; }
RegValue Zeroes(size_t count) { return Sz(std::vector<uint8_t>(count, 0)); }

// Sets the simulated Windows version for the whole process. It holds until the next call, which is
// why SetUp goes back to 6.1 before each test.
void UseWindows(const char* version) {
  reg::WinVersionProfile profile;
  ASSERT_TRUE(reg::ProfileForVersion(version, &profile)) << version;
  reg::SetSimProfile(profile);
}

// Base of the parameterised fixtures below as well, so each of their rows also starts without an
// option key and without a Run value.
class SrvOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls this once for each suite, derived ones included, so every suite logs into a
    // newly made folder.
    ASSERT_TRUE(InitLogFile(zelnor_test::MakeTempFolder("srvopt", {"ZELNOR_TEST_SANDBOX", "TMPDIR"})));
  }
  void SetUp() override {
    // The results are ignored on purpose: on a first run there is nothing to delete. Without these
    // two deletions a test would see the options or the autostart state of the one before it.
    Registry().DeleteKey(kHKCU, kSrvOptionKey);
    Registry().DeleteValue(kHKCU, reg::kRunKey, reg::kAutostartValueName);
    UseWindows("6.1");
  }
  // The state of a first start, then the members a second start reads.
  static SrvOptionMembers FirstStart() {
    // The members are always a new object, so whatever a later call returns came from the registry
    // and not from an earlier start. EXPECT is used because an ASSERT cannot stand in a function
    // that returns a value.
    SrvOptionMembers o;
    EXPECT_TRUE(o.CheckReg_Option());
    return o;
  }
};

// Covers the branch where the key does not exist. The members are filled with values that differ
// from the defaults first, so a member the read forgot would keep its 7, 9 or "old" and fail
// below.
TEST_F(SrvOptionsTest, AFreshKeyGetsTheFullDefaultSetInOrder) {
  SrvLogWatch log;
  SrvOptionMembers o;
  // Members the read must set, whatever they held.
  o.m_Opt_CertType = 7;
  o.m_szAutoCode[0] = u'x';
  o.m_Opt_Tilt = o.m_Opt_AutoUpdate = o.m_Opt_AutoStart = o.m_Opt_UseExtend2 = 9;
  o.m_Opt_Language = o.m_Opt_GoogleAutoLogin = o.m_reg_reset_primary = o.m_Opt_CursorFix = o.m_nVerboseLog = 9;
  o.m_Opt_DispMode = o.m_Opt_ImgQuality = 9;
  o.m_qmin = o.m_gop_size = 0;
  o.m_strGoogleUser = o.m_strGooglePassword = u"old";
  g_nFFmpegLog = 9;
  ASSERT_TRUE(o.CheckReg_Option());
  EXPECT_TRUE(log.Saw("[CVelmar_SrvDlg::CheckReg_Option] registry key not found, create it and set default value"));

  // ListValues is compared position by position, so the test fixes the order in which the defaults
  // are written as well as their contents.
  std::vector<std::pair<std::string, RegValue>> values;
  ASSERT_EQ(Registry().ListValues(kHKCU, kSrvOptionKey, &values), reg::RegStatus::Ok);
  // Fills the low byte of a little-endian DWORD only, which is enough for defaults below 256:
  // dword(3) gives 03 00 00 00.
  auto dword = [](uint32_t v) { return RegValue{reg::kRegDword, {static_cast<uint8_t>(v), 0, 0, 0}}; };
  const std::vector<std::pair<std::string, RegValue>> expected = {
      {"auto_code", Zeroes(32)},      {"auto_connect", dword(0)},       {"auto_start", dword(0)},
      {"img_Quality", dword(2)},      {"language", dword(1)},           {"resolution", dword(3)},
      {"tilt", dword(1)},             {"touch", dword(1)},              {"xpos_attach", dword(0)},
      {"ypos_attach", dword(0)},      {"use_extend2", dword(1)},        {"gaccount_autologin", dword(0)},
      {"gaccount_username", Zeroes(100)}, {"gaccount_password", Zeroes(100)}, {"reset_primary", dword(1)},
      {"adv_cursor_fix", dword(1)}};
  // Must be an ASSERT: the loop indexes values by the size of expected and would run past the end
  // of a shorter list.
  ASSERT_EQ(values.size(), expected.size()) << "no verbose_log, ffmpeg_log or testupdate";
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(values[i].first, expected[i].first) << i;
    EXPECT_EQ(values[i].second, expected[i].second) << expected[i].first;
  }

  // Member names and value names differ in places: auto_connect is read into m_Opt_CertType, touch
  // into m_Opt_AutoUpdate and resolution into m_Opt_DispMode.
  EXPECT_EQ(o.m_Opt_CertType, 0u);
  EXPECT_EQ(std::u16string(o.m_szAutoCode), u"");
  EXPECT_EQ(o.m_Opt_AutoStart, 0);
  EXPECT_EQ(o.m_Opt_ImgQuality, 2);
  // Neither number is stored. Both follow from img_Quality 2, which ApplyImgQuality turns into a
  // qmin of 5 and a group size of 260.
  EXPECT_EQ(o.m_qmin, 5);
  EXPECT_EQ(o.m_gop_size, 260);
  EXPECT_EQ(o.m_Opt_Language, 1u);
  EXPECT_EQ(o.m_Opt_DispMode, 3);
  // Tells that no resolution was stored when the read began, although m_Opt_DispMode already holds
  // the default 3.
  EXPECT_EQ(o.m_bDispModeUnset, 1);
  EXPECT_EQ(o.m_Opt_Tilt, 1);
  EXPECT_EQ(o.m_Opt_AutoUpdate, 1);
  EXPECT_EQ(o.m_Opt_UseExtend2, 1);
  EXPECT_EQ(o.m_Opt_GoogleAutoLogin, 0u);
  EXPECT_EQ(o.m_strGoogleUser, u"");
  EXPECT_EQ(o.m_strGooglePassword, u"");
  EXPECT_EQ(o.m_reg_reset_primary, 1u);
  EXPECT_EQ(o.m_Opt_CursorFix, 1u);
  EXPECT_EQ(o.m_nVerboseLog, 0u);
  EXPECT_EQ(g_nFFmpegLog, 0u);
}

// Covers the branch where the key exists. FirstStart creates it, the test overwrites the values,
// and a second object has to pick them up without changing what is stored.
TEST_F(SrvOptionsTest, StoredValuesReadBackAndOnlyAutoStartIsWritten) {
  FirstStart();
  // The values differ from a fresh key's defaults, so a read that fell back to a default would
  // show. tilt is 0x100 because its low byte is 0: the 8-bit member has to become 0 although the
  // DWORD is not zero.
  const std::vector<std::pair<const char*, uint32_t>> stored = {
      {"auto_connect", 1}, {"tilt", 0x100}, {"touch", 0},         {"language", 5},      {"use_extend2", 0},
      {"resolution", 1},   {"img_Quality", 3}, {"verbose_log", 7}, {"ffmpeg_log", 40},  {"gaccount_autologin", 1},
      {"reset_primary", 0}};
  for (const auto& [name, value] : stored) ASSERT_NO_FATAL_FAILURE(StoreDword(name, value));
  // "1234" in UTF-16LE with its terminator takes 10 bytes, which is within the 31 the reader
  // accepts, so this value is not rewritten.
  ASSERT_NO_FATAL_FAILURE(Store("auto_code", Sz({'1', 0, '2', 0, '3', 0, '4', 0, 0, 0})));
  // Taken after the test's own writes and before the read, so the comparison at the end shows only
  // what CheckReg_Option did.
  std::vector<std::pair<std::string, RegValue>> before;
  Registry().ListValues(kHKCU, kSrvOptionKey, &before);

  SrvLogWatch log;
  SrvOptionMembers o;
  ASSERT_TRUE(o.CheckReg_Option());
  EXPECT_TRUE(log.Saw("[CVelmar_SrvDlg::CheckReg_Option] Open Registry(Existing Key)"));
  EXPECT_EQ(o.m_Opt_CertType, 1u);
  EXPECT_EQ(std::u16string(o.m_szAutoCode), u"1234");
  EXPECT_EQ(o.m_Opt_Tilt, 0) << "an 8-bit member takes the low byte";
  EXPECT_EQ(o.m_Opt_AutoUpdate, 0);
  EXPECT_EQ(o.m_Opt_Language, 5u);
  EXPECT_EQ(o.m_Opt_UseExtend2, 0);
  EXPECT_EQ(o.m_Opt_DispMode, 1);
  EXPECT_EQ(o.m_bDispModeUnset, 0);
  EXPECT_EQ(o.m_Opt_ImgQuality, 3);
  // 14 belongs to quality 3; the stored values never name the quantiser itself.
  EXPECT_EQ(o.m_qmin, 14);
  EXPECT_EQ(o.m_nVerboseLog, 7u);
  EXPECT_EQ(g_nFFmpegLog, 40u);
  EXPECT_EQ(o.m_Opt_GoogleAutoLogin, 1u);
  EXPECT_EQ(o.m_reg_reset_primary, 0u);

  std::vector<std::pair<std::string, RegValue>> after;
  Registry().ListValues(kHKCU, kSrvOptionKey, &after);
  EXPECT_EQ(after, before) << "auto_start is rewritten with the same 0";
}

// One row for each value that may be absent from an existing key: what the member becomes, and
// what the registry holds afterwards.
struct MissingCase {
  const char* name;
  const char* value;
  std::function<uint32_t(const SrvOptionMembers&)> member;
  uint32_t expected;
  std::optional<uint32_t> written;  // none: not written back
  uint8_t dispModeUnset = 0;
};
// GoogleTest prints a parameter through this overload, so a failure shows the row's name and not
// the bytes of the struct.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class SrvOptionMissing : public SrvOptionsTest, public ::testing::WithParamInterface<MissingCase> {};

// FirstStart creates the key with its defaults and one value is then removed, so the second read
// finds an existing key with a gap. That path has its own defaults and its own rule on what is
// written back.
TEST_P(SrvOptionMissing, GetsItsExistingKeyDefault) {
  const MissingCase& c = GetParam();
  FirstStart();
  Forget(c.value);
  SrvOptionMembers o;
  // Set to 0, where a fresh key would give 1, so the CursorFix row shows that reading an existing
  // key leaves this member alone.
  o.m_Opt_CursorFix = 0;
  ASSERT_TRUE(o.CheckReg_Option());
  EXPECT_EQ(c.member(o), c.expected);
  // Compares optionals: a row with nullopt demands that the value is still absent, while a row
  // with 0 demands that a 0 was written.
  EXPECT_EQ(StoredDword(c.value), c.written);
  EXPECT_EQ(o.m_bDispModeUnset, c.dispModeUnset);
}

// The fourth field is the member's value, the fifth what is written back. Only the Resolution row
// gives the sixth, since removing that value alone makes the read report the display mode as
// unset. Names become test name suffixes, so they must be unique and contain only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SrvOptionMissing,
    ::testing::Values(
        // A fresh key says English; an existing one without the value Korean.
        MissingCase{"Language", "language", [](auto& o) { return o.m_Opt_Language; }, 0, 0},
        MissingCase{"AutoConnect", "auto_connect", [](auto& o) { return o.m_Opt_CertType; }, 0, 0},
        MissingCase{"Tilt", "tilt", [](auto& o) { return uint32_t{o.m_Opt_Tilt}; }, 1, 1},
        MissingCase{"Touch", "touch", [](auto& o) { return uint32_t{o.m_Opt_AutoUpdate}; }, 1, 1},
        MissingCase{"ResetPrimary", "reset_primary", [](auto& o) { return o.m_reg_reset_primary; }, 1, 1},
        MissingCase{"Resolution", "resolution", [](auto& o) { return uint32_t{o.m_Opt_DispMode}; }, 3, 3, 1},
        MissingCase{"ImgQuality", "img_Quality", [](auto& o) { return uint32_t{o.m_Opt_ImgQuality}; }, 2, 2},
        MissingCase{"AutoLogin", "gaccount_autologin", [](auto& o) { return o.m_Opt_GoogleAutoLogin; }, 0,
                    std::nullopt},
        MissingCase{"VerboseLog", "verbose_log", [](auto& o) { return o.m_nVerboseLog; }, 0, std::nullopt},
        MissingCase{"FFmpegLog", "ffmpeg_log", [](auto&) { return g_nFFmpegLog.load(); }, 0, std::nullopt},
        // Read by the option window, not here.
        MissingCase{"CursorFix", "adv_cursor_fix", [](auto& o) { return o.m_Opt_CursorFix; }, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// win7 and win8 are the expected answers of the two version checks. Both mean "this version or
// later": 6.2 answers true to each.
struct VersionCase {
  const char* name;
  const char* windows;
  bool win7, win8;
  uint8_t useExtend2;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class SrvOptionVersion : public SrvOptionsTest, public ::testing::WithParamInterface<VersionCase> {};

// Checks the extend default on both paths that supply one: first when the key is created, then
// when only use_extend2 is missing from an existing key.
TEST_P(SrvOptionVersion, TestsTheReportedVersionAndPicksTheExtendDefault) {
  const VersionCase& c = GetParam();
  // Has to come before the first read, because SetUp chose 6.1 and the default is picked while
  // reading.
  UseWindows(c.windows);
  EXPECT_EQ(CheckOSVersion_Win7(), c.win7);
  EXPECT_EQ(CheckOSVersion_Win8(), c.win8);
  EXPECT_EQ(FirstStart().m_Opt_UseExtend2, c.useExtend2);
  EXPECT_EQ(StoredDword("use_extend2"), c.useExtend2);
  Forget("use_extend2");
  EXPECT_EQ(FirstStart().m_Opt_UseExtend2, c.useExtend2);
  EXPECT_EQ(StoredDword("use_extend2"), c.useExtend2) << "written back";
}

// The default changes at 6.2: the rows up to 6.1 expect 1, the later ones 0.
INSTANTIATE_TEST_SUITE_P(Table, SrvOptionVersion,
                         ::testing::Values(VersionCase{"XP", "5.1", false, false, 1},
                                           VersionCase{"Vista", "6.0", false, false, 1},
                                           VersionCase{"Seven", "6.1", true, false, 1},
                                           VersionCase{"Eight", "6.2", true, true, 0},
                                           // 8.1 and 10 report 6.2.
                                           VersionCase{"EightOne", "6.3", true, true, 0},
                                           VersionCase{"Ten", "10.0", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// stored is the full DWORD in the registry, member the 8-bit value after the read, and qmin the
// quantiser that follows from it.
struct QualityCase {
  const char* name;
  uint32_t stored;
  uint8_t member;
  int qmin;
};
void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class SrvImgQuality : public SrvOptionsTest, public ::testing::WithParamInterface<QualityCase> {};

// An unknown quality is replaced in memory only. A stored 7 gives member 2 and qmin 5, yet the
// registry still holds 7 afterwards.
TEST_P(SrvImgQuality, SetsTheQuantiserAndKeepsTheStoredValue) {
  const QualityCase& c = GetParam();
  FirstStart();
  StoreDword("img_Quality", c.stored);
  const SrvOptionMembers o = FirstStart();
  EXPECT_EQ(o.m_Opt_ImgQuality, c.member);
  EXPECT_EQ(o.m_qmin, c.qmin);
  EXPECT_EQ(o.m_gop_size, 260);
  EXPECT_EQ(StoredDword("img_Quality"), c.stored);
}

// 0x101 is cut to its low byte 1 before it is judged, so it counts as Low with qmin 1, and the
// full 0x101 stays stored.
INSTANTIATE_TEST_SUITE_P(Table, SrvImgQuality,
                         ::testing::Values(QualityCase{"Low", 1, 1, 1}, QualityCase{"Normal", 2, 2, 5},
                                           QualityCase{"High", 3, 3, 14}, QualityCase{"Seven", 7, 2, 5},
                                           QualityCase{"Zero", 0, 2, 5},
                                           // Only the low byte counts.
                                           QualityCase{"LowByteOne", 0x101, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls ApplyImgQuality directly, without the registry. The fallback to quality 2 seen above is
// therefore not part of it: for 0, 4 or 7 it leaves the encoder values and the quality as they
// were.
TEST(SrvApplyImgQuality, ChangesTheEncoderOnlyForAKnownQuality) {
  // 99 is the qmin set beforehand, so a row with 99 means "not touched". The group size follows
  // the same pattern: 12 stays 12 for those rows and becomes 260 for the others.
  const std::pair<uint8_t, int> table[] = {{1, 1}, {2, 5}, {3, 14}, {0, 99}, {4, 99}, {7, 99}};
  for (const auto& [quality, qmin] : table) {
    SrvOptionMembers o;
    o.m_Opt_ImgQuality = quality;
    o.m_qmin = 99;
    o.m_gop_size = 12;
    o.ApplyImgQuality();
    EXPECT_EQ(o.m_qmin, qmin) << int{quality};
    EXPECT_EQ(o.m_gop_size, qmin == 99 ? 12 : 260) << int{quality};
    EXPECT_EQ(o.m_Opt_ImgQuality, quality);
  }
}

// stored is what the registry holds before the read. A rejected value gives an empty code and is
// replaced.
struct CodeCase {
  const char* name;
  RegValue stored;
  std::u16string code;
  bool rewritten;  // as 31 zero bytes
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class SrvAutoCode : public SrvOptionsTest, public ::testing::WithParamInterface<CodeCase> {};

// The read accepts a string of at most 31 bytes. Anything longer or of another type is not
// shortened but dropped as a whole, and 31 zero bytes are written in its place.
TEST_P(SrvAutoCode, ReadsAtMostFifteenCharacters) {
  const CodeCase& c = GetParam();
  FirstStart();
  Store("auto_code", c.stored);
  const SrvOptionMembers o = FirstStart();
  EXPECT_EQ(std::u16string(o.m_szAutoCode), c.code);
  EXPECT_EQ(Stored("auto_code"), c.rewritten ? Zeroes(31) : c.stored);
}

// Pads with zero bytes, or cuts, to exactly size bytes. "1234" gives 8 bytes and 23 zeroes for a
// size of 31; fifteen characters give 30 bytes and a single zero, so half a terminator.
std::vector<uint8_t> CodeBytes(std::u16string_view code, size_t size) {
  std::vector<uint8_t> bytes = Utf16LeBytes(code);
  bytes.resize(size, 0);
  return bytes;
}

// The limit lies between 31 and 32 bytes. Fifteen characters pass with or without a trailing byte,
// while sixteen need 32 and are refused. The last row is short enough but has the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Table, SrvAutoCode,
    ::testing::Values(
        // As this server and the tray program store it: the code's 31 bytes.
        CodeCase{"Short", Sz(CodeBytes(u"1234", 31)), u"1234", false},
        CodeCase{"Fifteen", Sz(CodeBytes(u"ABCDEFGHIJKLMNO", 31)), u"ABCDEFGHIJKLMNO", false},
        CodeCase{"FifteenUnterminated", Sz(CodeBytes(u"ABCDEFGHIJKLMNO", 30)), u"ABCDEFGHIJKLMNO", false},
        CodeCase{"Sixteen", Sz(CodeBytes(u"ABCDEFGHIJKLMNOP", 32)), u"", true},
        // A fresh key's 32 zero bytes do not fit either.
        CodeCase{"FreshKeysZeroes", Zeroes(32), u"", true},
        CodeCase{"NotAString", RegValue{reg::kRegDword, {'1', 0, '2', 0}}, u"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The repaired value is 31 zero bytes, not the 32 that creating the key writes.
TEST_F(SrvOptionsTest, MissingAutoCodeIsWrittenBackEmpty) {
  FirstStart();
  Forget("auto_code");
  EXPECT_EQ(std::u16string(FirstStart().m_szAutoCode), u"");
  EXPECT_EQ(Stored("auto_code"), Zeroes(31));
}

// The scrambled units the tray program stores: no terminator (an empty value went first).
RegValue AsTheTrayProgramStores(std::u16string_view email) {
  // EncryptStrBuff gets a terminated string here, which a string_view does not promise, hence the
  // copy.
  std::u16string plain(email);
  std::vector<char16_t> scrambled(1024, u'\0');
  EncryptStrBuff(scrambled.data(), plain.c_str(), 999);
  // The length comes from the plain text, as the scrambled text has one unit for each plain one.
  // The buffer holds 1024 units, so email has to be shorter than that.
  return Sz(Utf16LeBytes(std::u16string_view(scrambled.data(), email.size())));
}

// Runs the read against bytes written by the other program's rules, first with a fixed sample and
// then with names scrambled by the test. The fixed bytes would expose a change that altered the
// scrambler in both directions at once.
TEST_F(SrvOptionsTest, AnAccountNameTheTrayProgramStoredReadsBack) {
  FirstStart();
  // "ab" as the scrambler stores it, byte for byte.
  Store("gaccount_username", Sz({0x9D, 0x5A, 0xD5, 0xF8}));
  EXPECT_EQ(FirstStart().m_strGoogleUser, u"ab");

  // An ASCII name, one with Hangul, and one of 400 units, which takes 800 bytes and shows that the
  // read is not bound to the 100 bytes a fresh key stores.
  for (const std::u16string& email : std::vector<std::u16string>{u"someone@gmail.com", u"한국어.이름@example.com", std::u16string(400, u'm')}) {
    Registry().SetValue(kHKCU, kSrvOptionKey, "gaccount_username", Zeroes(2));
    Store("gaccount_username", AsTheTrayProgramStores(email));
    EXPECT_EQ(FirstStart().m_strGoogleUser, email);
  }

  // The tray program's empty value is 2001 zero bytes: too long to read, left as it is.
  Store("gaccount_username", Zeroes(2001));
  EXPECT_EQ(FirstStart().m_strGoogleUser, u"");
  EXPECT_EQ(Stored("gaccount_username"), Zeroes(2001));
  Forget("gaccount_username");
  // Unlike auto_code, a missing account name gives an empty member and is not created again.
  EXPECT_EQ(FirstStart().m_strGoogleUser, u"");
  EXPECT_FALSE(Stored("gaccount_username")) << "not written back";
}

// Takes values that differ from the defaults through SetReg_Option and back through a new object,
// and looks at the stored bytes in between. Without that look, a mistake made the same way in
// writing and reading would pass.
TEST_F(SrvOptionsTest, SetRegOptionWritesWhatTheNextStartReads) {
  SrvOptionMembers o = FirstStart();
  o.m_Opt_CertType = 1;
  // u16string::copy adds no terminator, so the unit after the fifteenth has to be 0 already.
  std::u16string(u"PASS-CODE-15CHR").copy(o.m_szAutoCode, 15);
  o.m_Opt_Tilt = 0;
  o.m_Opt_AutoUpdate = 0;
  o.m_Opt_Language = 5;
  o.m_Opt_AutoStart = 1;
  o.m_Opt_UseExtend2 = 0;
  o.m_Opt_GoogleAutoLogin = 1;
  o.m_strGoogleUser = u"someone@gmail.com";
  o.m_strGooglePassword = u"a longer password than the name, with ünïcödé";
  ASSERT_TRUE(o.SetReg_Option());

  EXPECT_EQ(Stored("auto_code"), Sz(CodeBytes(u"PASS-CODE-15CHR", 31)));
  EXPECT_EQ(StoredDword("auto_start"), 1u) << "the member as it is; the Run value is AutoStart's";
  // Only scrambled: the units EncryptStrBuff gives, without a terminator.
  const std::optional<RegValue> password = Stored("gaccount_password");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->type, reg::kRegSz);
  // Two bytes for each unit and nothing more; a stored terminator would make this 2 larger.
  EXPECT_EQ(password->data.size(), o.m_strGooglePassword.size() * 2);
  std::vector<char16_t> scrambled(1024, u'\0');
  EncryptStrBuff(scrambled.data(), o.m_strGooglePassword.c_str(), 1024);
  EXPECT_EQ(password->data, Utf16LeBytes(std::u16string_view(scrambled.data(), o.m_strGooglePassword.size())));
  EXPECT_NE(password->data, Utf16LeBytes(o.m_strGooglePassword));

  const SrvOptionMembers next = FirstStart();
  EXPECT_EQ(next.m_Opt_CertType, 1u);
  EXPECT_EQ(std::u16string(next.m_szAutoCode), u"PASS-CODE-15CHR");
  EXPECT_EQ(next.m_Opt_Tilt, 0);
  EXPECT_EQ(next.m_Opt_AutoUpdate, 0);
  EXPECT_EQ(next.m_Opt_Language, 5u);
  EXPECT_EQ(next.m_Opt_UseExtend2, 0);
  EXPECT_EQ(next.m_Opt_GoogleAutoLogin, 1u);
  EXPECT_EQ(next.m_strGoogleUser, o.m_strGoogleUser);
  EXPECT_EQ(next.m_strGooglePassword, o.m_strGooglePassword);
  // The 1 written to auto_start does not survive the next read: the Run value decides, and this
  // test never calls AutoStart to create one.
  EXPECT_EQ(next.m_Opt_AutoStart, 0) << "no Run value: the next start reads off";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at the files beneath the simulated registry, since the permissions and the password's
// stored form cannot be seen through the registry calls.
TEST_F(SrvOptionsTest, OptionFilesAreTheUsersAloneAndHoldNoPlainPassword) {
  SrvOptionMembers o = FirstStart();
  o.m_strGooglePassword = u"Secret-Password-1";
  ASSERT_TRUE(o.SetReg_Option());

  const char* home = std::getenv("ZELNOR_HOME");
  ASSERT_TRUE(home && *home) << "run by run-test.sh";
  const std::string folder = std::string(home) + "/registry/HKCU/SOFTWARE/Zelnor Windows Server";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    const std::string text = ReadWholeFile(entry.path());
    EXPECT_EQ(text.find("Secret-Password"), std::string::npos) << entry.path();
    // A second spelling to look for, because binary values may be written as hex:
    // 53,00,65,00,63,00 is "Sec" in UTF-16LE.
    EXPECT_EQ(text.find("53,00,65,00,63,00"), std::string::npos) << entry.path() << " (UTF-16 in hex)";
  }
  // Without this an empty folder would pass, as the loop would have checked nothing.
  EXPECT_GE(files, 1);
}

// Makes the key impossible to open or create by putting a plain file where its parent folder
// belongs. Both calls have to return false, and the failed read must not reset the members to
// defaults.
TEST_F(SrvOptionsTest, AnUnreachableKeyChangesNothingAndSetRegOptionAsksForARead) {
  const char* home = std::getenv("ZELNOR_HOME");
  ASSERT_TRUE(home && *home) << "run by run-test.sh";
  const std::string software = std::string(home) + "/registry/HKCU/SOFTWARE";
  // Creates the key, and with it the folder that is moved away next.
  FirstStart();
  // A file where the key's parent folder belongs.
  std::filesystem::rename(software, software + ".away");
  { std::ofstream(software) << "not a folder"; }

  SrvOptionMembers o;
  o.m_Opt_Language = 3;
  o.m_Opt_CertType = 1;
  EXPECT_FALSE(o.CheckReg_Option());
  EXPECT_EQ(o.m_Opt_Language, 3u);
  EXPECT_EQ(o.m_Opt_CertType, 1u);
  SrvLogWatch log;
  EXPECT_FALSE(o.SetReg_Option());
  const std::vector<std::string> expected = {"[CVelmar_SrvDlg::SetReg_Option] Fail Opened or Created Registry.",
                                             "[CVelmar_SrvDlg::SetReg_Option] Call CheckReg_Option()."};
  EXPECT_EQ(log.Messages(), expected);

  // The file has to go first, since a folder cannot be renamed onto a file. Between moving the
  // folder away and this point only EXPECT is used: an ASSERT would return early and leave the
  // registry broken for the tests that follow.
  std::filesystem::remove(software);
  std::filesystem::rename(software + ".away", software);
}

// The Run value as AutoStart_RegistrationKey writes it: the path and " -startup", no terminator.
RegValue RunValueOf(const std::string& path) {
  return Sz(Utf16LeBytes(zelnor::Utf8ToUtf16(path) + u" -startup"));
}

// The stored 1 contradicts the missing Run value, and the Run value wins: the member reads 0 and
// auto_start is corrected to 0.
TEST_F(SrvOptionsTest, AutoStartOnWithoutRunValueReadsOffAndIsRewritten) {
  FirstStart();
  StoreDword("auto_start", 1);
  SrvLogWatch log;
  const SrvOptionMembers o = FirstStart();
  EXPECT_EQ(o.m_Opt_AutoStart, 0);
  EXPECT_EQ(StoredDword("auto_start"), 0u);
  // Either line will do. SetUp deletes the Run value but not the Run key, so whether the key can
  // be opened depends on what ran before.
  EXPECT_TRUE(log.Saw("[CVelmar_SrvDlg::CheckAutoStart] This is not AutoStart mode.") ||
              log.Saw("[CVelmar_SrvDlg::CheckAutoStart] Fail to Open Registry."));
}

// Follows autostart through a full turn: switched on, seen by the next start, switched off, and
// deleted once more when nothing is left. Each step uses a watch of its own, so its exact list of
// log lines can be compared.
TEST_F(SrvOptionsTest, RegistrationWritesTheProgramPathAndStartupExactly) {
  SrvOptionMembers o = FirstStart();
  o.m_Opt_AutoStart = OPTION_AUTOSTART_ON;
  SrvLogWatch log;
  o.AutoStart();
  const std::vector<std::string> expected = {"[CVelmar_SrvDlg::AutoStart] m_Opt_AutoStart == OPTION_AUTOSTART_ON.",
                                             "[CVelmar_SrvDlg::AutoStart] Call AutoStart_RegistrationKey()."};
  EXPECT_EQ(log.Messages(), expected);

  const std::string self = reg::process::SelfExePath();
  ASSERT_FALSE(self.empty());
  // Compared byte for byte, so a terminator or quotes around the path would fail.
  EXPECT_EQ(Stored(reg::kAutostartValueName, reg::kRunKey), RunValueOf(self));
  // The desktop's autostart entry mirrors it, under the value's name and the program's.
  const std::string entry = reg::AutostartEntryPath();
  EXPECT_EQ(std::filesystem::path(entry).filename(), "Velmar.desktop");
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nName=Zelnor Windows Server\n"), std::string::npos) << text;

  const SrvOptionMembers next = FirstStart();
  EXPECT_EQ(next.m_Opt_AutoStart, 1);
  // auto_start was still 0 here, as AutoStart was called without SetReg_Option. The read found the
  // Run value and changed it to 1.
  EXPECT_EQ(StoredDword("auto_start"), 1u);

  o.m_Opt_AutoStart = OPTION_AUTOSTART_OFF;
  SrvLogWatch off;
  o.AutoStart();
  const std::vector<std::string> offLines = {"[CVelmar_SrvDlg::AutoStart] m_Opt_AutoStart == OPTION_AUTOSTART_OFF.",
                                             "[CVelmar_SrvDlg::AutoStart] Call AutoStart_DeleteKey()."};
  EXPECT_EQ(off.Messages(), offLines);
  EXPECT_FALSE(Stored(reg::kAutostartValueName, reg::kRunKey));
  // Switching off has to remove the desktop entry together with the Run value, or the desktop
  // would go on starting the program.
  EXPECT_FALSE(std::filesystem::exists(reg::AutostartEntryPath()));

  // Deleting it again fails, and says why.
  SrvLogWatch again;
  o.AutoStart_DeleteKey();
  const std::vector<std::string> failed = {
      "[CVelmar_SrvDlg::AutoStart_DeleteKey] [AutoStart_DeleteKey]Fail Registry.",
      "[CVelmar_SrvDlg::AutoStart_DeleteKey] [AutoStart_DeleteKey]ERROR : The system cannot find the file specified.."};
  EXPECT_EQ(again.Messages(), failed);
}

// The parameter is the length of the program's path in characters, without the " -startup" that
// follows it in the Run value.
class SrvLongProgramPath : public SrvOptionsTest, public ::testing::WithParamInterface<size_t> {};

// Its presence counts, not its text: a path over 91 characters used to read as "off", and the
// next save of the options deleted the user's value.
TEST_P(SrvLongProgramPath, CountsAsAutoStart) {
  std::string path = "/opt/zelnor/";
  // 22 is the length of "/zelnor_windows_server" and the prefix has 12, so a length of 40 leaves
  // room for 6 letters. A parameter below 34 would wrap around, because the subtraction is
  // unsigned.
  path += std::string(GetParam() - path.size() - 22, 'd') + "/zelnor_windows_server";
  ASSERT_EQ(path.size(), GetParam());
  ASSERT_EQ(Registry().SetValue(kHKCU, reg::kRunKey, reg::kAutostartValueName, RunValueOf(path)), reg::RegStatus::Ok);

  SrvLogWatch log;
  SrvOptionMembers o = FirstStart();
  EXPECT_TRUE(log.Saw("[CVelmar_SrvDlg::CheckAutoStart] AutoStart mode."));
  EXPECT_EQ(o.m_Opt_AutoStart, 1);
  EXPECT_EQ(StoredDword("auto_start"), 1u);
  // The option window's OK keeps it.
  ASSERT_TRUE(o.SetReg_Option());
  // With the member still at 1 this takes the registering branch. Had the long path read as 0, the
  // same call would have deleted the value.
  o.AutoStart();
  EXPECT_TRUE(Stored(reg::kAutostartValueName, reg::kRunKey));
  EXPECT_TRUE(o.CheckAutoStart());
}

// 91 and 92 sit on either side of the length named above; 300 and 1024 go far beyond it.
INSTANTIATE_TEST_SUITE_P(Lengths, SrvLongProgramPath, ::testing::Values(40, 91, 92, 300, 1024),
                         [](const auto& info) { return "Path" + std::to_string(info.param); });

}  // namespace
