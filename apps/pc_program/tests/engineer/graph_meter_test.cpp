// The history graph and the analog meter, checked on the pixels of their off-screen images
// and on the texts they drew last.
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "controls/analog_meter.h"
#include "controls/histogram_ctrl.h"
#include "win_ui.h"

namespace {

// The colours are written with full alpha, since the tests compare them with the result of Pixel,
// which sets it too.
constexpr QRgb kBlack = 0xFF000000u;
constexpr QRgb kGrid = 0xFF008040u;  // RGB (0, 128, 64)
constexpr QRgb kGreen = 0xFF00FF00u;
constexpr QRgb kRed = 0xFFFF0000u;
constexpr QRgb kWhite = 0xFFFFFFFFu;

// Sets the alpha byte to 255, so a comparison with the constants above depends on red, green and
// blue alone, whatever alpha the image format reports.
QRgb Pixel(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000u; }

// A graph whose client area is 160 x 124 (the client edge takes 2 pixels on each side).
class Graph : public ::testing::Test {
 protected:
  // The range, line count and series count go in before ResetGraph, which lays out the grid from
  // them: 10 lines put the baseline at 112, 12 lines at 108. An ASSERT that fails here leaves Make
  // only, not the test that called it.
  void Make(int max, int lines, int series = 1) {
    ASSERT_TRUE(graph_.Create(QRect(0, 0, 164, 128), &parent_));
    graph_.m_nMax = max;
    graph_.m_nMin = 0;
    graph_.m_nGridLines = lines;
    graph_.m_nSeries = series;
    ASSERT_TRUE(graph_.ResetGraph());
  }
  // Copies the texts in drawing order: the scale labels from the top down, then the caption as the
  // last one.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& t : graph_.DrawnTexts()) texts.push_back(t.text.toStdString());
    return texts;
  }

  // Declared before graph_ so that it is destroyed after it. The graph then takes itself off its
  // parent; in the other order the parent would delete a child that is a member and was not made
  // with new.
  QWidget parent_;
  CHistogramCtrl graph_;
};

// The plot leaves 24 of the 124 rows free, so 10 lines lie (124 - 24) / 10 = 10 pixels apart, from
// row 12 down to the baseline at 112. Vertical lines stand every 13 pixels, at 12, 25 and so on up
// to 155.
TEST_F(Graph, BackgroundGridAndTheGridAfterOnePoint) {
  Make(100, 10);
  const QImage& img = graph_.Image();
  ASSERT_EQ(img.size(), QSize(160, 124));
  EXPECT_EQ(graph_.Baseline(), 112);
  EXPECT_EQ(graph_.parentWidget(), &parent_);
  EXPECT_EQ(zelnor::pc::GetDlgCtrlID(&graph_), 1000);
  for (int i = 0; i <= 10; ++i) {
    const int y = 12 + 10 * i;
    for (int x : {0, 5, 80, 159}) EXPECT_EQ(Pixel(img, x, y), kGrid) << "row " << y << " x " << x;
  }
  EXPECT_EQ(Pixel(img, 5, 17), kBlack);
  EXPECT_EQ(Pixel(img, 5, 113), kBlack);
  for (int x = 12; x < 160; x += 13) {
    EXPECT_EQ(Pixel(img, x, 0), kGrid) << x;
    EXPECT_EQ(Pixel(img, x, 50), kGrid) << x;
    EXPECT_EQ(Pixel(img, x + 1, 50), kBlack) << x;
  }
  EXPECT_EQ(Pixel(img, 0, 50), kBlack);

  graph_.AddValue(0);
  const QImage& after = graph_.Image();
  // One point scrolls the picture 3 pixels to the left: the columns at 12 to 155 are now at 9 to
  // 152. Row 3 lies above the top grid line, so only vertical lines can colour it.
  for (int x = 9; x <= 152; x += 13) EXPECT_EQ(Pixel(after, x, 3), kGrid) << x;
  EXPECT_EQ(Pixel(after, 12, 3), kBlack);
  EXPECT_EQ(Pixel(after, 155, 3), kBlack);
  // Grid stubs at the right edge of every grid line.
  EXPECT_EQ(Pixel(after, 157, 52), kGrid);
}

