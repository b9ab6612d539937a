/*
 * Japanese gets its own font family; every other language, English included, shares one.
 */
#include "shell/language_face.h"

QString LanguageFontFace(UiLanguage language) {
  return language == UiLanguage::kJapanese ? QStringLiteral("VL PGothic") : QStringLiteral(u"나눔고딕");
}
