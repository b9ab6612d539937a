// CUserSetting on the sandbox's registry ($ZELNOR_HOME) and the fake core: the two sets of
// defaults, the setters and what they push, start with Windows and its autostart entry, and
// the account texts across a restart (a new object loads what the last one stored).
#include "settings/user_setting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "process/process.h"
#include "registry/registry.h"
#include "settings/windows_version.h"
#include "sysinfo/sysinfo.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
namespace reg = zelnor::platform;
using zelnor_test::LogCapture;

constexpr auto kHKCU = reg::RegRoot::CurrentUser;

// A file that cannot be opened gives an empty string, so a missing entry fails the text checks
// instead of throwing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Selects the Windows version the code under test will see. The ASSERT leaves only this helper:
// with an unknown version the test is marked failed but carries on under the previous profile.
void UseWindows(const char* version) {
  reg::WinVersionProfile profile;
  ASSERT_TRUE(reg::ProfileForVersion(version, &profile));
  reg::SetSimProfile(profile);
}

// The registry outlives a CUserSetting object, so the tests play a restart by destroying one
// object and building another. Loading happens in the constructor, which means the registry state
// and the Windows profile must be in place before the object is built.
class UserSettingTest : public ::testing::Test {
 protected:
  // Removing the settings key makes the first object of each test take the new-key path. The Run
  // key and the autostart entry go as well, since auto_start is derived from the Run value, and
  // the profile is set back because a test may have left another version selected.
  void SetUp() override {
    fakecore::Reset();
    Registry().DeleteKey(kHKCU, kUserSettingKey);
    Registry().DeleteKey(kHKCU, reg::kRunKey);
    std::filesystem::remove(reg::AutostartEntryPath());
    UseWindows("6.1");
  }
  void TearDown() override { fakecore::Reset(); }

  static reg::Registry& Registry() { return reg::GetRegistry(); }

  // Any status other than Ok gives nullopt, so a missing value and a missing key look the same
  // here.
  static std::optional<reg::RegValue> Stored(const char* name) {
    reg::RegValue v;
    if (Registry().GetValue(kHKCU, kUserSettingKey, name, &v) != reg::RegStatus::Ok) return std::nullopt;
    return v;
  }
  static std::optional<uint32_t> StoredDword(const char* name) { return Registry().GetDword(kHKCU, kUserSettingKey, name); }

  // Keeps the order in which ListValues returns the values; the first-start test relies on it to
  // check the order of writing.
  static std::vector<std::string> StoredNames() {
    std::vector<std::pair<std::string, reg::RegValue>> values;
    Registry().ListValues(kHKCU, kUserSettingKey, &values);
    std::vector<std::string> names;
    for (const auto& [name, v] : values) names.push_back(name);
    return names;
  }

  static std::vector<fakecore::Call> Pushes() {
    return fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING);
  }

  // The raw bytes of the Core part alone, which is what a push to the core carries; AutoStart,
  // Language and the account fields lie outside it.
  static std::vector<uint8_t> CoreBytes(const CUserSetting& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(&s.m_UserSetting.Core);
    return {p, p + sizeof(ZELNOR_USER_SETTING)};
  }
};

