// The tray program's texts: every text a window shows is looked up by key ("T" and five
// digits) in the string table beside the program ("string/string_table.xml"), in the user's
// language. Loaded once at start-up on the GUI thread, read-only afterwards.
#pragma once

#include <QHash>
#include <QString>

#include <array>
#include <memory>

namespace zelnor::xml {
class XmlDocument;
}

class CStringTable {
 public:
  // Language codes are the indices of the language list; the file fills 0 (Korean),
  // 1 (English) and 2 (Japanese).
  static constexpr int kLanguageMaps = 100;

  CStringTable();
  virtual ~CStringTable();
  CStringTable(const CStringTable&) = delete;
  CStringTable& operator=(const CStringTable&) = delete;

  // Loads the file into the maps. False when it cannot be read or a record lacks its key;
  // the records read before such a record stay.
  bool InitStringTable(const QString& path);
  // Codes 0 to 3; a higher one is refused and the current code kept.
  bool SetLanguage(unsigned code);
  // The text in the current language with "\n", "[PC PROGRAM]" and "[PRODUCT_NAME]"
  // replaced; "ERROR" when the key has no text in that language.
  QString GetString(QString key);
  // The face the program's own fonts use for texts in language `code`: the shell's face of
  // that language (shell/language_face.h); codes other than the three are English.
  static QString FontFaceOf(unsigned code);
  // That face for the current language.
  QString GetFontFace() const;

 private:
  bool InitParser();
  bool InitMSXML();
  bool ValidateDoc();
  bool GetStringTable();

  std::unique_ptr<zelnor::xml::XmlDocument> m_pXMLDoc;
  std::array<QHash<QString, QString>, kLanguageMaps> m_Tables;
  int m_LanguageCode = 0;
  QString m_Path;
};

// The process's table, which the application object fills at start-up. Never destroyed:
// windows may still ask for texts while the program unwinds.
CStringTable& GetAppStringTable();
// The program's text of `key` ("T00007") in the current language.
QString AppString(const char* key);
// The face of the process's table's current language: every font the program makes for its
// texts asks here.
QString AppFontFace();
