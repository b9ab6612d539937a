// The server's skinned controls, drawn from solid test skins and read back through grab().
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "qt_wait.h"
#include "screenshot.h"
#include "srv_edit_ex.h"
#include "srv_skin_button.h"
#include "srv_statics.h"

namespace {

// Test skins, 40 x 20: normal red, pressed blue, hover yellow, disabled grey.
constexpr unsigned kNormal = 61001;
constexpr unsigned kPressed = 61002;
constexpr unsigned kHover = 61003;
constexpr unsigned kDisabled = 61004;

// kOther stands for a corner pixel that matches none of the four test skins.
enum class Skin { kNormal, kPressed, kHover, kDisabled, kOther };

// Lets a failed comparison print a word for the skin instead of the enum's number.
const char* Name(Skin s) {
  switch (s) {
    case Skin::kNormal: return "normal";
    case Skin::kPressed: return "pressed";
    case Skin::kHover: return "hover";
    case Skin::kDisabled: return "disabled";
    case Skin::kOther: break;
  }
  return "other";
}

// In the button's own coordinates. A button is 40 x 20, so (20, 10) is its middle and (60, 10)
// lies 20 pixels beyond its right edge.
constexpr QPoint kInside(20, 10);
constexpr QPoint kOutside(60, 10);

// A shown parent with one push button on it. The helpers build Qt events by hand and deliver them
// with sendEvent, which returns after the button has handled them, so a test can read the state on
// the next line without running the event loop.
class SkinButtonTest : public ::testing::Test {
 public:  // the cases of the look table drive the mouse through these
  CxSkinButton* Make(CxSkinButton::Kind kind = CxSkinButton::kPushButton, QPoint at = {10, 10}) {
    auto* button = new CxSkinButton(&parent_, kind);
    button->setGeometry(QRect(at, QSize(40, 20)));
    // The order is normal, pressed, hover, disabled: hover comes third, after pressed.
    button->SetSkin(kNormal, kPressed, kHover, kDisabled);
    // Needed because a child made after its parent was shown stays hidden until it is shown
    // itself, and several tests call Make after SetUp.
    button->show();
    return button;
  }
  void SetUp() override {
    parent_.resize(300, 100);
    parent_.show();
    button_ = Make();
  }

  // The skin shown, read at a corner the caption never reaches.
  static Skin Shown(CxSkinButton* b) {
    // grab() paints the widget at the moment of the call, so the pixel reflects the current state
    // even if no repaint has been delivered yet. The comparisons below are exact, which works
    // because the test skins are solid colours.
    QColor c = b->grab().toImage().pixelColor(1, 1);
    if (c == QColor(255, 0, 0)) return Skin::kNormal;
    if (c == QColor(0, 0, 255)) return Skin::kPressed;
    if (c == QColor(255, 255, 0)) return Skin::kHover;
    if (c == QColor(128, 128, 128)) return Skin::kDisabled;
    return Skin::kOther;
  }

  static void Mouse(CxSkinButton* b, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    // Qt reports the button that caused an event apart from the buttons held after it. A move is
    // caused by none, even during a drag; a press has the left button in both, and a release names
    // it as the cause with nothing held.
    const Qt::MouseButton which = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, b->mapToGlobal(at), which, held, Qt::NoModifier);
    QApplication::sendEvent(b, &e);
  }
  static void Enter(CxSkinButton* b) {
    QEnterEvent e(kInside, b->mapToGlobal(kInside), b->mapToGlobal(kInside));
    QApplication::sendEvent(b, &e);
  }
  static void Leave(CxSkinButton* b) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(b, &e);
  }
  // These three default to, or are given, a point in the button's coordinates; Press followed by
  // Release without points is one click on its middle.
  static void Press(CxSkinButton* b, QPoint at = kInside) { Mouse(b, QEvent::MouseButtonPress, at, Qt::LeftButton); }
  static void MoveHeld(CxSkinButton* b, QPoint at) { Mouse(b, QEvent::MouseMove, at, Qt::LeftButton); }
  static void Release(CxSkinButton* b, QPoint at = kInside) { Mouse(b, QEvent::MouseButtonRelease, at, Qt::NoButton); }
  static void Key(CxSkinButton* b, QEvent::Type type) {
    QKeyEvent e(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(b, &e);
  }

  QWidget parent_;
  CxSkinButton* button_ = nullptr;
};

