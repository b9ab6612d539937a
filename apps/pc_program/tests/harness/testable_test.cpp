/*
 * Checks what CTestable takes from a JSON file in the current folder and how it behaves when that
 * file is missing, broken or oddly shaped. The fixture moves each test into a fresh temporary
 * folder, and a test writes the file there before it constructs a CTestable, because the
 * constructor does the reading. The results are then read from its fields and through
 * FindApiResult. A table of file contents covers the parsing rules; the single tests cover name
 * matching, the folder and the error texts. The current folder belongs to the whole process, so
 * these tests must not run side by side in threads.
 */
#include "harness/testable.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "log_capture.h"
#include "rapidjson/document.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenUrl = "CInternetSession::OpenURL";

// Runs each case in a folder of its own as the current folder, and restores the old one.
class TestableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "testable-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's, so it needs a writable buffer, and
    // pattern holds the finished path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process is not left standing in a folder that
    // no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void WriteFile(const std::string& content) {
    // Binary mode keeps the bytes as given, which matters for cases about exact content.
    std::ofstream out(dir_ / CTestable::kFileName, std::ios::binary);
    out << content;
  }

  fs::path old_;
  fs::path dir_;
};

struct FileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  // 1 as soon as the file parses as JSON, even if its root is an array or a number and nothing can
  // be taken from it.
  uint8_t loaded;
  std::string apiName;
  int32_t apiResult;
  // 0 for true, 1 for any other value in the table, null and "yes" included, and 2 when the key is
  // absent or the file could not be used.
  int32_t googleState;
};

class TestableFileTest : public TestableTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(TestableFileTest, ReadsWhatCountsAndNothingElse) {
  const FileCase& c = GetParam();
  if (c.content) WriteFile(*c.content);
  CTestable testable;
  EXPECT_EQ(testable.m_bLoaded, c.loaded);
  EXPECT_EQ(testable.m_strApiName, c.apiName);
  EXPECT_EQ(testable.m_nApiResult, c.apiResult);
  EXPECT_EQ(testable.m_nGoogleLoginState, c.googleState);

  // A start value that no case returns, so it shows that a name without a match leaves the
  // caller's result alone.
  int32_t result = 12345;
  EXPECT_EQ(testable.FindApiResult(kOpenUrl, &result), c.apiName == kOpenUrl);
  EXPECT_EQ(result, c.apiName == kOpenUrl ? c.apiResult : 12345);
}

// An unfinished piece: the api object is still open, so a case puts "{" before it and closes both
// objects after its "return".
const std::string kApi = R"("api": {"name": "CInternetSession::OpenURL", )";

