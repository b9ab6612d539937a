/*
 * Drives an image button through mouse, enter and leave events or directly set state, then checks
 * which image and caption colour its last paint used. The fixture builds a shown button with
 * normal, alternate and pressed images; tests add or remove others as needed. LastImage() and
 * LastCaptionColor() describe a finished paint, so a test must call Paint() after changing state
 * and before reading them. A final test reads the rendered pixels instead.
 */
#include "controls/gdip_button.h"

#include <QApplication>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "win_ui.h"

using namespace zelnor::pc;

namespace {

// Test images, 40 × 20: normal red, alternate green, pressed blue, hover yellow, disabled grey.
constexpr UINT kNormal = 61001;
constexpr UINT kAlternate = 61002;
constexpr UINT kPressed = 61003;
constexpr UINT kHover = 61004;
constexpr UINT kDisabled = 61005;

std::unique_ptr<CGdiPlusBitmapResource> Image(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A failed
  // load is reported with its id and the image object is still returned.
  EXPECT_TRUE(image->Load(id)) << id;
  return image;
}

// parent_ owns the button as its Qt child, so button_ is a plain pointer that needs no delete.
// Images placed in the m_pImg fields belong to the button, and tests compare them by address with
// get().
class GdipButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.resize(200, 100);
    parent_.show();
    button_ = new CGdipButton(&parent_);
    SetDlgCtrlID(button_, 1010);
    button_->move(10, 10);
    button_->show();
    // Called directly by the fixture, before the images are set; the first test checks the
    // owner-drawn style on the result.
    button_->PreSubclassWindow();
    ASSERT_TRUE(button_->SetImages(kNormal));
    button_->m_pImgAlternate = Image(kAlternate);
    button_->m_pImgPressed = Image(kPressed);
    SetWindowText(button_, "Home");
    button_->SetButtonFont(13, TRUE);
  }

  // One paint, as an expose or a hover would cause.
  void Paint() { button_->grab(); }

  // Shown in SetUp so that the child button is visible too and can take simulated input.
  QWidget parent_;
  CGdipButton* button_ = nullptr;
};

TEST_F(GdipButtonTest, TakesOverAsOwnerDrawnAndSizesToItsImage) {
  EXPECT_EQ(GetWindowStyle(button_) & BS_OWNERDRAW, BS_OWNERDRAW);
  EXPECT_EQ(button_->geometry(), QRect(10, 10, 40, 20));

  // A size no image has makes a resize visible. The failed load must leave 5 × 5 alone, while the
  // later successful one restores 40 × 20 and keeps the position 7, 9.
  button_->setGeometry(7, 9, 5, 5);
  EXPECT_FALSE(button_->SetImages(61999));
  EXPECT_EQ(button_->geometry(), QRect(7, 9, 5, 5));
  Paint();
  EXPECT_EQ(button_->LastImage(), nullptr);  // no standard image, nothing drawn
  EXPECT_TRUE(button_->SetImages(kNormal));
  EXPECT_EQ(button_->geometry(), QRect(7, 9, 40, 20));
}

// The caption font is held twice, as a LOGFONT-style record and as the widget's QFont, and the two
// must agree: height 13 is 13 pixels, and weight 600 is Qt's DemiBold.
TEST_F(GdipButtonTest, ButtonFontIsTheProgramsFace) {
  EXPECT_EQ(button_->m_lfCaption.lfHeight, 13);
  EXPECT_EQ(button_->m_lfCaption.lfWeight, 600);
  EXPECT_EQ(QString::fromUtf16(button_->m_lfCaption.lfFaceName), QStringLiteral(u"나눔고딕"));
  EXPECT_EQ(button_->m_lfCaption.lfItalic, 0);
  EXPECT_TRUE(button_->m_bCaptionShadow);
  EXPECT_EQ(button_->font().pixelSize(), 13);
  EXPECT_EQ(button_->font().weight(), QFont::DemiBold);
}

// The first paint of a held toggle pairs the pressed image with the caption colour of the old
// state. The alternate image and checked colour appear together only after the release.
TEST_F(GdipButtonTest, ToggleShowsPressedWhileHeldThenAlternate) {
  button_->m_bToggle = TRUE;
  QTest::mousePress(button_, Qt::LeftButton);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgPressed.get());
  EXPECT_EQ(button_->LastCaptionColor(), button_->m_crCaption);  // still the state before
  QTest::mouseRelease(button_, Qt::LeftButton);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgAlternate.get());
  EXPECT_EQ(button_->LastCaptionColor(), button_->m_crCaptionChecked);
  EXPECT_TRUE(button_->m_bChecked);
}

