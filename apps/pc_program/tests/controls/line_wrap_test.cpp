#include "controls/line_wrap.h"
#include "controls/memory_dc.h"
#include "text/string_table.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using zelnor::pc::WrapLines;

namespace {

// The controls' font in a language's face.
QFont ProgramFont(unsigned language = 0) {
  QFont font(CStringTable::FontFaceOf(language));
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  return font;
}

struct WrapCase {
  const char* name;
  const char16_t* text;
  const char16_t* widthOf;  // the limit is this text's width; null: a wide limit
  int limit;                // used when widthOf is null
  QStringList expected;
};

class WrapLinesTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapLinesTest, CutsAsTheControlsDo) {
  const WrapCase& c = GetParam();
  const QFontMetrics metrics(ProgramFont());
  const int limit = c.widthOf ? metrics.horizontalAdvance(QString::fromUtf16(c.widthOf)) : c.limit;
  EXPECT_EQ(WrapLines(QString::fromUtf16(c.text), limit, metrics), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLinesTest,
    ::testing::Values(
        // Wide enough for the first two words and the space after them, not for "g".
        WrapCase{"ThirdWordOnItsOwnLine", u"abc def ghi", u"abc def ", 0, {"abc def ", "ghi"}},
        WrapCase{"BreaksAtTheLastSpaceThatFits", u"aa bb cc", u"aa bb c", 0, {"aa bb", "cc"}},
        WrapCase{"LongWordCutAfterTheLastLetterThatFits", u"abcdefghij", u"abcdefg", 0,
                 {"abcdefg", "hij"}},
        WrapCase{"CrLfAddsAnEmptyLine", u"one\r\ntwo", nullptr, 1000, {"one", "", "two"}},
        WrapCase{"TrailingBreakAddsNoLine", u"one\ntwo\n", nullptr, 1000, {"one", "two"}},
        WrapCase{"TwoCarriageReturns", u"a\r\rb", nullptr, 1000, {"a", "", "b"}},
        WrapCase{"CharacterWiderThanTheLimitStandsAlone", u"WW", nullptr, 1, {"W", "W"}},
        WrapCase{"SurrogatePairIsNeverSplit", u"\U0001F600\U0001F600", nullptr, 1,
                 {QString::fromUtf16(u"\U0001F600"), QString::fromUtf16(u"\U0001F600")}},
        WrapCase{"EmptyTextHasNoLines", u"", nullptr, 1000, {}}),
    [](const auto& info) { return std::string(info.param.name); });

QString J(const char16_t* text) { return QString::fromUtf16(text); }

// Japanese text in its own face: a cut never leaves a full stop, a comma or a closing bracket
// at the start of a line; the character before it goes down with it.
class JapaneseWrapTest : public WrapLinesTest {};

TEST_P(JapaneseWrapTest, NoLineStartsWithAClosingMark) {
  const WrapCase& c = GetParam();
  const QFontMetrics metrics(ProgramFont(2));
  const int limit = c.widthOf ? metrics.horizontalAdvance(QString::fromUtf16(c.widthOf)) : c.limit;
  EXPECT_EQ(WrapLines(QString::fromUtf16(c.text), limit, metrics), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JapaneseWrapTest,
    ::testing::Values(
        WrapCase{"NoMarkCutsAfterTheLastCharacterThatFits", u"接続画面", u"接続画", 0, {J(u"接続画"), J(u"面")}},
        WrapCase{"FullStopTakesTheCharacterBefore", u"接続画。", u"接続画", 0, {J(u"接続"), J(u"画。")}},
        WrapCase{"CommaTakesTheCharacterBefore", u"接続画、", u"接続画", 0, {J(u"接続"), J(u"画、")}},
        WrapCase{"FullwidthCommaTakesTheCharacterBefore", u"接続画，", u"接続画", 0, {J(u"接続"), J(u"画，")}},
        WrapCase{"FullwidthStopTakesTheCharacterBefore", u"接続画．", u"接続画", 0, {J(u"接続"), J(u"画．")}},
        WrapCase{"BracketAndStopGoDownTogether", u"接続画」。", u"接続画", 0, {J(u"接続"), J(u"画」。")}},
        WrapCase{"EachCutKeepsItsMark", u"接続画。接続画。", u"接続画", 0, {J(u"接続"), J(u"画。接"), J(u"続画。")}},
        // One character fits: taking it down would leave an empty line, so the mark stays up.
        WrapCase{"MarkAfterTheOnlyCharacterThatFitsStaysUp", u"接。続", u"接", 0, {J(u"接。"), J(u"続")}},
        WrapCase{"SurrogatePairGoesDownWhole", u"\U00020BB7\U00020BB7\U00020BB7。",
                 u"\U00020BB7\U00020BB7\U00020BB7", 0,
                 {J(u"\U00020BB7\U00020BB7"), J(u"\U00020BB7。")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryDc, DrawsInTargetCoordinatesAndOnlyInsideItsArea) {
  QImage target(50, 50, QImage::Format_ARGB32_Premultiplied);
  target.fill(Qt::white);
  {
    QPainter painter(&target);
    CMemoryDC dc(&painter, false, QRect(10, 10, 20, 20));
    EXPECT_TRUE(dc.IsOffscreen());
    dc->fillRect(QRect(15, 15, 5, 5), Qt::red);
    dc->fillRect(QRect(0, 0, 5, 5), Qt::blue);  // outside the area: lost
    // Nothing reaches the target before the object ends.
    EXPECT_EQ(target.pixel(15, 15), QColor(Qt::white).rgb());
  }
  EXPECT_EQ(target.pixel(15, 15), QColor(Qt::red).rgb());
  EXPECT_EQ(target.pixel(12, 12), QColor(Qt::white).rgb());
  EXPECT_EQ(target.pixel(2, 2), QColor(Qt::white).rgb());
}

TEST(MemoryDc, CopyFirstStartsFromTheTargetsPixels) {
  QImage target(50, 50, QImage::Format_ARGB32_Premultiplied);
  target.fill(Qt::white);
  target.setPixel(12, 12, QColor(Qt::green).rgb());
  {
    QPainter painter(&target);
    CMemoryDC dc(&painter, true, QRect(10, 10, 20, 20));
    // The copy goes back as it is: had it not started from the target, (12, 12) would be lost.
    dc->fillRect(QRect(20, 20, 2, 2), Qt::red);
  }
  EXPECT_EQ(target.pixel(12, 12), QColor(Qt::green).rgb());
  EXPECT_EQ(target.pixel(20, 20), QColor(Qt::red).rgb());
}

TEST(MemoryDc, EmptyRectangleIsTheClippingBox) {
  QImage target(50, 40, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&target);
  {
    CMemoryDC dc(&painter);
    EXPECT_EQ(dc.Area(), QRect(0, 0, 50, 40));
  }
  painter.setClipRect(QRect(5, 6, 10, 12));
  CMemoryDC dc(&painter, false, QRect());
  EXPECT_EQ(dc.Area(), QRect(5, 6, 10, 12));
}

}  // namespace
