// The string table on files of its own: lookups per language, the replacements, the
// language switch, and what a broken file leaves behind.
#include "text/string_table.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "text_test_util.h"

namespace {

using text_test::FindFrom;
using text_test::SandboxDir;
using text_test::WriteFile;
using zelnor_test::LogCapture;

// In these literals "\\n" puts a backslash and an n into the file, which the table must turn into
// a line break, while "\n" only ends a line of the XML. T00002 has its ID after its text and lacks
// two languages, and T00005 has two records, the second with Japanese only.
constexpr char kTable[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- texts of the tray program -->\n"
    "<data-set>\n"
    "  <record>\n"
    "    <ID>T00001</ID>\n"
    "    <korean>확인</korean>\n"
    "    <english>OK</english>\n"
    "    <japanese>確認</japanese>\n"
    "  </record>\n"
    "  <record>\n"
    "    <!-- English only -->\n"
    "    <english>Only English</english>\n"
    "    <ID>T00002</ID>\n"
    "  </record>\n"
    "  <record>\n"
    "    <ID>T00003</ID>\n"
    "    <korean>첫째\\n둘째</korean>\n"
    "    <english>first\\nsecond\\nthird</english>\n"
    "    <japanese></japanese>\n"
    "  </record>\n"
    "  <record>\n"
    "    <ID>T00004</ID>\n"
    "    <korean>[PRODUCT_NAME] 연결 - [PC PROGRAM]</korean>\n"
    "    <english>[PRODUCT_NAME] connects, [PRODUCT_NAME] runs in [PC PROGRAM]</english>\n"
    "    <japanese>[PRODUCT_NAME]</japanese>\n"
    "  </record>\n"
    "  <record>\n"
    "    <ID>T00005</ID>\n"
    "    <korean></korean>\n"
    "    <english>   </english>\n"
    "    <japanese>old</japanese>\n"
    "  </record>\n"
    "  <record><ID>T00005</ID><japanese>new</japanese></record>\n"
    "  <record>\n"
    "    <ID>T00006</ID>\n"
    "    <english>Hello [CLIENT_NAME]</english>\n"
    "  </record>\n"
    "</data-set>\n";

// The table is loaded once and shared by the tests of a suite, including the language last set on
// it. A test therefore has to set its own language before it looks anything up, and may not rely
// on what an earlier one left.
class StringTableTest : public ::testing::Test {
 protected:
  // Googletest calls this for each suite that uses the fixture, so the plain tests and the
  // parameterised look-ups each load a table and delete it again when they finish.
  static void SetUpTestSuite() {
    table_ = new CStringTable;
    ASSERT_TRUE(table_->InitStringTable(WriteFile(SandboxDir("table") + "/string_table.xml", kTable)));
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }
  static CStringTable* table_;
};

CStringTable* StringTableTest::table_ = nullptr;

// An expected "ERROR" is the answer for a text that is not there; an expected "" means that the
// key is there and its text is empty. Callers can tell the two apart, so the cases keep them
// separate.
struct LookupCase {
  const char* name;
  unsigned code;
  const char* key;
  const char* expected;
};

class StringLookupTest : public StringTableTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(StringLookupTest, Answers) {
  const LookupCase& c = GetParam();
  ASSERT_TRUE(table_->SetLanguage(c.code));
  EXPECT_EQ(table_->GetString(c.key).toStdString(), c.expected);
}

// Records are merged language by language: the second T00005 carries only Japanese, so "old"
// becomes "new" there, while Korean and English stay empty and do not turn into "ERROR". The
// product's name depends on the language, and every occurrence is replaced, as the two in the
// English T00004 show.
INSTANTIATE_TEST_SUITE_P(
    Lookups, StringLookupTest,
    ::testing::Values(
        LookupCase{"Korean", 0, "T00001", "확인"}, LookupCase{"English", 1, "T00001", "OK"},
        LookupCase{"Japanese", 2, "T00001", "確認"},
        // A record with "ID" and "english" only (in any order).
        LookupCase{"EnglishOnlyInEnglish", 1, "T00002", "Only English"},
        LookupCase{"EnglishOnlyInKorean", 0, "T00002", "ERROR"},
        LookupCase{"EnglishOnlyInJapanese", 2, "T00002", "ERROR"},
        // Backslash and n become one line feed, no carriage return.
        LookupCase{"LineBreakKorean", 0, "T00003", "첫째\n둘째"},
        LookupCase{"LineBreaksEnglish", 1, "T00003", "first\nsecond\nthird"},
        LookupCase{"ProductNameKorean", 0, "T00004", "젤노르 연결 - Zelnor PC Program"},
        LookupCase{"ProductNameEnglish", 1, "T00004", "Zelnor connects, Zelnor runs in Zelnor PC Program"},
        LookupCase{"ProductNameJapanese", 2, "T00004", "Zelnor"},
        // A key present with an empty text answers an empty text.
        LookupCase{"EmptyText", 0, "T00005", ""}, LookupCase{"BlankText", 1, "T00005", ""},
        LookupCase{"EmptyTextJapanese", 2, "T00003", ""},
        // A later record of the same key replaces the earlier text.
        LookupCase{"LaterRecordWins", 2, "T00005", "new"},
        LookupCase{"CallersPlaceholderKept", 1, "T00006", "Hello [CLIENT_NAME]"},
        LookupCase{"UnknownKey", 1, "T99999", "ERROR"}, LookupCase{"KeysAreCaseSensitive", 1, "t00001", "ERROR"},
        LookupCase{"NoColumnForCode3", 3, "T00001", "ERROR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Code 3 is accepted although no column belongs to it, so from then on even known keys answer
// "ERROR". From 4 upwards a code is refused and the one before it stays in force.
TEST_F(StringTableTest, SetLanguageAcceptsUpTo3AndKeepsTheCodeOtherwise) {
  ASSERT_TRUE(table_->SetLanguage(1));
  {
    LogCapture capture;
    EXPECT_TRUE(table_->SetLanguage(3));
    std::string log = capture.Stop();
    EXPECT_NE(log.find("[SetLanguage] Set language code : 3"), std::string::npos) << log;
    EXPECT_NE(log.find("DBG_TRACE"), std::string::npos) << log;
  }
  for (const char* key : {"T00001", "T00002", "T00004"}) EXPECT_EQ(table_->GetString(key).toStdString(), "ERROR");

  // With Japanese set first, the look-up after each refusal can show that the code was kept:
  // T00001 still gives the Japanese text.
  ASSERT_TRUE(table_->SetLanguage(2));
  for (unsigned code : {4u, 99u, 0xFFFFFFFFu}) {
    LogCapture capture;
    EXPECT_FALSE(table_->SetLanguage(code)) << code;
    std::string log = capture.Stop();
    // The log shows the code as a signed number, so 0xFFFFFFFF has to be looked for as -1.
    EXPECT_NE(log.find("[SetLanguage] Unknown language code. lang : " + std::to_string(static_cast<int>(code))),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DBG_ERR"), std::string::npos) << log;
    EXPECT_EQ(table_->GetString("T00001").toStdString(), "確認") << code;
  }
}

// Qt's own dialogs and menus speak the language set; a code refused leaves them as they were,
// and a code without a column (3) is English to Qt.
TEST_F(StringTableTest, QtsOwnTextsFollowTheLanguage) {
  // Asks Qt again at each call, so it sees the translation in force at that moment. Without one,
  // translate() returns the source text "Save As", which is why English needs no translated text
  // here.
  const auto saveAs = [] { return QCoreApplication::translate("QFileDialog", "Save As").toStdString(); };
  // The order of the steps matters. 99 follows Japanese, so a refusal that reset Qt to English
  // would show; 3 follows Korean, so "Save As" can only appear if the Korean translation was
  // really taken away.
  const struct {
    unsigned code;
    bool accepted;
    const char* saveAs;
  } steps[] = {{0, true, "다른 이름으로 저장"}, {2, true, "名前を付けて保存"}, {99, false, "名前を付けて保存"},
               {1, true, "Save As"},        {0, true, "다른 이름으로 저장"}, {3, true, "Save As"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.code);
    EXPECT_EQ(table_->SetLanguage(step.code), step.accepted);
    EXPECT_EQ(saveAs(), step.saveAs);
  }
  // Leaves the shared table on English and not on code 3, for which it has no texts.
  table_->SetLanguage(1);
}

// Goes through the three outcomes of a look-up, each with a log line of its own: an unknown key in
// English, a key whose Korean text is empty, and a key with a text. The searches are chained
// through the position found, so the lines must come in that order; what SetLanguage logs in
// between is skipped over.
TEST_F(StringTableTest, LookupLogLines) {
  ASSERT_TRUE(table_->SetLanguage(1));
  LogCapture capture;
  table_->GetString("T99999");
  table_->SetLanguage(0);
  table_->GetString("T00005");
  table_->GetString("T00001");
  std::string log = capture.Stop();
  size_t at = FindFrom(log, "[GetString] GetString 실패. IsGetValue : 0, m_LanguageCode : 1, id : T99999", 0);
  at = FindFrom(log, "[GetString] String is empty. m_LanguageCode : 0, id : T00005", at);
  at = FindFrom(log, "[GetString] GetString 성공", at);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("[CStringTable::GetString:"), std::string::npos) << log;
}

// --- Files that do not load, or stop the walk.

struct BrokenCase {
  const char* name;
  const char* file;  // nullptr: no file
  std::vector<std::string> logs;  // in this order
  std::vector<std::pair<const char*, const char*>> english;  // key, text after the failure
};

class BrokenTableTest : public ::testing::TestWithParam<BrokenCase> {};

// A failed load leaves a table that can still be asked. Each case lists what it must answer in
// English afterwards, both for the records read before the failure and for those after it.
TEST_P(BrokenTableTest, InitFailsAndKeepsWhatWasRead) {
  const BrokenCase& c = GetParam();
  QString path = SandboxDir(QString("broken_") + c.name) + "/string_table.xml";
  if (c.file) WriteFile(path, c.file);
  CStringTable table;
  LogCapture capture;
  EXPECT_FALSE(table.InitStringTable(path));
  std::string log = capture.Stop();
  size_t at = 0;
  for (const std::string& line : c.logs) {
    at = FindFrom(log, line, at);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
  }
  ASSERT_TRUE(table.SetLanguage(1));
  for (const auto& [key, text] : c.english) EXPECT_EQ(table.GetString(key).toStdString(), text) << key;
}

// The second and third cases fail at different stages. Without the closing data-set tag the
// document is rejected as a whole, so even its complete record gives "ERROR". A record without an
// ID is only met during the walk: "one" and "two" are already stored, "four" is not reached, and
// nothing is stored under an empty key.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenTableTest,
    ::testing::Values(
        BrokenCase{"NoFile",
                   nullptr,
                   {"[ValidateDoc] m_pXMLDoc->load return fail.", "[InitParser] ValidateDoc return fail.",
                    "[InitStringTable] InitParser return fail."},
                   {{"T00001", "ERROR"}}},
        BrokenCase{"NotWellFormed",
                   "<data-set><record><ID>T00001</ID><english>OK</english></record>",
                   {"[ValidateDoc] m_pXMLDoc->load return fail.", "[InitParser] ValidateDoc return fail.",
                    "[InitStringTable] InitParser return fail."},
                   {{"T00001", "ERROR"}}},
        // A record without "ID" in the middle: the walk stops there.
        BrokenCase{"RecordWithoutId",
                   "<data-set>\n"
                   "  <record><ID>T00001</ID><english>one</english></record>\n"
                   "  <record><ID>T00002</ID><english>two</english></record>\n"
                   "  <record><english>no key</english></record>\n"
                   "  <record><ID>T00004</ID><english>four</english></record>\n"
                   "</data-set>\n",
                   {"[GetStringTable] selectSingleNode return fail.", "[InitStringTable] ValidateDoc return fail."},
                   {{"T00001", "one"}, {"T00002", "two"}, {"T00004", "ERROR"}, {"", "ERROR"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Having no records is not a failure. The third file shows that a root of another name counts as
// having none: its record has no ID and would stop the load if it were read.
TEST(StringTableFiles, EmptyRecordListLoadsEmptyMaps) {
  for (const char* file : {"<data-set/>", "<data-set>\n  <!-- nothing yet -->\n</data-set>", "<other><record/></other>"}) {
    CStringTable table;
    EXPECT_TRUE(table.InitStringTable(WriteFile(SandboxDir("empty") + "/string_table.xml", file))) << file;
    EXPECT_EQ(table.GetString("T00001").toStdString(), "ERROR");
  }
}

TEST(StringTableFiles, CompactFileReadsLikeIndentedOne) {
  CStringTable indented, compact;
  ASSERT_TRUE(indented.InitStringTable(WriteFile(SandboxDir("layout") + "/indented.xml", kTable)));
  // Every run of blanks between two tags goes.
  std::string squeezed = std::regex_replace(std::string(kTable), std::regex(">\\s+<"), "><");
  // Makes sure that the replacement took place; otherwise the test would compare two copies of the
  // same layout.
  ASSERT_EQ(squeezed.find("\n  <"), std::string::npos);
  ASSERT_TRUE(compact.InitStringTable(WriteFile(SandboxDir("layout") + "/compact.xml", squeezed))) << squeezed;
  for (unsigned code : {0u, 1u, 2u}) {
    indented.SetLanguage(code);
    compact.SetLanguage(code);
    for (const char* key : {"T00001", "T00002", "T00003", "T00004", "T00005", "T00006"}) {
      // The comparison includes texts that are missing, such as T00002 in Korean, where both
      // tables must answer "ERROR".
      EXPECT_EQ(indented.GetString(key), compact.GetString(key)) << code << " " << key;
    }
  }
}

// Both calls must return the same address. The look-up expects a table that nothing in this
// process has loaded, so a test that fills the application's table before this one would make it
// fail.
TEST(StringTableFiles, AppTableIsOneObject) {
  EXPECT_EQ(&GetAppStringTable(), &GetAppStringTable());
  EXPECT_EQ(GetAppStringTable().GetString("T00001").toStdString(), "ERROR");
}

}  // namespace
