// The string table and language list that ship beside the tray program, read through the
// program's own readers: every key a window asks for must have a text in every language.
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRawFont>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "key_scan.h"
#include "win_ui.h"
#include "text/language_list.h"
#include "text/string_table.h"

namespace {

constexpr unsigned kLanguages[] = {0, 1, 2};  // korean, english, japanese
const char* const kColumns[] = {"korean", "english", "japanese"};
// "Language" in each of them: shows that a code reaches its own column.
const char* const kLanguageTitles[] = {"언어", "Language", "言語"};

struct Record {
  qint64 line = 0;
  std::map<QString, int> children;  // element name -> how often it occurs
  std::map<QString, QString> text;
};

// The file as it is written, independent of the reader: the reader keeps only the last of
// two records with one key and silently drops a misspelt language element.
bool ReadRecords(const QString& path, std::vector<Record>* records, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = "cannot open " + path;
    return false;
  }
  QXmlStreamReader xml(&file);
  if (!xml.readNextStartElement() || xml.name() != u"data-set") {
    *error = "root is not data-set";
    return false;
  }
  while (xml.readNextStartElement()) {
    if (xml.name() != u"record") {
      xml.skipCurrentElement();
      continue;
    }
    Record record;
    record.line = xml.lineNumber();
    while (xml.readNextStartElement()) {
      const QString name = xml.name().toString();
      ++record.children[name];
      record.text[name] = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    }
    records->push_back(record);
  }
  if (xml.hasError()) {
    *error = QString("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
    return false;
  }
  return true;
}

class ShippedStringTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(table_.InitStringTable(ZELNOR_SHIPPED_STRING_TABLE)); }

  QString Text(unsigned language, const QString& key) {
    EXPECT_TRUE(table_.SetLanguage(language));
    return table_.GetString(key);
  }

  std::vector<QString> FileKeys() {
    std::vector<Record> records;
    QString error;
    EXPECT_TRUE(ReadRecords(ZELNOR_SHIPPED_STRING_TABLE, &records, &error)) << error.toStdString();
    std::vector<QString> keys;
    for (const auto& r : records) keys.push_back(r.text.count("ID") ? r.text.at("ID") : QString());
    return keys;
  }

  CStringTable table_;
};

TEST_F(ShippedStringTable, EveryRecordHasItsKeyAndThreeTextsOnce) {
  std::vector<Record> records;
  QString error;
  ASSERT_TRUE(ReadRecords(ZELNOR_SHIPPED_STRING_TABLE, &records, &error)) << error.toStdString();
  ASSERT_FALSE(records.empty());
  const QRegularExpression keyForm("^T[0-9]{5}[A-Z]?$");
  const std::set<std::string> expected = {"ID", "korean", "english", "japanese"};
  std::map<QString, qint64> seen;
  for (const Record& r : records) {
    std::set<std::string> names;
    for (const auto& [name, count] : r.children) {
      names.insert(name.toStdString());
      EXPECT_EQ(count, 1) << "record at line " << r.line << " has " << count << " <"
                          << name.toStdString() << ">";
    }
    EXPECT_EQ(names, expected) << "record at line " << r.line;
    const QString key = r.text.count("ID") ? r.text.at("ID") : QString();
    EXPECT_TRUE(keyForm.match(key).hasMatch()) << "record at line " << r.line << ": key \""
                                               << key.toStdString() << "\"";
    auto [it, fresh] = seen.emplace(key, r.line);
    EXPECT_TRUE(fresh) << key.toStdString() << " at line " << r.line << " and at line "
                       << it->second;
    for (const char* column : kColumns) {
      EXPECT_FALSE(r.text.count(column) && r.text.at(column).isEmpty())
          << key.toStdString() << " has an empty " << column << " text";
    }
  }
}

