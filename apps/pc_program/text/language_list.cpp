/*
 * Reads the program's languages from an XML document into a vector and looks up a language's code
 * by one of its texts. GatherLanguageCodeXML turns each child of the root into one entry, with
 * ToInt converting the code text, and reports failures both in the log and by its return value.
 * The two finders scan such a vector from the front. They answer -1 for no match, so a caller
 * checks the range before using the code as an index. The vector belongs to the caller; nothing is
 * kept here between calls.
 */
#include "text/language_list.h"

#include <QDir>
#include <QFile>

#include <dbgout/dbgout.h>

#include <climits>
#include <memory>
#include <iterator>
#include <string>

#include "xml_dom.h"
#include "xml_helpers.h"

namespace xml = zelnor::xml;

namespace {

constexpr char kGatherFunction[] = "CZelnorPCProgramApp::GatherLanguageCodeXML";

// As _wtoi: leading blanks, a sign, then the digits up to the first other character; no
// digits give 0. Clamped instead of overflowing.
int ToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Capping at INT_MAX + 1 after each digit keeps the long long from overflowing, however long the
  // text is. The extra one lets the negative side reach INT_MIN: "-99999999999" is capped at
  // 2147483648 and negated to -2147483648, while "99999999999" ends as 2147483647.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool GatherLanguageCodeXML(std::vector<_LANGUAGE_CODE>& list, const QString& programFolder) {
  std::unique_ptr<xml::XmlDocument> doc;
  if (xml::CreateXmlDocument(&doc) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, kGatherFunction, __LINE__, 0, L"[GatherLanguageCodeXML]error: CreateInstance fail.\n");
    return false;
  }
  const QString path = QDir(programFolder).filePath(QStringLiteral("string/language_code.xml"));
  bool successful = false;
  if (doc->Load(QFile::encodeName(path).toStdString(), &successful) != xml::S_OK || !successful) {
    DbgOut(DBG_UI, DBG_ERR, kGatherFunction, __LINE__, 0, L"error: xml parsing fail.");
    return false;
  }
  xml::XmlNode root;
  if (doc->AsNode().SelectSingleNode("/zelnor_language_codes", &root) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, kGatherFunction, __LINE__, 0, L"[GatherLanguageCodeXML]error: selectSingleNode");
    return false;
  }
  // Every child of the root is a language, whatever its name.
  for (xml::XmlNode entry = root.FirstChild(); entry; entry = entry.NextSibling()) {
    // fields and kNames run in parallel: fields[0] is the code and fields[4] the iso639 text, so a
    // change of order here must be made in the assignments below too.
    std::string fields[5];
    static constexpr const char* kNames[] = {"code", "name", "nationality", "eng", "iso639"};
    for (size_t f = 0; f < std::size(kNames); ++f) {
      if (xml::QVXMLGetNodeText(entry, kNames[f], &fields[f]) != xml::S_OK) {
        // The same text whichever field is missing.
        DbgOut(DBG_UI, DBG_ERR, kGatherFunction, __LINE__, 0,
               L"[QVXMLGetNodeText]error: fail to QVXMLGetNodeText - code");
        return false;
      }
    }
    _LANGUAGE_CODE language;
    language.code = ToInt(fields[0]);
    language.name = QString::fromStdString(fields[1]);
    language.nationality = QString::fromStdString(fields[2]);
    language.eng = QString::fromStdString(fields[3]);
    language.iso639 = QString::fromStdString(fields[4]);
    list.push_back(std::move(language));
  }
  // This looks at the caller's whole list, so the placeholder is added only when the list was
  // empty on entry and the file added nothing.
  if (list.empty()) {
    _LANGUAGE_CODE none;
    none.code = -1;
    none.name = QStringLiteral("No Language");
    list.push_back(std::move(none));
    return false;
  }
  return true;
}

int FindLanguageCodeByEnglishName(const std::vector<_LANGUAGE_CODE>& list, const QString& text) {
  for (const _LANGUAGE_CODE& language : list) {
    if (language.eng == text) return language.code;
  }
  return -1;
}

int FindLanguageCodeByIso639(const std::vector<_LANGUAGE_CODE>& list, const QString& text) {
  for (const _LANGUAGE_CODE& language : list) {
    if (language.iso639 == text) return language.code;
  }
  return -1;
}
