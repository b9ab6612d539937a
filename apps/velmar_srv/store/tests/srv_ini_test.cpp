// The INI reader, the language table (the shipped one included) and the small text helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.h"
#include "srv_ini.h"
#include "srv_string_table.h"
#include "srv_text_util.h"
#include "zelnor/utf16.h"

namespace {

// The check is an EXPECT because GoogleTest's ASSERT macros can only stand in functions returning
// void. After a failure the empty name is still returned.
std::string NewFolder() {
  const std::string folder = zelnor_test::MakeTempFolder("srvini", {"ZELNOR_TEST_SANDBOX", "TMPDIR"});
  EXPECT_FALSE(folder.empty());
  return folder;
}

// Creates the parent folders first, since an ofstream does not make them and would fail without a
// word. The stream is a temporary, so the file is complete and closed when the statement ends.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The two leading bytes are the byte-order mark of UTF-16LE.
std::string Utf16LeWithMark(std::u16string_view text) {
  const std::vector<uint8_t> bytes = zelnor::Utf16LeBytes(text);
  return "\xFF\xFE" + std::string(bytes.begin(), bytes.end());
}

// GetPrivateProfileString with a 1024-character buffer and "ERROR" as the default.
std::u16string Read(const IniFile* file, std::u16string_view section, std::u16string_view key) {
  // The result is built from the returned count and not up to the closing zero, so a wrong count
  // shows up as a wrong text.
  char16_t buffer[1024];
  const uint32_t count = GetPrivateProfileString(file, section, key, u"ERROR", buffer, 1024);
  return std::u16string(buffer, count);
}

// The name is more than a label: it becomes part of the test's name, and a name starting with
// "Ascii" selects the expected Korean text.
struct EncodingCase {
  const char* name;
  std::string bytes;
};
// GoogleTest finds this overload through the type's namespace and prints the name instead of the
// object's raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class IniEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(IniEncoding, ReadsTheSameTexts) {
  const std::string path = NewFolder() + "/table.ini";
  WriteBytes(path, GetParam().bytes);
  char16_t buffer[64];
  // Section and key are asked in small letters though the table has capitals, so this also covers
  // the ignoring of case. The text has 21 characters. ASSERT stops here on a mismatch, before the
  // buffer is read up to its zero.
  ASSERT_EQ(GetPrivateProfileString(u"english", u"t00020", u"ERROR", buffer, 64, path), 21u);
  EXPECT_EQ(std::u16string(buffer), u"Zelnor Windows Server");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test:
  // "AsciiLf" passes, "Utf8" does not.
  const bool ascii = std::string(GetParam().name).rfind("Ascii", 0) == 0;
  const uint32_t count = GetPrivateProfileString(u"KOREAN", u"T00001", u"ERROR", buffer, 64, path);
  EXPECT_EQ(std::u16string(buffer, count), ascii ? u"OK" : u"확인");
}

// The Korean word shows whether the encoding was recognised, as wrongly decoded bytes would give
// other characters. The lines end in CR LF here and in LF alone in the next table.
const char kUtf8Table[] = "; texts\r\n[ENGLISH]\r\nT00020=Zelnor Windows Server\r\n[KOREAN]\r\nT00001=확인\r\n";
const char kAsciiTable[] = "[ENGLISH]\nT00020=Zelnor Windows Server\n[KOREAN]\nT00001=OK\n";

// The last case separates its lines with CR alone and has no line end after its final value.
INSTANTIATE_TEST_SUITE_P(
    Table, IniEncoding,
    ::testing::Values(EncodingCase{"Utf16WithMark", Utf16LeWithMark(zelnor::Utf8ToUtf16(kUtf8Table))},
                      EncodingCase{"Utf8WithMark", std::string("\xEF\xBB\xBF") + kUtf8Table},
                      EncodingCase{"Utf8", kUtf8Table},
                      EncodingCase{"AsciiLf", kAsciiTable},
                      EncodingCase{"AsciiCr", "[ENGLISH]\rT00020=Zelnor Windows Server\r[KOREAN]\rT00001=OK"}),
    [](const auto& info) { return std::string(info.param.name); });

