// The embedded images: every id of skingen's table loads through the loaders (zelnor_shell) with
// its size, and the state images follow the one recipe.
#include "shell/gdiplus_bitmap.h"
#include "shell/icon_resource.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "skin_table.h"
#include "win_ui.h"

namespace {

using skingen::Art;
using skingen::Kind;
using skingen::State;

QImage LoadPng(UINT id) {
  CGdiPlusBitmapResource res;
  if (!res.Load(id)) return {};
  return *res.m_pBitmap;
}

int FirstOpaqueRow(const QImage& image, int x) {
  for (int y = 0; y < image.height(); ++y)
    if (qAlpha(image.pixel(x, y)) > 0) return y;
  return -1;
}

int LastOpaqueRow(const QImage& image, int x) {
  for (int y = image.height() - 1; y >= 0; --y)
    if (qAlpha(image.pixel(x, y)) > 0) return y;
  return -1;
}

bool IsDrawn(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) >= 128) return true;
  return false;
}

// The resources register themselves at start-up, before any loader runs.
TEST(Art, ResourcesAreThereBeforeAnyLoad) {
  int pngs = 0;
  for (const Art& art : skingen::kArt) pngs += art.kind == Kind::kPng;
  EXPECT_EQ(QDir(":/PNG").entryList(QDir::Files).size(), pngs);
}

TEST(Art, EveryImageOfTheTableLoadsWithItsSize) {
  std::set<std::pair<int, unsigned>> seen;
  for (const Art& art : skingen::kArt) {
    SCOPED_TRACE(std::to_string(art.id) + " " + art.what);
    EXPECT_TRUE(seen.insert({static_cast<int>(art.kind), art.id}).second) << "listed twice";
    switch (art.kind) {
      case Kind::kPng: {
        CGdiPlusBitmapResource res;
        ASSERT_TRUE(res.Load(art.id));
        ASSERT_FALSE(res.Empty());
        EXPECT_EQ(res.GetWidth(), art.width);
        EXPECT_EQ(res.GetHeight(), art.height);
        EXPECT_EQ(res.m_pBitmap->format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_TRUE(IsDrawn(*res.m_pBitmap));
        break;
      }
      case Kind::kBitmap: {
        QImage image = LoadBitmapResource(art.id);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(art.width, art.height));
        EXPECT_FALSE(image.hasAlphaChannel());
        break;
      }
      case Kind::kIcon: {
        QIcon icon = LoadIconResource(art.id);
        ASSERT_FALSE(icon.isNull());
        QList<QSize> expected;
        for (int size : skingen::kIconSizes) {
          if (size > art.width) continue;
          expected << QSize(size, size);
          QImage image(QStringLiteral(":/ICON/%1_%2.png").arg(art.id).arg(size));
          EXPECT_EQ(image.size(), QSize(size, size)) << size;
          EXPECT_TRUE(IsDrawn(image)) << size;
          EXPECT_EQ(icon.pixmap(size).size(), QSize(size, size)) << size;
        }
        QList<QSize> sizes = icon.availableSizes();
        std::sort(sizes.begin(), sizes.end(),
                  [](QSize a, QSize b) { return a.width() < b.width(); });
        EXPECT_EQ(sizes, expected);
        // An icon is no PNG resource of its id.
        EXPECT_FALSE(CGdiPlusBitmapResource().Load(art.id));
        break;
      }
    }
  }
}

struct FixedSize {
  UINT id;
  int width;
  int height;
};

class ArtSize : public ::testing::TestWithParam<FixedSize> {};