// Repainting must not flip the state again, and a press that is never painted must still flip it.
// The first press goes to TRUE and stays there through three paints; the second goes back to
// FALSE, with no paint needed.
TEST_F(GdipButtonTest, ToggleFlipsOncePerPressHoweverOftenItIsRepainted) {
  button_->m_bToggle = TRUE;
  // Records the state inside the clicked handler, since a later check could not tell whether the
  // flip came before or after the signal.
  std::vector<BOOL> checkedAtClick;
  QObject::connect(button_, &QAbstractButton::clicked,
                   [&] { checkedAtClick.push_back(button_->m_bChecked); });

  QTest::mousePress(button_, Qt::LeftButton);
  for (int i = 0; i < 3; ++i) Paint();  // hover, expose...
  EXPECT_TRUE(button_->m_bChecked);
  EXPECT_EQ(button_->LastImage(), button_->m_pImgPressed.get());
  // The second paint while held already shows the new state's caption.
  EXPECT_EQ(button_->LastCaptionColor(), button_->m_crCaptionChecked);
  QTest::mouseRelease(button_, Qt::LeftButton);

  // A press with no paint at all while held flips just the same.
  QTest::mouseClick(button_, Qt::LeftButton);
  EXPECT_FALSE(button_->m_bChecked);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgNormal.get());
  EXPECT_EQ(button_->LastCaptionColor(), button_->m_crCaption);

  // The click sees the state already flipped.
  EXPECT_EQ(checkedAtClick, (std::vector<BOOL>{TRUE, FALSE}));
}

// With m_bToggle left alone, the pressed image still shows while the button is held, but
// m_bChecked stays false.
TEST_F(GdipButtonTest, PlainButtonNeverChecks) {
  QTest::mouseClick(button_, Qt::LeftButton);
  QTest::mousePress(button_, Qt::LeftButton);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgPressed.get());
  QTest::mouseRelease(button_, Qt::LeftButton);
  EXPECT_FALSE(button_->m_bChecked);
}

// Qt delivers the second press of a double click as a double-click event. The button has to treat
// it as a press, or the release after it would complete no click and the count would stay at 1.
TEST_F(GdipButtonTest, DoubleClickIsTwoClicks) {
  QSignalSpy clicks(button_, &QAbstractButton::clicked);
  QTest::mouseClick(button_, Qt::LeftButton);
  QTest::mouseDClick(button_, Qt::LeftButton);
  QTest::mouseRelease(button_, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 2);
}

// The events are sent straight to the button, so the result does not depend on where the real
// pointer is.
TEST_F(GdipButtonTest, HoverFollowsEnterAndLeave) {
  button_->m_pImgHover = Image(kHover);
  QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
  QApplication::sendEvent(button_, &enter);
  EXPECT_TRUE(button_->m_bHovering);
  EXPECT_TRUE(button_->m_bTrackingMouse);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgHover.get());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button_, &leave);
  EXPECT_FALSE(button_->m_bHovering);
  EXPECT_FALSE(button_->m_bTrackingMouse);
  Paint();
  EXPECT_EQ(button_->LastImage(), button_->m_pImgNormal.get());
}

enum class Img { Normal, Alternate, Disabled, AltDisabled, Hover, None };

// One combination of state and available images, with the image and caption expected from it. The
// caption field is an index into the colour array built in the test, not a colour value.
struct StateCase {
  const char* name;
  bool enabled;
  BOOL checked;
  BOOL hovering;
  bool withDisabled;
  bool withAltDisabled;
  bool withAlternate;
  bool withHover;
  Img image;
  COLORREF caption;  // 0 = the disabled colour, 1 = checked, 2 = normal
};

class GdipButtonStateTest : public GdipButtonTest, public ::testing::WithParamInterface<StateCase> {};

