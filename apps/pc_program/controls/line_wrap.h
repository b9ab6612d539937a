// Text as the program's controls lay it out: lines cut to a width (explicit breaks first, then
// at the last space that fits, else after the last character that fits), and DrawText-style
// flags (DT_*) on a QPainter.
#pragma once

#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace zelnor::pc {

// Cuts `text` into lines no wider than `maxWidth` as measured by `metrics`. A carriage return
// or line feed ends a line (so CR LF adds an empty one); a line too wide breaks at the last
// space of the part that fits, unless that part ends with a space; a character wider than the
// limit makes a line by itself. A cut inside a word never leaves "。", "、" (nor the fullwidth
// comma and full stop or a closing bracket) at the start of a line: the character before it
// goes down with it.
QStringList WrapLines(QString text, int maxWidth, const QFontMetrics& metrics);

// DrawText flags (DT_CENTER wins over DT_RIGHT, as in GDI) as Qt text flags.
int QtTextFlags(uint32_t dtFlags);

// Draws `text` into `rect` as DrawText would with `dtFlags`: alignment, single line with
// vertical centring, mnemonic prefix unless DT_NOPREFIX, tab expansion and the ellipses;
// clipped to the rectangle.
void DrawTextDT(QPainter& painter, const QString& text, const QRect& rect, uint32_t dtFlags);

}  // namespace zelnor::pc