// Sizes the windows are laid out by.
TEST_P(ArtSize, IsFixed) {
  QImage image = LoadPng(GetParam().id);
  EXPECT_EQ(image.size(), QSize(GetParam().width, GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Art, ArtSize, ::testing::Values(
    FixedSize{171, 183, 36}, FixedSize{172, 183, 36},    // popup buttons
    FixedSize{173, 421, 284}, FixedSize{176, 421, 38},   // popup body, title band
    FixedSize{177, 421, 6},                              // popup bottom edge
    FixedSize{228, 16, 15}, FixedSize{229, 16, 15}, FixedSize{232, 16, 15},  // ticker icons
    FixedSize{153, 742, 445},                            // main window background
    FixedSize{142, 189, 60}, FixedSize{144, 189, 60},    // navigation buttons
    FixedSize{134, 27, 27}, FixedSize{135, 27, 27}, FixedSize{136, 27, 27},  // minimise
    FixedSize{137, 27, 27}, FixedSize{138, 27, 27}, FixedSize{139, 27, 27},  // exit
    FixedSize{164, 20, 20}, FixedSize{165, 20, 20}, FixedSize{166, 20, 20}));  // next notice

struct StatePair {
  UINT normal;
  UINT other;
  State state;
  QPoint sample;  // a point of the normal image's plate, off its symbol
};

void PrintTo(const StatePair& p, std::ostream* os) { *os << p.normal << "/" << p.other; }

class ArtState : public ::testing::TestWithParam<StatePair> {};

TEST_P(ArtState, FollowsTheRecipe) {
  const StatePair& c = GetParam();
  QImage normal = LoadPng(c.normal);
  QImage other = LoadPng(c.other);
  ASSERT_FALSE(normal.isNull());
  ASSERT_EQ(other.size(), normal.size());
  QColor n = normal.pixelColor(c.sample);
  ASSERT_EQ(n.alpha(), 255);
  const int mid = normal.width() / 2;
  switch (c.state) {
    case State::kHover: {
      QColor h = other.pixelColor(c.sample);
      EXPECT_GT(h.lightness(), n.lightness());
      EXPECT_EQ(FirstOpaqueRow(other, mid), FirstOpaqueRow(normal, mid));
      break;
    }
    case State::kPressed: {
      QColor p = other.pixelColor(c.sample + QPoint(0, 1));
      EXPECT_LT(p.lightness(), n.lightness());
      EXPECT_EQ(FirstOpaqueRow(other, mid), FirstOpaqueRow(normal, mid) + 1);
      EXPECT_EQ(LastOpaqueRow(other, mid), LastOpaqueRow(normal, mid) + 1);
      break;
    }
    case State::kDisabled: {
      // Where the normal image is most colourful, the disabled one is greyer and faded.
      QPoint at;
      int best = -1;
      for (int y = 0; y < normal.height(); ++y)
        for (int x = 0; x < normal.width(); ++x) {
          QColor px = normal.pixelColor(x, y);
          if (px.alpha() == 255 && px.hsvSaturation() > best) best = px.hsvSaturation(), at = {x, y};
        }
      ASSERT_GT(best, 60);
      QColor d = other.pixelColor(at);
      EXPECT_LT(d.hsvSaturation(), best / 3);
      EXPECT_LT(d.alpha(), 200);
      EXPECT_LT(other.pixelColor(c.sample).alpha(), 200);
      break;
    }
    case State::kChecked: {
      QColor k = other.pixelColor(c.sample);
      EXPECT_EQ(k.alpha(), 255);
      EXPECT_GT(k.hsvSaturation(), n.hsvSaturation() + 60);
      EXPECT_GE(k.hsvHue(), 190);  // the selection colour is a blue
      EXPECT_LE(k.hsvHue(), 230);
      break;
    }
    case State::kNormal:
      FAIL();
  }
}

INSTANTIATE_TEST_SUITE_P(Art, ArtState, ::testing::Values(
    StatePair{136, 134, State::kHover, {4, 13}},       // minimise
    StatePair{136, 135, State::kPressed, {4, 13}},
    StatePair{139, 137, State::kHover, {4, 13}},       // exit
    StatePair{139, 138, State::kPressed, {4, 13}},
    StatePair{166, 165, State::kPressed, {4, 10}},     // next notice
    StatePair{166, 164, State::kDisabled, {4, 10}},
    StatePair{172, 171, State::kPressed, {20, 18}},    // popup button
    StatePair{142, 144, State::kChecked, {100, 30}}));  // navigation button

}  // namespace
