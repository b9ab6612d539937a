/*
 * Drives a static text control through its takeover, text changes, painting and file drops, and
 * checks both its fields and the pixels it leaves. The labels are made on a shown parent that
 * paints itself white and records the regions it repaints, which lets the see-through tests tell
 * the parent's work from the label's. Line layout is read from a list the control fills while
 * painting, so those tests grab the label first. Parameterised cases cover line cutting, line
 * counting and the rules for dropped files.
 */
#include "controls/xstatic.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPainter>
#include <QPaintEvent>
#include <QUrl>

#include <gtest/gtest.h>

#include "win_ui.h"

using namespace zelnor::pc;

namespace {

// A dialog that records where it was asked to repaint.
class Parent : public QWidget {
 public:
  // Grows with each paint and is not cleared by itself, so a test empties it just before the step
  // it measures.
  QRegion painted;

 protected:
  void paintEvent(QPaintEvent* event) override {
    painted += event->region();
    QPainter(this).fillRect(event->rect(), Qt::white);
  }
};

class XStaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.resize(400, 300);
    parent_.show();
  }

  // As a dialog binds an item: id, style, text, place, then the takeover.
  CxStatic* MakeStatic(const QRect& rect, uint32_t style, const QString& text) {
    auto* label = new CxStatic(&parent_);
    SetDlgCtrlID(label, 1201);
    SetWindowStyle(label, style);
    SetWindowText(label, text);
    label->setGeometry(rect);
    label->show();
    // Reads the style, text and font as they stand, so it comes last. The parent owns the label
    // and deletes it with the fixture.
    label->PreSubclassWindow();
    return label;
  }

  static QStringList Texts(const CxStatic& label) {
    QStringList texts;
    for (const auto& line : label.LastDrawnLines()) texts << line.text;
    return texts;
  }

  // Without the environment variable the files go to the system's temporary folder.
  static QString Sandbox() {
    const char* dir = std::getenv("ZELNOR_TEST_SANDBOX");
    return dir ? QString::fromLocal8Bit(dir) : QDir::tempPath();
  }

  static void Drop(QWidget* target, const QStringList& files) {
    // The events keep only a pointer to this object. It may live on the stack because sendEvent
    // returns after the event has been handled.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    data.setUrls(urls);
    // A drop goes to the widget that accepted the drag's entry.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
  }

  Parent parent_;
};

TEST_F(XStaticTest, TakeoverKeepsTheDesignStyleAndReadsTextAndFont) {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(17);
  // Set before the label exists: the child inherits the font, and the takeover then copies it into
  // m_fontCaption.
  parent_.setFont(font);
  const uint32_t style = SS_CENTER | SS_NOPREFIX | SS_CENTERIMAGE | WS_VISIBLE;
  CxStatic* label = MakeStatic(QRect(10, 10, 200, 40), style, "Device name");
  EXPECT_EQ(label->m_dwDesignStyle, style);
  // Only the type bits change: SS_CENTER gives way to SS_OWNERDRAW, while SS_NOPREFIX,
  // SS_CENTERIMAGE and WS_VISIBLE stay. The alignment asked for therefore survives only in
  // m_dwDesignStyle.
  EXPECT_EQ(GetWindowStyle(label), (style & ~SS_TYPEMASK) | SS_OWNERDRAW);
  EXPECT_EQ(label->m_sCaption, "Device name");
  EXPECT_EQ(label->m_fontCaption.pixelSize(), 17);
  EXPECT_TRUE(label->acceptDrops());

  // WM_SETTEXT: the caption follows the window text.
  SetWindowText(label, "Other");
  EXPECT_EQ(label->m_sCaption, "Other");
  EXPECT_EQ(GetWindowText(label), "Other");
}

struct DrawCase {
  const char* name;
  const char* text;
  // The label is made exactly as wide as this text in the label's font, so the cases do not depend
  // on the pixel widths of the font in use.
  const char* widthOf;
  QStringList lines;
};