// Without the settings key the defaults are written out and nothing is read back from it, except
// that auto_start follows the Run value: 0 without one, 1 with one. The account values are not
// among the names written on this path.
TEST_F(UserSettingTest, FirstStartWritesTheNewKeyDefaultsInOrder) {
  for (bool runValue : {false, true}) {
    SCOPED_TRACE(runValue ? "Run value present" : "no Run value");
    // The second pass needs the key gone again, or it would load the values written by the first.
    Registry().DeleteKey(kHKCU, kUserSettingKey);
    if (runValue) {
      ASSERT_EQ(Registry().SetString(kHKCU, reg::kRunKey, "Velmar", u"/opt/velmar -startup"), reg::RegStatus::Ok);
    }

    LogCapture log;
    CUserSetting s;
    const std::string text = log.Stop();
    EXPECT_NE(text.find("[LoadUserSetting] registry key not found, create it and set default value"), std::string::npos);

    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"auto_code", "auto_connect", "tilt", "adv_cursor_fix",
                                                         "virtual_extend", "screen_mode", "auto_start", "language",
                                                         "auto_update"}));
    const auto code = Stored("auto_code");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->type, reg::kRegSz);
    // The longest code is 15 units, 30 bytes, and the value is always written one byte longer than
    // that, even when the code is empty.
    EXPECT_EQ(code->data, std::vector<uint8_t>(31, 0));
    const std::pair<const char*, uint32_t> dwords[] = {{"auto_connect", 0}, {"tilt", 0},        {"adv_cursor_fix", 1},
                                                       {"virtual_extend", 1}, {"screen_mode", 1}, {"auto_start", runValue},
                                                       {"language", 1},     {"auto_update", 1}};
    for (const auto& [name, value] : dwords) EXPECT_EQ(StoredDword(name), value) << name;

    const ZELNOR_USER_SETTING& core = s.m_UserSetting.Core;
    EXPECT_EQ(core.AutoConnect, 0u);
    EXPECT_EQ(core.AutoConnectCodeLength, 0u);
    EXPECT_EQ(core.AutoTilt, 0);
    EXPECT_EQ(core.ZelnorVirtualExtend, 1);
    EXPECT_EQ(core.CursorOption, 1);
    EXPECT_EQ(core.Hidpi, 0);
    EXPECT_EQ(core.ScreenMode, 1);
    EXPECT_EQ(s.m_UserSetting.AutoStart, runValue ? 1 : 0);
    EXPECT_EQ(s.m_UserSetting.AutoUpdate, 1);
    EXPECT_EQ(s.m_UserSetting.Language, 1);
    EXPECT_EQ(s.m_UserSetting.GoogleAutoLogin, 0);
    EXPECT_EQ(s.m_UserSetting.GoogleEmail[0], 0);
    EXPECT_EQ(s.m_UserSetting.GoogleAccessTokenInfo[0], 0);
    EXPECT_TRUE(fakecore::Calls().empty()) << "loading pushes nothing";
  }
}

// The new-key defaults differ from those for a single missing value: tilt is 0 here but 1 when
// lost, screen_mode 1 but 2. Getting 0 and 1 back therefore shows that the stored values were read
// and not replaced.
TEST_F(UserSettingTest, SecondStartReadsWhatTheFirstWrote) {
  { CUserSetting first; }
  CUserSetting second;
  EXPECT_EQ(second.m_UserSetting.Core.AutoTilt, 0) << "the new-key default, read back";
  EXPECT_EQ(second.m_UserSetting.Core.ScreenMode, 1);
  // A restart on an existing key also fills in the account values.
  EXPECT_EQ(StoredDword("gaccount_autologin"), 0u);
  const auto email = Stored("gaccount_username");
  ASSERT_TRUE(email);
  // A missing address is written back as 2001 zero bytes, while a missing token stays missing; the
  // two account texts are not treated alike.
  EXPECT_EQ(email->data, std::vector<uint8_t>(2001, 0));
  EXPECT_FALSE(Stored("gaccess_token_info")) << "a missing token is not written";
}

// One value damaged after a first start. field picks the matching member of the record, and
// expected must turn up both there and in the registry.
struct LostValueCase {
  const char* name;
  const char* value;             // the value that goes missing or goes bad
  const char* windows;           // ZELNOR_WINVER profile
  std::optional<reg::RegValue> replacement;  // none: deleted
  uint32_t expected;
  std::function<uint8_t(const USER_SETTING_INFO&)> field;
};

class UserSettingLostValue : public UserSettingTest, public ::testing::WithParamInterface<LostValueCase> {};

// A value lost from an existing key gets its own default, which can differ from the one a new key
// gets. Writing it back matters because the next start then reads an ordinary value.
TEST_P(UserSettingLostValue, GivesTheMissingValueDefaultAndWritesItBack) {
  const LostValueCase& c = GetParam();
  { CUserSetting first; }
  // A replacement has the wrong size or type and must be handled just like a deleted value.
  if (c.replacement) {
    ASSERT_EQ(Registry().SetValue(kHKCU, kUserSettingKey, c.value, *c.replacement), reg::RegStatus::Ok);
  } else {
    ASSERT_EQ(Registry().DeleteValue(kHKCU, kUserSettingKey, c.value), reg::RegStatus::Ok);
  }
  // Switched only after the first start, so the key is always created under 6.1 and the profile of
  // the case decides the default for the lost value alone.
  UseWindows(c.windows);
  LogCapture log;
  CUserSetting s;
  EXPECT_NE(log.Stop().find(std::string("Fail to Read Registry(") + c.value + ")"), std::string::npos);
  EXPECT_EQ(c.field(s.m_UserSetting), c.expected);
  EXPECT_EQ(StoredDword(c.value), c.expected);
}