// One table for all lookup cases. It must stay an array, because the line "cut" holds a zero byte
// and only the array's size tells the true length. The escape \0 ends before the "f", which is no
// octal digit.
const char kRules[] =
    "stray=before any section\n"
    "[Section One]\n"
    "; Key=commented out\n"
    "Key=value\n"
    "  key2 =  spaced value \t \n"
    "quoted=\" keeps blanks \"\n"
    "single='x'\n"
    "half=\"open\n"
    "noequals\n"
    "empty=\n"
    "dup=first\n"
    "dup=second\n"
    "cut=be\0fore\n"
    "[ KOREAN ]\n"
    "A=가=나\n"
    "[broken\n"
    "lost=1\n"
    "[section one]\n"
    "later=yes\n";

struct LookupCase {
  const char* name;
  std::u16string section;
  std::u16string key;
  std::u16string expected;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class IniLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(IniLookup, FollowsGetPrivateProfileString) {
  // The length is passed explicitly, without the literal's closing zero. A view made from the
  // pointer alone would end inside "cut" and lose the sections after it.
  const IniFile file = IniFile::Parse(std::string_view(kRules, sizeof kRules - 1));
  EXPECT_EQ(Read(&file, GetParam().section, GetParam().key), GetParam().expected);
}

// An expected "ERROR" means that the lookup found nothing and took the default, while an empty
// text means that the key was found without a value. "lost" is asked in two sections, to show that
// the unclosed header opens none and that its key does not fall to "Section One".
INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookup,
    ::testing::Values(LookupCase{"Plain", u"Section One", u"Key", u"value"},
                      LookupCase{"CaseIgnored", u"SECTION ONE", u"kEY", u"value"},
                      LookupCase{"BlanksTrimmed", u"section one", u"key2", u"spaced value"},
                      LookupCase{"NamesAskedWithBlanks", u" Section One ", u" key2 ", u"spaced value"},
                      LookupCase{"QuotesKeepBlanks", u"Section One", u"quoted", u" keeps blanks "},
                      LookupCase{"SingleQuotes", u"Section One", u"single", u"x"},
                      LookupCase{"UnpairedQuoteStays", u"Section One", u"half", u"\"open"},
                      LookupCase{"NoEqualsSign", u"Section One", u"noequals", u""},
                      LookupCase{"EmptyValue", u"Section One", u"empty", u""},
                      LookupCase{"FirstKeyWins", u"Section One", u"dup", u"first"},
                      LookupCase{"ZeroEndsTheLine", u"Section One", u"cut", u"be"},
                      LookupCase{"SectionSeenTwice", u"SECTION ONE", u"later", u"yes"},
                      LookupCase{"TrimmedSectionName", u"korean", u"a", u"가=나"},
                      LookupCase{"CommentIsNoKey", u"Section One", u"; Key", u"ERROR"},
                      LookupCase{"BeforeAnySection", u"", u"stray", u"ERROR"},
                      LookupCase{"UnclosedSection", u"broken", u"lost", u"ERROR"},
                      LookupCase{"MissingKey", u"Section One", u"lost", u"ERROR"},
                      LookupCase{"MissingSection", u"ENGLISH", u"Key", u"ERROR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the buffer sizes at the edges and the handling of the default, which is trimmed at its
// end and may be null.
TEST(IniBuffer, CutsToTheBufferAndTrimsTheDefault) {
  const IniFile file = IniFile::Parse("[S]\nk=value!\n");
  char16_t buffer[16];
  // Filling with "#" makes it visible which places a call has written.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Six places hold five characters and the closing zero, so "value!" loses its "!" and the count
  // is 5.
  EXPECT_EQ(GetPrivateProfileString(&file, u"S", u"k", u"ERROR", buffer, 6), 5u);
  EXPECT_EQ(std::u16string(buffer), u"value");
  // One place has room for the closing zero only.
  EXPECT_EQ(GetPrivateProfileString(&file, u"S", u"k", u"ERROR", buffer, 1), 0u);
  EXPECT_EQ(buffer[0], u'\0');
  // Puts the mark back, since the call before wrote a zero here and the next must write nothing.
  buffer[0] = u'#';
  EXPECT_EQ(GetPrivateProfileString(&file, u"S", u"k", u"ERROR", buffer, 0), 0u);
  EXPECT_EQ(buffer[0], u'#') << "a buffer of no size is left alone";
  EXPECT_EQ(GetPrivateProfileString(&file, u"S", u"x", u"ERROR  ", buffer, 16), 5u);
  EXPECT_EQ(std::u16string(buffer), u"ERROR") << "the default loses its trailing blanks";
  EXPECT_EQ(GetPrivateProfileString(&file, u"S", u"x", nullptr, buffer, 16), 0u);
  EXPECT_EQ(buffer[0], u'\0');
  // This overload takes a path instead of a parsed file, and a file that does not exist leads to
  // the default as well.
  EXPECT_EQ(GetPrivateProfileString(u"S", u"k", u"none", buffer, 16, NewFolder() + "/missing.ini"), 4u);
  EXPECT_EQ(std::u16string(buffer), u"none");
}

void ExpectEveryText(const SrvStringTable& table, const std::u16string& text) {
  for (int i = 0; i < kSrvTextCount; ++i) {
    EXPECT_EQ(table.texts[i], text) << zelnor::Utf16ToUtf8(kSrvTextKeys[i]);
  }
}

TEST(SrvStringTable, MissingFileSectionOrKeyGivesError) {
  const std::string program = NewFolder();
  // The new folder has no "String" folder yet, so this is the case of the missing file.
  for (uint32_t language : {0u, 1u, 5u}) ExpectEveryText(LoadStringTable(program, language), u"ERROR");

  // A table in UTF-16 with only the Japanese title, and a text too long for the buffer.
  const std::u16string longText(2000, u'x');
  // The file has no Korean section and an English one without keys. The later loads of languages 0
  // and 1 thus meet a missing section and missing keys.
  WriteBytes(program + "/String/ZelnorSrv_StringTable.ini",
             Utf16LeWithMark(u"[JAPANSES]\r\nT00020=タイトル\r\nT00046_2=" + longText + u"\r\n[ENGLISH]\r\n"));
  const SrvStringTable japanese = LoadStringTable(program, 5);
  EXPECT_EQ(japanese[SrvText::T00020], u"タイトル");
  // Of the 2000 characters 1023 remain, the buffer's 1024 less the closing zero.
  EXPECT_EQ(japanese[SrvText::T00046_2], longText.substr(0, 1023));
  EXPECT_EQ(japanese[SrvText::T00001], u"ERROR");
  ExpectEveryText(LoadStringTable(program, 1), u"ERROR");
  ExpectEveryText(LoadStringTable(program, 0), u"ERROR");

  // A file called otherwise is not the table.
  std::filesystem::rename(program + "/String/ZelnorSrv_StringTable.ini", program + "/String/StringTable.ini");
  ExpectEveryText(LoadStringTable(program, 5), u"ERROR");
}

TEST(SrvStringTable, LanguagesPickTheirSections) {
  EXPECT_EQ(std::u16string(LanguageSection(0)), u"KOREAN");
  EXPECT_EQ(std::u16string(LanguageSection(1)), u"ENGLISH");
  EXPECT_EQ(std::u16string(LanguageSection(5)), u"JAPANSES");
  for (uint32_t other : {2u, 3u, 4u, 6u, 0xFFFFFFFFu}) EXPECT_EQ(std::u16string(LanguageSection(other)), u"ENGLISH");
}

// The table shipped beside the program, as the build put it there.
class ShippedStringTable : public ::testing::Test {
 protected:
  // An unset variable and an empty one both give an empty name. The null check must come first, as
  // a string cannot be built from a null pointer.
  static std::string ProgramFolder() {
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    return bin && *bin ? bin : "";
  }
};

TEST_F(ShippedStringTable, HasAPlainTextForEveryKeyInEveryLanguage) {
  // Without this stop the empty folder name would lead to "/String/..." at the root of the file
  // system.
  ASSERT_FALSE(ProgramFolder().empty()) << "run by run-test.sh";
  for (uint32_t language : {0u, 1u, 5u}) {
    const SrvStringTable table = LoadStringTable(ProgramFolder(), language);
    for (int i = 0; i < kSrvTextCount; ++i) {
      const std::string key = zelnor::Utf16ToUtf8(kSrvTextKeys[i]);
      EXPECT_FALSE(table.texts[i].empty()) << key << " in language " << language;
      EXPECT_NE(table.texts[i], u"ERROR") << key << " in language " << language;
      EXPECT_EQ(table.texts[i].find(u"[PC PROGRAM]"), std::u16string::npos) << key;
      EXPECT_EQ(table.texts[i].find(u"[CLIENT_NAME]"), std::u16string::npos) << key;
    }
    EXPECT_EQ(table[SrvText::T00020], u"Zelnor Windows Server");
  }
  const SrvStringTable korean = LoadStringTable(ProgramFolder(), 0);
  const SrvStringTable english = LoadStringTable(ProgramFolder(), 1);
  const SrvStringTable japanese = LoadStringTable(ProgramFolder(), 5);
  EXPECT_EQ(korean[SrvText::T00003], u"예");
  EXPECT_EQ(english[SrvText::T00003], u"Yes");
  EXPECT_EQ(japanese[SrvText::T00003], u"はい");
  // Compares the whole arrays, so all 100 texts must agree.
  EXPECT_EQ(LoadStringTable(ProgramFolder(), 3).texts, english.texts) << "another language reads English";
  // The admission question follows "(name) " (the question puts the blank); the tray tip puts
  // "(name)" after T00051_1.
  EXPECT_EQ(english[SrvText::T00007].substr(0, 6), u"wants ");
  // The blank at the end counts, because the name follows it directly. The reader trims a plain
  // value, so the file has to keep this text in quotes.
  EXPECT_EQ(english[SrvText::T00051_1], u"Zelnor Windows Server ");
  // In the file the break is still a backslash and "n", so the text is converted before it is
  // compared.
  EXPECT_EQ(ConvertLineBreaks(english[SrvText::T00053]),
            u"This program is newer than the tablet app.\nPlease update the app on the tablet.");
  EXPECT_EQ(korean[SrvText::T10001], u"https://www.zelnor.com/ko/");
}

// Walks through the raw file without the INI reader, which gives the first of two equal keys and
// so would hide repeated ones, and which cannot report keys nobody asks for.
TEST_F(ShippedStringTable, ListsEachKeyOnceInEachSectionAndNoOthers) {
  ASSERT_FALSE(ProgramFolder().empty()) << "run by run-test.sh";
  std::ifstream in(ProgramFolder() + "/String/ZelnorSrv_StringTable.ini");
  std::map<std::string, std::map<std::string, int>> seen;
  std::string section;
  // Lines are split at LF alone. A CR would stay in the section name and spoil the match, so the
  // shipped file needs plain LF line ends.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    // Counts the part before the first "=", so "T00003=Yes" counts for "T00003". A key ahead of
    // the first header would be filed under an empty section name and make four sections instead
    // of three.
    ++seen[section][line.substr(0, line.find('='))];
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const char* name : {"[KOREAN]", "[ENGLISH]", "[JAPANSES]"}) {
    const std::map<std::string, int>& keys = seen[name];
    // The right number of keys, together with each known key being found once below, leaves no
    // room for an unknown key.
    EXPECT_EQ(keys.size(), static_cast<size_t>(kSrvTextCount)) << name;
    for (const char16_t* key : kSrvTextKeys) {
      const auto it = keys.find(zelnor::Utf16ToUtf8(key));
      EXPECT_TRUE(it != keys.end() && it->second == 1) << zelnor::Utf16ToUtf8(key) << " in " << name;
    }
  }
}

// In these literals "\\" is one backslash. The cases include a backslash at the end, one before
// another letter, and two in a row, where only the second forms a pair.
TEST(ConvertLineBreaks, TurnsBackslashNIntoALineFeed) {
  const std::pair<std::u16string, std::u16string> table[] = {
      {u"one\\ntwo", u"one\ntwo"}, {u"\\n", u"\n"},         {u"a\\n\\nb", u"a\n\nb"}, {u"end\\", u"end\\"},
      {u"\\\\n", u"\\\n"},         {u"\\t stays", u"\\t stays"}, {u"n\\", u"n\\"},      {u"", u""}};
  for (const auto& [text, expected] : table) EXPECT_EQ(ConvertLineBreaks(text), expected) << zelnor::Utf16ToUtf8(text);
}

TEST(GetLastErrorText, GivesTheSystemsFirstLineOrUnkownError) {
  EXPECT_EQ(GetLastErrorText(0), L"The operation completed successfully.");
  EXPECT_EQ(GetLastErrorText(2), L"The system cannot find the file specified.");
  EXPECT_EQ(GetLastErrorText(5), L"Access is denied.");
  EXPECT_EQ(GetLastErrorText(10054), L"An existing connection was forcibly closed by the remote host.");
  EXPECT_EQ(GetLastErrorText(12345), L"Unkown Error");
  EXPECT_EQ(GetLastErrorText(0xFFFFFFFFu), L"Unkown Error");
  // The sweep runs past 10093, the highest code in the switch, so a listed text that is empty or
  // has a line end is caught here.
  for (uint32_t code = 0; code < 20000; ++code) {
    const std::wstring text = GetLastErrorText(code);
    EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << code;
    EXPECT_FALSE(text.empty()) << code;
  }
}

}  // namespace