class XStaticDrawTest : public XStaticTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(XStaticDrawTest, LinesAndTheirRectangles) {
  const DrawCase& c = GetParam();
  CxStatic* label = MakeStatic(QRect(0, 0, 10, 80), SS_LEFT, c.text);
  label->SetTextFont(QStringLiteral(u"나눔고딕"), 15, 600);
  const QFontMetrics metrics(label->m_fontCaption);
  // Measured after SetTextFont, since the width has to come from the font that will draw the
  // lines.
  label->resize(metrics.horizontalAdvance(QString::fromUtf8(c.widthOf)), 80);
  // Painting is what fills LastDrawnLines; without a grab the list would not reflect the new
  // width.
  label->grab();
  EXPECT_EQ(Texts(*label), c.lines);
  const int t = metrics.height();
  for (int i = 0; i < label->LastDrawnLines().size(); ++i) {
    EXPECT_EQ(label->LastDrawnLines()[i].rect,
              QRect(0, i * t, label->width(), 80 - i * t)) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XStaticDrawTest,
    ::testing::Values(
        DrawCase{"ThreeWordsOnTwoLines", "abc def ghi", "abc def ", {"abc def ", "ghi"}},
        DrawCase{"TenLetterWordCut", "abcdefghij", "abcdefg", {"abcdefg", "hij"}},
        DrawCase{"CrLfGivesAnEmptyLine", "one\r\ntwo", "one two three", {"one", "", "two"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XStaticTest, CentredImageStyleCentresTheBlockOfLines) {
  CxStatic* label = MakeStatic(QRect(0, 0, 300, 101), SS_CENTERIMAGE, "one\ntwo");
  label->grab();
  const int t = QFontMetrics(label->m_fontCaption).height();
  ASSERT_EQ(label->LastDrawnLines().size(), 2);
  // The block is centred as a whole with integer division. With a line height of 18, two lines
  // take 36 of the 101 pixels, so the first top is 65 / 2 = 32 and the second 50.
  EXPECT_EQ(label->LastDrawnLines()[0].rect.top(), (101 - 2 * t) / 2);
  EXPECT_EQ(label->LastDrawnLines()[1].rect.top(), (101 - 2 * t) / 2 + t);

  label->m_bWrapLines = FALSE;
  label->grab();
  // Without wrapping the text is one entry with the line feed still inside, not one entry for each
  // line.
  EXPECT_EQ(Texts(*label), QStringList{"one\ntwo"});
}

TEST_F(XStaticTest, EmbossedCopyIsDrawnOnePixelLower) {
  CxStatic* label = MakeStatic(QRect(0, 0, 200, 40), SS_LEFT, "IIII");
  label->SetTextFont(QStringLiteral("Liberation Sans"), 30, 700);
  label->SetBkColor(0xFFFFFF);
  label->m_crCaption = 0x000000;
  // Colour values hold red in the lowest byte, so 0x0000FF is red and not blue.
  label->m_crEmboss = 0x0000FF;  // red
  const QImage plain = label->grab().toImage();
  label->m_bEmboss = TRUE;
  const QImage embossed = label->grab().toImage();
  // The red copy shows only below the black strokes: the bottom row of each stroke.
  int red = 0;
  int redInPlain = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      const QColor e = embossed.pixelColor(x, y);
      // The limits accept only clear red, so the grey and pink mixes at the edges of smoothed
      // letters are left out.
      if (e.red() > 200 && e.green() < 80 && e.blue() < 80) {
        ++red;
        // A red pixel sits one row under a dark pixel of the plain drawing.
        EXPECT_LT(plain.pixelColor(x, y - 1).lightness(), 128) << x << "," << y;
      }
      const QColor p = plain.pixelColor(x, y);
      // The same label without the flag must show no red, which proves that the red comes from the
      // embossed copy.
      if (p.red() > 200 && p.green() < 80) ++redInPlain;
    }
  }
  EXPECT_GT(red, 0);
  EXPECT_EQ(redInPlain, 0);
}

// Here count is the expected m_nLineCount, not the number of lines that get drawn.
struct LineCountCase {
  const char* name;
  const char* text;
  BOOL wrap;
  int count;
};

class XStaticLineCountTest : public XStaticTest,
                             public ::testing::WithParamInterface<LineCountCase> {};

// CR and LF each end a line, so "one\r\ntwo" counts as "one", an empty line and "two", which makes
// 3. A break at the very end adds nothing, and with wrapping off the count stays 0.
TEST_P(XStaticLineCountTest, OnlyExplicitBreaksCount) {
  const LineCountCase& c = GetParam();
  CxStatic* label = MakeStatic(QRect(0, 0, 60, 200), SS_LEFT, "");
  // Set before SetText, because the count is worked out when the text is assigned.
  label->m_bWrapLines = c.wrap;
  label->SetText(c.text);
  EXPECT_EQ(label->m_nLineCount, c.count);
  EXPECT_EQ(GetWindowText(label), c.text);
  EXPECT_EQ(label->m_sCaption, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XStaticLineCountTest,
    ::testing::Values(LineCountCase{"TwoWordsOnTwoLines", "connect\ndevice", TRUE, 2},
                      LineCountCase{"TrailingLineFeedNotCounted", "connect\ndevice\n", TRUE, 2},
                      LineCountCase{"LongTextWithoutBreaks",
                                    "a long text that wraps to many lines in a narrow label",
                                    TRUE, 1},
                      LineCountCase{"CrLfCountsBoth", "one\r\ntwo", TRUE, 3},
                      LineCountCase{"EmptyText", "", TRUE, 0},
                      LineCountCase{"NotWrapping", "one\ntwo", FALSE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the two numbers apart: m_nLineCount ignores cuts made for width, so code that needs the
// real height of the text cannot rely on it.
TEST_F(XStaticTest, LongTextCountsOneLineButDrawsSeveral) {
  CxStatic* label = MakeStatic(QRect(0, 0, 60, 200), SS_LEFT, "");
  label->SetText("a long text that wraps to many lines in a narrow label");
  label->grab();
  EXPECT_EQ(label->m_nLineCount, 1);
  EXPECT_GT(label->LastDrawnLines().size(), 1);
}

TEST_F(XStaticTest, SeeThroughTextRepaintsTheParentAroundTheControl) {
  CxStatic* label = MakeStatic(QRect(40, 30, 100, 20), SS_LEFT, "before");
  label->m_bSeeThrough = TRUE;
  // Lets the paints caused by showing the label finish, so that they do not end up in the region
  // measured below.
  QApplication::processEvents();
  parent_.painted = QRegion();
  label->SetText("after");
  // At once, without waiting for the event loop, and one pixel wider on every side.
  EXPECT_EQ(parent_.painted, QRegion(QRect(39, 29, 102, 22)));

  label->m_bSeeThrough = FALSE;
  parent_.painted = QRegion();
  label->SetText("again");
  // An opaque label covers its own ground, so its new text asks nothing of the parent.
  EXPECT_TRUE(parent_.painted.isEmpty());
}

TEST_F(XStaticTest, SeeThroughShowsTheParentsPixels) {
  CxStatic* label = MakeStatic(QRect(40, 30, 100, 20), SS_LEFT, "");
  label->SetBkColor(0x00FF00);
  EXPECT_EQ(label->m_crFill, 0x00FF00u);
  EXPECT_EQ(label->m_pFillBrush.color(), QColor(0, 255, 0));
  // The label starts at (40, 30), so (50, 35) lies inside it. The fill shows first; once the
  // see-through flag is set the parent's white takes its place, although the fill colour is still
  // stored.
  EXPECT_EQ(parent_.grab().toImage().pixelColor(50, 35), QColor(0, 255, 0));
  label->m_bSeeThrough = TRUE;
  EXPECT_EQ(parent_.grab().toImage().pixelColor(50, 35), QColor(Qt::white));
}

TEST_F(XStaticTest, TextFontFromTheLogFontFields) {
  CxStatic* label = MakeStatic(QRect(0, 0, 100, 20), SS_LEFT, "x");
  label->SetTextFont(QStringLiteral(u"나눔고딕"), 13, 600);
  EXPECT_EQ(label->m_fontCaption.pixelSize(), 13);
  EXPECT_EQ(label->m_fontCaption.weight(), QFont::DemiBold);
  EXPECT_EQ(label->m_fontCaption.family(), QStringLiteral(u"나눔고딕"));
  label->SetTextFont(QString(40, u'F'), 20, 400);
  // A LOGFONT face name has room for 32 characters including the closing null, so 40 letters are
  // cut to 31.
  EXPECT_EQ(label->m_fontCaption.family(), QString(31, u'F'));
  EXPECT_EQ(label->m_fontCaption.weight(), QFont::Normal);
}

TEST_F(XStaticTest, BitmapIsStretchedFromAllButItsLastRowAndColumn) {
  CxStatic* label = MakeStatic(QRect(0, 0, 200, 100), SS_LEFT, "");
  // Switched on beforehand to show that SetBitmap turns it off.
  label->m_bSeeThrough = TRUE;
  label->SetBitmap(61001);
  EXPECT_TRUE(label->m_bShowBitmap);
  EXPECT_FALSE(label->m_bSeeThrough);
  EXPECT_EQ(label->m_nBitmapRes, 61001);
  ASSERT_EQ(label->m_hShownBitmap.size(), QSize(100, 50));

  const QImage shown = label->grab().toImage();
  // The last row and column of the bitmap are blue: none of it may show.
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      ASSERT_NE(shown.pixelColor(x, y), QColor(0, 0, 255)) << x << "," << y;
    }
  }
  // Source pixel (sx, sy) has red 2·sx and green 4·sy; 99 × 49 → 200 × 100.
  EXPECT_EQ(shown.pixelColor(199, 99), QColor(196, 192, 0));
  // The stretch samples at pixel centres: 101.5 × 99 / 200 = 50.2 gives column 50 and red 100, and
  // 51.5 × 49 / 100 = 25.2 gives row 25 and green 100. Sampling at the left edge would give column
  // 49 and red 98.
  EXPECT_EQ(shown.pixelColor(101, 51), QColor(100, 100, 0));
  // The bitmap's 3-D grey became the system's button face.
  EXPECT_EQ(shown.pixelColor(0, 0), QApplication::palette().color(QPalette::Button));
}

TEST_F(XStaticTest, MissingBitmapChangesNothingShown) {
  CxStatic* label = MakeStatic(QRect(0, 0, 200, 100), SS_LEFT, "");
  // A bitmap comes from a resource or from a file; this old path must be cleared even when the
  // resource cannot be loaded.
  label->m_sBitmapPath = "/tmp/some.bmp";
  label->SetBitmap(61999);
  EXPECT_FALSE(label->m_bShowBitmap);
  EXPECT_TRUE(label->m_hShownBitmap.isNull());
  EXPECT_EQ(label->m_nBitmapRes, 61999);
  EXPECT_TRUE(label->m_sBitmapPath.isEmpty());
}

struct DropCase {
  const char* name;
  QStringList files;  // names in the sandbox; each holds a valid bitmap
  bool shown;
};

class XStaticDropTest : public XStaticTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(XStaticDropTest, OnlyOneBmpFileIsTaken) {
  const DropCase& c = GetParam();
  QStringList paths;
  for (const QString& f : c.files) {
    const QString path = Sandbox() + "/" + f;
    // QFile::copy does not overwrite, so a file left by an earlier run would make it fail.
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(":/TESTFILE/dropped.bmp", path)) << path.toStdString();
    paths << path;
  }
  CxStatic* label = MakeStatic(QRect(0, 0, 50, 30), SS_LEFT, "");
  // A marker value: a refused drop must leave the 7 alone, while an accepted one replaces it with
  // -1, which stands for a bitmap from a file.
  label->m_nBitmapRes = 7;
  Drop(label, paths);
  EXPECT_EQ(bool(label->m_bShowBitmap), c.shown);
  if (c.shown) {
    EXPECT_EQ(label->m_nBitmapRes, -1);
    EXPECT_EQ(label->m_sBitmapPath, paths[0]);
    EXPECT_EQ(label->grab().toImage().pixelColor(25, 15), QColor(0, 128, 0));
  } else {
    EXPECT_EQ(label->m_nBitmapRes, 7);
    EXPECT_TRUE(label->m_sBitmapPath.isEmpty());
  }
}

// Every file holds a good bitmap, so a refusal here can only come from the number of files or the
// name. The extension is compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, XStaticDropTest,
    ::testing::Values(DropCase{"TwoFiles", {"a.bmp", "b.bmp"}, false},
                      DropCase{"OtherExtension", {"picture.png"}, false},
                      DropCase{"NoExtension", {"picture"}, false},
                      DropCase{"CapitalBmp", {"PICTURE.BMP"}, true},
                      DropCase{"LowerBmp", {"picture.bmp"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XStaticTest, LongDroppedNameLosesItsExtension) {
  // The sandbox path plus this name is over MAX_PATH: the cut takes ".bmp" away.
  const QString dir = Sandbox() + "/" + QString(120, u'd');
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString path = dir + "/" + QString(150, u'f') + ".bmp";
  ASSERT_GT(path.size(), MAX_PATH);
  ASSERT_TRUE(QFile::copy(":/TESTFILE/dropped.bmp", path));
  CxStatic* label = MakeStatic(QRect(0, 0, 50, 30), SS_LEFT, "");
  Drop(label, {path});
  EXPECT_FALSE(label->m_bShowBitmap);
  EXPECT_TRUE(label->m_sBitmapPath.isEmpty());
}

TEST_F(XStaticTest, UnreadableDroppedBitmapShowsNothing) {
  const QString path = Sandbox() + "/broken.bmp";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a bitmap");
  file.close();
  CxStatic* label = MakeStatic(QRect(0, 0, 50, 30), SS_LEFT, "");
  Drop(label, {path});
  EXPECT_FALSE(label->m_bShowBitmap);
  // The name is accepted before the content is read, so the source fields already point at the
  // file although nothing is shown.
  EXPECT_EQ(label->m_nBitmapRes, -1);
  EXPECT_EQ(label->m_sBitmapPath, path);
}

}  // namespace