// What the mouse does, and the skin it leaves shown.
struct LookCase {
  // Becomes the last part of the gtest name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(CxSkinButton*)> steps;
  Skin shown;
};

// gtest builds a new fixture for each case, so no hover or press is carried over from the case
// before.
class SkinButtonLook : public SkinButtonTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(SkinButtonLook, ShowsTheSkinOfItsState) {
  // Only the skin after the last step is compared; the looks in between are not checked.
  GetParam().steps(button_);
  EXPECT_STREQ(Name(Shown(button_)), Name(GetParam().shown));
}

using B = CxSkinButton*;
INSTANTIATE_TEST_SUITE_P(
    Mouse, SkinButtonLook,
    ::testing::Values(
        LookCase{"Untouched", [](B) {}, Skin::kNormal},
        LookCase{"Hovered", [](B b) { SkinButtonTest::Enter(b); }, Skin::kHover},
        LookCase{"Left", [](B b) { SkinButtonTest::Enter(b); SkinButtonTest::Leave(b); }, Skin::kNormal},
        LookCase{"Pressed", [](B b) { SkinButtonTest::Enter(b); SkinButtonTest::Press(b); }, Skin::kPressed},
        LookCase{"DraggedOff",
                 [](B b) { SkinButtonTest::Enter(b); SkinButtonTest::Press(b); SkinButtonTest::MoveHeld(b, kOutside); },
                 Skin::kNormal},
        LookCase{"DraggedBack",
                 [](B b) {
                   // No Enter is sent first, so the pressed skin has to follow from the press and
                   // the position alone, whether or not hover was ever noted.
                   SkinButtonTest::Press(b);
                   SkinButtonTest::MoveHeld(b, kOutside);
                   SkinButtonTest::MoveHeld(b, kInside);
                 },
                 Skin::kPressed},
        LookCase{"ReleasedOver",
                 [](B b) { SkinButtonTest::Enter(b); SkinButtonTest::Press(b); SkinButtonTest::Release(b); },
                 Skin::kHover},
        LookCase{"DisabledWhileHovered", [](B b) { SkinButtonTest::Enter(b); b->setEnabled(false); }, Skin::kDisabled},
        LookCase{"DisabledWhilePressed",
                 [](B b) { SkinButtonTest::Press(b); b->setEnabled(false); }, Skin::kDisabled},
        // Enabled again under the mouse: hover only once the mouse has left and come back.
        LookCase{"EnabledAgainUnderTheMouse",
                 [](B b) { SkinButtonTest::Enter(b); b->setEnabled(false); b->setEnabled(true); }, Skin::kNormal},
        LookCase{"EnabledAgainLeftAndEntered",
                 [](B b) {
                   // The same start as the case before, which ends normal; the added Leave and
                   // Enter are what bring the hover skin back.
                   SkinButtonTest::Enter(b);
                   b->setEnabled(false);
                   b->setEnabled(true);
                   SkinButtonTest::Leave(b);
                   SkinButtonTest::Enter(b);
                 },
                 Skin::kHover},
        LookCase{"PushButtonIgnoresCheck", [](B b) { b->SetCheck(1); }, Skin::kNormal}),
    [](const ::testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

// The spy's count runs on through both gestures: the first must add nothing, so that the second
// brings it to exactly 1.
TEST_F(SkinButtonTest, ClicksOnlyWhenReleasedOverIt) {
  QSignalSpy clicks(button_, &QAbstractButton::clicked);
  Press(button_);
  MoveHeld(button_, kOutside);
  Release(button_, kOutside);
  EXPECT_EQ(clicks.count(), 0) << "released outside";

  // Leaving the button during the drag must not cancel the press for good: coming back and
  // releasing over it still clicks.
  Press(button_);
  MoveHeld(button_, kOutside);
  MoveHeld(button_, kInside);
  Release(button_);
  EXPECT_EQ(clicks.count(), 1) << "dragged back and released over it";
}

TEST_F(SkinButtonTest, DoubleClickGivesTwoClicks) {
  QSignalSpy clicks(button_, &QAbstractButton::clicked);
  Press(button_);
  Release(button_);
  // Qt delivers the second press of a double click as MouseButtonDblClick, not as
  // MouseButtonPress. The button has to treat it as a press, or the release after it would not
  // give the second click.
  Mouse(button_, QEvent::MouseButtonDblClick, kInside, Qt::LeftButton);
  Release(button_);
  EXPECT_EQ(clicks.count(), 2);
}

// Follows one box through its changes: 0, then 1 at the release, still 1 after a release outside,
// then 0 with the space bar. The mouse toggles on the way up and the key on the way down.
TEST_F(SkinButtonTest, CheckBoxTogglesOnReleaseAndOnSpace) {
  CxSkinButton* box = Make(CxSkinButton::kCheckBox, {60, 10});
  QSignalSpy clicks(box, &QAbstractButton::clicked);

  Press(box);
  EXPECT_EQ(box->GetCheck(), 0) << "not before the release";
  Release(box);
  EXPECT_EQ(box->GetCheck(), 1);
  EXPECT_EQ(Shown(box), Skin::kPressed) << "a checked box shows the pressed skin";

  Press(box);
  MoveHeld(box, kOutside);
  Release(box, kOutside);
  EXPECT_EQ(box->GetCheck(), 1) << "a release outside changes nothing";

  box->setFocus();
  Key(box, QEvent::KeyPress);
  EXPECT_EQ(box->GetCheck(), 0) << "space toggles as it goes down";
  // The key's release must not toggle again, or the box would be back at 1.
  Key(box, QEvent::KeyRelease);
  EXPECT_EQ(box->GetCheck(), 0);
  // The count covers the whole test: one for the first release, none for the release outside, one
  // for the space bar.
  EXPECT_EQ(clicks.count(), 2) << "the release over it and the space bar";
}

// Painting while the box is held must not toggle it: it flips once, at the release.
TEST_F(SkinButtonTest, CheckBoxRepaintedWhileHeldFlipsOnce) {
  CxSkinButton* box = Make(CxSkinButton::kCheckBox, {60, 10});
  // The first round starts unchecked and the second checked, so both directions are covered; 1 -
  // before is the opposite state in either.
  for (int round = 0; round < 2; ++round) {
    const int before = box->GetCheck();
    Press(box);
    for (int i = 0; i < 3; ++i) {
      // Shown() itself paints through grab(), so each pass paints the held box twice, once into a
      // picture and once on the window.
      EXPECT_EQ(Shown(box), Skin::kPressed);
      box->repaint();
    }
    EXPECT_EQ(box->GetCheck(), before) << "round " << round;
    Release(box);
    EXPECT_EQ(box->GetCheck(), 1 - before) << "round " << round;
  }
}

// Four radio buttons in two groups: a, b and c belong together, because a starts a group and the
// next start is at other. A checked button tells its group by a posted message, so its own state
// can be read at once while the others' can only be read after the event loop has run.
TEST_F(SkinButtonTest, RadioButtonUnchecksTheRestOfItsGroup) {
  CxSkinButton* a = Make(CxSkinButton::kRadioButton, {0, 40});
  CxSkinButton* b = Make(CxSkinButton::kRadioButton, {50, 40});
  CxSkinButton* c = Make(CxSkinButton::kRadioButton, {100, 40});
  CxSkinButton* other = Make(CxSkinButton::kRadioButton, {150, 40});
  a->SetGroupStart(true);
  other->SetGroupStart(true);
  // The push button made first sits before a's group: untouched either way.
  other->SetCheck(1);
  a->SetCheck(1);
  b->SetCheck(1);
  // b was checked last, so a has to drop its mark once the posted message arrives.
  ASSERT_QT_WAIT(a->GetCheck() == 0, 2000);

  Press(c);
  Release(c);
  EXPECT_EQ(c->GetCheck(), 1);
  ASSERT_QT_WAIT(b->GetCheck() == 0, 2000);
  EXPECT_EQ(Shown(b), Skin::kNormal);
  // A second click on the button that is already checked: a check box would go back to 0 here.
  Press(c);
  Release(c);
  EXPECT_EQ(c->GetCheck(), 1) << "a radio button checks itself, never toggles";
  // Gives messages that are still queued the time to arrive. Without the wait the two checks below
  // could pass before a wrong uncheck had reached a or other.
  QTest::qWait(50);
  EXPECT_EQ(a->GetCheck(), 0);
  EXPECT_EQ(other->GetCheck(), 1) << "another group keeps its choice";
}

// Counts the pixels of `color` in the button's picture.
// Pixels of the colour, each channel within `tolerance` of it, inside `area` (all of it when
// empty). Anti-aliased text may have no pixel of exactly its colour: text is counted with a
// tolerance, in a face scripts/install-deps.sh installs.
int Pixels(const QImage& image, const QColor& color, int tolerance = 0, QRect area = {}) {
  // A default QRect is empty, so callers that name no area count the whole picture.
  if (area.isEmpty()) area = image.rect();
  int n = 0;
  // QRect's right() and bottom() are the last pixels inside, hence <=: QRect(100, 10, 90, 20)
  // covers x 100 to 189 and y 10 to 29.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The comparison is a bool added as 0 or 1. With white and a tolerance of 64, a pixel counts
      // when each channel is at least 191.
      n += std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
           std::abs(c.blue() - color.blue()) <= tolerance;
    }
  return n;
}
int Pixels(QWidget* w, const QColor& color, int tolerance = 0) { return Pixels(w->grab().toImage(), color, tolerance); }

// Wide enough for the blended edges of white letters, yet far from the backgrounds these tests
// use: (0x55, 0x00, 0x14) and (0, 0, 160) are not taken for white.
constexpr int kTextTolerance = 64;

// Fixes face and size so that the pixel counts do not depend on the desktop's default font.
QFont TextFont(QFont font, int pixelSize) {
  font.setFamily(QStringLiteral("Liberation Sans"));
  font.setPixelSize(pixelSize);
  return font;
}

TEST_F(SkinButtonTest, CaptionInItsColourAndEngravedWhenDisabled) {
  button_->resize(80, 20);
  button_->setText(QStringLiteral("WWW"));
  QFont font = TextFont(button_->font(), 14);
  // Without smoothing the strokes have exactly the text colour, which the counts below need
  // because they use no tolerance.
  font.setStyleStrategy(QFont::NoAntialias);
  button_->setFont(font);
  button_->SetTextColor(0x00FF00);  // green
  EXPECT_GT(Pixels(button_, QColor(0, 255, 0)), 20);

  button_->setEnabled(false);
  // Read after the button is disabled. QWidget::palette() sets its current colour group from the
  // widget's state, so the Light colour asked for without a group is the disabled group's.
  const QPalette& pal = button_->palette();
  EXPECT_EQ(Pixels(button_, QColor(0, 255, 0)), 0);
  EXPECT_GT(Pixels(button_, pal.color(QPalette::Light)), 5) << "the light copy shows below and right";
  EXPECT_GT(Pixels(button_, pal.color(QPalette::Disabled, QPalette::WindowText)), 20);
}

// The expected heights hold at 96 dots per inch only: 9 * 96 / 72 = 12 and 12 * 96 / 72 = 16. The
// test stops at once on a display with another value.
TEST(ColorStatic, TextFontIsArialOfThePointsOnTheDisplay) {
  ASSERT_EQ(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInchY()), 96);
  CXColorStatic label;
  label.SetTextFont(9);
  EXPECT_EQ(label.FontHeight(), -12);
  EXPECT_EQ(label.Font().pixelSize(), 12);
  // Font().family() would give the name that was asked for; QFontInfo gives the face that was
  // really found, which shows that the substitution works.
  EXPECT_EQ(QFontInfo(label.Font()).family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(label.Font().weight(), QFont::Normal);
  // Bold is set before the new size, so the weight checked below also shows that SetTextFont keeps
  // it.
  label.SetBold(true);
  label.SetTextFont(12);
  EXPECT_EQ(label.FontHeight(), -16);
  EXPECT_EQ(label.Font().weight(), QFont::Bold);
}

TEST(ColorStatic, PaintsItsOwnBackgroundAndText) {
  CXColorStatic label(nullptr, CXColorStatic::kCenter | CXColorStatic::kCenterImage);
  label.resize(100, 30);
  label.SetBackgroundColor(0x140055);  // blue 0x14, green 0x00, red 0x55
  label.m_crTextColor = 0xFFFFFF;
  label.SetTextFont(12);
  EXPECT_EQ(label.grab().toImage().pixelColor(2, 2), QColor(0x55, 0x00, 0x14));
  // With no text yet there must be nothing near white, so the pixels counted after SetWindowText
  // come from the letters.
  EXPECT_EQ(Pixels(&label, Qt::white, kTextTolerance), 0);
  label.SetWindowText(QStringLiteral("MMM"));
  EXPECT_GT(Pixels(&label, Qt::white, kTextTolerance), 10);
  EXPECT_EQ(label.GetWindowText(), QStringLiteral("MMM"));
}

// A parent that paints itself solid, as a bitmap background would.
class Backdrop : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 160)); }
};

