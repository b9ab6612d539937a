// The loaders of embedded images on a small resource of the tests' own (res/shell_test.qrc):
// PNG 153 (6x4, half transparent on the left), an undecodable PNG 155, bitmap 154 (5x3) and
// icon 128 in sizes 16 and 32 beside a file whose size is no number.
#include "shell/gdiplus_bitmap.h"
#include "shell/icon_resource.h"

#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(ArtLoader, EachKindLoadsWithItsSize) {
  CGdiPlusBitmapResource png;
  ASSERT_TRUE(png.Load(153));
  ASSERT_FALSE(png.Empty());
  EXPECT_EQ(png.GetWidth(), 6);
  EXPECT_EQ(png.GetHeight(), 4);
  EXPECT_EQ(png.m_pBitmap->format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(png.m_pBitmap->pixelColor(0, 0), QColor(255, 0, 0, 128));
  EXPECT_EQ(png.m_pBitmap->pixelColor(5, 3), QColor(0, 0, 255));
  EXPECT_FALSE(png.Load(155)) << "not decodable";
  EXPECT_TRUE(png.Empty());

  const QImage bitmap = LoadBitmapResource(154);
  ASSERT_FALSE(bitmap.isNull());
  EXPECT_EQ(bitmap.size(), QSize(5, 3));
  EXPECT_FALSE(bitmap.hasAlphaChannel());
  EXPECT_EQ(bitmap.pixelColor(4, 2), QColor(0, 128, 0));

  const QIcon icon = LoadIconResource(128);
  QList<QSize> sizes = icon.availableSizes();
  std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  EXPECT_EQ(sizes, (QList<QSize>{{16, 16}, {32, 32}}));
  EXPECT_EQ(icon.pixmap(32).size(), QSize(32, 32));
}

TEST(ArtLoader, MissingIdsGiveNothing) {
  CGdiPlusBitmapResource res;
  ASSERT_TRUE(res.Load(153));
  // A failed load replaces what was there: the object is empty afterwards.
  EXPECT_FALSE(res.Load(59999));
  EXPECT_TRUE(res.Empty());
  EXPECT_EQ(res.GetWidth(), 0);
  EXPECT_EQ(res.GetHeight(), 0);
  EXPECT_FALSE(res.Load(0));
  EXPECT_TRUE(res.Empty());
  EXPECT_TRUE(LoadBitmapResource(59999).isNull());
  EXPECT_TRUE(LoadBitmapResource(153).isNull());  // a PNG is no bitmap resource
  EXPECT_TRUE(LoadIconResource(59999).isNull());
  EXPECT_TRUE(LoadIconResource(12).isNull());  // no id's prefix matches another id
}

}  // namespace