// y is the row where the value must appear: 112 - value for a range of 0 to 100 over 100 pixels.
// 50 gives 62, and 110 gives 2, in the margin above the top line, as values over the maximum are
// not cut to it.
struct Plot {
  const char* name;
  unsigned value;
  int y;
};
class GraphPlot : public Graph, public ::testing::WithParamInterface<Plot> {};

// The value goes in twice so that the segment between the two points is level. Its row must then
// be green and the rows just above and below it not, which also holds the line to one pixel in
// thickness.
TEST_P(GraphPlot, AValueAddedTwiceDrawsAtItsHeight) {
  Make(100, 10);
  graph_.AddValue(GetParam().value);
  graph_.AddValue(GetParam().value);
  const QImage& img = graph_.Image();
  EXPECT_EQ(Pixel(img, 147, GetParam().y), kGreen);
  EXPECT_EQ(Pixel(img, 146, GetParam().y), kGreen);
  EXPECT_NE(Pixel(img, 147, GetParam().y - 1), kGreen);
  EXPECT_NE(Pixel(img, 147, GetParam().y + 1), kGreen);
}
INSTANTIATE_TEST_SUITE_P(Values, GraphPlot,
                         ::testing::Values(Plot{"Max", 100, 12}, Plot{"Half", 50, 62}, Plot{"Zero", 0, 112},
                                           Plot{"AboveMax", 110, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both series share one scale: 60 of 60 reaches the top line at row 12, and 30 ends at 108 - 48 =
// 60. In the caption the first series' figure comes first and the second's follows in brackets.
TEST_F(Graph, SecondSeriesIsRedAndTheCaptionReadsBothAverages) {
  Make(60, 12, 2);
  graph_.SetText("Frame rate", "fps");
  graph_.AddValues(30, 60);
  graph_.AddValues(30, 60);
  const QImage& img = graph_.Image();
  EXPECT_EQ(Pixel(img, 147, 12), kRed);
  // 12 lines of 8 pixels: baseline 108, and 30 of 60 half-way up.
  EXPECT_EQ(graph_.Baseline(), 108);
  EXPECT_EQ(Pixel(img, 147, 60), kGreen);
  const auto texts = graph_.DrawnTexts();
  EXPECT_EQ(texts.back().text, "Frame rate: 30 (60) fps");
}

TEST_F(Graph, CaptionOfTheFrameRateAndCpuGraphs) {
  Make(60, 12, 2);
  graph_.SetText("Frame rate", "fps");
  // 112 is above the maximum of 60, and the caption must still give it in full.
  graph_.AddValues(30, 112);
  EXPECT_EQ(graph_.DrawnTexts().back().text, "Frame rate: 30 (112) fps");
  // The caption is centred in the strip from the row below the baseline, 108 + 1 = 109, to the
  // last row, 123. QRect built from two points includes both corners, so the centre is (79, 116).
  EXPECT_EQ(graph_.DrawnTexts().back().anchor, QRect(QPoint(0, 109), QPoint(159, 123)).center());

  // A second graph with one series, whose caption has no bracketed figure. It is a local, so it is
  // gone before the fixture's parent_ is destroyed.
  CHistogramCtrl cpu;
  ASSERT_TRUE(cpu.Create(QRect(0, 0, 164, 128), &parent_));
  cpu.m_nMax = 100;
  cpu.m_nMin = 0;
  cpu.m_nGridLines = 10;
  ASSERT_TRUE(cpu.ResetGraph());
  cpu.SetText("CPU", "%");
  cpu.AddValue(3);
  EXPECT_EQ(cpu.DrawnTexts().back().text, "CPU: 3 %");
  // The caption sits under the baseline in the text colour.
  const QImage& img = cpu.Image();
  // Counting starts at row 113, below the baseline at 112. The value 3 is plotted at row 109, so
  // green found here comes from the caption and not from the curve.
  int green = 0;
  for (int y = 113; y < 124; ++y)
    for (int x = 0; x < 160; ++x) green += Pixel(img, x, y) == kGreen;
  EXPECT_GT(green, 10);
}

// The labels expected for a range and a line count. With 100 and 7 lines, each line is worth 100 /
// 7 = 14 in whole numbers, and each second one is labelled: 100, 72, 44, 16. The last line reads
// the minimum, 0, and not 100 - 7 * 14 = 2.
struct Labels {
  const char* name;
  int max;
  int lines;
  std::vector<std::string> texts;
};
class GraphLabels : public Graph, public ::testing::WithParamInterface<Labels> {};

TEST_P(GraphLabels, EverySecondLineAboveFiveLines) {
  Make(GetParam().max, GetParam().lines);
  graph_.SetText("Transfer", "ms");
  // One point is added because the labels are read from the texts of the latest drawing; its value
  // does not matter to them.
  graph_.AddValue(1);
  std::vector<std::string> texts = Texts();
  ASSERT_FALSE(texts.empty());
  texts.pop_back();  // the caption
  EXPECT_EQ(texts, GetParam().texts);
  // Labels sit at the left edge, 8 pixels above their line.
  const int step = (124 - 24) / GetParam().lines;
  EXPECT_EQ(graph_.DrawnTexts().front().anchor, QPoint(0, 12 - 8));
  // With the caption removed, texts.size() - 1 is the index of the lowest label. For 7 lines the
  // step is 14 pixels, so that label is anchored at 12 + 98 - 8 = 102.
  EXPECT_EQ(graph_.DrawnTexts()[texts.size() - 1].anchor, QPoint(0, 12 + GetParam().lines * step - 8));
}
INSTANTIATE_TEST_SUITE_P(
    Ranges, GraphLabels,
    ::testing::Values(Labels{"Max60Lines12", 60, 12, {"60", "50", "40", "30", "20", "10", "0"}},
                      Labels{"Max200Lines10", 200, 10, {"200", "160", "120", "80", "40", "0"}},
                      Labels{"Max30Lines5", 30, 5, {"30", "24", "18", "12", "6", "0"}},
                      Labels{"Max100Lines7", 100, 7, {"100", "72", "44", "16", "0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Graph, AddValuesWithThreeSeriesDrawsNothing) {
  Make(100, 10, 3);
  // copy() takes the pixels at once, so drawing into the graph's own image later cannot change
  // what is compared.
  const QImage before = graph_.Image().copy();
  graph_.AddValues(50, 50);
  EXPECT_EQ(graph_.Image(), before);
  EXPECT_TRUE(graph_.DrawnTexts().empty());
}

// Zero lines are laid out as one line over the whole 100 pixels, and a maximum equal to the
// minimum is raised by one, so the top label reads 1. Neither may end in a division by zero.
TEST_F(Graph, GuardsZeroRangeZeroLinesAndValuesBelowTheMinimum) {
  Make(0, 0);
  EXPECT_EQ(graph_.Baseline(), 12 + (124 - 24));
  graph_.AddValue(5);
  EXPECT_EQ(Texts().front(), "1");

  Make(100, 10);
  graph_.m_nMin = 20;
  graph_.AddValue(5);
  graph_.AddValue(5);
  // 5 is below the minimum of 20 and is drawn on the baseline, not under it.
  EXPECT_EQ(Pixel(graph_.Image(), 147, 112), kGreen);
  // A value far above the maximum draws off the top without wrapping around.
  graph_.m_nMin = 0;
  // The first huge value joins the baseline to a point far above the image, a steep stroke that
  // crosses row 0. The second scrolls that stroke to the left, to column 143, and adds a segment
  // that lies wholly above the image, so column 147 stays black.
  graph_.AddValue(0xFFFFFFFFu);
  graph_.AddValue(0xFFFFFFFFu);
  EXPECT_EQ(Pixel(graph_.Image(), 147, 0), kBlack);
  EXPECT_EQ(Pixel(graph_.Image(), 143, 0), kGreen);
}

TEST_F(Graph, APointWithoutTheImageIsIgnored) {
  CHistogramCtrl lone;
  lone.AddValue(10);
  lone.AddValues(1, 2);
  EXPECT_TRUE(lone.Image().isNull());
  EXPECT_TRUE(lone.DrawnTexts().empty());
  // The client edge takes 2 pixels on each side, 4 in all, so a 3 x 3 rectangle leaves no room for
  // an image and Create refuses it.
  EXPECT_FALSE(lone.Create(QRect(0, 0, 3, 3), &parent_));
}

// An owner that shows the meter from its paint handler, as the engineer window does.
class MeterOwner : public QWidget {
 public:
  CAnalogMeter meter;
  QRect place{0, 0, 129, 133};
  // Collects the regions of all paint events until a test clears it.
  QRegion asked;

 protected:
  void paintEvent(QPaintEvent* event) override {
    asked += event->region();
    QPainter p(this);
    meter.ShowMeter(p, place);
  }
};

class Meter : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_.resize(140, 140);
    owner_.meter.m_dMinValue = 0;
    owner_.meter.m_dMaxValue = 60;
    owner_.meter.m_strUnits = "frame rate";
  }
  // Paints into a throwaway image, so no window has to be visible. Tests call it before
  // UpdateNeedle, which does nothing until the meter has been shown once. The painter is declared
  // after the image and so ends before the image goes.
  void Show() {
    QImage target(140, 140, QImage::Format_RGB32);
    QPainter p(&target);
    owner_.meter.ShowMeter(p, owner_.place);
  }
  MeterOwner owner_;
};

// degrees is measured from upright, positive to the right. The range 0 to 60 spans -45 to 45, or
// 1.5 degrees per unit. Values outside it hold the needle at the nearer end, while the text still
// gives the real value.
struct Needle {
  const char* name;
  double value;
  double degrees;
  const char* text;
};
class MeterNeedle : public Meter, public ::testing::WithParamInterface<Needle> {};

TEST_P(MeterNeedle, RedPixelsLieOnTheRay) {
  Show();
  owner_.meter.UpdateNeedle(&owner_, GetParam().value);
  const QImage shown = owner_.meter.Composed();
  ASSERT_EQ(shown.size(), QSize(129, 133));
  const QPoint c = owner_.meter.Centre();
  const double th = GetParam().degrees * M_PI / 180;
  // The unit vector along the needle. y grows downwards in an image, hence the minus: 0 degrees
  // gives (0, -1), straight up, and 45 degrees points up and to the right.
  const double dx = std::sin(th), dy = -std::cos(th);
  int red = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      if (Pixel(shown, x, y) != kRed) continue;
      ++red;
      const double px = x - c.x(), py = y - c.y();
      // The dot product gives the distance along the ray and the cross product the distance to its
      // side. Two pixels of slack allow for the needle's width and for rounding.
      const double along = px * dx + py * dy;
      const double off = std::abs(px * dy - py * dx);
      EXPECT_LE(off, 2.0) << x << "," << y;
      EXPECT_GE(along, -2.0) << x << "," << y;
      EXPECT_LE(along, owner_.meter.Radius() + 2.0) << x << "," << y;
    }
  // The checks in the loop would pass on an image with no red at all, so a least number of red
  // pixels is asked for: more than 77 / 2 = 38.
  EXPECT_GT(red, owner_.meter.Radius() / 2);
  const auto texts = owner_.meter.DrawnTexts();
  EXPECT_EQ(texts.back().text, GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Values, MeterNeedle,
                         ::testing::Values(Needle{"Middle", 30, 0, "30.000"}, Needle{"BelowMin", -5, -45, "-5.000"},
                                           Needle{"AboveMax", 75, 45, "75.000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// White acts as the see-through colour of the needle layer: where that layer is white, the
// composed image must equal the face pixel for pixel.
TEST_F(Meter, WhereTheNeedleLayerIsWhiteTheFaceShowsUnchanged) {
  Show();
  owner_.meter.UpdateNeedle(&owner_, 42.5);
  const QImage& face = owner_.meter.Face();
  const QImage& needle = owner_.meter.Needle();
  const QImage shown = owner_.meter.Composed();
  int white = 0, grey = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      if (Pixel(needle, x, y) != kWhite) continue;
      ++white;
      grey += Pixel(face, x, y) == 0xFF808080u;
      // ASSERT and not EXPECT, so that a wrong image stops at its first bad pixel and does not
      // report thousands.
      ASSERT_EQ(Pixel(shown, x, y), Pixel(face, x, y)) << x << "," << y;
    }
  EXPECT_GT(white, 129 * 133 / 2);
  EXPECT_GT(grey, 50);  // the arc, ticks and labels are there
  // The frame, and the arc's ends.
  EXPECT_EQ(Pixel(shown, 0, 0), kBlack);
  EXPECT_EQ(Pixel(shown, 128, 132), kBlack);
  const QPoint c = owner_.meter.Centre();
  const int r = owner_.meter.Radius();
  // The centre lies a fifth of the height above the bottom: 133 / 5 = 26 in whole numbers, so y is
  // 107.
  EXPECT_EQ(c, QPoint(64, 133 - 133 / 5));
  EXPECT_EQ(r, 77);
  // The left end of the arc, 45 degrees from upright: 77 * 0.7071 is about 54.4, which gives the
  // pixel (10, 53). The search around it covers one pixel each way for rounding.
  const int ex = static_cast<int>(std::lround(c.x() - r * std::sin(M_PI / 4)));
  const int ey = static_cast<int>(std::lround(c.y() - r * std::cos(M_PI / 4)));
  int near = 0;
  for (int y = ey - 1; y <= ey + 1; ++y)
    for (int x = ex - 1; x <= ex + 1; ++x) near += Pixel(shown, x, y) == 0xFF808080u;
  EXPECT_GT(near, 0);
  std::vector<std::string> texts;
  for (const auto& t : owner_.meter.DrawnTexts()) texts.push_back(t.text.toStdString());
  // The face's texts come first, with one decimal in the limits, and the needle's value last, with
  // three.
  EXPECT_EQ(texts, (std::vector<std::string>{"frame rate", "0.0", "60.0", "42.500"}));
}

// NeedleDraws counts the drawings of the needle layer. A value given before the first showing is
// dropped, not kept for later: m_dValue stays 0. After that, the layer is drawn again only for a
// changed value or a new rectangle.
TEST_F(Meter, UpdateNeedleDrawsOnlyWhenShownAndChanged) {
  owner_.meter.UpdateNeedle(&owner_, 10);
  EXPECT_EQ(owner_.meter.NeedleDraws(), 0);
  EXPECT_EQ(owner_.meter.m_dValue, 0.0);
  Show();
  EXPECT_EQ(owner_.meter.NeedleDraws(), 1);
  Show();
  EXPECT_EQ(owner_.meter.NeedleDraws(), 1);  // same rectangle: no layout
  owner_.meter.UpdateNeedle(&owner_, 0);
  EXPECT_EQ(owner_.meter.NeedleDraws(), 1);
  owner_.meter.UpdateNeedle(&owner_, 12);
  EXPECT_EQ(owner_.meter.NeedleDraws(), 2);
  owner_.meter.UpdateNeedle(&owner_, 12);
  EXPECT_EQ(owner_.meter.NeedleDraws(), 2);
  // A new rectangle lays the meter out again.
  owner_.place = QRect(5, 5, 100, 100);
  Show();
  EXPECT_EQ(owner_.meter.Composed().size(), QSize(100, 100));
  EXPECT_EQ(owner_.meter.NeedleDraws(), 3);
}

TEST_F(Meter, ItsOwnerRepaintsTheMeterRectangle) {
  owner_.show();
  QApplication::processEvents();
  // Cleared once the first paints are done, so the region checked below can only come from the
  // needle's update. It is read before grab(), which paints the owner again and would add to it.
  owner_.asked = QRegion();
  owner_.meter.UpdateNeedle(&owner_, 20);
  QApplication::processEvents();
  EXPECT_TRUE(owner_.asked.contains(owner_.place.center()));
  const QImage grab = owner_.grab().toImage();
  EXPECT_EQ(Pixel(grab, 0, 0), kBlack);
}

// Equal limits would otherwise divide by zero when the value is turned into an angle. With a span
// of 1, the value 5.5 lies half-way between 5 and 6.
TEST_F(Meter, AZeroSpanCountsAsOne) {
  owner_.meter.m_dMinValue = owner_.meter.m_dMaxValue = 5;
  Show();
  owner_.meter.UpdateNeedle(&owner_, 5.5);
  int red = 0;
  const QImage shown = owner_.meter.Composed();
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) red += Pixel(shown, x, y) == kRed;
  EXPECT_GT(red, 0);
}

}  // namespace