TEST_F(ShippedStringTable, EveryKeyTheProgramAsksForHasATextInEveryLanguage) {
  const auto keys = zelnor_test::ScanStringKeys(ZELNOR_PC_PROGRAM_SOURCE_DIR);
  for (unsigned language : kLanguages) {
    for (const auto& [key, where] : keys) {
      const QString text = Text(language, QString::fromStdString(key));
      EXPECT_NE(text.toStdString(), "ERROR") << key << " (" << where << ") has no " << kColumns[language]
                               << " text";
      EXPECT_FALSE(text.isEmpty()) << key << " (" << where << ") has an empty "
                                   << kColumns[language] << " text";
    }
  }
}

// The reader fills in [PC PROGRAM] and [PRODUCT_NAME]; any other bracketed word would reach
// the screen as it stands unless its caller fills it in.
TEST_F(ShippedStringTable, OnlyTheCallersPlaceholdersAreLeftAfterLookup) {
  const QRegularExpression bracketed(R"(\[[^\]]*\])");
  const std::set<QString> callers = {"[CLIENT_NAME]", "[VERSION]"};
  for (const QString& key : FileKeys()) {
    for (unsigned language : kLanguages) {
      const QString text = Text(language, key);
      EXPECT_FALSE(text.contains("\\n")) << key.toStdString() << " " << kColumns[language];
      for (auto m = bracketed.globalMatch(text); m.hasNext();) {
        const QString word = m.next().captured();
        EXPECT_TRUE(callers.count(word)) << key.toStdString() << " " << kColumns[language]
                                         << " keeps " << word.toStdString();
      }
    }
  }
}

struct Placeholder {
  const char* key;
  const char* word;
};

void PrintTo(const Placeholder& p, std::ostream* os) { *os << p.key << " " << p.word; }

class CallerPlaceholder : public ShippedStringTable,
                          public ::testing::WithParamInterface<Placeholder> {};

