/*
 * Swaps the translator behind Qt's own texts: the previous one is removed and deleted, then the
 * new language's catalog is loaded and installed.
 */
#include "shell/qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace {

const char* CatalogOf(UiLanguage language) {
  switch (language) {
    case UiLanguage::kKorean:
      return "qtbase_ko";
    case UiLanguage::kJapanese:
      return "qtbase_ja";
    // Qt's source texts are English already, so no catalog is needed and the caller counts this as
    // success.
    case UiLanguage::kEnglish:
      break;
  }
  return nullptr;
}

}  // namespace

bool UseQtLanguage(UiLanguage language) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  // Owned by the application; one at a time, or the first one loaded would keep answering.
  static QPointer<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
  }
  const char* catalog = CatalogOf(language);
  if (!catalog) return true;
  auto* translator = new QTranslator(app);
  // The old translator is already gone here, so a failed load leaves Qt's texts untranslated, not
  // in the previous language.
  if (!translator->load(QString::fromLatin1(catalog), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}
