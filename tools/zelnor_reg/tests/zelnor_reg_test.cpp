// zelnor_reg as a process: typed sets read back through the registry itself, queries as
// testers see them, deletes, and a clear error with its own exit status for each bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program_output.h"
#include "registry/registry.h"
#include "zelnor/str_scramble.h"

namespace {

namespace reg = zelnor::platform;

using ToolRun = zelnor_test::ProgramRun;  // stdout and stderr

// Arguments are single-quoted for the shell; none of ours holds a single quote.
ToolRun ZelnorReg(const std::vector<std::string>& args) {
  // Quoting each word keeps backslashes, blanks and percent signs as they are, and lets an empty
  // string through as an argument of its own, which the BinaryEmpty case needs.
  std::string words;
  for (const std::string& a : args) words += " '" + a + "'";
  return zelnor_test::RunProgram("zelnor_reg", words);
}

// The same key in two spellings: kKey with its root, as the tool takes it, and kPath without it,
// as the registry calls take it beside a RegRoot. They have to name the same key, or the tests
// would read back a place the tool never wrote.
constexpr char kKey[] = "HKCU\\SOFTWARE\\Zelnor Windows Server";
constexpr char kPath[] = "SOFTWARE\\Zelnor Windows Server";

// Gives each test a registry handle of its own beside the tool's process, so that what the tool
// writes is checked without going through the tool's own output.
class ZelnorRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("ZELNOR_HOME");
    // An unset or empty ZELNOR_HOME stops the test here, before the null pointer is used or the
    // path turns into /registry.
    ASSERT_TRUE(home && *home);
    reg_ = reg::CreateFileRegistry(std::string(home) + "/registry");
    // Tests share one store on disk, so each starts by dropping what an earlier one left. The
    // result is ignored because the key may not be there yet.
    reg_->DeleteKey(reg::RegRoot::CurrentUser, "SOFTWARE");
  }
  std::unique_ptr<reg::Registry> reg_;
};

// One accepted value: data goes in as command line text, stored is what the registry must then
// hold, and shown is how query must print it.
struct SetCase {
  const char* name;
  const char* type;
  const char* data;
  reg::RegValue stored;
  const char* shown;  // the query line's type and data
};

class ZelnorRegSet : public ZelnorRegTest, public ::testing::WithParamInterface<SetCase> {};

// Checks the two directions apart: the stored bytes through reg_, then the printed form through a
// second run of the tool. A mistake made alike in writing and in showing would pass a comparison
// of text alone.
TEST_P(ZelnorRegSet, StoresTheTypedBytesAndShowsThem) {
  const SetCase& c = GetParam();
  const ToolRun set = ZelnorReg({"set", kKey, "v", c.type, c.data});
  ASSERT_EQ(set.status, 0) << set.output;
  reg::RegValue v;
  ASSERT_EQ(reg_->GetValue(reg::RegRoot::CurrentUser, kPath, "v", &v), reg::RegStatus::Ok);
  EXPECT_EQ(v, c.stored);
  const ToolRun query = ZelnorReg({"query", kKey, "v"});
  ASSERT_EQ(query.status, 0) << query.output;
  // The whole output is compared, so the key line, the four-blank gaps and the absence of further
  // lines are all part of the contract.
  EXPECT_EQ(query.output, std::string(kKey) + "\n    v    " + c.shown + "\n");
}

// Strings are stored low byte first with their terminators: "가" is U+AC00, so 00 AC and then a
// zero unit. The data "1234" under sz stays four characters and isn't read as a number. The last
// argument names each case in the test report, so names must be unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Types, ZelnorRegSet,
    ::testing::Values(
        SetCase{"DwordDecimal", "dword", "2", {reg::kRegDword, {2, 0, 0, 0}}, "REG_DWORD    0x2"},
        SetCase{"DwordHex", "dword", "0xffffffff", {reg::kRegDword, {0xff, 0xff, 0xff, 0xff}}, "REG_DWORD    0xffffffff"},
        SetCase{"Sz", "sz", "1234", {reg::kRegSz, {0x31, 0, 0x32, 0, 0x33, 0, 0x34, 0, 0, 0}}, "REG_SZ    1234"},
        SetCase{"SzKorean", "sz", "가", {reg::kRegSz, {0x00, 0xAC, 0, 0}}, "REG_SZ    가"},
        SetCase{"ExpandSz", "expand_sz", "%A%", {reg::kRegExpandSz, {0x25, 0, 0x41, 0, 0x25, 0, 0, 0}},
                "REG_EXPAND_SZ    %A%"},
        SetCase{"MultiSz", "multi_sz", "a\\0b", {reg::kRegMultiSz, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
                "REG_MULTI_SZ    a\\0b"},
        SetCase{"Binary", "binary", "01ff", {reg::kRegBinary, {0x01, 0xff}}, "REG_BINARY    hex:01ff"},
        SetCase{"BinaryWithCommas", "binary", "00,A0,7f", {reg::kRegBinary, {0x00, 0xa0, 0x7f}},
                "REG_BINARY    hex:00a07f"},
        SetCase{"BinaryEmpty", "binary", "", {reg::kRegBinary, {}}, "REG_BINARY    hex:"}),
    [](const auto& info) { return std::string(info.param.name); });