// The windows put the tablet's name or the announced version in place of these words.
TEST_P(CallerPlaceholder, StandsOnceInEveryLanguage) {
  for (unsigned language : kLanguages) {
    EXPECT_EQ(Text(language, GetParam().key).count(GetParam().word), 1)
        << GetParam().key << " " << kColumns[language];
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, CallerPlaceholder,
                         ::testing::Values(Placeholder{"T00007", "[CLIENT_NAME]"},
                                           Placeholder{"T00014", "[CLIENT_NAME]"},
                                           Placeholder{"T00051", "[CLIENT_NAME]"},
                                           Placeholder{"T00274", "[CLIENT_NAME]"},
                                           Placeholder{"T00254", "[VERSION]"}),
                         [](const auto& info) { return std::string(info.param.key); });

TEST_F(ShippedStringTable, ProductNamesAreFilledInPerLanguage) {
  EXPECT_TRUE(Text(0, "T00020").contains("Zelnor PC Program"));
  EXPECT_TRUE(Text(0, "T00279").contains(QString::fromUtf8("젤노르")));
  EXPECT_TRUE(Text(1, "T00279").contains("Zelnor"));
}

// The program runs on a Linux desktop: no text sends the user to another system's settings,
// start-up or software ("windows" in lower case are the program's own).
TEST_F(ShippedStringTable, NoTextSpeaksOfAnotherSystem) {
  const char* const words[] = {"Windows", "윈도우", "ウィンドウズ", "iTunes", "Apple Mobile Device",
                               "제어판", "コントロールパネル", "Control Panel"};
  for (const QString& key : FileKeys()) {
    for (unsigned language : kLanguages) {
      const QString text = Text(language, key);
      for (const char* word : words) {
        EXPECT_FALSE(text.contains(QString::fromUtf8(word)))
            << key.toStdString() << " " << kColumns[language] << ": \"" << text.toStdString() << "\"";
      }
    }
  }
}

// The customer-centre button and the maker's links open these texts as addresses.
TEST_F(ShippedStringTable, WebAddressesAreHttpsUrls) {
  for (const char* key : {"T00320", "T10001", "T10002"}) {
    for (unsigned language : kLanguages) {
      const QUrl url(Text(language, key), QUrl::StrictMode);
      EXPECT_TRUE(url.isValid() && url.scheme() == "https" && !url.host().isEmpty())
          << key << " " << kColumns[language] << ": " << url.toString().toStdString();
    }
  }
}

// The program's font for language `code` as the controls make it (size and weight of the
// popup's message), and the names its face's family goes by (fontconfig's Latin or native one).
QFont LanguageFont(unsigned code, int pixelSize) {
  LOGFONT lf{};
  lf.lfHeight = pixelSize;
  lf.lfWeight = FW_SEMIBOLD;
  zelnor::pc::SetLogFontFace(lf, CStringTable::FontFaceOf(code));
  return zelnor::pc::FontFromLogFont(lf);
}
const std::set<QString> kFaceFamilies[] = {{"NanumGothic", QString::fromUtf8("나눔고딕")},
                                           {"NanumGothic", QString::fromUtf8("나눔고딕")},
                                           {"VL PGothic", QString::fromUtf8("VL Pゴシック")}};

// Keys that name a language in its own script, the same text in every column: that language's
// face draws them whatever the language around them. Chinese is none of the program's
// languages and has no face of its own here (-1).
const std::map<QString, int> kLanguageNames = {{"T00031", 0}, {"T00032", 1}, {"T00033", -1}, {"T00034", -1},
                                               {"T00035", 1}, {"T00036", 1}, {"T00037", 2}};

struct GlyphCase {
  unsigned code;
  const char* name;
};

void PrintTo(const GlyphCase& c, std::ostream* os) { *os << c.name; }

class LanguageGlyphs : public ShippedStringTable, public ::testing::WithParamInterface<GlyphCase> {};

// Every character of every text of a language is in that language's own face, not left to a
// fall-back font of the machine (or to a box): Japanese needs the Japanese forms of kanji and
// its kana, which the Korean face does not have.
TEST_P(LanguageGlyphs, EveryCharacterIsInTheLanguagesFace) {
  const unsigned code = GetParam().code;
  QRawFont faces[std::size(kLanguages)];
  for (unsigned language : kLanguages) {
    faces[language] = QRawFont::fromFont(LanguageFont(language, 16));
    ASSERT_TRUE(faces[language].isValid());
    ASSERT_TRUE(kFaceFamilies[language].count(faces[language].familyName()))
        << CStringTable::FontFaceOf(language).toStdString() << " is not installed; the font is "
        << faces[language].familyName().toStdString();
  }
  int characters = 0;
  for (const QString& key : FileKeys()) {
    const auto name = kLanguageNames.find(key);
    if (name != kLanguageNames.end() && name->second < 0) continue;
    const QRawFont& face = faces[name != kLanguageNames.end() ? name->second : code];
    const QString text = Text(code, key);
    ASSERT_NE(text.toStdString(), "ERROR") << key.toStdString();
    QString missing;
    for (char32_t c : text.toUcs4()) {
      if (QChar::category(c) == QChar::Other_Control) continue;  // line breaks and tabs
      ++characters;
      if (!face.supportsCharacter(c)) missing += QString::fromUcs4(&c, 1);
    }
    EXPECT_TRUE(missing.isEmpty()) << key.toStdString() << " " << kColumns[code] << " has no glyph in "
                                   << face.familyName().toStdString() << " for \"" << missing.toStdString()
                                   << "\" in \"" << text.toStdString() << "\"";
  }
  EXPECT_GT(characters, 1000) << "the table has its texts";
}

INSTANTIATE_TEST_SUITE_P(Shipped, LanguageGlyphs,
                         ::testing::Values(GlyphCase{0, "korean"}, GlyphCase{1, "english"},
                                           GlyphCase{2, "japanese"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PopupText {
  const char* key;
  int pixelSize;
};

void PrintTo(const PopupText& p, std::ostream* os) { *os << p.key << " at " << p.pixelSize << " px"; }

class PopupMessage : public ShippedStringTable, public ::testing::WithParamInterface<PopupText> {};

// The popup grows by explicit line breaks only and its message is 377 pixels wide, so every
// line must fit by itself (the tablet's name at its longest, 22 characters and "..."), in
// each language's face.
TEST_P(PopupMessage, EveryLineFitsThePopupWidth) {
  for (unsigned language : kLanguages) {
    const QFont font = LanguageFont(language, GetParam().pixelSize);
    const QString family = QFontInfo(font).family();
    ASSERT_TRUE(kFaceFamilies[language].count(family))
        << CStringTable::FontFaceOf(language).toStdString() << " is not installed; the font is "
        << family.toStdString();
    const QFontMetrics metrics(font);
    QString text = Text(language, GetParam().key);
    text.replace("[CLIENT_NAME]", "Samsung Galaxy Tab S9 Ul...");
    for (const QString& line : text.split('\n')) {
      EXPECT_LE(metrics.horizontalAdvance(line), 377)
          << GetParam().key << " " << kColumns[language] << ": \"" << line.toStdString() << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, PopupMessage,
                         ::testing::Values(PopupText{"T00007", 16}, PopupText{"T00013", 16},
                                           PopupText{"T00049", 16}, PopupText{"T00056", 16},
                                           PopupText{"T00199", 16}, PopupText{"T00241", 16},
                                           PopupText{"T00318", 16}, PopupText{"T00319", 16},
                                           PopupText{"T00055", 17}),
                         [](const auto& info) { return std::string(info.param.key); });

// The update information names its languages by eng, the notice boards by iso639, and the
// codes index the string table.
TEST(ShippedLanguageList, OffersTheThreeLanguagesOfTheStringTable) {
  std::vector<_LANGUAGE_CODE> list;
  ASSERT_TRUE(GatherLanguageCodeXML(list, ZELNOR_PC_PROGRAM_SOURCE_DIR));
  struct Expected {
    int code;
    const char* name;
    const char* eng;
    const char* iso639;
  };
  const Expected expected[] = {
      {0, "한국어", "korean", "ko"}, {1, "English", "english", "en"}, {2, "日本語", "japanese", "ja"}};
  ASSERT_EQ(list.size(), std::size(expected));
  CStringTable table;
  ASSERT_TRUE(table.InitStringTable(ZELNOR_SHIPPED_STRING_TABLE));
  for (size_t i = 0; i < list.size(); ++i) {
    const _LANGUAGE_CODE& language = list[i];
    EXPECT_EQ(language.code, expected[i].code);
    EXPECT_EQ(language.name.toStdString(), expected[i].name);
    EXPECT_EQ(language.eng.toStdString(), expected[i].eng);
    EXPECT_EQ(language.iso639.toStdString(), expected[i].iso639);
    EXPECT_FALSE(language.nationality.isEmpty()) << expected[i].eng;
    EXPECT_EQ(FindLanguageCodeByEnglishName(list, expected[i].eng), expected[i].code);
    EXPECT_EQ(FindLanguageCodeByIso639(list, expected[i].iso639), expected[i].code);
    ASSERT_TRUE(table.SetLanguage(language.code));
    EXPECT_EQ(table.GetString("T00030").toStdString(), kLanguageTitles[i]) << expected[i].eng;
  }
}

// The check above is only as good as the scan: it must see keys in the program's folders and
// nowhere else.
TEST(StringKeyScan, FindsWholeKeysInTheProgramsSourcesOnly) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string base = root.path().toStdString();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"forms/home_form.cpp", "x = GetString(L\"T00013\"); // T00126A\nkT00099 T000123"},
      {"forms/home_form.h", "\n\nconst char* k = \"T00008\";"},
      {"forms/deep/tests/page.cpp", "\"T00800\""},
      {"forms/notes.txt", "\"T00700\""},
      {"string/table.cpp", "\"T00500\""},
      {"tests/form_test.cpp", "\"T00600\""},
  };
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(base + "/" + path).parent_path());
    std::ofstream(base + "/" + path) << content;
  }
  const auto keys = zelnor_test::ScanStringKeys(base);
  std::map<std::string, std::string> expected = {
      {"T00008", "forms/home_form.h:3"},
      {"T00013", "forms/home_form.cpp:1"},
      {"T00126A", "forms/home_form.cpp:1"},
      {"T00800", "forms/deep/tests/page.cpp:1"},
  };
  EXPECT_EQ(keys, expected);
}

}  // namespace
