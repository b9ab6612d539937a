// The embedded images: every id of skingen's table loads through the loaders (zelnor_shell) with
// its size, the state images follow the one recipe, and the on/off switches and the check box
// show their state by shape, not by colour alone.
#include "shell/gdiplus_bitmap.h"
#include "shell/icon_resource.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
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
    FixedSize{164, 20, 20}, FixedSize{165, 20, 20}, FixedSize{166, 20, 20},  // next notice
    FixedSize{198, 92, 25}, FixedSize{199, 92, 25},      // on/off switches
    FixedSize{215, 92, 25}, FixedSize{216, 92, 25},
    FixedSize{224, 22, 22}, FixedSize{225, 22, 22}));    // Google form: auto-login check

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
    StatePair{199, 216, State::kDisabled, {60, 3}},    // on/off switch, on
    StatePair{142, 144, State::kChecked, {100, 30}}));  // navigation button

// ---- on/off switches and the check box ----

// `image` drawn at `at` over `back`, cut to the image's size: what a form shows.
QImage Over(const QImage& back, QPoint at, const QImage& image) {
  QImage out = back.copy(QRect(at, image.size())).convertToFormat(QImage::Format_RGB32);
  QPainter p(&out);
  p.drawImage(0, 0, image);
  return out;
}

int Distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The colour most pixels of row `y` have from x0 up to x1.
QRgb Commonest(const QImage& image, int y, int x0, int x1) {
  QHash<QRgb, int> count;
  QRgb best = 0;
  for (int x = x0; x < x1; ++x)
    if (++count[image.pixel(x, y)] > count.value(best)) best = image.pixel(x, y);
  return best;
}

// What a person reads off a switch: where its knob is, where its mark is, and how much each
// stands out from the track.
struct SwitchReading {
  double knob = -1;  // the column of the knob's centre
  int markLeft = -1;
  int markRight = -1;
  int markPixels = 0;
  int knobContrast = 0;
  int markContrast = 0;
};

SwitchReading ReadSwitch(const QImage& s) {
  SwitchReading r;
  const int w = s.width(), h = s.height(), edge = 6;
  // Above the mark's rows only the knob stands out of the track.
  const int y = 5;
  const QRgb track = Commonest(s, y, edge, w - edge);
  int sum = 0, n = 0;
  for (int x = edge; x < w - edge; ++x) {
    int d = Distance(s.pixel(x, y), track);
    if (d <= 24) continue;
    sum += x, ++n;
    r.knobContrast = std::max(r.knobContrast, d);
  }
  if (n == 0) return r;
  r.knob = double(sum) / n;
  // The mark: what stands out of the track in the middle rows, away from the knob.
  for (int my = h / 4; my < h - h / 4; ++my) {
    const QRgb row = Commonest(s, my, edge, w - edge);
    for (int x = edge; x < w - edge; ++x) {
      if (std::abs(x - r.knob) <= h / 2) continue;
      int d = Distance(s.pixel(x, my), row);
      if (d <= 60) continue;
      ++r.markPixels;
      r.markLeft = r.markLeft < 0 ? x : std::min(r.markLeft, x);
      r.markRight = std::max(r.markRight, x);
      r.markContrast = std::max(r.markContrast, d);
    }
  }
  return r;
}

struct SwitchCase {
  UINT id;
  bool on;
  UINT enabledTwin;  // 0 for an enabled image; else the enabled image of the same state
};

