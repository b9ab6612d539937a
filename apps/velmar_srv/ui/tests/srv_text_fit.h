// The glyph-and-fit checks of the server's texts, shared by the popups' and the dialogs' tests:
// the three languages with the names their face goes by, whether a font is drawn in a
// language's face, whether a text fits its control, broken between words, and stays clear of
// its window's edges, and whether a button's caption keeps a margin.
#pragma once

#include <QAbstractButton>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "srv_options.h"
#include "srv_statics.h"
#include "srv_text_wrap.h"

namespace srv_test {

// The languages of the table and the names their face's family goes by (fontconfig gives the
// Latin or the native one).
struct Language {
  uint32_t code;
  const char* tag;
  std::vector<QString> families;
};
inline const Language kLanguages[] = {
    {VELMAR_LANGUAGE_KOREAN, "ko", {"NanumGothic", QString::fromUtf8("나눔고딕")}},
    {VELMAR_LANGUAGE_ENGLISH, "en", {"NanumGothic", QString::fromUtf8("나눔고딕")}},
    {VELMAR_LANGUAGE_JAPANESE, "ja", {"VL PGothic", QString::fromUtf8("VL Pゴシック")}}};

inline void PrintTo(const Language& l, std::ostream* os) { *os << l.tag; }

inline ::testing::AssertionResult InFaceOf(const QFont& font, const Language& language) {
  const QString family = QFontInfo(font).family();
  for (const QString& name : language.families) {
    if (family == name) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "drawn in " << family.toStdString() << ", not in the face of "
                                       << language.tag;
}

// Whether a line may end between `a` and `b` where the text has no space or line feed: not
// inside a Latin or Korean word, a Japanese run of katakana or of kanji, nor before the kana
// that go on a phrase; never before a mark that does not start a line.
inline bool MayBreakBetween(QChar a, QChar b) {
  static const QString kNeverFirst = QString::fromUtf8("、。，．）」』】〉》！？ー…ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ");
  static const QString kClosing = QString::fromUtf8("、。，．）」』】〉》！？…");
  const auto script = [](QChar c) { return c == QChar(0x30FC) ? QChar::Script_Katakana : c.script(); };
  if (kNeverFirst.contains(b)) return false;
  const bool wordA = a.isLetterOrNumber() && !kClosing.contains(a);
  const bool wordB = b.isLetterOrNumber();
  const QChar::Script sa = script(a);
  const QChar::Script sb = script(b);
  const auto japanese = [](QChar::Script s) {
    return s == QChar::Script_Hiragana || s == QChar::Script_Katakana || s == QChar::Script_Han;
  };
  if (japanese(sa) || japanese(sb)) {
    if (kClosing.contains(a)) return true;
    if (sb == QChar::Script_Hiragana) return false;
    return !(sa == sb && (sa == QChar::Script_Katakana || sa == QChar::Script_Han));
  }
  return !(wordA && wordB);
}

inline std::string Joined(const QStringList& lines) { return lines.join(QStringLiteral(" / ")).toStdString(); }

// `lines` as drawn from `text`: no line ends inside a word, and a paragraph of several lines
// does not end with one character (closing marks aside) on a line of its own.
inline ::testing::AssertionResult BrokenBetweenWords(const QString& text, const QStringList& lines) {
  static const QString kMarks = QString::fromUtf8(" 、。，．）」』】〉》！？….,!?)");
  qsizetype at = 0;
  qsizetype previousEnd = -1;
  int paragraphLines = 0;
  const auto loneEnd = [&](const QString& last) {
    QString bare = last;
    bare.removeIf([](QChar c) { return kMarks.contains(c); });
    return paragraphLines > 1 && bare.size() == 1 && bare.at(0).script() != QChar::Script_Latin &&
           bare.at(0).script() != QChar::Script_Common;
  };
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const qsizetype start = text.indexOf(lines[i], at);
    if (start < 0) return ::testing::AssertionFailure() << "\"" << Joined(lines) << "\" is not drawn from its text";
    if (previousEnd >= 0) {
      const QString between = text.mid(previousEnd, start - previousEnd);
      if (between.contains(QLatin1Char('\n'))) {
        if (loneEnd(lines[i - 1])) {
          return ::testing::AssertionFailure() << "\"" << Joined(lines) << "\" leaves a character alone";
        }
        paragraphLines = 0;
      } else if (between.isEmpty() && !lines[i - 1].isEmpty() && !lines[i].isEmpty() &&
                 !MayBreakBetween(lines[i - 1].back(), lines[i].front())) {
        return ::testing::AssertionFailure() << "\"" << Joined(lines) << "\" breaks inside a word";
      }
    }
    ++paragraphLines;
    previousEnd = start + lines[i].size();
    at = previousEnd;
  }
  if (!lines.isEmpty() && loneEnd(lines.back())) {
    return ::testing::AssertionFailure() << "\"" << Joined(lines) << "\" leaves a character alone";
  }
  return ::testing::AssertionSuccess();
}

// `label`'s text laid out as the label draws it, word-wrapped in its width: whole inside it,
// broken between words (a server static breaks its own lines; another label as Qt does).
inline ::testing::AssertionResult TextFits(const QLabel& label) {
  const QRect room = label.contentsRect();
  QSize needs;
  if (const auto* own = qobject_cast<const CTransparentStatic*>(&label)) {
    const QStringList lines = own->Lines();
    needs = SrvLinesSize(lines, label.font());
    if (::testing::AssertionResult words = BrokenBetweenWords(label.text(), lines); !words) return words;
  } else {
    needs = QFontMetrics(label.font())
                .boundingRect(QRect(0, 0, room.width(), 10000),
                              Qt::TextWordWrap | (label.alignment() & Qt::AlignHorizontal_Mask), label.text())
                .size();
  }
  if (needs.width() <= room.width() && needs.height() <= room.height()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << label.text().toStdString() << "\" in "
                                       << QFontInfo(label.font()).family().toStdString() << " needs "
                                       << needs.width() << "x" << needs.height() << ", the area is " << room.width()
                                       << "x" << room.height();
}

// A button's caption with at least `margin` pixels to either side of it.
inline ::testing::AssertionResult CaptionKeepsMargin(const QAbstractButton& button, int margin) {
  const qreal width = QFontMetricsF(button.font()).horizontalAdvance(button.text());
  if (width + 2 * margin <= button.width()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << button.text().toStdString() << "\" in "
                                       << QFontInfo(button.font()).family().toStdString() << " "
                                       << button.font().pixelSize() << " px is " << width << " wide on a button of "
                                       << button.width() << " (margin " << margin << ")";
}

// A one-line text (a label's or a button's caption) where it is drawn in its window: inside
// its control, and at least `margin` pixels from the window's left and right edges (a field may
// reach past them; its text may not).
inline ::testing::AssertionResult LineClearOfEdges(const QWidget& item, int margin) {
  const auto* label = qobject_cast<const QLabel*>(&item);
  const auto* button = qobject_cast<const QAbstractButton*>(&item);
  const QString text = label ? label->text() : button ? button->text() : QString();
  const QRect room = label ? label->contentsRect() : item.rect();
  const int width = QFontMetrics(item.font()).horizontalAdvance(text);
  const Qt::Alignment align = label ? label->alignment() : Qt::AlignHCenter;
  int left = room.left();
  if (align & Qt::AlignHCenter) left += (room.width() - width) / 2;
  if (align & Qt::AlignRight) left += room.width() - width;
  const int start = item.mapTo(item.window(), QPoint(left, 0)).x();
  const int end = start + width;
  const int windowWidth = item.window()->width();
  if (width <= room.width() && start >= margin && end <= windowWidth - margin) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" in "
                                       << QFontInfo(item.font()).family().toStdString() << " is " << width
                                       << " wide in a control of " << room.width() << ", drawn from " << start
                                       << " to " << end << " in a window of " << windowWidth << " (margin "
                                       << margin << ")";
}

}  // namespace srv_test
