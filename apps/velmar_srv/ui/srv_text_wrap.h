// How the server's windows break a text into lines. Qt's breaker allows a break between most
// CJK characters; ours keeps Korean words (a break only after a space) and Japanese words and
// phrases whole (a break after a phrase's trailing kana, or after punctuation, never inside a
// run of katakana or kanji), keeps Qt's rules for closing marks, and leaves no lone last
// character on a line of its own. Latin text breaks where Qt breaks it. GUI thread only.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>

// `text` in `font` cut into lines no wider than `width` (measured as Qt measures them) where
// that can be done between words: a line feed ends a line; a word wider than `width` breaks
// where Qt would break it, and a piece that cannot break stands on its own line, wider.
QStringList SrvWrapLines(const QString& text, const QFont& font, int width);

// From one line's baseline to the next: the face's own line height (its hhea ascender,
// descender and gap), at least Qt's line spacing. Faces whose typographic metrics are a bare
// em (VL PGothic) would otherwise set their lines touching.
int SrvLinePitch(const QFont& font);

// The room the lines take: the widest line, and the first line's height plus a pitch for each
// further line.
QSize SrvLinesSize(const QStringList& lines, const QFont& font);
inline QSize SrvWrappedSize(const QString& text, const QFont& font, int width) {
  return SrvLinesSize(SrvWrapLines(text, font, width), font);
}
