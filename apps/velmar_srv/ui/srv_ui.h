// What the server's skinned windows and controls share: colours as the system keeps them, the
// dialog results, the controls' own messages and the fonts. GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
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

// The face the windows ask for. It is not on this system: the first use maps it to a
// Korean-capable face (NanumGothic), and "Arial" to Liberation Sans.
inline const QString kSrvFontFace = QStringLiteral("맑은 고딕");

// A font as the windows describe one: a positive height is the cell height in pixels (ascent
// plus descent), a negative one the character height; weight 100 to 900.
QFont SrvFont(const QString& face, int height, int weight);
inline QFont SrvFont(int height, int weight) { return SrvFont(kSrvFontFace, height, weight); }

// The height of a font of `points` on the display: -MulDiv(points, logical dots per inch, 72).
int SrvFontHeightForPoints(int points);
