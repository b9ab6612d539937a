// The language list on files of its own: order and fields, the placeholder, a missing field,
// and the two look-ups.
#include "text/language_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "text_test_util.h"

namespace {

using text_test::FindFrom;
using text_test::SandboxDir;
using text_test::WriteFile;
using zelnor_test::LogCapture;

// The entries differ on purpose: the second has another element name, its children in another
// order and blanks around its code; the last has a code that is no number, an empty nationality
// and an eng that the first entry already uses.
constexpr char kLanguages[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<zelnor_language_codes>\n"
    "  <!-- in the order the option page offers them -->\n"
    "  <language>\n"
    "    <code>0</code>\n"
    "    <name>한국어</name>\n"
    "    <nationality>대한민국</nationality>\n"
    "    <eng>korean</eng>\n"
    "    <iso639>ko</iso639>\n"
    "  </language>\n"
    "  <lang>\n"
    "    <iso639>en</iso639><eng>english</eng><nationality>USA</nationality><name>English</name><code> 1 </code>\n"
    "  </lang>\n"
    "  <language><code>2</code><name>日本語</name><nationality>日本</nationality><eng>japanese</eng>"
    "<iso639>ja</iso639></language>\n"
    "  <language><code>x</code><name>Dup</name><nationality/><eng>korean</eng><iso639>KO</iso639></language>\n"
    "</zelnor_language_codes>\n";

// Flattens a list to one string so that a single comparison covers order, fields and length. The
// fields go in as code, name, nationality, eng, iso639, and each record ends in ";". An empty
// field leaves two bars side by side, as in "0|Dup||korean|KO;", and an empty list gives "".
std::string Describe(const std::vector<_LANGUAGE_CODE>& list) {
  std::string s;
  for (const _LANGUAGE_CODE& l : list) {
    s += std::to_string(l.code) + "|" + l.name.toStdString() + "|" + l.nationality.toStdString() + "|" +
         l.eng.toStdString() + "|" + l.iso639.toStdString() + ";";
  }
  return s;
}

// Puts the XML at string/language_code.xml below a program folder and returns that folder, not the
// file, because GatherLanguageCodeXML takes the folder and finds the file itself.
QString ProgramWith(const QString& name, const std::string& file) {
  QString folder = SandboxDir("prog_" + name);
  WriteFile(folder + "/string/language_code.xml", file);
  return folder;
}

TEST(LanguageList, ReadsEveryChildOfTheRootInFileOrder) {
  QString folder = ProgramWith("full", kLanguages);
  // The folder with or without its trailing separator.
  for (const QString& f : {folder, folder + "/"}) {
    // A new list for each pass: the reader appends to what it is given, so a reused one would hold
    // eight entries the second time.
    std::vector<_LANGUAGE_CODE> list;
    EXPECT_TRUE(GatherLanguageCodeXML(list, f));
    EXPECT_EQ(Describe(list),
              "0|한국어|대한민국|korean|ko;1|English|USA|english|en;2|日本語|日本|japanese|ja;0|Dup||korean|KO;");
  }
}

// One text goes to both look-ups, so each case also shows that they do not search each other's
// field: "en" is code 1 by iso639 and -1, no match, by eng.
struct FindCase {
  const char* name;
  const char* text;
  int byEnglish;
  int byIso639;
};

class LanguageFindTest : public ::testing::TestWithParam<FindCase> {};

// "English" gives -1 although an entry has that name: the look-up compares eng, which is "english"
// there, and case counts.
TEST_P(LanguageFindTest, FirstExactMatch) {
  std::vector<_LANGUAGE_CODE> list;
  ASSERT_TRUE(GatherLanguageCodeXML(list, ProgramWith("find", kLanguages)));
  EXPECT_EQ(FindLanguageCodeByEnglishName(list, GetParam().text), GetParam().byEnglish);
  EXPECT_EQ(FindLanguageCodeByIso639(list, GetParam().text), GetParam().byIso639);
}

// The lambda turns each case's name into the test's suffix; googletest wants these unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, LanguageFindTest,
                         ::testing::Values(FindCase{"Korean", "korean", 0, -1}, FindCase{"Japanese", "japanese", 2, -1},
                                           FindCase{"Iso", "en", -1, 1}, FindCase{"IsoCaseSensitive", "KO", -1, 0},
                                           FindCase{"EnglishCaseSensitive", "English", -1, -1},
                                           FindCase{"Empty", "", -1, -1}, FindCase{"Unknown", "french", -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageList, FindOnEmptyList) {
  std::vector<_LANGUAGE_CODE> none;
  EXPECT_EQ(FindLanguageCodeByEnglishName(none, "korean"), -1);
  EXPECT_EQ(FindLanguageCodeByIso639(none, "ko"), -1);
}

struct CodeCase {
  const char* text;
  int code;
};

TEST(LanguageList, CodeIsReadAsADecimalPrefix) {
  // Reading stops at the first character that is not part of a decimal number: "5x" gives 5,
  // "0x10" gives 0, and text with no leading number gives 0. Values beyond the range of int end at
  // its limits. The lowest int is written as a subtraction because 2147483648 alone does not fit
  // an int.
  const CodeCase cases[] = {{"7", 7}, {" 12 ", 12}, {"-1", -1}, {"+3", 3}, {"abc", 0}, {"", 0},
                            {"5x", 5}, {"0x10", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const CodeCase& c : cases) {
    // The other four children are there though empty, since an entry that lacks one would fail the
    // read before its code could be checked.
    std::string file = std::string("<zelnor_language_codes><l><code>") + c.text +
                       "</code><name/><nationality/><eng/><iso639/></l></zelnor_language_codes>";
    std::vector<_LANGUAGE_CODE> list;
    ASSERT_TRUE(GatherLanguageCodeXML(list, ProgramWith("code", file))) << c.text;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, c.code) << c.text;
  }
}

// --- Failures.

struct FailureCase {
  const char* name;
  const char* file;  // nullptr: no file
  std::vector<std::string> logs;  // in this order
  const char* list;  // Describe() of the list afterwards (it started with one entry)
};

class LanguageFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The list starts with an entry of its own, so the comparison at the end shows both that a failure
// leaves earlier content alone and what was appended before it.
TEST_P(LanguageFailureTest, GivesFalse) {
  const FailureCase& c = GetParam();
  QString folder = SandboxDir(QString("fail_") + c.name);
  if (c.file) WriteFile(folder + "/string/language_code.xml", c.file);
  std::vector<_LANGUAGE_CODE> list(1);
  list[0].code = 42;
  list[0].name = "earlier";
  LogCapture capture;
  EXPECT_FALSE(GatherLanguageCodeXML(list, folder));
  std::string log = capture.Stop();
  size_t at = 0;
  for (const std::string& line : c.logs) {
    // Each search starts from the previous result, which makes the order of the log lines count
    // and not just their presence.
    at = FindFrom(log, line, at);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
  }
  EXPECT_NE(log.find("[CZelnorPCProgramApp::GatherLanguageCodeXML:"), std::string::npos) << log;
  EXPECT_EQ(Describe(list), c.list);
}

// Only the last case gets as far as adding entries. Its second entry has no iso639, so it is not
// added even in part, and the complete third one is never reached: the list ends as the earlier
// entry plus Korean.
INSTANTIATE_TEST_SUITE_P(
    Files, LanguageFailureTest,
    ::testing::Values(
        FailureCase{"NoFile", nullptr, {"error: xml parsing fail."}, "42|earlier|||;"},
        FailureCase{"NotWellFormed", "<zelnor_language_codes><language>", {"error: xml parsing fail."},
                    "42|earlier|||;"},
        FailureCase{"OtherRoot", "<language_codes><l/></language_codes>",
                    {"[GatherLanguageCodeXML]error: selectSingleNode"}, "42|earlier|||;"},
        // An entry without "iso639" ends the walk after the entries before it were added.
        FailureCase{"EntryWithoutIso639",
                    "<zelnor_language_codes>\n"
                    "  <language><code>0</code><name>한국어</name><nationality>KR</nationality><eng>korean</eng>"
                    "<iso639>ko</iso639></language>\n"
                    "  <language><code>1</code><name>English</name><nationality>US</nationality>"
                    "<eng>english</eng></language>\n"
                    "  <language><code>2</code><name>日本語</name><nationality>JP</nationality><eng>japanese</eng>"
                    "<iso639>ja</iso639></language>\n"
                    "</zelnor_language_codes>\n",
                    {"[QVXMLGetNodeText]error: fail to selectSingleNode - iso639",
                     "[QVXMLGetNodeText]error: fail to QVXMLGetNodeText - code"},
                    "42|earlier|||;0|한국어|KR|korean|ko;"}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is false, yet the list is not left empty: it gets one entry with code -1 and the name
// "No Language". A comment inside the root does not count as a child.
TEST(LanguageList, RootWithoutChildrenGivesOnlyThePlaceholder) {
  for (const char* file : {"<zelnor_language_codes/>", "<zelnor_language_codes>\n  <!-- none -->\n</zelnor_language_codes>"}) {
    std::vector<_LANGUAGE_CODE> list;
    EXPECT_FALSE(GatherLanguageCodeXML(list, ProgramWith("empty", file))) << file;
    EXPECT_EQ(Describe(list), "-1|No Language|||;") << file;
  }
}

// The original is changed after the copy, so a name shared between the two records would show up
// as "changed".
TEST(LanguageList, RecordsCopyWhole) {
  _LANGUAGE_CODE a{3, "n", "c", "e", "i"};
  _LANGUAGE_CODE b = a;
  a.name = "changed";
  EXPECT_EQ(Describe({b}), "3|n|c|e|i;");
}

}  // namespace
