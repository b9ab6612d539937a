// The language list beside the program ("string/language_code.xml"): the languages the
// program offers. Their codes index the string table, the update summaries and the notices.
// The application object keeps the list and forwards to these functions.
#pragma once

#include <QString>

#include <vector>

struct _LANGUAGE_CODE {
  int code = 0;  // -1 for the "No Language" placeholder
  QString name;
  QString nationality;
  QString eng;     // as the update information names the language ("korean", "english", ...)
  QString iso639;  // as the notice boards name it
};

// Appends the file's languages to `list`, in file order. `programFolder` is the folder the
// program lies in; the file is its "string/language_code.xml". False when the file cannot be
// read, has no root or an entry lacks a field (the entries before it stay); a file without
// entries leaves only the placeholder {-1, "No Language"} and gives false.
bool GatherLanguageCodeXML(std::vector<_LANGUAGE_CODE>& list, const QString& programFolder);

// The code of the first entry whose eng (iso639) text equals `text` exactly; -1 for none.
int FindLanguageCodeByEnglishName(const std::vector<_LANGUAGE_CODE>& list, const QString& text);
int FindLanguageCodeByIso639(const std::vector<_LANGUAGE_CODE>& list, const QString& text);
