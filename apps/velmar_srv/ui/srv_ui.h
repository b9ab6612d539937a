// What the server's skinned windows and controls share: colours as the system keeps them, the
// dialog results, the controls' own messages and the fonts. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <cstdint>

#include "srv_messages.h"

// 0x00BBGGRR, as the windows' colour tables give them.
using COLORREF = std::uint32_t;
inline QColor ColorFromRef(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
inline COLORREF RefFromColor(const QColor& c) {
  return static_cast<COLORREF>(c.red() | (c.green() << 8) | (c.blue() << 16));
}

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// A radio-kind CxSkinButton that became checked posts this to the rest of its group.
constexpr UINT UM_SKIN_UNCHECK = WM_USER + 256;
// Ends an open admission question with kChoiceClosedFromOutside.
constexpr UINT UM_SRV_CLOSE_CHOICE = WM_USER + 5;
constexpr int kChoiceClosedFromOutside = 10;

// The face of the windows' texts: the language's own (shell/language_face.h), so that every
// character of the language comes from one face. The first use maps "Arial" to Liberation Sans.
QString SrvFontFace();
// Takes the face of `language` (a VELMAR_LANGUAGE_ value; any other is English) for the fonts
// made from now on, and gives every widget's font in the previous face the new one, its size
// and weight kept. Qt's own dialogs and menus take the language too (shell/qt_language.h).
void SetSrvFontLanguage(uint32_t language);
// The language of that face: the VELMAR_LANGUAGE_ value last given (Korean at start).
uint32_t SrvFontLanguage();

// A font as the windows describe one: a positive height is the cell height in pixels (ascent
// plus descent), a negative one the character height; weight 100 to 900.
QFont SrvFont(const QString& face, int height, int weight);
inline QFont SrvFont(int height, int weight) { return SrvFont(SrvFontFace(), height, weight); }

// A caption colour for the enabled states of `role`; a disabled control draws it in grey, as
// the tray program's disabled captions are.
constexpr COLORREF kSrvDisabledText = 0x707070;
void SetEnabledColor(QPalette& palette, QPalette::ColorRole role, const QColor& color);

// A text of the language table as a popup shows it: each backslash and "n" is a line break.
QString SrvPopupText(const QString& text);

// The height of a font of `points` on the display: -MulDiv(points, logical dots per inch, 72).
int SrvFontHeightForPoints(int points);
