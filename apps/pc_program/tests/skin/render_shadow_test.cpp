#include <QImage>
#include <QRegion>

#include <gtest/gtest.h>

#include <vector>

#include "skin/wnd_shadow.h"

namespace {

QImage Render(QSize parent, const QRegion& shape, const ShadowParams& p = {}) {
  QImage image(parent.width() + 2 * p.spread, parent.height() + 2 * p.spread,
               QImage::Format_ARGB32_Premultiplied);
  image.fill(0);
  CWndShadow::RenderShadow(image, shape, parent, p);
  return image;
}

int Alpha(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

const std::vector<int> kEdge = {7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 100};

TEST(RenderShadow, DefaultShadowOfARectangleFadesOverFourteenPixels) {
  QImage image = Render({200, 100}, QRegion(0, 0, 200, 100));
  ASSERT_EQ(image.size(), QSize(228, 128));
  const int midRow = 14 + 50;
  const int midCol = 14 + 100;
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ(Alpha(image, k, midRow), kEdge[k]) << "left edge, column " << k;
    EXPECT_EQ(Alpha(image, 227 - k, midRow), kEdge[k]) << "right edge, column " << 227 - k;
    EXPECT_EQ(Alpha(image, midCol, k), kEdge[k]) << "top edge, row " << k;
    EXPECT_EQ(Alpha(image, midCol, 127 - k), kEdge[k]) << "bottom edge, row " << 127 - k;
  }
  // Nothing under the window, nothing in the corners.
  for (int y = 14; y < 114; ++y)
    for (int x = 14; x < 214; ++x) ASSERT_EQ(image.pixel(x, y), 0u) << x << "," << y;
  for (QPoint corner : {QPoint(0, 0), QPoint(227, 0), QPoint(0, 127), QPoint(227, 127)})
    EXPECT_EQ(image.pixel(corner), 0u);
  // Black, premultiplied: the colour stays 0 whatever the alpha.
  EXPECT_EQ(image.pixel(0, midRow), 7u << 24);
}

TEST(RenderShadow, ColourIsPremultipliedByTheAlpha) {
  ShadowParams red;
  red.color = MakeColorRef(255, 0, 0);
  QImage image = Render({200, 100}, QRegion(0, 0, 200, 100), red);
  QRgb p = image.pixel(13, 64);
  EXPECT_EQ(qAlpha(p), 100);
  EXPECT_EQ(qRed(p), 100);  // 255 * 100 / 255
  EXPECT_EQ(qGreen(p), 0);
  EXPECT_EQ(qBlue(p), 0);
}

TEST(RenderShadow, ShapeOfAMaskedWindowIsFollowed) {
  // The right half of the window is cut away by its mask: the shadow's right edge moves in.
  QImage image = Render({200, 100}, QRegion(0, 0, 100, 100));
  EXPECT_EQ(Alpha(image, 13, 64), 100);
  EXPECT_EQ(Alpha(image, 14 + 100 + 13, 64), 7);   // the fading edge, mirrored
  EXPECT_EQ(Alpha(image, 14 + 100 + 14, 64), 0);   // past it
  EXPECT_EQ(Alpha(image, 14 + 100, 64), 100);      // just right of the shape
  EXPECT_EQ(Alpha(image, 14 + 99, 64), 0);         // under the shape
}

TEST(RenderShadow, ShiftMovesTheCutAndTheSolidCoreShowsBeside) {
  ShadowParams shifted;
  shifted.shiftX = 4;
  shifted.shiftY = 0;
  shifted.spread = 24;  // spread beyond the blur: a solid core
  QImage image = Render({200, 100}, QRegion(0, 0, 200, 100), shifted);
  ASSERT_EQ(image.size(), QSize(248, 148));
  // The cut is the window's place seen from the shifted shadow: columns 20..219.
  EXPECT_EQ(image.pixel(20, 74), 0u);
  EXPECT_EQ(image.pixel(219, 74), 0u);
  EXPECT_EQ(Alpha(image, 220, 74), 150);  // solid core right of the window
  EXPECT_EQ(Alpha(image, 223, 74), 150);
  // Left of it only the soft edge of the shape's first column (24): 150 * (1 - 1/21).
  EXPECT_EQ(Alpha(image, 19, 74), 142);
}

TEST(RenderShadow, WrongImageSizeIsLeftAlone) {
  QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
  image.fill(0);
  CWndShadow::RenderShadow(image, QRegion(0, 0, 200, 100), {200, 100}, {});
  EXPECT_EQ(image.pixel(0, 0), 0u);
}

}  // namespace
