// The popup on the Xorg dummy server, left as screenshots for a person to look at.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "popup_test_util.h"
#include "screenshot.h"

namespace {

// name is the file name of the screenshot, and the checklist for the person looking at it is
// written under the same name.
struct ShotCase {
  const char* name;
  const char* message;
  int type;
  const char* checklist;
};

class PopupOnX : public ::testing::TestWithParam<ShotCase> {
 protected:
  // The buttons' captions come from the string table, so it is loaded once before the first popup
  // is made.
  static void SetUpTestSuite() { popup_test::LoadStringTable(); }
};

// ShowPopup blocks in its modal loop, so the work is queued beforehand and runs inside that loop.
TEST_P(PopupOnX, LooksAsDrawn) {
  const ShotCase& c = GetParam();
  CSelectPopupDlg popup(nullptr);
  bool saved = false;
  popup_test::WhenShown([&](CSelectPopupDlg& p) {
    // A fixed place, so that popup pixel (200, 10) is screen pixel (300, 110) in the comparison
    // below.
    p.move(100, 100);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&p));
    // Until the screen shows what the popup draws (title band and button).
    const QImage drawn = p.grab().toImage();
    auto onScreen = [&] {
      QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      return screen.pixel(100 + 200, 100 + 10) == drawn.pixel(200, 10) &&
             screen.pixel(100 + 50, 100 + p.m_btnOk.y() + 5) == drawn.pixel(50, p.m_btnOk.y() + 5);
    };
    // The wait keeps events running, so the popup can go on painting between two looks at the
    // screen. It gives up after 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor(onScreen, 10000));
    // Takes 20 pixels of desktop on each side: it starts at 100 - 20 = 80 and adds 40 to the width
    // and height.
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 80, 80, p.width() + 40, p.height() + 40);
    saved = shot.save(QString::fromStdString(zelnor_test::ScreenshotPath(c.name)));
    zelnor_test::WriteChecklist(c.name, c.checklist);
    // Ends the modal loop; without it ShowPopup would not return.
    p.OnBnClickedButtonCancel();
  });
  EXPECT_EQ(popup.ShowPopup(QString::fromUtf8(c.message), c.type, TRUE), IDCANCEL);
  EXPECT_TRUE(saved);
}

// Each line of text adds 16 pixels: 217 + 16 = 233 for one line and 217 + 48 = 265 for three.
INSTANTIATE_TEST_SUITE_P(
    Shots, PopupOnX,
    ::testing::Values(
        ShotCase{"popup_one_line.png", "프로그램을 종료하시겠습니까?", POPUP_TYPE_YES_NO,
                 "A popup 421 x 233 on the dark desktop, 20 pixels in from the top-left.\n"
                 "Title band at the top, light body below; rounded corners.\n"
                 "One line of Korean text in dark grey Nanum Gothic at the upper left of the body.\n"
                 "Two buttons side by side near the bottom, captioned 예 and 아니요, centred.\n"
                 "A thin bottom edge along the lower border.\n"},
        ShotCase{"popup_three_lines.png", "USB 드라이버가 없습니다.\n설치 후 다시 연결하세요.\n계속하려면 확인을 누르세요.",
                 POPUP_TYPE_ONE_BUTTON,
                 "A popup 421 x 265, 32 pixels taller than the one-line popup.\n"
                 "Three lines of Korean text, one under the other.\n"
                 "One button, centred horizontally, captioned 확인, 32 pixels lower than in the one-line popup.\n"
                 "Rounded corners; the bottom edge along the lower border.\n"}),
    [](const ::testing::TestParamInfo<ShotCase>& info) {
      // Test names may not contain the dots of the file names, so the index picks a name. A third
      // case would need one of its own, since names may not repeat.
      return info.index == 0 ? std::string("OneLine") : std::string("ThreeLines");
    });

}  // namespace