// Each row becomes a test of its own, named by the function at the end, so names must be unique
// and made of letters and digits. In the integer rows only the low 32 bits count: 4294967297 is
// 2^32 + 1 and gives 1, 4294967295 gives -1, and -4294967291 is -2^32 + 5 and gives 5. A number
// too large for 64 bits is no integer any more and leaves the result at 0, as a fraction does.
INSTANTIATE_TEST_SUITE_P(
    Files, TestableFileTest,
    ::testing::Values(
        FileCase{"NoFile", std::nullopt, 0, "", 0, 2},
        FileCase{"EmptyObject", "{}", 1, "", 0, 2},
        FileCase{"GoogleStateFalse", R"({"google_login_state": false})", 1, "", 0, 1},
        FileCase{"GoogleStateTrue", R"({"google_login_state": true})", 1, "", 0, 0},
        FileCase{"GoogleStateYes", R"({"google_login_state": "yes"})", 1, "", 0, 1},
        FileCase{"GoogleStateNull", R"({"google_login_state": null})", 1, "", 0, 1},
        FileCase{"OpenUrlFails", "{" + kApi + R"("return": 0}})", 1, kOpenUrl, 0, 2},
        FileCase{"NegativeResult", "{" + kApi + R"("return": -7}, "google_login_state": true})",
                 1, kOpenUrl, -7, 0},
        FileCase{"NameOnly", R"({"api": {"name": "Other"}})", 1, "Other", 0, 2},
        FileCase{"ReturnOnly", R"({"api": {"return": 9}})", 1, "", 9, 2},
        FileCase{"NotJson", "this is not json", 0, "", 0, 2},
        FileCase{"EmptyFile", "", 0, "", 0, 2},
        FileCase{"Truncated", "{" + kApi + R"("return": 1)", 0, "", 0, 2},
        FileCase{"TrailingGarbage", R"({"google_login_state": true} x)", 0, "", 0, 2},
        // Wrong types are absent, never an abort.
        FileCase{"ReturnString", "{" + kApi + R"("return": "5"}})", 1, kOpenUrl, 0, 2},
        FileCase{"ReturnFraction", "{" + kApi + R"("return": 1.5}})", 1, kOpenUrl, 0, 2},
        FileCase{"ReturnBool", "{" + kApi + R"("return": true}})", 1, kOpenUrl, 0, 2},
        FileCase{"ReturnBeyond64Bits", "{" + kApi + R"("return": 99999999999999999999}})", 1,
                 kOpenUrl, 0, 2},
        FileCase{"ApiArray", R"({"api": [], "google_login_state": false})", 1, "", 0, 1},
        FileCase{"ApiString", R"({"api": "CInternetSession::OpenURL"})", 1, "", 0, 2},
        FileCase{"RootArray", R"([{"api": {"name": "CInternetSession::OpenURL", "return": 3}}])",
                 1, "", 0, 2},
        FileCase{"RootNumber", "7", 1, "", 0, 2},
        FileCase{"NameNumber", R"({"api": {"name": 5, "return": 4}})", 1, "", 4, 2},
        FileCase{"NameObject", R"({"api": {"name": {}, "return": 4}})", 1, "", 4, 2},
        // An integer's low 32 bits.
        FileCase{"Return2Pow32Plus1", "{" + kApi + R"("return": 4294967297}})", 1, kOpenUrl, 1, 2},
        FileCase{"ReturnUint32Max", "{" + kApi + R"("return": 4294967295}})", 1, kOpenUrl, -1, 2},
        FileCase{"ReturnUint64Max", "{" + kApi + R"("return": 18446744073709551615}})", 1,
                 kOpenUrl, -1, 2},
        FileCase{"ReturnInt64Min", "{" + kApi + R"("return": -9223372036854775808}})", 1,
                 kOpenUrl, 0, 2},
        FileCase{"ReturnMinus2Pow32Plus5", "{" + kApi + R"("return": -4294967291}})", 1,
                 kOpenUrl, 5, 2},
        // Past the 64 KiB read buffer, and nested deeper than a recursive parser's stack.
        FileCase{"LargerThanReadBuffer",
                 std::string(200000, ' ') + "{" + kApi + R"("return": 2}})", 1, kOpenUrl, 2, 2},
        FileCase{"DeeplyNested",
                 R"({"google_login_state": true, "x": )" + std::string(200000, '[') +
                     std::string(200000, ']') + "}",
                 1, "", 0, 0},
        FileCase{"DeeplyNestedUnclosed", std::string(200000, '['), 0, "", 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A name near the one in the file never matches: comparison is exact, length included.
TEST_F(TestableTest, OnlyTheExactNameMatches) {
  WriteFile(R"({"api": {"name": "CInternetSession::OpenURL", "return": 17}})");
  CTestable testable;
  struct Asked {
    std::string_view name;
    bool matches;
  };
  // The last name is the right one plus a NUL, 25 + 1 = 26 bytes. Its length has to be given,
  // since a view made from the literal alone would end at the NUL and match.
  const Asked table[] = {{"CInternetSession::OpenURL", true},   {"CInternetSession::OpenUR", false},
                         {"CInternetSession::OpenURLX", false}, {"cinternetsession::openurl", false},
                         {"CInternetSession::OpenURL ", false}, {"", false},
                         {std::string_view("CInternetSession::OpenURL\0", 26), false}};
  for (const Asked& a : table) {
    int32_t result = 0;
    EXPECT_EQ(testable.FindApiResult(a.name, &result), a.matches) << a.name;
    EXPECT_EQ(result, a.matches ? 17 : 0) << a.name;
  }
}

// A name with a NUL inside keeps all its bytes: its first part alone is not the name.
TEST_F(TestableTest, NameWithNulKeepsItsLength) {
  WriteFile(R"({"api": {"name": "Open\u0000URL", "return": 3}})");
  CTestable testable;
  // 4 + 1 + 3 = 8 bytes. Without the length, the expected string would end at "Open".
  EXPECT_EQ(testable.m_strApiName, std::string("Open\0URL", 8));
  // A null result pointer is allowed when only the match matters, both here and for a name that is
  // found.
  EXPECT_FALSE(testable.FindApiResult("Open", nullptr));
  EXPECT_TRUE(testable.FindApiResult(std::string_view("Open\0URL", 8), nullptr));
}

// The file is looked for in the current folder only.
TEST_F(TestableTest, ReadsFromTheCurrentFolder) {
  WriteFile(R"({"google_login_state": true})");
  fs::create_directory(dir_ / "elsewhere");
  fs::current_path(dir_ / "elsewhere");
  // The file lies one folder up and must not be found from here. Going back below shows that the
  // same file does load from its own folder.
  EXPECT_EQ(CTestable().m_bLoaded, 0);
  fs::current_path(dir_);
  EXPECT_EQ(CTestable().m_nGoogleLoginState, CTestable::kGoogleLoginSignedIn);
}

TEST_F(TestableTest, ReadErrorsCarryTheirTextsAndAParseFailureIsLogged) {
  rapidjson::Document document;
  try {
    CTestable::ReadJsonFromFile("missing.json", document);
    ADD_FAILURE() << "no error for a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to read json from file");
  }

  // Ends right after a key's colon, so the file opens but cannot be parsed.
  WriteFile("{\"api\": ");
  zelnor_test::LogCapture capture;
  try {
    CTestable::ReadJsonFromFile(CTestable::kFileName, document);
    ADD_FAILURE() << "no error for a broken file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to parse json from file");
  }
  // ReadJsonFromFile throws for this file, but the constructor lets nothing out and only reports
  // that nothing was loaded.
  EXPECT_EQ(CTestable().m_bLoaded, 0);
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("failed to parse json from file (testable_kora-1202.json)"), std::string::npos)
      << log;
}

}  // namespace