// The label lies over a parent that paints itself. When the text gets shorter, the places the old
// letters covered have to show the parent's colour again.
TEST(TransparentStatic, NewTextLeavesNoTraceOfTheOld) {
  Backdrop parent;
  parent.resize(200, 40);
  auto* label = new CTransparentStatic(&parent);
  label->setGeometry(10, 10, 180, 20);
  label->SetTextColor(0xFFFFFF);
  label->setFont(TextFont(label->font(), 16));
  parent.show();
  label->SetWindowText(QStringLiteral("WWWWWWWWWW"));
  // In the parent's coordinates: the label spans x 10 to 189, so this is its part from x 100 on.
  const QRect rightHalf(100, 10, 90, 20);
  // Without this the check at the end would pass trivially if the long text had never reached the
  // area.
  ASSERT_GT(Pixels(parent.grab().toImage(), Qt::white, kTextTolerance, rightHalf), 0)
      << "the long text reaches the right half";

  label->SetWindowText(QStringLiteral("i"));
  const QImage after = parent.grab().toImage();
  // Walks the same area as rightHalf and stops at the first pixel that is not exactly the parent's
  // blue.
  for (int x = 100; x < 190; ++x)
    for (int y = 10; y < 30; ++y)
      ASSERT_EQ(after.pixelColor(x, y), QColor(0, 0, 160)) << x << "," << y;
}

