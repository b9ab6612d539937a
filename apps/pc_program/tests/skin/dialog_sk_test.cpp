/*
 * Checks CDialogSK from outside, through the Qt widgets, geometry, key and mouse events and
 * painted pixels it yields. The dialog tests build a window from a template with Create() or
 * DoModal() and look at which controls were bound, which keys pass and where a press drags. The
 * scrolling tests share a fixture that sets the content height, calls OnSize() to work out the
 * range, and only then scrolls. The background tests grab the dialog into an image and compare
 * single pixels, so they need no visible window. The last tests embed the dialog as a child form
 * and place items relative to an anchor.
 */
#include "skin/dialog_sk.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "skin/dialog_templates.h"

using zelnor::pc::GetDlgCtrlID;
using zelnor::pc::GetWindowStyle;
using zelnor::pc::GetWindowText;

namespace {

// A control that takes over a template item, as the program's own controls do.
class SubclassedLabel : public QLabel, public ISubclassedControl {
 public:
  // Takes the id and parent as they stand during the call; reading them after Create() could not
  // tell whether they were set before the hook ran or after it.
  void PreSubclassWindow() override {
    ++calls;
    idAtCall = GetDlgCtrlID(this);
    parentAtCall = parentWidget();
  }
  int calls = 0;
  int idAtCall = 0;
  QWidget* parentAtCall = nullptr;
};

class BoundDialog : public CDialogSK {
 public:
  BoundDialog() : CDialogSK(IDD_SELECT_POPUP, nullptr) {}
  // Binds two items and leaves IDC_BUTTON_CANCEL out, so the tests have both a member-backed
  // control and a plain one to compare.
  void DoDataExchange() override {
    CDialogSK::DoDataExchange();
    DDX_Control(IDC_BUTTON_OK, m_btnOk);
    DDX_Control(IDC_STATIC_MESSAGE, m_stcMessage);
  }
  // Held by value, yet children of the dialog once bound. Members are destroyed before the QWidget
  // base deletes its children, and a destroyed child leaves its parent's list, so neither is
  // deleted twice.
  QPushButton m_btnOk;
  SubclassedLabel m_stcMessage;
};

TEST(DialogTemplate, MembersTakeOverTheirItemsAndTheRestArePlainControls) {
  BoundDialog dialog;
  ASSERT_TRUE(dialog.Create());
  EXPECT_EQ(dialog.size(), QSize(421, 233));
  EXPECT_EQ(dialog.GetDlgItem(IDC_BUTTON_OK), &dialog.m_btnOk);
  EXPECT_EQ(dialog.m_btnOk.parentWidget(), &dialog);
  EXPECT_EQ(GetWindowText(&dialog.m_btnOk), "OK");
  EXPECT_EQ(dialog.m_btnOk.geometry(), QRect(25, 181, 183, 36));
  // A QPushButton inside a QDialog is auto-default unless told otherwise, and Enter would then
  // press it, so false has to be set explicitly.
  EXPECT_FALSE(dialog.m_btnOk.autoDefault());
  EXPECT_TRUE(GetWindowStyle(&dialog.m_btnOk) & WS_VISIBLE);
  // The subclassing control is told once it carries the item's id and parent.
  EXPECT_EQ(dialog.m_stcMessage.calls, 1);
  EXPECT_EQ(dialog.m_stcMessage.idAtCall, IDC_STATIC_MESSAGE);
  EXPECT_EQ(dialog.m_stcMessage.parentAtCall, &dialog);
  EXPECT_EQ(dialog.m_stcMessage.geometry(), QRect(26, 56, 377, 109));
  // No member took the Cancel button: a plain one with its id and text.
  auto* cancel = qobject_cast<QPushButton*>(dialog.GetDlgItem(IDC_BUTTON_CANCEL));
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_FALSE(cancel->autoDefault());
  // Exactly one item per id.
  int okItems = 0;
  // The comparison adds 0 or 1 per widget; a placeholder left beside the member would make the sum
  // 2.
  for (QWidget* w : dialog.findChildren<QWidget*>()) okItems += GetDlgCtrlID(w) == IDC_BUTTON_OK;
  EXPECT_EQ(okItems, 1);
}

TEST(DialogTemplate, UnknownTemplateMakesNoWindow) {
  CDialogSK dialog(4242, nullptr);
  EXPECT_FALSE(dialog.Create());
  EXPECT_FALSE(dialog.HasWindow());
  // With no template DoModal() returns at once with -1, which a caller can tell from IDOK and
  // IDCANCEL.
  EXPECT_EQ(dialog.DoModal(), -1);
}

TEST(DialogTemplate, ModalDialogIsMadeAgainEachTime) {
  BoundDialog dialog;
  for (int round = 0; round < 2; ++round) {
    // Queued before DoModal() blocks, the timer fires inside its event loop, and the code given to
    // done() becomes DoModal()'s result.
    QTimer::singleShot(0, [] {
      auto* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      static_cast<QDialog*>(modal)->done(IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_FALSE(dialog.HasWindow());
  }
  // The hook runs once per window: two rounds on the same member object make 2 calls.
  EXPECT_EQ(dialog.m_stcMessage.calls, 2);
  int cancels = 0;
  for (QWidget* w : dialog.findChildren<QWidget*>()) cancels += GetDlgCtrlID(w) == IDC_BUTTON_CANCEL;
  EXPECT_EQ(cancels, 0);  // the plain control went with the window
}

TEST(DialogKeys, EnterAndEscapeDoNothingOtherKeysReachTheControls) {
  CDialogSK dialog(IDD_SELECT_POPUP, nullptr);
  ASSERT_TRUE(dialog.Create());
  auto* edit = new QLineEdit(&dialog);
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  // Keyboard focus takes effect only in the active window, so the test waits before it uses
  // setFocus().
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QSignalSpy rejected(&dialog, &QDialog::rejected);
  QSignalSpy accepted(&dialog, &QDialog::accepted);
  // This spy shows that Enter is stopped before the line edit sees it, not merely before the
  // dialog acts on it.
  QSignalSpy returned(edit, &QLineEdit::returnPressed);
  auto* ok = qobject_cast<QPushButton*>(dialog.GetDlgItem(IDC_BUTTON_OK));
  ASSERT_NE(ok, nullptr);
  QSignalSpy clicked(ok, &QPushButton::clicked);

  edit->setFocus();
  QTest::keyClicks(edit, "ab");
  EXPECT_EQ(edit->text(), "ab");
  // Return and Enter are separate key codes, for the main block and the keypad. Each key goes both
  // to a child and to the dialog itself, because a plain QDialog rejects on Escape wherever the
  // key came from.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QTest::keyClick(edit, key);
    QTest::keyClick(&dialog, key);
  }
  ok->setFocus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(ok, key);
  QTest::keyClick(ok, Qt::Key_Space);  // a button still takes its own key
  EXPECT_EQ(returned.count(), 0);
  EXPECT_EQ(rejected.count(), 0);
  EXPECT_EQ(accepted.count(), 0);
  // The one click comes from Space; Return and Enter on the focused button add none.
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_TRUE(dialog.isVisible());
}

// Ownership alone must not extend the key handling: plain is a child object of the skinned dialog
// but a window of its own, so Escape still rejects it.
TEST(DialogKeys, PlainDialogOwnedByASkinnedOneKeepsEscape) {
  CDialogSK skinned;
  QDialog plain(&skinned);
  plain.show();
  QSignalSpy rejected(&plain, &QDialog::rejected);
  QTest::keyClick(&plain, Qt::Key_Escape);
  EXPECT_EQ(rejected.count(), 1);
}

TEST(DialogKeys, EscapeDoesNotEndAModalDialog) {
  BoundDialog dialog;
  QTimer::singleShot(0, [] {
    auto* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    QTest::keyClick(modal, Qt::Key_Escape);
    QTest::keyClick(modal, Qt::Key_Return);
    // IDCANCEL alone would not show who ended the dialog, so visibility is checked after the keys
    // and before done() closes it.
    EXPECT_TRUE(modal->isVisible());
    static_cast<QDialog*>(modal)->done(IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

struct DragCase {
  int y;
  bool drags;
};

class DragBand : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragBand, ClickInTheBandDragsAndFocusGoesToTheParent) {
  QWidget owner;
  auto* other = new QLineEdit(&owner);
  owner.setFocusPolicy(Qt::StrongFocus);
  owner.show();
  // Focus starts on the line edit, so finding it on the owner later shows that the click moved it.
  other->setFocus();
  ASSERT_EQ(owner.focusWidget(), other);

  CDialogSK dialog(IDD_SELECT_POPUP, &owner);
  ASSERT_TRUE(dialog.Create());
  dialog.m_bDragByBand = TRUE;
  // A height of 37 covers rows 0 to 36, hence the cases on either side: 36 drags, 37 does not.
  dialog.m_nDragBandHeight = 37;
  dialog.move(100, 100);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QPoint before = dialog.pos();

  const int y = GetParam().y;
  QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(10, y));
  // From (10, y) to (40, y + 5) is a move of (30, 5), which a dragged window must follow exactly.
  QTest::mouseMove(&dialog, QPoint(40, y + 5));
  QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(40, y + 5));
  EXPECT_EQ(dialog.pos(), GetParam().drags ? before + QPoint(30, 5) : before);
  // Holds in the cases outside the band too: handing focus to the parent does not depend on
  // dragging.
  EXPECT_EQ(owner.focusWidget(), &owner);
}

INSTANTIATE_TEST_SUITE_P(Band37, DragBand,
                         ::testing::Values(DragCase{0, true}, DragCase{36, true}, DragCase{37, false},
                                           DragCase{120, false}));

// A form with a content height of client + R.
class ScrollForm : public ::testing::Test {
 protected:
  // The client is 200 high and the content 200 + range, so the scroll range equals range.
  // m_rcWindow must be set before OnSize(), which derives the range from it, and labelY is read
  // after the first scroll so that Moved() counts only what follows.
  void SetUpForm(int range, int start) {
    form.m_bVScroll = TRUE;
    form.resize(300, 200);
    form.m_rcWindow = {0, 0, 300, 200 + range};
    form.OnSize(0, 300, 200);
    label = new QLabel("content", &form);
    label->move(10, 500);
    form.OnVScroll(SB_THUMBPOSITION, start);
    labelY = label->y();
  }
  // Positive when the content has gone up, that is, when the form was scrolled down.
  int Moved() const { return labelY - label->y(); }

  CDialogSK form;
  QLabel* label = nullptr;
  int labelY = 0;
};

// nPos carries the target in the thumb cases; the line and page cases pass 0.
struct ScrollCase {
  int range;
  int start;
  int code;
  int nPos;
  int expected;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from ScrollForm.
class ScrollSteps : public ScrollForm, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(ScrollSteps, ScrollBarCodesMoveByLineAndPageSteps) {
  const ScrollCase& c = GetParam();
  SetUpForm(c.range, c.start);
  ASSERT_EQ(form.m_nScrollPos, c.start);
  form.OnVScroll(c.code, c.nPos);
  EXPECT_EQ(form.m_nScrollPos, c.expected);
  EXPECT_EQ(Moved(), c.expected - c.start);  // the content moved with it
  EXPECT_EQ(form.VerticalScrollBar()->value(), c.expected);
}

// A line is range / 20 but at least 5, a page range / 10, and the result is held within 0 and
// range. With range 300, 297 + 15 = 312 stops at 300, and 20 - 30 = -10 stops at 0. A code that
// names no movement leaves the position alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, ScrollSteps,
    ::testing::Values(ScrollCase{50, 0, SB_LINEDOWN, 0, 5},    // 50/20 = 2, raised to 5
                      ScrollCase{50, 0, SB_PAGEDOWN, 0, 5},    // 50/10 = 5
                      ScrollCase{300, 0, SB_LINEDOWN, 0, 15},  // 300/20
                      ScrollCase{300, 0, SB_PAGEDOWN, 0, 30},  // 300/10
                      ScrollCase{300, 297, SB_LINEDOWN, 0, 300},
                      ScrollCase{300, 295, SB_PAGEDOWN, 0, 300},
                      ScrollCase{300, 300, SB_LINEDOWN, 0, 300},
                      ScrollCase{300, 0, SB_LINEUP, 0, 0},
                      ScrollCase{300, 0, SB_PAGEUP, 0, 0},
                      ScrollCase{300, 100, SB_LINEUP, 0, 85},
                      ScrollCase{300, 20, SB_PAGEUP, 0, 0},
                      ScrollCase{300, 100, SB_THUMBTRACK, 250, 250},
                      ScrollCase{300, 100, SB_THUMBPOSITION, 40, 40},
                      ScrollCase{300, 100, 8 /* SB_ENDSCROLL */, 0, 100}));

TEST_F(ScrollForm, WheelMovesOneLineStepWhateverTheDelta) {
  SetUpForm(300, 100);
  // A delta of -360 is three notches of 120, yet the form moves one line step of 300 / 20 = 15,
  // from 100 to 115. Only the sign counts: negative scrolls down.
  QWheelEvent down(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -360), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&form, &down);
  EXPECT_EQ(form.m_nScrollPos, 115);
  EXPECT_EQ(form.OnMouseWheel(0, 120, QPoint()), TRUE);
  EXPECT_EQ(form.m_nScrollPos, 100);
  EXPECT_EQ(Moved(), 0);
  // 295 + 15 would be 310, so the first step is cut to 300 and the second changes nothing.
  form.OnVScroll(SB_THUMBPOSITION, 295);
  form.OnMouseWheel(0, -120, QPoint());
  EXPECT_EQ(form.m_nScrollPos, 300);
  form.OnMouseWheel(0, -120, QPoint());
  EXPECT_EQ(form.m_nScrollPos, 300);
}

TEST_F(ScrollForm, WithoutScrollingNothingMoves) {
  SetUpForm(300, 100);
  // Switched off after scrolling to 100, so the test also shows that the position is kept rather
  // than reset. The wheel message still returns TRUE.
  form.m_bVScroll = FALSE;
  EXPECT_EQ(form.OnMouseWheel(0, -120, QPoint()), TRUE);
  form.OnVScroll(SB_LINEDOWN, 0);
  EXPECT_EQ(form.m_nScrollPos, 100);
  EXPECT_EQ(Moved(), 0);
}

TEST_F(ScrollForm, SizingResetsTheBarButNotThePosition) {
  SetUpForm(300, 100);
  // Content of 500 less a client of 250 gives the new maximum of 250. The bar goes back to 0 while
  // m_nScrollPos stays at 100, so after sizing the two need not agree.
  form.OnSize(0, 300, 250);
  EXPECT_EQ(form.m_nClientHeight, 250);
  EXPECT_EQ(form.m_nScrollPos, 100);
  EXPECT_EQ(form.VerticalScrollBar()->value(), 0);
  EXPECT_EQ(form.VerticalScrollBar()->maximum(), 250);
  // Content of 200 in a client of 250 leaves nothing to scroll.
  form.m_rcWindow = {0, 0, 300, 200};
  form.OnSize(0, 300, 250);
  EXPECT_FALSE(form.VerticalScrollBar()->isEnabled());  // disabled, not hidden
}

QColor PixelOf(QWidget& w, QPoint at) { return w.grab().toImage().pixelColor(at); }

TEST(SkinImages, StackSizesTheWindowAndDrawsTopToBottom) {
  CDialogSK dialog;
  dialog.resize(10, 10);
  ASSERT_TRUE(dialog.AddSkinImage(60001));  // 600 x 40, red
  ASSERT_TRUE(dialog.AddSkinImage(60002));  // 500 x 300, blue
  // The heights add up, 40 + 300, while the width is the second image's 500; the wider red image
  // is cut at column 499.
  EXPECT_EQ(dialog.size(), QSize(500, 340));
  EXPECT_EQ(dialog.m_nBackgroundWidth, 500);
  EXPECT_EQ(dialog.m_nBackgroundHeight, 340);
  QImage shot = dialog.grab().toImage();
  EXPECT_EQ(shot.pixelColor(10, 0), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(499, 39), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(10, 40), QColor(Qt::blue));
  EXPECT_EQ(shot.pixelColor(499, 339), QColor(Qt::blue));

  EXPECT_FALSE(dialog.AddSkinImage(60099));  // no such image: nothing changes
  EXPECT_EQ(dialog.m_arrSkinImages.size(), 2u);
  EXPECT_EQ(dialog.size(), QSize(500, 340));
  dialog.FreeBackground();
  EXPECT_TRUE(dialog.m_arrSkinImages.empty());
  EXPECT_EQ(dialog.m_nBackgroundWidth, 500);  // kept
}

// 64 x 64, every pixel telling where it is.
std::unique_ptr<QImage> Pattern() {
  auto image = std::make_unique<QImage>(64, 64, QImage::Format_RGB32);
  // The largest value is 63 * 4 = 252, which fits a colour channel, so no two pixels share a
  // colour and a sample identifies its source.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) image->setPixel(x, y, qRgb(x * 4, y * 4, 77));
  return image;
}

struct StyleCase {
  int style;
  std::vector<std::pair<QPoint, QPoint>> samples;  // client point, pattern point ({-1,-1}: no copy)
};

class BitmapStyles : public ::testing::TestWithParam<StyleCase> {};

TEST_P(BitmapStyles, BitmapIsCopiedAsTheStyleSays) {
  CDialogSK dialog;
  dialog.resize(100, 70);
  ASSERT_TRUE(dialog.SetBackgroundBitmap(Pattern()));
  dialog.m_nBackgroundStyle = GetParam().style;
  EXPECT_EQ(dialog.m_nBackgroundWidth, 64);
  QImage shot = dialog.grab().toImage();
  // The dialog took ownership of the first pattern, so the comparison uses a fresh, identical one.
  QImage pattern = *Pattern();
  // Where the style copies nothing, the palette's window colour must show.
  const QColor erased = dialog.palette().window().color();
  for (const auto& [at, from] : GetParam().samples) {
    QColor expected = from.x() < 0 ? erased : pattern.pixelColor(from);
    EXPECT_EQ(shot.pixelColor(at), expected) << "style " << GetParam().style << " at " << at.x() << "," << at.y();
  }
}

// The client is 100 x 70 and the bitmap 64 x 64. Styles 0 and 4 draw it once at the origin. Tiling
// maps (99, 69) to (99 - 64, 69 - 64) = (35, 5). Centring shifts by (18, 3), so the last pixel
// lands at (81, 66). Style 3 stretches, taking the client's far corner to the bitmap's. Style 9
// draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Styles, BitmapStyles,
    ::testing::Values(
        StyleCase{0, {{{0, 0}, {0, 0}}, {{63, 63}, {63, 63}}, {{64, 10}, {-1, -1}}, {{10, 64}, {-1, -1}}}},
        StyleCase{4, {{{5, 5}, {5, 5}}, {{80, 5}, {-1, -1}}}},
        // Tiled: four copies, at (0,0), (64,0), (0,64) and (64,64).
        StyleCase{1, {{{0, 0}, {0, 0}}, {{64, 0}, {0, 0}}, {{0, 64}, {0, 0}}, {{64, 64}, {0, 0}},
                      {{63, 63}, {63, 63}}, {{99, 69}, {35, 5}}, {{70, 10}, {6, 10}}}},
        // Centred: at ((100 - 64) / 2, (70 - 64) / 2).
        StyleCase{2, {{{18, 3}, {0, 0}}, {{81, 66}, {63, 63}}, {{17, 3}, {-1, -1}}, {{18, 2}, {-1, -1}}}},
        StyleCase{3, {{{0, 0}, {0, 0}}, {{99, 69}, {63, 63}}}},
        StyleCase{9, {{{0, 0}, {-1, -1}}, {{50, 50}, {-1, -1}}}}));

TEST(BitmapBackground, CentredBitmapLargerThanTheClientRoundsDown) {
  CDialogSK dialog;
  // The difference of -3 is odd and negative, where C++ division would truncate to -1 and rounding
  // down gives -2.
  dialog.resize(61, 61);
  ASSERT_TRUE(dialog.SetBackgroundBitmap(Pattern()));
  dialog.m_nBackgroundStyle = 2;
  // (61 - 64) / 2 rounds toward minus infinity: -2, so client (0,0) shows pattern (2,2).
  EXPECT_EQ(PixelOf(dialog, {0, 0}), Pattern()->pixelColor(2, 2));
}

TEST(BitmapBackground, UnreadableBitmapLeavesNoBackground) {
  CDialogSK dialog;
  ASSERT_TRUE(dialog.SetBackgroundBitmap(Pattern()));
  // A null QImage in a valid pointer counts as unreadable and fails, and the good bitmap set
  // before is dropped too. An empty pointer means no background is wanted and succeeds.
  EXPECT_FALSE(dialog.SetBackgroundBitmap(std::make_unique<QImage>()));
  EXPECT_EQ(dialog.m_hBackground, nullptr);
  EXPECT_TRUE(dialog.SetBackgroundBitmap(std::unique_ptr<QImage>()));  // none: fine
  // The UINT type selects the overload that takes a resource id.
  EXPECT_FALSE(dialog.SetBackgroundBitmap(UINT{60099}));                // no such resource
}

TEST(BitmapBackground, NullContextIsLoggedAndNotErased) {
  CDialogSK dialog;
  // The capture has to start before the call whose trace output it collects.
  zelnor_test::LogCapture log(DBG_TRACE);
  EXPECT_EQ(dialog.OnEraseBkgnd(nullptr), FALSE);
  std::string text = log.Stop();
  EXPECT_NE(text.find("CDialogSK::OnEraseBkgnd"), std::string::npos) << text;
  EXPECT_NE(text.find("OnEraseBkgnd pDC param is NULL."), std::string::npos) << text;
}

struct PlaceCase {
  int anchor;
  int hMode;
  int vMode;
  QPoint expected;
};

class PlaceRelative : public ::testing::TestWithParam<PlaceCase> {};

// A form placed at (189, 37) in its parent, as the main window places its forms: the item
// lands where the anchor says in the form's own coordinates.
TEST_P(PlaceRelative, ItemLandsRelativeToTheAnchorInTheForm) {
  QWidget main;
  main.resize(800, 500);
  // Created with new because the parent widget deletes it along with its other children.
  auto* form = new CDialogSK;
  ASSERT_TRUE(form->CreateForm(IDD_SELECT_POPUP, &main, QRect(189, 37, 421, 233)));
  form->move(189, 37);
  form->show();
  main.show();
  QWidget* item = form->GetDlgItem(IDC_STATIC_MESSAGE);  // 377 x 109
  const PlaceCase& c = GetParam();
  // With offsets 5 and 7, mode 0 measures from the anchor's left or top: 25 + 5 = 30, 181 + 7 =
  // 188. Mode 1 keeps the item's far edge inside the anchor's, so 208 - 377 - 5 = -174 may be
  // negative. Mode 2 starts beyond the far edge: 208 + 5 = 213. Modes 3 and 7 give 0 without the
  // offset. Anchor 0 and the unknown id 9999 stand for the client rectangle: 421 + 5 = 426.
  form->MoveDlgItemRelative(IDC_STATIC_MESSAGE, c.anchor, c.hMode, c.vMode, 5, 7);
  EXPECT_EQ(item->pos(), c.expected);
  EXPECT_EQ(item->size(), QSize(377, 109));
}

// Anchor 1033 is at (25, 181), 183 x 36: right 208, bottom 217. The client rectangle is 421 x 233.
INSTANTIATE_TEST_SUITE_P(
    Modes, PlaceRelative,
    ::testing::Values(PlaceCase{IDC_BUTTON_OK, 0, 0, {30, 188}},
                      PlaceCase{IDC_BUTTON_OK, 1, 1, {208 - 377 - 5, 217 - 109 - 7}},
                      PlaceCase{IDC_BUTTON_OK, 2, 2, {213, 224}},
                      PlaceCase{IDC_BUTTON_OK, 3, 7, {0, 0}},
                      PlaceCase{0, 0, 0, {5, 7}},
                      PlaceCase{0, 1, 1, {421 - 377 - 5, 233 - 109 - 7}},
                      PlaceCase{9999, 2, 0, {426, 7}}));

TEST(FormOperations, CreateFormMakesAChildWidgetAndKeepsTheRectangle) {
  QWidget main;
  CDialogSK form;
  EXPECT_TRUE(form.CreateForm(IDD_HOME_FORM, &main, QRect(189, 37, 542, 359)));
  EXPECT_TRUE(form.HasWindow());
  EXPECT_FALSE(form.isWindow());
  EXPECT_EQ(form.parentWidget(), &main);
  EXPECT_EQ(form.m_rcForm, QRect(189, 37, 542, 359));
  EXPECT_EQ(form.size(), QSize(542, 359));
  // The form is a local object, while a parent deletes the children it still has; detaching it
  // ends that ownership.
  form.setParent(nullptr);
}

}  // namespace