// Each switch as it sits on its page's title band (at 377, 10): the knob at the right when on
// and at the left when off, a mark on the knob's other side (ON narrower than OFF), and a
// disabled image with its enabled twin's knob and mark but less contrast.
TEST(ArtSwitch, ShowsItsStateByTheKnobAndAMark) {
  const SwitchCase cases[] = {
      {198, false, 0},
      {199, true, 0},
      {215, false, 198},
      {216, true, 199},
  };
  const QImage band = LoadPng(204);
  ASSERT_FALSE(band.isNull());
  std::map<UINT, SwitchReading> read;
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.id);
    const QImage image = LoadPng(c.id);
    ASSERT_EQ(image.size(), QSize(92, 25));
    const SwitchReading r = ReadSwitch(Over(band, {377, 10}, image));
    read[c.id] = r;
    const double middle = image.width() / 2.0;
    ASSERT_GE(r.knob, 0) << "no knob";
    if (c.on)
      EXPECT_GT(r.knob, middle + 20);
    else
      EXPECT_LT(r.knob, middle - 20);
    ASSERT_GT(r.markPixels, 20) << "no mark";
    const double mark = (r.markLeft + r.markRight) / 2.0;
    EXPECT_EQ(mark < middle, c.on) << "the mark is on the knob's other side";
    if (c.enabledTwin) {
      const SwitchReading& e = read.at(c.enabledTwin);
      EXPECT_NEAR(r.knob, e.knob, 1);
      EXPECT_NEAR(r.markLeft, e.markLeft, 1);
      EXPECT_NEAR(r.markRight, e.markRight, 1);
      EXPECT_LT(r.knobContrast, e.knobContrast * 3 / 4);
      EXPECT_LT(r.markContrast, e.markContrast * 3 / 4);
    }
  }
  const int onWidth = read[199].markRight - read[199].markLeft;
  const int offWidth = read[198].markRight - read[198].markLeft;
  EXPECT_GT(offWidth, onWidth + 4) << "ON and OFF are different words";
}

// The Google form's auto-login check on its white panel: a square box in both states, empty
// when unchecked and holding a tick (low point left of the middle, the long arm up to the
// right) when checked.
TEST(ArtCheckBox, IsABoxTickedWhenChecked) {
  struct Case {
    UINT id;
    bool checked;
  };
  const QImage panel = LoadPng(223);
  ASSERT_FALSE(panel.isNull());
  QRect first;
  for (const Case& c : {Case{225, false}, Case{224, true}}) {
    SCOPED_TRACE(c.id);
    const QImage image = LoadPng(c.id);
    ASSERT_FALSE(image.isNull());
    const QImage s = Over(panel, {100, 100}, image);
    const QRgb back = s.pixel(0, 0);
    auto ink = [&](int x, int y) { return Distance(s.pixel(x, y), back) > 60; };

    // The box: what stands out of the panel, the outline's straight edges spanning most of it.
    QRect box;
    for (int y = 0; y < s.height(); ++y)
      for (int x = 0; x < s.width(); ++x)
        if (ink(x, y)) box |= QRect(x, y, 1, 1);
    ASSERT_GE(box.width(), 12);
    EXPECT_NEAR(box.width(), box.height(), 1);
    int top = 0, left = 0;
    for (int x = box.left(); x <= box.right(); ++x) top += ink(x, box.top());
    for (int y = box.top(); y <= box.bottom(); ++y) left += ink(box.left(), y);
    EXPECT_GE(top, box.width() / 2) << "a straight top edge, not a disc";
    EXPECT_GE(left, box.height() / 2) << "a straight left edge";
    if (first.isNull())
      first = box;
    else
      EXPECT_EQ(box, first) << "both states share the box";

    // Inside the outline: nothing when unchecked, a tick when checked.
    const QRect inside = box.adjusted(2, 2, -2, -2);
    const QRgb fill = s.pixel(inside.topLeft());
    QPoint low(0, -1), high(0, 1 << 20), leftmost(1 << 20, 0);
    int marked = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) {
        if (Distance(s.pixel(x, y), fill) <= 100) continue;
        ++marked;
        if (y > low.y()) low = {x, y};
        if (y < high.y()) high = {x, y};
        if (x < leftmost.x()) leftmost = {x, y};
      }
    if (!c.checked) {
      EXPECT_EQ(marked, 0);
      continue;
    }
    ASSERT_GE(marked, 10);
    const double middle = box.left() + box.width() / 2.0;
    EXPECT_LT(low.x(), middle) << "the tick's low point";
    EXPECT_GT(high.x(), middle) << "the long arm ends up at the right";
    EXPECT_LT(leftmost.y(), low.y()) << "the short arm rises to the left";
  }
}

}  // namespace
