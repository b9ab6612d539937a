// The face the programs draw a language's texts in: one that holds every character of that
// language's texts in the forms its readers expect. Both programs take their fonts' face from
// here, so a language looks the same in each.
#pragma once

#include <QString>

enum class UiLanguage { kKorean, kEnglish, kJapanese };

// Nanum Gothic for Korean and English; VL PGothic for Japanese, whose kana the Korean face
// spreads out and whose kanji it lacks (they would come from a fall-back face).
QString LanguageFontFace(UiLanguage language);
