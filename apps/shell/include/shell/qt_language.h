// Qt's own texts (the standard dialogs' titles, labels and buttons, the edit fields' context
// menus) in the language the program speaks, from Qt's translations (Debian's
// qt6-translations-l10n, installed by install-deps). Both programs call it whenever their
// language is set or changes.
#pragma once

#include "shell/language_face.h"

// Replaces the Qt translation loaded before by `language`'s; English needs none. Needs the
// application object. False when the translation could not be loaded (Qt then speaks English).
bool UseQtLanguage(UiLanguage language);