// Pictures for a person to look at, with the server's own images: a row of buttons in each of
// their states, and the controls on the main window's background where that window puts them.
TEST(ControlPictures, ARowOfStatesAndTheMainWindowsControls) {
  QWidget row;
  // Five buttons of 98 with six gaps of 6 give 526. The buttons advance by 104, so the last one
  // ends at 6 + 4 * 104 + 98 = 520 and the final gap remains.
  row.resize(5 * 98 + 6 * 6, 28 + 12 + 20);
  QPalette pal = row.palette();
  pal.setColor(QPalette::Window, QColor(0xe4, 0xe7, 0xeb));
  row.setPalette(pal);
  row.setAutoFillBackground(true);
  const char* names[] = {"Normal", "Hover", "Pressed", "Disabled", "Checked"};
  for (int i = 0; i < 5; ++i) {
    auto* b = new CxSkinButton(&row, i == 4 ? CxSkinButton::kCheckBox : CxSkinButton::kPushButton);
    b->setGeometry(6 + i * 104, 6, 98, 28);
    b->SetSkin(146, 162, 161, 0);
    b->setFont(SrvFont(14, 600));
    b->setText(QString::fromLatin1(names[i]));
    // The states come from the same hand-made events as in the button tests, sent before the row
    // is shown; no real pointer is needed for the picture.
    if (i == 1) SkinButtonTest::Enter(b);
    if (i == 2) SkinButtonTest::Press(b);
    if (i == 3) b->setEnabled(false);
    if (i == 4) b->SetCheck(1);
    auto* label = new CXColorStatic(&row, CXColorStatic::kCenter);
    label->setGeometry(6 + i * 104, 38, 98, 18);
    // Read as 0x00BBGGRR this is red 0x14, green 0x00, blue 0x55, a dark blue.
    label->SetBackgroundColor(0x550014);
    label->m_crTextColor = 0xFFFFFF;
    label->SetTextFont(9);
    label->SetWindowText(QString::fromLatin1(names[i]));
  }
  row.show();
  // The test only makes sure the picture could be written; whether it looks right is for the
  // person who opens it.
  EXPECT_TRUE(row.grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv_controls_row.png"))));

  QWidget main;
  main.resize(400, 193);
  // Made first on purpose: Qt stacks later siblings above earlier ones, so the background lies
  // under the other controls.
  auto* back = new CTransparentStatic(&main);
  back->setGeometry(0, 0, 400, 193);
  back->SetBitmap(1036);
  auto* title = new CTransparentStatic(&main);
  title->setGeometry(29, 4, 200, 20);
  title->setFont(SrvFont(17, 700));
  title->SetTextColor(0xFFFFFF);
  title->SetWindowText(QStringLiteral("Zelnor Windows Server"));
  struct Button {
    QRect at;
    // In SetSkin's order: normal, pressed, hover, disabled.
    unsigned skins[4];
    const char* text;
    bool white;
    bool enabled;
  };
  const Button buttons[] = {
      {{260, 5, 75, 18}, {144, 164, 165, 0}, "Information", true, true},
      {{341, 5, 16, 16}, {175, 177, 176, 0}, "", false, true},
      {{360, 5, 16, 16}, {178, 180, 179, 0}, "", false, true},
      {{378, 5, 16, 16}, {181, 174, 182, 0}, "", false, true},
      {{7, 160, 88, 28}, {145, 160, 159, 0}, "Option", false, true},
      {{100, 160, 98, 28}, {146, 162, 161, 0}, "Display", false, true},
      {{203, 160, 98, 28}, {146, 162, 161, 0}, "Google", false, true},
      {{306, 160, 88, 28}, {147, 158, 163, 153}, "   Disconnect", true, false},
  };
  for (const Button& spec : buttons) {
    auto* b = new CxSkinButton(&main);
    b->setGeometry(spec.at);
    b->SetSkin(spec.skins[0], spec.skins[1], spec.skins[2], spec.skins[3]);
    // The 28-pixel buttons get the larger, heavier caption, while those of 16 and 18 pixels get 13
    // at weight 500.
    b->setFont(SrvFont(spec.at.height() > 20 ? 14 : 13, spec.at.height() > 20 ? 600 : 500));
    b->setText(QString::fromLatin1(spec.text));
    if (spec.white) b->SetTextColor(0xFFFFFF);
    b->setEnabled(spec.enabled);
  }
  auto* lamp = new CTransparentStatic(&main);
  lamp->setGeometry(20, 39, 29, 19);
  lamp->SetBitmap(155);
  auto* status = new CTransparentStatic(&main);
  status->setGeometry(60, 40, 205, 15);
  status->setFont(SrvFont(15, 700));
  status->SetWindowText(QStringLiteral("Waiting for a tablet"));
  for (int i = 0; i < 6; ++i) {
    auto* indicator = new CTransparentStatic(&main);
    // The first two indicators are 19 apart and the rest 18: y is 41, 60, 77, 95, 113, 131. The
    // labels beside them go by 18 throughout, from 38 to 128.
    indicator->setGeometry(368, i < 2 ? 41 + 19 * i : 77 + 18 * (i - 2), 23, 14);
    indicator->SetBitmap(i % 2 ? 143 : 142);
    auto* label = new CTransparentStatic(&main);
    label->setGeometry(277, 38 + 18 * i, 90, 20);
    label->setFont(SrvFont(14, 700));
    label->SetTextColor(0x6E6E6E);
    label->SetWindowText(QStringLiteral("Option %1").arg(i + 1));
  }
  main.show();
  EXPECT_TRUE(main.grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv_controls_on_main.png"))));
}

// The edit keys of CEditEx: each case starts from "hello world" with the caret at its end and
// the clipboard holding "clip"; the window has shortcuts of its own on Ctrl+A and Ctrl+B.
struct EditKeyCase {
  const char* name;
  bool password;
  // Clicked one after the other, so a case can select first and then copy, cut or paste what it
  // selected.
  std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
  const char* text;       // the field's text after the keys
  const char* selected;   // its selected text
  const char* clipboard;  // the clipboard's
  int windowShortcuts;    // how often the window's shortcuts fired
};

class EditExKeys : public ::testing::TestWithParam<EditKeyCase> {};

// Ctrl+A is wanted by both the field and the window, and the field has to win. Ctrl+B means
// nothing to the field and has to reach the window, which shows that the window's shortcuts do
// work in this setup.
TEST_P(EditExKeys, CtrlLettersActInTheFieldAndNowhereElse) {
  const EditKeyCase& c = GetParam();
  QWidget window;
  int shortcuts = 0;
  for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_A), QKeySequence(Qt::CTRL | Qt::Key_B)}) {
    auto* action = new QAction(&window);
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, [&shortcuts] { ++shortcuts; });
    // Having the window as parent is not enough: a shortcut is live only once its action has been
    // added to a widget.
    window.addAction(action);
  }
  auto* edit = new CEditEx(&window);
  edit->SetPassword(c.password);
  edit->setGeometry(10, 10, 200, 24);
  window.show();
  window.activateWindow();
  // Shortcuts go to the active window, so without activation a count of 0 would prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  edit->setFocus();
  // QLineEdit's setText puts the caret at the end and clears the undo history, so the undo case
  // can go back to this text and no further.
  edit->setText(QStringLiteral("hello world"));
  // Set anew for each case, because earlier cases replace the clipboard and the password cases
  // rely on finding "clip" unchanged.
  QApplication::clipboard()->setText(QStringLiteral("clip"));
  for (const auto& [key, modifiers] : c.keys) QTest::keyClick(edit, key, modifiers);
  EXPECT_EQ(edit->text().toStdString(), c.text);
  EXPECT_EQ(edit->selectedText().toStdString(), c.selected);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.clipboard);
  EXPECT_EQ(shortcuts, c.windowShortcuts);
}

constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;

INSTANTIATE_TEST_SUITE_P(
    Table, EditExKeys,
    ::testing::Values(
        EditKeyCase{"SelectAllBeatsTheWindowsShortcut", false, {{Qt::Key_A, kCtrl}}, "hello world", "hello world",
                    "clip", 0},
        EditKeyCase{"CopyTheSelection", false, {{Qt::Key_A, kCtrl}, {Qt::Key_C, kCtrl}}, "hello world",
                    "hello world", "hello world", 0},
        EditKeyCase{"CutTheSelection", false, {{Qt::Key_A, kCtrl}, {Qt::Key_X, kCtrl}}, "", "", "hello world", 0},
        EditKeyCase{"PasteOverTheSelection", false, {{Qt::Key_A, kCtrl}, {Qt::Key_V, kCtrl}}, "clip", "", "clip", 0},
        EditKeyCase{"UndoTheTyping", false, {{Qt::Key_X, kNone}, {Qt::Key_Z, kCtrl}}, "hello world", "", "clip", 0},
        EditKeyCase{"AnotherLetterIsTheWindows", false, {{Qt::Key_B, kCtrl}}, "hello world", "", "clip", 1},
        // A password leaves the field neither by copy nor by cut.
        EditKeyCase{"PasswordIsNotCopied", true, {{Qt::Key_A, kCtrl}, {Qt::Key_C, kCtrl}}, "hello world",
                    "hello world", "clip", 0},
        EditKeyCase{"PasswordIsNotCut", true, {{Qt::Key_A, kCtrl}, {Qt::Key_X, kCtrl}}, "hello world",
                    "hello world", "clip", 0},
        EditKeyCase{"PasswordTakesAPaste", true, {{Qt::Key_A, kCtrl}, {Qt::Key_V, kCtrl}}, "clip", "", "clip", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditEx, APasswordFieldShowsNoneOfItsCharacters) {
  CEditEx edit;
  edit.SetPassword(true);
  edit.setText(QStringLiteral("secret"));
  EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
  EXPECT_NE(edit.displayText(), QStringLiteral("secret"));
  // The mask has one character for each of the six in "secret".
  EXPECT_EQ(edit.displayText().size(), 6);
}

}  // namespace