// virtual_extend is the one default here that depends on Windows: 0 under 6.1, 1 under 6.2 and
// 10.0. For the cursor, update, language and connect values the default equals the new-key one, so
// there the log line and the write-back show that the loss was noticed. The text case has the four
// bytes of a DWORD but the wrong type; read by size alone it would give 0x30, not 1.
INSTANTIATE_TEST_SUITE_P(
    Values, UserSettingLostValue,
    ::testing::Values(
        LostValueCase{"ScreenMode", "screen_mode", "6.1", {}, 2, [](auto& r) { return r.Core.ScreenMode; }},
        LostValueCase{"Tilt", "tilt", "6.1", {}, 1, [](auto& r) { return r.Core.AutoTilt; }},
        LostValueCase{"CursorFix", "adv_cursor_fix", "6.1", {}, 1, [](auto& r) { return r.Core.CursorOption; }},
        LostValueCase{"AutoConnect", "auto_connect", "6.1", {}, 0, [](auto& r) { return uint8_t(r.Core.AutoConnect); }},
        LostValueCase{"AutoUpdate", "auto_update", "6.1", {}, 1, [](auto& r) { return r.AutoUpdate; }},
        LostValueCase{"Language", "language", "6.1", {}, 1, [](auto& r) { return r.Language; }},
        LostValueCase{"VirtualExtendWindows7", "virtual_extend", "6.1", {}, 0,
                      [](auto& r) { return r.Core.ZelnorVirtualExtend; }},
        LostValueCase{"VirtualExtendWindows8", "virtual_extend", "6.2", {}, 1,
                      [](auto& r) { return r.Core.ZelnorVirtualExtend; }},
        LostValueCase{"VirtualExtendWindows10", "virtual_extend", "10.0", {}, 1,
                      [](auto& r) { return r.Core.ZelnorVirtualExtend; }},
        LostValueCase{"ScreenModeOfEightBytes", "screen_mode", "6.1", reg::RegValue{reg::kRegBinary, std::vector<uint8_t>(8, 3)},
                      2, [](auto& r) { return r.Core.ScreenMode; }},
        LostValueCase{"TiltAsText", "tilt", "6.1", reg::RegValue{reg::kRegSz, {0x30, 0, 0, 0}}, 1,
                      [](auto& r) { return r.Core.AutoTilt; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserSettingTest, AutoLoginMissingOnAnExistingKeyGivesZero) {
  { CUserSetting first; }
  { CUserSetting second; }  // the existing-key path writes it first
  // Stored as 1 and read back first, so the 0 after the deletion cannot simply be the old value.
  ASSERT_EQ(Registry().SetDword(kHKCU, kUserSettingKey, "gaccount_autologin", 1), reg::RegStatus::Ok);
  EXPECT_EQ(CUserSetting().m_UserSetting.GoogleAutoLogin, 1);
  ASSERT_EQ(Registry().DeleteValue(kHKCU, kUserSettingKey, "gaccount_autologin"), reg::RegStatus::Ok);
  EXPECT_EQ(CUserSetting().m_UserSetting.GoogleAutoLogin, 0);
  EXPECT_EQ(StoredDword("gaccount_autologin"), 0u);
}

// Shows the two defaults side by side: with only screen_mode gone the result is 2, with the whole
// key gone it is 1. The 2 written back by the first reload must not survive the deletion of the
// key.
TEST_F(UserSettingTest, DeletedKeyStartsOverWithTheNewKeyDefaults) {
  { CUserSetting first; }
  ASSERT_EQ(Registry().DeleteValue(kHKCU, kUserSettingKey, "screen_mode"), reg::RegStatus::Ok);
  EXPECT_EQ(CUserSetting().m_UserSetting.Core.ScreenMode, 2);
  ASSERT_EQ(Registry().DeleteKey(kHKCU, kUserSettingKey), reg::RegStatus::Ok);
  EXPECT_EQ(CUserSetting().m_UserSetting.Core.ScreenMode, 1);
  EXPECT_EQ(StoredDword("screen_mode"), 1u);
}

TEST_F(UserSettingTest, ConnectionCodeIsStoredAsThirtyOneBytesAndReadBack) {
  {
    CUserSetting s;
    // The object is destroyed right after the update, so everything checked below comes from the
    // registry.
    s.UpdateAutoConnect(1, u"1234", 4);
  }
  const auto code = Stored("auto_code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->type, reg::kRegSz);
  std::vector<uint8_t> expected(31, 0);
  // Each character takes two bytes, low byte first: '1' to '4' land at offsets 0, 2, 4 and 6, and
  // the bytes between and after them stay zero.
  for (int i = 0; i < 4; ++i) expected[2 * i] = static_cast<uint8_t>('1' + i);
  EXPECT_EQ(code->data, expected);
  EXPECT_EQ(StoredDword("auto_connect"), 1u);

  CUserSetting again;
  EXPECT_EQ(again.m_UserSetting.Core.AutoConnect, 1u);
  EXPECT_EQ(std::u16string(again.m_UserSetting.Core.AutoConnectCode, 4), u"1234");
  EXPECT_EQ(again.m_UserSetting.Core.AutoConnectCode[4], 0);
  // The names written at first start include no length for the code, so loading has to find the 4
  // again from the text.
  EXPECT_EQ(again.m_UserSetting.Core.AutoConnectCodeLength, 4u);
}

// Of the 20 characters given, 15 are kept, and the length is lowered with the text. A length left
// at 20 would point past the end of the field.
TEST_F(UserSettingTest, ConnectionCodeOfFifteenFillsTheFieldAndALongerOneIsCut) {
  CUserSetting s;
  s.UpdateAutoConnect(1, u"12345678901234567890", 20);
  EXPECT_EQ(std::u16string(s.m_UserSetting.Core.AutoConnectCode, 15), u"123456789012345");
  EXPECT_EQ(s.m_UserSetting.Core.AutoConnectCodeLength, 15u) << "never more than the field holds";
  EXPECT_EQ(CUserSetting().m_UserSetting.Core.AutoConnectCodeLength, 15u);
}

TEST_F(UserSettingTest, UnreadableConnectionCodeIsEmptiedAndRewritten) {
  { CUserSetting first; }
  // 40 bytes are more than the 31 the value is written with, so it cannot be read as a code.
  // Loading empties the field and stores 31 zero bytes, not a shortened version of the old text.
  ASSERT_EQ(Registry().SetValue(kHKCU, kUserSettingKey, "auto_code", reg::RegValue{reg::kRegSz, std::vector<uint8_t>(40, 0x31)}),
            reg::RegStatus::Ok);
  CUserSetting s;
  EXPECT_EQ(s.m_UserSetting.Core.AutoConnectCode[0], 0);
  EXPECT_EQ(s.m_UserSetting.Core.AutoConnectCodeLength, 0u);
  EXPECT_EQ(Stored("auto_code")->data, std::vector<uint8_t>(31, 0));
}

// One setter call and its expected effects. Cases that stop after pushes leave value null and
// stored 0, which marks input that must be refused.
struct SetterCase {
  const char* name;
  std::function<void(CUserSetting&)> apply;
  const char* logLine;
  int pushes;               // SET_USER_SETTING requests expected
  const char* value;        // registry value written, or null when nothing may change
  uint32_t stored;
};

class UserSettingSetter : public UserSettingTest, public ::testing::WithParamInterface<SetterCase> {};

// Takes a snapshot of the record and the registry, applies the setter, then checks the log, the
// pushes and the stored value. An accepted setter must change its registry value; a refused one
// must leave both record and registry exactly as they were.
TEST_P(UserSettingSetter, ChangesRecordRegistryAndCoreAsItShould) {
  const SetterCase& c = GetParam();
  CUserSetting s;
  // Drops whatever was recorded before the setter, so that the pushes counted below are its own.
  fakecore::Reset();
  const USER_SETTING_INFO before = s.m_UserSetting;
  std::vector<std::pair<std::string, reg::RegValue>> storedBefore;
  Registry().ListValues(kHKCU, kUserSettingKey, &storedBefore);

  LogCapture log;
  c.apply(s);
  EXPECT_NE(log.Stop().find(c.logLine), std::string::npos) << c.logLine;

  const auto pushes = Pushes();
  ASSERT_EQ(static_cast<int>(pushes.size()), c.pushes);
  if (c.pushes) {
    // Compared with the record after the call, which means a setter has to change the record
    // before it pushes; the other order would send the old values.
    EXPECT_EQ(pushes[0].record, CoreBytes(s)) << "the record as changed";
  }
  if (!c.value) {
    EXPECT_EQ(std::memcmp(&before, &s.m_UserSetting, sizeof before), 0) << "the record is unchanged";
    std::vector<std::pair<std::string, reg::RegValue>> storedAfter;
    Registry().ListValues(kHKCU, kUserSettingKey, &storedAfter);
    EXPECT_EQ(storedAfter, storedBefore) << "the registry is unchanged";
  } else {
    EXPECT_EQ(StoredDword(c.value), c.stored);
  }
}

// Three kinds of setter appear. Refused input is logged and changes nothing; tilt, virtual extend,
// cursor, screen mode and auto connect are stored and pushed once; update, language, auto login
// and auto start are stored without a push. Type 1 of auto connect needs a code and a length above
// zero, while type 0 accepts a null code with length 0.
INSTANTIATE_TEST_SUITE_P(
    Setters, UserSettingSetter,
    ::testing::Values(
        SetterCase{"TiltInvalid", [](CUserSetting& s) { s.UpdateAutoTilt(2); }, "[UpdateAutoTilt] Unknown OPTION. onOff : 2", 0},
        SetterCase{"VirtualExtendInvalid", [](CUserSetting& s) { s.UpdateVirtualExtend(7); },
                   "[UpdateVirtualExtend] Unknown OPTION. onOff : 7", 0},
        SetterCase{"CursorInvalid", [](CUserSetting& s) { s.UpdateCursorOption(255); },
                   "[UpdateCursorOption] Unknown OPTION. onOff : 255", 0},
        SetterCase{"AutoLoginInvalid", [](CUserSetting& s) { s.UpdateGoogleAutoLogin(3); },
                   "[UpdateGoogleAutoLogin] Unknown OPTION. onOff : 3", 0},
        SetterCase{"ScreenModeZero", [](CUserSetting& s) { s.UpdateScreenMode(0); }, "[UpdateScreenMode] Unknown OPTION. mode : 0", 0},
        SetterCase{"ScreenModeFour", [](CUserSetting& s) { s.UpdateScreenMode(4); }, "[UpdateScreenMode] Unknown OPTION. mode : 4", 0},
        SetterCase{"AutoConnectUnknownType", [](CUserSetting& s) { s.UpdateAutoConnect(2, u"1234", 4); },
                   "[UpdateAutoConnect] Unknown CERTIFICATION_TYPE : 2", 0},
        SetterCase{"AutoConnectCodeMissing", [](CUserSetting& s) { s.UpdateAutoConnect(1, nullptr, 4); },
                   "[UpdateAutoConnect] Error. ConnectCode : , codeLength : 4", 0},
        SetterCase{"AutoConnectCodeEmpty", [](CUserSetting& s) { s.UpdateAutoConnect(1, u"1234", 0); },
                   "[UpdateAutoConnect] Error. ConnectCode : 1234, codeLength : 0", 0},
        SetterCase{"EmailMissing", [](CUserSetting& s) { s.UpdateGoogleEmail(nullptr, 3); },
                   "[UpdateGoogleEmail] Error. idLength : 3", 0},
        SetterCase{"Tilt", [](CUserSetting& s) { s.UpdateAutoTilt(1); }, "[UpdateAutoTilt] onOff 1", 1, "tilt", 1},
        SetterCase{"VirtualExtend", [](CUserSetting& s) { s.UpdateVirtualExtend(0); }, "[UpdateVirtualExtend] onOff 0", 1,
                   "virtual_extend", 0},
        SetterCase{"Cursor", [](CUserSetting& s) { s.UpdateCursorOption(0); }, "[UpdateCursorOption] onOff 0", 1,
                   "adv_cursor_fix", 0},
        SetterCase{"ScreenMode", [](CUserSetting& s) { s.UpdateScreenMode(3); }, "[UpdateScreenMode] mode 3", 1, "screen_mode", 3},
        SetterCase{"AutoConnect", [](CUserSetting& s) { s.UpdateAutoConnect(1, u"5678", 4); },
                   "[UpdateAutoConnect] onOff 1,  ConnectCode : 5678, codeLength : 4", 1, "auto_connect", 1},
        SetterCase{"AutoConnectPassive", [](CUserSetting& s) { s.UpdateAutoConnect(0, nullptr, 0); },
                   "[UpdateAutoConnect] onOff 0,  ConnectCode : , codeLength : 0", 1, "auto_connect", 0},
        SetterCase{"AutoUpdate", [](CUserSetting& s) { s.UpdateAutoUpdate(0); }, "[UpdateAutoUpdate] onOff 0", 0, "auto_update", 0},
        SetterCase{"Language", [](CUserSetting& s) { s.UpdateLanguage(2); }, "[UpdateLanguage] language 2", 0, "language", 2},
        // The string table refuses 9; the record and the registry take it all the same.
        SetterCase{"LanguageTheTableRefuses", [](CUserSetting& s) { s.UpdateLanguage(9); }, "[UpdateLanguage] language 9", 0,
                   "language", 9},
        SetterCase{"AutoLogin", [](CUserSetting& s) { s.UpdateGoogleAutoLogin(1); }, "[UpdateGoogleAutoLogin] onOff 1", 0,
                   "gaccount_autologin", 1},
        SetterCase{"AutoStartInvalid", [](CUserSetting& s) { s.UpdateAutoStart(2); }, "[UpdateAutoStart] onOff 2", 0,
                   "auto_start", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A push that fails does not undo the change. The new-key default is 1, so finding 2 in both the
// record and the registry shows that the setter's value stayed.
TEST_F(UserSettingTest, FailedPushIsLoggedAndTheChangeKept) {
  CUserSetting s;
  fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, -3);
  LogCapture log;
  s.UpdateScreenMode(2);
  EXPECT_NE(log.Stop().find("SendNotiToCore() Fail. ErrorCode : -3"), std::string::npos);
  EXPECT_EQ(s.m_UserSetting.Core.ScreenMode, 2);
  EXPECT_EQ(StoredDword("screen_mode"), 2u);
}

TEST_F(UserSettingTest, AutoStartOnOffOffKeepsRunValueAndAutostartEntryInStep) {
  CUserSetting s;
  const std::string exe = zelnor::platform::process::SelfExePath();
  ASSERT_FALSE(exe.empty());
  const std::string entry = reg::AutostartEntryPath();
  // Searching backwards from position 0 can match only at the start, so this asks whether the path
  // begins with the sandbox directory.
  EXPECT_EQ(entry.rfind(getenv("ZELNOR_TEST_SANDBOX"), 0), 0u) << "the entry stays inside the sandbox: " << entry;

  s.UpdateAutoStart(1);
  reg::RegValue v;
  ASSERT_EQ(Registry().GetValue(kHKCU, reg::kRunKey, "Velmar", &v), reg::RegStatus::Ok);
  EXPECT_EQ(v.type, reg::kRegSz);
  const std::u16string command = QString::fromStdString(exe + " -startup").toStdU16String();
  std::vector<uint8_t> expected;
  // The expected bytes are built low byte first, so the space before "-startup" becomes 0x20,
  // 0x00. No zero unit is added at the end, because the value is stored without one.
  for (char16_t u : command) {
    expected.push_back(uint8_t(u));
    expected.push_back(uint8_t(u >> 8));
  }
  EXPECT_EQ(v.data, expected) << "the path and \" -startup\", no terminator";
  EXPECT_NE(ReadText(entry).find("Exec=\"" + exe + "\" -startup\n"), std::string::npos) << ReadText(entry);
  EXPECT_EQ(std::filesystem::path(entry).filename(), "Velmar.desktop");
  EXPECT_NE(ReadText(entry).find("\nName=Zelnor PC Program\n"), std::string::npos) << "the program's own name";
  EXPECT_EQ(StoredDword("auto_start"), 1u);
  EXPECT_TRUE(s.IsRegAutoStart());
  EXPECT_EQ(CUserSetting().m_UserSetting.AutoStart, 1) << "read from the Run value at the next start";

  LogCapture log;
  s.UpdateAutoStart(0);
  EXPECT_NE(log.Stop().find("[DeleteKeyAutoStart] Success delete."), std::string::npos);
  // Only the value is removed; the Run key itself stays, hence NoValue.
  EXPECT_EQ(Registry().GetValue(kHKCU, reg::kRunKey, "Velmar", &v), reg::RegStatus::NoValue);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(StoredDword("auto_start"), 0u);

  LogCapture again;
  // Switching off twice finds nothing to delete. That is logged as a failed deletion, but the
  // setting must still end up 0.
  s.UpdateAutoStart(0);
  const std::string text = again.Stop();
  EXPECT_NE(text.find("[DeleteKeyAutoStart] Fail delete."), std::string::npos) << text;
  EXPECT_NE(text.find("[DeleteKeyAutoStart] ERROR : The system cannot find the file specified.."), std::string::npos)
      << text;
  EXPECT_EQ(s.m_UserSetting.AutoStart, 0);
  EXPECT_TRUE(Pushes().empty()) << "start with Windows is not the core's";
}

TEST_F(UserSettingTest, AutoStartOfAnotherValueLeavesTheRunKeyAlone) {
  ASSERT_EQ(Registry().SetString(kHKCU, reg::kRunKey, "Velmar", u"/opt/velmar -startup"), reg::RegStatus::Ok);
  CUserSetting s;
  // 5 is neither on nor off, so the Run value is neither rewritten with this program's path nor
  // deleted, and the command placed there beforehand must remain.
  s.UpdateAutoStart(5);
  EXPECT_EQ(Registry().GetString(kHKCU, reg::kRunKey, "Velmar"), u"/opt/velmar -startup");
  EXPECT_TRUE(std::filesystem::exists(reg::AutostartEntryPath()));
}

// SetUp has deleted the Run key, so the first answer is for a missing key. The key is then created
// empty, and last the value is added; the order matters because each state builds on the one
// before.
TEST_F(UserSettingTest, IsRegAutoStartAnswersForEachStateOfTheRunKey) {
  CUserSetting s;
  LogCapture noKey;
  EXPECT_FALSE(s.IsRegAutoStart());
  EXPECT_NE(noKey.Stop().find("[IsRegAutoStart] Fail to Open Registry."), std::string::npos);

  ASSERT_EQ(Registry().CreateKey(kHKCU, reg::kRunKey), reg::RegStatus::Ok);
  LogCapture noValue;
  EXPECT_FALSE(s.IsRegAutoStart());
  EXPECT_NE(noValue.Stop().find("[IsRegAutoStart] This is not AutoStart mode."), std::string::npos);

  // Longer than the 4096-byte buffer: there all the same.
  ASSERT_EQ(Registry().SetString(kHKCU, reg::kRunKey, "Velmar", std::u16string(3000, u'x')), reg::RegStatus::Ok);
  // 3000 characters take 6000 bytes, so the value cannot fit the buffer. The question is only
  // whether it exists, so being too long must not count as absent.
  LogCapture present;
  EXPECT_TRUE(s.IsRegAutoStart());
  EXPECT_NE(present.Stop().find("[IsRegAutoStart] AutoStart mode."), std::string::npos);
}

// Shared by the token and the address tests. kept is smaller than length where the text is too
// long for its field and gets cut.
struct TextCase {
  const char* name;
  size_t length;    // characters given
  size_t kept;      // characters back after a restart
};

class UserSettingToken : public UserSettingTest, public ::testing::WithParamInterface<TextCase> {};

// Follows a token through the setter, the scrambled registry value and the loading by a new
// object. The first object is gone before the second is built, so the text can come back only by
// unscrambling the stored value.
TEST_P(UserSettingToken, SurvivesARestartScrambled) {
  const TextCase& c = GetParam();
  std::u16string token;
  // The characters run from '!' to 'z' and then repeat, since '!' + 89 is 'z'. None is zero and
  // each fits one byte, so strlen on the record counts the whole token.
  for (size_t i = 0; i < c.length; ++i) token.push_back(static_cast<char16_t>(u'!' + i % 90));
  {
    CUserSetting s;
    s.UpdateGoogleAccessToken(token.c_str());
    EXPECT_EQ(std::strlen(s.m_UserSetting.GoogleAccessTokenInfo), c.kept);
  }
  const auto stored = Stored("gaccess_token_info");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, reg::kRegMultiSz);
  // Two bytes for each kept character: a token of 3000 is stored as 6000 bytes, and one of 5000,
  // cut to 4095, as 8190.
  EXPECT_EQ(stored->data.size(), c.kept * 2) << "the scrambled text without terminator";
  EXPECT_NE(stored->data[0], static_cast<uint8_t>(token[0])) << "not kept in the clear";

  CUserSetting restarted;
  const std::string expected(token.begin(), token.begin() + c.kept);
  EXPECT_EQ(std::string(restarted.m_UserSetting.GoogleAccessTokenInfo), expected);
}

// 2048 and 2049 characters give 4096 and 4098 stored bytes, one on each side of 4096. 4095 is the
// longest token kept whole, and 5000 shows the cut.
INSTANTIATE_TEST_SUITE_P(Lengths, UserSettingToken,
                         ::testing::Values(TextCase{"One", 1, 1}, TextCase{"Half", 2048, 2048},
                                           TextCase{"JustOverHalf", 2049, 2049}, TextCase{"ThreeThousand", 3000, 3000},
                                           TextCase{"Full", 4095, 4095}, TextCase{"TooLongIsCut", 5000, 4095}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserSettingTest, EmptyTokenClearsTheRecordAndTheValue) {
  {
    CUserSetting s;
    // A real token goes in first, so there is something for the empty one to clear.
    s.UpdateGoogleAccessToken(u"{\"access_token\":\"abc\"}");
    LogCapture log;
    s.UpdateGoogleAccessToken(u"");
    EXPECT_NE(log.Stop().find("accessTokenInfo is NULL. update GoogleAccessTokenInfo UserSetting to NULL"),
              std::string::npos);
    EXPECT_EQ(s.m_UserSetting.GoogleAccessTokenInfo[0], 0);
    // Null must be accepted like an empty text. It comes last, so the value checked below is the
    // one left after this call.
    s.UpdateGoogleAccessToken(nullptr);
  }
  // A cleared token is stored as one empty two-byte unit, unlike a token that was never set, for
  // which no value is written.
  EXPECT_EQ(Stored("gaccess_token_info")->data, std::vector<uint8_t>(2, 0));
  EXPECT_EQ(CUserSetting().m_UserSetting.GoogleAccessTokenInfo[0], 0);
}

class UserSettingEmail : public UserSettingTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(UserSettingEmail, SurvivesARestartScrambled) {
  const TextCase& c = GetParam();
  // "@gmail.com" is 10 characters, so a case of 20 gets ten letters in front of it. A case length
  // below 10 would wrap around in this unsigned subtraction.
  std::u16string email(c.length - 10, u'm');
  email += u"@gmail.com";
  {
    CUserSetting s;
    s.UpdateGoogleEmail(email.c_str(), static_cast<int>(email.size()));
    // Holds the length passed in, not the length kept: the case of 1500 expects 1500 here although
    // 999 characters come back.
    EXPECT_EQ(s.m_UserSetting.GoogleEmailLength, static_cast<int>(c.length));
  }
  const auto stored = Stored("gaccount_username");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, reg::kRegSz);
  // The longest address takes 999 * 2 = 1998 bytes, stored without a terminator.
  EXPECT_EQ(stored->data.size(), c.kept * 2);

  LogCapture log;
  CUserSetting restarted;
  EXPECT_NE(log.Stop().find("[LoadUserSetting] Suceess to DecryptStrBuff(google_email)"), std::string::npos);
  EXPECT_EQ(std::u16string(restarted.m_UserSetting.GoogleEmail), email.substr(0, c.kept));
  // The setter fills this length but loading does not, so after a restart the text itself has to
  // be measured.
  EXPECT_EQ(restarted.m_UserSetting.GoogleEmailLength, 0) << "not set by loading";
}

INSTANTIATE_TEST_SUITE_P(Lengths, UserSettingEmail,
                         ::testing::Values(TextCase{"Short", 20, 20}, TextCase{"OverTheOldBuffer", 800, 800},
                                           TextCase{"Full", 999, 999}, TextCase{"TooLongIsCut", 1500, 999}),
                         [](const auto& info) { return std::string(info.param.name); });

// The third argument is the service pack. Profile 6.1 passes 6.1 with service pack 1 but not 6.2,
// and 6.0 passes neither. For 6.2 and 10.0 the higher version number settles the second question
// before the service pack counts.
TEST_F(UserSettingTest, VersionTestFollowsTheProfile) {
  const struct {
    const char* windows;
    bool atLeast62;
    bool atLeast61Sp1;
  } cases[] = {{"6.0", false, false}, {"6.1", false, true}, {"6.2", true, true}, {"10.0", true, true}};
  for (const auto& c : cases) {
    UseWindows(c.windows);
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 2, 0), c.atLeast62) << c.windows;
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 1, 1), c.atLeast61Sp1) << c.windows;
  }
}

}  // namespace