// An account text as the programs store it: the scrambled units without a terminator, which
// the programs' reader turns back into the text.
TEST_F(ZelnorRegTest, ScrambledTextIsStoredAsTheProgramsStoreAccountTexts) {
  // The final letter is one UTF-16 unit here but two bytes in the UTF-8 argument below, so the
  // test also fails if the tool scrambles bytes in place of units.
  const std::u16string text = u"tablet@localhost ü";
  ASSERT_EQ(ZelnorReg({"set", kKey, "gaccount_username", "scrambled_sz", "tablet@localhost \xc3\xbc"}).status, 0);
  reg::RegValue v;
  ASSERT_EQ(reg_->GetValue(reg::RegRoot::CurrentUser, kPath, "gaccount_username", &v), reg::RegStatus::Ok);
  EXPECT_EQ(v.type, reg::kRegSz);
  // The text has 18 units, so 36 bytes; a stored terminator would make it 38.
  ASSERT_EQ(v.data.size(), text.size() * 2);
  std::u16string stored(text.size() + 1, u'\0');
  // Rebuilds each unit from its two bytes, low byte first, the order in which the tool writes
  // them.
  for (size_t i = 0; i < text.size(); ++i) stored[i] = static_cast<char16_t>(v.data[2 * i] | v.data[2 * i + 1] << 8);
  std::u16string expected(text.size(), u'\0');
  EncryptStrBuff(expected.data(), text.c_str(), static_cast<int>(text.size()));
  EXPECT_EQ(stored.substr(0, text.size()), expected);
  std::u16string back(text.size() + 1, u'\0');
  // Matching the encoder's output isn't enough; the decoder must accept the stored units and give
  // the text back.
  ASSERT_EQ(DecryptStrBuff(back.data(), stored.c_str(), static_cast<int>(text.size())), 1);
  EXPECT_EQ(back.substr(0, text.size()), text);
}

TEST_F(ZelnorRegTest, QueryShowsEveryValueAndBytesNoTextHolds) {
  // A connection code as the tray program stores it: 31 bytes, not a whole UTF-16 text.
  ASSERT_EQ(reg_->SetValue(reg::RegRoot::CurrentUser, kPath, "auto_code",
                           reg::RegValue{reg::kRegSz, {0x31, 0, 0x32, 0, 0, 0, 0}}),
            reg::RegStatus::Ok);
  ASSERT_EQ(reg_->SetDword(reg::RegRoot::CurrentUser, kPath, "tilt", 1), reg::RegStatus::Ok);
  // Type 11 has no name in the tool, which makes query fall back to REG_TYPE_ and the number.
  ASSERT_EQ(reg_->SetValue(reg::RegRoot::CurrentUser, kPath, "odd", reg::RegValue{11, {1, 2}}), reg::RegStatus::Ok);
  const ToolRun query = ZelnorReg({"query", kKey});
  ASSERT_EQ(query.status, 0) << query.output;
  // The seven bytes of auto_code can't be split into two-byte units, so they appear as hex
  // although the type is REG_SZ. The values are expected in the order they were set, not sorted by
  // name.
  EXPECT_EQ(query.output, std::string(kKey) +
                              "\n    auto_code    REG_SZ    hex:31003200000000"
                              "\n    tilt    REG_DWORD    0x1"
                              "\n    odd    REG_TYPE_11    hex:0102\n");
}

