// A sheet of every image skingen draws, each with its id under it, shown as a window on the
// Xorg dummy and taken from the screen: what the program's windows will put on a display.
#include "shell/gdiplus_bitmap.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "screenshot.h"
#include "skin_table.h"

namespace {

using skingen::Art;
using skingen::Kind;

constexpr int kSheetWidth = 2000;  // the dummy screen is 2048 wide: the sheet fits in its height too
constexpr int kGap = 14;
constexpr int kLabelHeight = 18;
const QColor kSheetBack(0xc4, 0xc8, 0xce);  // mid grey: both white and dark edges show

struct Cell {
  QImage image;
  QString label;
  QPoint at;
};

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const Art& art : skingen::kArt) {
    switch (art.kind) {
      case Kind::kPng: {
        CGdiPlusBitmapResource res;
        if (res.Load(art.id)) cells.push_back({*res.m_pBitmap, QString::number(art.id), {}});
        break;
      }
      case Kind::kBitmap:
        cells.push_back({LoadBitmapResource(art.id), QString::number(art.id), {}});
        break;
      case Kind::kIcon:
        for (int size : skingen::kIconSizes) {
          if (size > art.width) continue;
          QImage image(QStringLiteral(":/ICON/%1_%2.png").arg(art.id).arg(size));
          cells.push_back({image, QStringLiteral("%1·%2").arg(art.id).arg(size), {}});
        }
        break;
    }
  }
  return cells;
}

// Places the cells left to right in rows, tallest first so that the sheet fits the screen;
// returns the sheet's size.
QSize Layout(std::vector<Cell>& cells) {
  std::stable_sort(cells.begin(), cells.end(),
                   [](const Cell& a, const Cell& b) { return a.image.height() > b.image.height(); });
  int x = kGap, y = kGap, row = 0, width = 0;
  for (Cell& c : cells) {
    int w = std::max(c.image.width(), 40);
    if (x > kGap && x + w + kGap > kSheetWidth) {
      x = kGap;
      y += row + kLabelHeight + kGap;
      row = 0;
    }
    c.at = {x, y};
    x += w + kGap;
    width = std::max(width, x);
    row = std::max(row, c.image.height());
  }
  return {width, y + row + kLabelHeight + kGap};
}

class Sheet : public QWidget {
 public:
  Sheet() {
    cells_ = Cells();
    setFixedSize(Layout(cells_));
    setWindowTitle("art sheet");
    font_.setFamily(QStringLiteral("나눔고딕"));
    font_.setWeight(QFont::DemiBold);
    font_.setPixelSize(12);
  }
  const std::vector<Cell>& cells() const { return cells_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kSheetBack);
    p.setFont(font_);
    p.setPen(QColor(0x33, 0x33, 0x33));
    for (const Cell& c : cells_) {
      p.drawImage(c.at, c.image);
      p.drawText(QRect(c.at.x(), c.at.y() + c.image.height(), std::max(c.image.width(), 40),
                       kLabelHeight),
                 Qt::AlignLeft | Qt::AlignVCenter, c.label);
    }
  }

 private:
  std::vector<Cell> cells_;
  QFont font_;
};

TEST(ArtSheet, EveryImageShowsOnTheScreenAsDrawn) {
  Sheet sheet;
  ASSERT_EQ(sheet.cells().size(), [] {
    size_t n = 0;
    for (const Art& art : skingen::kArt)
      for (int size : skingen::kIconSizes) n += art.kind != Kind::kIcon ? size == 16 : size <= art.width;
    return n;
  }());
  sheet.move(0, 0);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  QPixmap shot = sheet.screen()->grabWindow(sheet.winId());
  QImage grabbed = shot.toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_TRUE(grabbed.save(QString::fromStdString(zelnor_test::ScreenshotPath("art_sheet.png"))));
  zelnor_test::WriteChecklist("art_sheet",
      "Every image of the tray program, its id under it (icons as id·size):\n"
      "- 128-132: a blue rounded tile with a white monitor-and-tablet symbol; 130 with a green\n"
      "  USB badge, 131 with a green wireless badge (up to 24 px a green tile with the white USB\n"
      "  or wireless sign instead), 132 grey without a badge; readable at 16 px\n"
      "- 134-136 minimise, 137-139 exit: a light dash / cross on the dark title colour; hover\n"
      "  (134, 137) a lighter square, pressed (135, 138) darker and one pixel lower\n"
      "- 142 a dark navigation plate; 144 the same in deep blue with a light bar at the left\n"
      "  and a chevron at the right; no captions anywhere\n"
      "- 153 the main window: dark title band with the tile at its left, dark navigation column,\n"
      "  white content area, light grey frame and a rounded ticker strip at the bottom\n"
      "- 164-166 a round 'next' button, blue chevron on white; 165 darker and lower, 164 grey\n"
      "  and faded\n"
      "- 171/172 light rounded popup buttons (171 darker, one pixel lower); 176 a dark title\n"
      "  band with the tile, 173 a white body with side lines, 177 its bottom edge\n"
      "- 228 a gold star, 229 an orange loudspeaker, 232 a blue 'i' disc, each 16 x 15\n"
      "- 198 a light switch with its white knob at the left and 'OFF', 199 a green one with the\n"
      "  knob at the right and 'ON'; 215 and 216 the same greyed and faded\n"
      "- 225 an empty square box with a grey edge, 224 the box filled deep blue with a white tick\n");

  ASSERT_EQ(grabbed.size(), sheet.size());
  // Every opaque image pixel reaches the screen as it is: the centre of each image, and on the
  // main window's background a point of each of its parts.
  int checked = 0;
  for (const Cell& c : sheet.cells()) {
    QPoint centre(c.image.width() / 2, c.image.height() / 2);
    QRgb want = c.image.pixel(centre);
    if (qAlpha(want) != 255) continue;
    EXPECT_EQ(grabbed.pixel(c.at + centre), want | 0xff000000u) << qPrintable(c.label);
    ++checked;
  }
  EXPECT_GT(checked, 20);
  for (const Cell& c : sheet.cells()) {
    if (c.label != "153") continue;
    EXPECT_EQ(QColor(grabbed.pixel(c.at + QPoint(460, 200))), QColor(Qt::white));  // content
    EXPECT_LT(QColor(grabbed.pixel(c.at + QPoint(90, 200))).lightness(), 80);     // navigation
    EXPECT_LT(QColor(grabbed.pixel(c.at + QPoint(300, 18))).lightness(), 80);     // title band
    EXPECT_GT(QColor(grabbed.pixel(c.at + QPoint(300, 420))).lightness(), 200);   // ticker strip
  }
  // Between the images, the sheet itself.
  EXPECT_EQ(QColor(grabbed.pixel(2, 2)), kSheetBack);
}

}  // namespace
