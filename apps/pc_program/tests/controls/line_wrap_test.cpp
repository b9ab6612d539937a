#include "controls/line_wrap.h"
#include "controls/memory_dc.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using zelnor::pc::WrapLines;

namespace {

QFont ProgramFont() {
  QFont font(QStringLiteral(u"나눔고딕"));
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