// Removing one value must leave its neighbour in place, while removing the key takes the remaining
// value with it. Repeating a delete is reported as a missing value with status 1, not passed over
// as done.
TEST_F(ZelnorRegTest, DeleteRemovesValuesAndKeys) {
  ASSERT_EQ(ZelnorReg({"set", kKey, "a", "dword", "1"}).status, 0);
  ASSERT_EQ(ZelnorReg({"set", kKey, "b", "dword", "2"}).status, 0);
  EXPECT_EQ(ZelnorReg({"delete", kKey, "a"}).status, 0);
  EXPECT_FALSE(reg_->GetDword(reg::RegRoot::CurrentUser, kPath, "a"));
  EXPECT_EQ(reg_->GetDword(reg::RegRoot::CurrentUser, kPath, "b"), 2u);
  const ToolRun again = ZelnorReg({"delete", kKey, "a"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("the value does not exist"), std::string::npos) << again.output;
  EXPECT_EQ(ZelnorReg({"delete", kKey}).status, 0);
  EXPECT_FALSE(reg_->KeyExists(reg::RegRoot::CurrentUser, kPath));
  const ToolRun gone = ZelnorReg({"query", kKey});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.output.find("the key does not exist"), std::string::npos) << gone.output;
}

// Setting a value under the Run key has a side effect outside the registry: a desktop entry named
// after the value appears in the autostart directory, and deleting the value must take it away
// again.
TEST_F(ZelnorRegTest, RunValueSetThroughTheToolWritesTheAutostartEntry) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config && *config);
  const std::filesystem::path entry = std::filesystem::path(config) / "autostart" / "Velmar.desktop";
  const char* run = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_EQ(ZelnorReg({"set", run, "Velmar", "sz", "/opt/velmar/prog -startup"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(entry));
  ASSERT_EQ(ZelnorReg({"delete", run, "Velmar"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// One rejected command line with the exit status it must give; message is only a fragment that has
// to occur somewhere in the output, since usage text may follow it.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};

class ZelnorRegBad : public ZelnorRegTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ZelnorRegBad, FailsWithAClearMessageAndChangesNothing) {
  const BadCase& c = GetParam();
  const ToolRun run = ZelnorReg(c.args);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  // SetUp removed this key, so finding it now would mean that a refused command had still written
  // something.
  EXPECT_FALSE(reg_->KeyExists(reg::RegRoot::CurrentUser, kPath));
}

// The value 4294967296 is one more than 32 bits can hold. EmptyKeyComponent gets past the tool's
// own parsing and is refused by the registry, yet still counts as a bad command line with status
// 2. MissingValue is the one case here with status 1: its command line is well formed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ZelnorRegBad,
    ::testing::Values(
        BadCase{"NoArguments", {}, 2, "missing command or key"},
        BadCase{"UnknownCommand", {"add", kKey}, 2, "unknown command \"add\""},
        BadCase{"NoRoot", {"query", "SOFTWARE\\Zelnor Windows Server"}, 2, "KEY must start with HKCU\\ or HKLM\\"},
        BadCase{"RootLookalike", {"query", "HKCUX\\a"}, 2, "KEY must start with"},
        BadCase{"SetTooFew", {"set", kKey, "v", "dword"}, 2, "set takes KEY VALUE TYPE DATA"},
        BadCase{"UnknownType", {"set", kKey, "v", "qword", "1"}, 2, "unknown type \"qword\""},
        BadCase{"DwordNegative", {"set", kKey, "v", "dword", "-1"}, 2, "dword data must be a number"},
        BadCase{"DwordTooBig", {"set", kKey, "v", "dword", "4294967296"}, 2, "dword data must be a number"},
        BadCase{"DwordText", {"set", kKey, "v", "dword", "two"}, 2, "dword data must be a number"},
        BadCase{"BinaryBadDigit", {"set", kKey, "v", "binary", "0g"}, 2, "binary data must be hex digits, not 'g'"},
        BadCase{"BinaryOdd", {"set", kKey, "v", "binary", "abc"}, 2, "odd number of hex digits"},
        BadCase{"EmptyKeyComponent", {"set", "HKCU\\a\\\\b", "v", "dword", "1"}, 2, "bad key or value name"},
        BadCase{"DeleteRoot", {"delete", "HKCU"}, 2, "a whole root is never deleted"},
        BadCase{"MissingValue", {"query", "HKCU\\SOFTWARE", "nothing"}, 1, "does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
