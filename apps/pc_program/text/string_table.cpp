/*
 * Loads texts from an XML file into one hash per language and answers lookups by key.
 * InitStringTable creates the document, parses it and copies its records into m_Tables, in that
 * order. SetLanguage then only chooses which hash GetString reads, so changing the language needs
 * no reload. Load failures are logged and returned as false, whereas a failed lookup still yields
 * a text that can be shown. The free functions at the end work on a single table shared by the
 * whole process.
 */
#include "text/string_table.h"

#include <QFile>

#include <dbgout/dbgout.h>

#include <iterator>
#include <string>

#include "shell/language_face.h"
#include "shell/qt_language.h"
#include "xml_dom.h"
#include "zelnor/no_destructor.h"

namespace xml = zelnor::xml;

namespace {

// Columns of the file, in the order of the language codes they fill.
constexpr const char* kLanguageColumns[] = {"korean", "english", "japanese"};
// The highest code SetLanguage accepts; 3 has no column and answers "ERROR" for every key.
constexpr unsigned kMaxLanguageCode = 3;
// These two are positions in kLanguageColumns, so reordering the columns means changing them as
// well.
constexpr int kKorean = 0;
constexpr unsigned kJapanese = 2;

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// XmlDocument, and the unique_ptr member needs the complete type to delete it.
CStringTable::CStringTable() = default;

CStringTable::~CStringTable() = default;

bool CStringTable::InitStringTable(const QString& path) {
  // Stored before InitParser runs, because ValidateDoc takes the file's path from this member.
  m_Path = path;
  if (!InitParser()) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::InitStringTable", __LINE__, 0, L"[InitStringTable] InitParser return fail.");
    return false;
  }
  if (!GetStringTable()) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::InitStringTable", __LINE__, 0, L"[InitStringTable] ValidateDoc return fail.");
    return false;
  }
  return true;
}

// The document object has to exist before ValidateDoc can load the file into it, hence the order
// of the two steps.
bool CStringTable::InitParser() {
  if (!InitMSXML()) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::InitParser", __LINE__, 0, L"[InitParser] InitMSXML return fail.");
    return false;
  }
  if (!ValidateDoc()) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::InitParser", __LINE__, 0, L"[InitParser] ValidateDoc return fail.");
    return false;
  }
  return true;
}

bool CStringTable::InitMSXML() {
  if (xml::CreateXmlDocument(&m_pXMLDoc) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::InitMSXML", __LINE__, 0, L"[InitMSXML] m_pXMLDoc.CreateInstance return fail.");
    return false;
  }
  return true;
}

bool CStringTable::ValidateDoc() {
  if (!m_pXMLDoc) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::ValidateDoc", __LINE__, 0, L"[ValidateDoc] m_pXMLDoc is null.");
    return false;
  }
  bool successful = false;
  // Load reports in two ways, a result code and a flag; the document counts as loaded only when
  // both say so.
  if (m_pXMLDoc->Load(QFile::encodeName(m_Path).toStdString(), &successful) != xml::S_OK || !successful) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::ValidateDoc", __LINE__, 0, L"[ValidateDoc] m_pXMLDoc->load return fail.");
    return false;
  }
  return true;
}

bool CStringTable::GetStringTable() {
  if (!m_pXMLDoc) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetStringTable", __LINE__, 0, L"[GetStringTable] m_pXMLDoc is null.");
    return false;
  }
  xml::XmlNodeList records;
  if (m_pXMLDoc->AsNode().SelectNodes("/data-set/record", &records) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetStringTable", __LINE__, 0, L"[GetStringTable] selectNodes return fail.");
    return false;
  }
  const long count = records.Length();
  for (long i = 0; i < count; ++i) {
    xml::XmlNode record;
    if (records.Item(i, &record) != xml::S_OK) {
      DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetStringTable", __LINE__, 0, L"[GetStringTable] get_item return fail.");
      return false;
    }
    xml::XmlNode id;
    // A record without an ID has no key to store its texts under, so it ends the load, unlike a
    // missing language column further down.
    if (record.SelectSingleNode("ID", &id) != xml::S_OK) {
      DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetStringTable", __LINE__, 0,
             L"[GetStringTable] selectSingleNode return fail.");
      return false;
    }
    const QString key = QString::fromStdString(id.Text());
    // The loop index is both the column and the language code: "japanese" is at index 2, so its
    // texts go to m_Tables[2].
    for (int code = 0; code < static_cast<int>(std::size(kLanguageColumns)); ++code) {
      xml::XmlNode text;
      if (record.SelectSingleNode(kLanguageColumns[code], &text) != xml::S_OK) {
        // That language has no text for the key; the record's others are kept.
        DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetStringTable", __LINE__, 0,
               L"[GetStringTable] selectSingleNode return fail.");
        continue;
      }
      // insert replaces an existing value, so when a key occurs twice in the file the later
      // record's text wins.
      m_Tables[static_cast<size_t>(code)].insert(key, QString::fromStdString(text.Text()));
    }
  }
  return true;
}

