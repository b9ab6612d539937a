// One program's embedded images, built from its table by zelnor_skin_resources. The same
// tests run in two programs, one with the tray program's table and one with another table
// whose ids repeat the tray program's: each finds its own table's images and no other.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSize>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include SKINGEN_TABLE

// Sizes in failures as W x H (found by argument lookup, so not in the unnamed namespace).
static void PrintTo(const QSize& size, std::ostream* os) {
  *os << size.width() << " x " << size.height();
}

namespace {

using skingen::Art;
using skingen::Kind;

constexpr bool kTray = SKINGEN_TEST_TRAY;

QString Path(const Art& art, int size = 0) {
  switch (art.kind) {
    case Kind::kPng:
      return QStringLiteral(":/PNG/%1.png").arg(art.id);
    case Kind::kBitmap:
      return QStringLiteral(":/BITMAP/%1.bmp").arg(art.id);
    case Kind::kIcon:
      return QStringLiteral(":/ICON/%1_%2.png").arg(art.id).arg(size);
  }
  return {};
}

// Every line of the table is there with its size, and nothing else is: the program embeds
// its table's images only.
TEST(SkinResources, HoldItsTableAndNothingElse) {
  int pngs = 0, bitmaps = 0, icons = 0;
  for (const Art& art : skingen::kArt) {
    SCOPED_TRACE(std::to_string(art.id) + " " + art.what);
    if (art.kind != Kind::kIcon) {
      QImage image(Path(art));
      EXPECT_EQ(image.size(), QSize(art.width, art.height));
      EXPECT_EQ(image.hasAlphaChannel(), art.kind == Kind::kPng);
      (art.kind == Kind::kPng ? pngs : bitmaps)++;
      continue;
    }
    for (int size : skingen::kIconSizes) {
      if (size > art.width) continue;
      EXPECT_EQ(QImage(Path(art, size)).size(), QSize(size, size)) << size;
      ++icons;
    }
  }
  EXPECT_EQ(QDir(":/PNG").entryList(QDir::Files).size(), pngs);
  EXPECT_EQ(QDir(":/BITMAP").entryList(QDir::Files).size(), bitmaps);
  EXPECT_EQ(QDir(":/ICON").entryList(QDir::Files).size(), icons);
}

// Images by path: their size in the tray program and in the other one, none where the
// program has no such image.
TEST(SkinResources, RepeatedIdsAreTheProgramsOwn) {
  struct Case {
    const char* path;
    QSize tray;
    QSize other;
  };
  const Case cases[] = {
      {":/PNG/142.png", {189, 60}, {120, 40}},  // the same id and kind, another size
      {":/PNG/177.png", {421, 6}, {421, 12}},
      {":/PNG/153.png", {742, 445}, {}},        // a PNG in one, a bitmap in the other
      {":/BITMAP/153.bmp", {}, {320, 200}},
      {":/PNG/164.png", {20, 20}, {}},          // a PNG in one, an icon in the other
      {":/ICON/164_32.png", {}, {32, 32}},
      {":/PNG/900.png", {}, {16, 15}},          // in one table only
      {":/ICON/128_48.png", {48, 48}, {}},
      {":/BITMAP/163.bmp", {542, 359}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QSize want = kTray ? c.tray : c.other;
    if (want.isValid())
      EXPECT_EQ(QImage(c.path).size(), want);
    else
      EXPECT_FALSE(QFile::exists(c.path));
  }
}

}  // namespace
