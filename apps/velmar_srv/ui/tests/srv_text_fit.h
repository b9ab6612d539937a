// The glyph-and-fit checks of the server's texts, shared by the popups' and the dialogs' tests:
// the three languages with the names their face goes by, whether a font is drawn in a
// language's face, and whether a text fits its control and stays clear of its window's edges.
#pragma once

#include <QAbstractButton>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "srv_options.h"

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

// `label`'s text laid out as the label draws it, word-wrapped in its width: whole inside it.
inline ::testing::AssertionResult TextFits(const QLabel& label) {
  const QRect room = label.contentsRect();
  const QRect needs = QFontMetrics(label.font())
                          .boundingRect(QRect(0, 0, room.width(), 10000),
                                        Qt::TextWordWrap | (label.alignment() & Qt::AlignHorizontal_Mask), label.text());
  if (needs.width() <= room.width() && needs.height() <= room.height()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << label.text().toStdString() << "\" in "
                                       << QFontInfo(label.font()).family().toStdString() << " needs "
                                       << needs.width() << "x" << needs.height() << ", the area is " << room.width()
                                       << "x" << room.height();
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