// The parameter is unsigned, so a negative code passed in becomes a huge value and is refused by
// the same test as 4 and above. An accepted code takes effect from the next GetString; texts
// already handed out stay as they are. Qt is given English for both 1 and 3.
bool CStringTable::SetLanguage(unsigned code) {
  if (code > kMaxLanguageCode) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::SetLanguage", __LINE__, 0, L"[SetLanguage] Unknown language code. lang : %d",
           static_cast<int>(code));
    return false;
  }
  m_LanguageCode = static_cast<int>(code);
  DbgOut(DBG_UI, DBG_TRACE, "CStringTable::SetLanguage", __LINE__, 0, L"[SetLanguage] Set language code : %d",
         m_LanguageCode);
  // Qt's own dialogs and menus speak it too.
  UseQtLanguage(code == kJapanese ? UiLanguage::kJapanese
                : code == kKorean ? UiLanguage::kKorean
                                  : UiLanguage::kEnglish);
  return true;
}

QString CStringTable::GetString(QString key) {
  // Guards the array index below. The bound is the size of m_Tables, which is wider than the range
  // SetLanguage accepts.
  if (m_LanguageCode < 0 || m_LanguageCode >= kLanguageMaps) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetString", __LINE__, 0, L"[GetString] Unknown value m_LanguageCode : %d",
           m_LanguageCode);
    return QStringLiteral("ERROR");
  }
  const QHash<QString, QString>& table = m_Tables[static_cast<size_t>(m_LanguageCode)];
  auto it = table.constFind(key);
  if (it == table.constEnd()) {
    DbgOut(DBG_UI, DBG_ERR, "CStringTable::GetString", __LINE__, 0,
           L"[GetString] GetString 실패. IsGetValue : %d, m_LanguageCode : %d, id : %s", 0, m_LanguageCode,
           key.toStdWString().c_str());
    return QStringLiteral("ERROR");
  }
  // A key that is present with an empty text is not an error: the caller gets an empty string, not
  // "ERROR".
  if (it->isEmpty()) {
    DbgOut(DBG_UI, DBG_WARN, "CStringTable::GetString", __LINE__, 0,
           L"[GetString] String is empty. m_LanguageCode : %d, id : %s", m_LanguageCode, key.toStdWString().c_str());
    return QString();
  }
  // The replacements work on a copy, so the table keeps the raw text and the product name follows
  // the language current at each lookup. The first one turns the two characters backslash and n
  // into a real line break. "[PRODUCT_NAME]" becomes "젤노르" for code 0 and "Zelnor" for the others.
  QString text = *it;
  text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
  text.replace(QStringLiteral("[PC PROGRAM]"), QStringLiteral("Zelnor PC Program"));
  text.replace(QStringLiteral("[PRODUCT_NAME]"),
               m_LanguageCode == kKorean ? QStringLiteral("젤노르") : QStringLiteral("Zelnor"));
  DbgOut(DBG_UI, DBG_INFO, "CStringTable::GetString", __LINE__, 0, L"[GetString] GetString 성공");
  return text;
}

QString CStringTable::FontFaceOf(unsigned code) {
  if (code == kJapanese) return LanguageFontFace(UiLanguage::kJapanese);
  return LanguageFontFace(code == kKorean ? UiLanguage::kKorean : UiLanguage::kEnglish);
}

QString CStringTable::GetFontFace() const { return FontFaceOf(static_cast<unsigned>(m_LanguageCode)); }

// The table is built on the first call, so the order in which other static objects are initialised
// does not matter.
CStringTable& GetAppStringTable() {
  static zelnor::NoDestructor<CStringTable> table;
  return table.Get();
}

QString AppString(const char* key) { return GetAppStringTable().GetString(QString::fromLatin1(key)); }

QString AppFontFace() { return GetAppStringTable().GetFontFace(); }