// State fields are set directly, without mouse events, so each row tests only the choice made in
// painting. The pressed picture doubles as the alternate-disabled one; that is harmless because
// the comparison is by object address, not by content.
TEST_P(GdipButtonStateTest, ImageAndCaptionColour) {
  const StateCase& c = GetParam();
  button_->m_crCaptionDisabled = 0xBDBDBD;
  if (c.withDisabled) button_->m_pImgDisabled = Image(kDisabled);
  if (c.withAltDisabled) button_->m_pImgAltDisabled = Image(kPressed);
  // Removes the image the fixture supplied, for the rows that exercise the fallback to normal.
  if (!c.withAlternate) button_->m_pImgAlternate.reset();
  if (c.withHover) button_->m_pImgHover = Image(kHover);
  button_->setEnabled(c.enabled);
  button_->m_bChecked = c.checked;
  button_->m_bHovering = c.hovering;
  Paint();
  const CGdiPlusBitmapResource* expected = nullptr;
  switch (c.image) {
    case Img::Normal: expected = button_->m_pImgNormal.get(); break;
    case Img::Alternate: expected = button_->m_pImgAlternate.get(); break;
    case Img::Disabled: expected = button_->m_pImgDisabled.get(); break;
    case Img::AltDisabled: expected = button_->m_pImgAltDisabled.get(); break;
    case Img::Hover: expected = button_->m_pImgHover.get(); break;
    case Img::None: break;
  }
  EXPECT_EQ(button_->LastImage(), expected);
  const COLORREF colours[] = {button_->m_crCaptionDisabled, button_->m_crCaptionChecked,
                              button_->m_crCaption};
  EXPECT_EQ(button_->LastCaptionColor(), colours[c.caption]);
}

// Disabled and checked tries alternate-disabled, then alternate, then normal; the plain disabled
// image is passed over even when present. Disabled and unchecked uses the disabled image or
// normal, ignoring hover. Enabled prefers hover if it has an image, then alternate when checked,
// then normal. The caption ignores images and hover: disabled gives 0, otherwise checked gives 1
// and unchecked 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdipButtonStateTest,
    ::testing::Values(
        // name, enabled, checked, hovering, disabled img, alt-disabled img, alternate, hover, result
        StateCase{"DisabledCheckedNavigationButton", false, TRUE, FALSE, true, false, true, false,
                  Img::Alternate, 0},
        StateCase{"DisabledCheckedWithItsImage", false, TRUE, FALSE, true, true, true, false,
                  Img::AltDisabled, 0},
        StateCase{"DisabledCheckedFallsBackToNormal", false, TRUE, FALSE, true, false, false,
                  false, Img::Normal, 0},
        StateCase{"DisabledUnchecked", false, FALSE, FALSE, true, true, true, false,
                  Img::Disabled, 0},
        StateCase{"DisabledUncheckedFallsBackToNormal", false, FALSE, TRUE, false, true, true,
                  true, Img::Normal, 0},
        StateCase{"HoverWinsOverChecked", true, TRUE, TRUE, false, false, true, true, Img::Hover,
                  1},
        StateCase{"HoverWithoutImage", true, TRUE, TRUE, false, false, true, false,
                  Img::Alternate, 1},
        StateCase{"CheckedWithoutAlternate", true, TRUE, FALSE, false, false, false, false,
                  Img::Normal, 1},
        StateCase{"Normal", true, FALSE, FALSE, true, true, true, true, Img::Normal, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The red background (255, 0, 0) counts as neither colour: its green of 0 fails the white test and
// its red of 255 fails the dark one. So white pixels can only come from the caption and dark ones
// from its shadow. The thresholds 230 and 60 leave room for smoothed glyph edges.
TEST_F(GdipButtonTest, CaptionIsDrawnOverTheImageWithItsShadow) {
  button_->m_nCaptionFormat = DT_CENTER;
  button_->m_crCaption = 0xFFFFFF;
  button_->m_crShadow = 0x000000;
  SetWindowText(button_, "IIIII");
  const QImage shown = button_->grab().toImage();
  int white = 0;
  int dark = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const QColor c = shown.pixelColor(x, y);
      if (c.red() > 230 && c.green() > 230) ++white;
      if (c.red() < 60 && c.green() < 60 && c.blue() < 60) ++dark;
    }
  }
  EXPECT_GT(white, 0);
  EXPECT_GT(dark, 0);  // the shadow two pixels below
  EXPECT_EQ(shown.pixelColor(0, 0), QColor(255, 0, 0));  // the normal image around it
}

}  // namespace
