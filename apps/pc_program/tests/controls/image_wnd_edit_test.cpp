/*
 * Checks two controls: an image window that sizes itself to its picture and paints it over a saved
 * copy of its parent, and a read-only edit that wraps and indents text. The image tests use a
 * parent filled with one colour, so a pixel read back tells whether it came from the picture or
 * from behind it. The edit tests compare the window text, with its CR LF breaks, to the input. The
 * parent's colour is changed between grabs to show when the saved copy is used and when it is
 * taken anew.
 */
#include "controls/auto_wrap_edit.h"
#include "controls/image_wnd.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "win_ui.h"

using namespace zelnor::pc;

namespace {

// PNG 61010: 30 × 20, left half opaque black, right half transparent.
constexpr UINT kHalfImage = 61010;

class ColourParent : public QWidget {
 public:
  QColor colour = Qt::blue;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
};

TEST(ImageWnd, CreateMakesAVisibleDisabledChildWithId15) {
  ColourParent parent;
  parent.resize(200, 100);
  CImageWnd wnd;
  EXPECT_TRUE(wnd.Create(QRect(12, 14, 5, 5), &parent));
  EXPECT_EQ(wnd.parentWidget(), &parent);
  EXPECT_EQ(wnd.geometry(), QRect(12, 14, 5, 5));
  EXPECT_EQ(GetDlgCtrlID(&wnd), 15);
  EXPECT_EQ(GetWindowStyle(&wnd), WS_CHILD | WS_VISIBLE | WS_DISABLED);
  EXPECT_FALSE(wnd.isEnabled());
  EXPECT_TRUE(wnd.isVisibleTo(&parent));
  EXPECT_TRUE(GetWindowText(&wnd).isEmpty());

  EXPECT_TRUE(wnd.SetImage(kHalfImage));
  // The picture's own size replaces the 5 × 5 given to Create; the top-left corner stays at (12,
  // 14).
  EXPECT_EQ(wnd.geometry(), QRect(12, 14, 30, 20));
  EXPECT_EQ(wnd.m_nImageWidth, 30);
  EXPECT_EQ(wnd.m_nImageHeight, 20);

  // A failed load returns false and leaves the geometry of the last good picture, so the control
  // does not collapse.
  EXPECT_FALSE(wnd.SetImage(61999));
  ASSERT_NE(wnd.m_pImage, nullptr);  // kept, empty
  EXPECT_TRUE(wnd.m_pImage->Empty());
  EXPECT_EQ(wnd.geometry(), QRect(12, 14, 30, 20));
  parent.setParent(nullptr);
  // A QWidget parent deletes its children, and wnd lives on the stack, so the tie is cut before
  // the scope ends.
  wnd.setParent(nullptr);
}

TEST(ImageWnd, ShowsTheImageOverASnapshotOfTheParentUntilAskedAgain) {
  ColourParent parent;
  parent.resize(200, 100);
  parent.show();
  // On the heap, unlike in the test above, because the parent stays its owner and deletes it.
  auto* wnd = new CImageWnd;
  wnd->Create(QRect(10, 10, 1, 1), &parent);
  ASSERT_TRUE(wnd->SetImage(kHalfImage));

  QImage shown = wnd->grab().toImage();
  EXPECT_EQ(shown.pixelColor(5, 5), QColor(Qt::black));
  EXPECT_EQ(shown.pixelColor(25, 5), QColor(Qt::blue));  // the parent, through the alpha
  EXPECT_TRUE(wnd->HasBackground());
  // The whole dialog: the image over the parent's pixels.
  const QImage dialog = parent.grab().toImage();
  // The control sits at (10, 10), so (15, 15) and (35, 15) are its own pixels (5, 5) and (25, 5),
  // one in each half of the picture.
  EXPECT_EQ(dialog.pixelColor(15, 15), QColor(Qt::black));
  EXPECT_EQ(dialog.pixelColor(35, 15), QColor(Qt::blue));

  parent.colour = Qt::yellow;
  shown = wnd->grab().toImage();
  EXPECT_EQ(shown.pixelColor(25, 5), QColor(Qt::blue));  // the snapshot stays
  wnd->ResetBackground();
  EXPECT_FALSE(wnd->HasBackground());
  shown = wnd->grab().toImage();
  EXPECT_EQ(shown.pixelColor(25, 5), QColor(Qt::yellow));

  wnd->move(40, 40);  // a new place has another background
  EXPECT_FALSE(wnd->HasBackground());
}

TEST(AutoWrapEdit, EditFontIsFixedWhateverTheArguments) {
  CAutoWrapEdit edit;
  // The size 40 and weight 100 passed here must leave no trace: the checks below want 15 and 600.
  EXPECT_TRUE(edit.SetEditFont(QStringLiteral("Arial"), 40, 100));
  EXPECT_EQ(edit.m_lfEdit.lfHeight, 15);
  EXPECT_EQ(edit.m_lfEdit.lfWeight, 600);
  EXPECT_EQ(edit.m_lfEdit.lfUnderline, 0);
  EXPECT_EQ(QString::fromUtf16(edit.m_lfEdit.lfFaceName), QStringLiteral(u"나눔고딕"));
  EXPECT_EQ(edit.font().pixelSize(), 15);
  EXPECT_EQ(edit.font().weight(), QFont::DemiBold);
  EXPECT_TRUE(edit.isReadOnly());
}

class AutoWrapEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_.resize(377, 160);
    edit_.SetEditFont();
    edit_.m_crEditText = MakeColorRef(51, 51, 51);
    edit_.m_crEditBack = MakeColorRef(242, 244, 245);
    // The brush is built from m_crEditBack, so the colour has to be assigned first.
    edit_.m_brEditBack = QBrush(ColorFromRef(edit_.m_crEditBack));
    edit_.show();
  }
  CAutoWrapEdit edit_;
};

TEST_F(AutoWrapEditTest, DashLinesKeepTheirPlaceOthersAreIndented) {
  edit_.SetWrapText("- fixed the tablet list\nfaster start\n");
  EXPECT_EQ(GetWindowText(&edit_), "- fixed the tablet list\r\n  faster start\r\n");
  EXPECT_EQ(edit_.toPlainText(), "- fixed the tablet list\n  faster start\n");
  EXPECT_EQ(edit_.palette().color(QPalette::Text), QColor(51, 51, 51));
  EXPECT_EQ(edit_.palette().color(QPalette::Base), QColor(242, 244, 245));
}

TEST_F(AutoWrapEditTest, LongLinesAreCutToTheClientWidthLessTwenty) {
  const QString words = "the update brings a faster start and a steadier picture on every tablet "
                        "that is connected over wireless or over the cable";
  edit_.SetWrapText(words);
  const QString text = GetWindowText(&edit_);
  ASSERT_TRUE(text.endsWith("\r\n"));
  QStringList lines = text.split("\r\n");
  // The text ends with a break, so split leaves an empty last piece that is no line.
  lines.removeLast();
  ASSERT_GT(lines.size(), 1);
  const QFontMetrics metrics(edit_.m_fontEdit);
  QStringList rebuilt;
  for (const QString& line : lines) {
    ASSERT_TRUE(line.startsWith("  ")) << line.toStdString();
    // The limit applies to the text without its two-space indent, hence mid(2) before measuring.
    EXPECT_LE(metrics.horizontalAdvance(line.mid(2)), edit_.viewport()->width() - 20);
    rebuilt << line.mid(2);
  }
  // Joining with single spaces gives the input back only if each cut dropped exactly one space and
  // no word was split.
  EXPECT_EQ(rebuilt.join(' '), words);
}

}  // namespace
