/*
 * Checks the popup's layout, its answers and its reuse by driving it from inside its own modal
 * loop. Each test queues a callback with WhenShown and then calls ShowPopup, which blocks until
 * the callback presses a button or calls its handler; the return value tells which one it was. The
 * captions come from a string table that the fixture loads once for the suite. The layout test
 * runs over a table of messages and button sets, while the others send real keys and clicks and
 * read the log for the handlers that ran.
 */
#include "forms/select_popup_dlg.h"

#include <QTest>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "popup_test_util.h"

namespace {

using popup_test::WhenShown;

class PopupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { popup_test::LoadStringTable(); }
};

// One message and button set with the layout it must give. The rectangle and caption of a button
// are compared only where that button is shown.
struct LayoutCase {
  const char* message;
  int type;
  int lines;
  bool okShown;
  QRect ok;
  bool cancelShown;
  QRect cancel;
  const char* okText;
  const char* cancelText;
};

class PopupLayout : public PopupTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PopupLayout, SizeAndButtonsFollowTheLinesAndTheButtonSet) {
  const LayoutCase& c = GetParam();
  // The extra height for the text, 16 pixels a line. The rest moves with it: one line gives a
  // popup 233 high with its buttons at 181, three lines give 265 and 213.
  const int E = 16 * c.lines;
  CSelectPopupDlg popup(nullptr);
  // Set inside the callback and checked at the end, which proves that the checks in there really
  // ran.
  bool answered = false;
  WhenShown([&](CSelectPopupDlg& p) {
    answered = true;
    EXPECT_EQ(&p, &popup);
    EXPECT_EQ(p.size(), QSize(421, E + 217));
    EXPECT_EQ(p.m_stcMessage.m_nLineCount, c.lines);
    EXPECT_EQ(p.m_btnOk.isVisible(), c.okShown);
    EXPECT_EQ(p.m_btnCancel.isVisible(), c.cancelShown);
    if (c.okShown) {
      EXPECT_EQ(p.m_btnOk.geometry(), c.ok);
      EXPECT_EQ(p.m_btnOk.text(), QString::fromUtf8(c.okText));
    }
    if (c.cancelShown) {
      EXPECT_EQ(p.m_btnCancel.geometry(), c.cancel);
      EXPECT_EQ(p.m_btnCancel.text(), QString::fromUtf8(c.cancelText));
    }
    // The message, its font and place.
    EXPECT_EQ(p.m_stcMessage.WindowText(), QString::fromUtf8(c.message));
    // The message area grows with the text, from 109 pixels for one line to 125 for two.
    EXPECT_EQ(p.m_stcMessage.geometry(), QRect(26, 56, 377, E + 93));
    EXPECT_EQ(p.m_stcMessage.m_fontCaption.family(), QStringLiteral(u"나눔고딕"));
    EXPECT_EQ(p.m_stcMessage.m_fontCaption.pixelSize(), 16);
    EXPECT_EQ(p.m_stcMessage.m_fontCaption.weight(), QFont::DemiBold);
    EXPECT_EQ(p.m_stcMessage.m_crCaption, 0x333333u);
    EXPECT_TRUE(p.m_stcMessage.m_bSeeThrough);
    // Title band, body and bottom edge.
    EXPECT_EQ(p.m_arrSkinImages.size(), 1u);
    // The body keeps its height of 284 whatever the text. It would end at 38 + 284 = 322, below
    // even the three-line popup of 265, so the window cuts it off.
    EXPECT_EQ(p.m_imgBody.geometry(), QRect(0, 38, 421, 284));
    EXPECT_EQ(p.m_imgBottom.geometry(), QRect(0, E + 217 - 8, 421, 6));
    // Rounded corners, and the last row cut off.
    EXPECT_FALSE(p.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(p.mask().contains(QPoint(5, 5)));
    EXPECT_TRUE(p.mask().contains(QPoint(210, E + 215)));
    // Rows count from 0, so E + 216 is the last row of a popup E + 217 high, and the mask leaves
    // it out.
    EXPECT_FALSE(p.mask().contains(QPoint(210, E + 216)));
    EXPECT_TRUE(p.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(p.m_bDragByBand);
    EXPECT_EQ(p.m_nDragBandHeight, 37);
    // Called in each case, even with no button on show, because the modal loop has to be ended for
    // ShowPopup to return.
    p.OnBnClickedButtonCancel();
  });
  EXPECT_EQ(popup.ShowPopup(QString::fromUtf8(c.message), c.type, TRUE), IDCANCEL);
  EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PopupLayout,
    ::testing::Values(
        LayoutCase{"one line", 1, 1, true, {25, 181, 183, 36}, true, {215, 181, 183, 36}, "확인", "취소"},
        LayoutCase{"one\ntwo\nthree", 1, 3, true, {25, 213, 183, 36}, true, {215, 213, 183, 36}, "확인", "취소"},
        LayoutCase{"single button", 0, 1, true, {120, 181, 183, 36}, false, {}, "확인", ""},
        LayoutCase{"yes or no\nsecond", 4, 2, true, {25, 197, 183, 36}, true, {215, 197, 183, 36}, "예", "아니요"},
        LayoutCase{"no buttons", POPUP_TYPE_NO_BUTTONS, 1, false, {}, false, {}, "", ""},
        // Any other set: where the template puts them, captioned as set 4.
        LayoutCase{"other", 7, 1, true, {25, 181, 183, 36}, true, {215, 181, 183, 36}, "예", "아니요"}));

TEST_F(PopupTest, EnterAndEscapeDoNothingAndTheSecondButtonReturnsTwo) {
  CSelectPopupDlg popup(nullptr);
  zelnor_test::LogCapture log(DBG_TRACE);
  WhenShown([](CSelectPopupDlg& p) {
    // A dialog normally takes Escape as a refusal and Enter as a press of its default button. The
    // keys go to the popup and to its first button, because either could hold the focus.
    for (QWidget* target : {static_cast<QWidget*>(&p), static_cast<QWidget*>(&p.m_btnOk)}) {
      for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
    }
    EXPECT_TRUE(p.isVisible());
    // (90, 18) is about the middle of a button of 183 x 36.
    QTest::mouseClick(&p.m_btnCancel, Qt::LeftButton, {}, QPoint(90, 18));
  });
  EXPECT_EQ(popup.ShowPopup("Exit the program?", POPUP_TYPE_YES_NO, TRUE), IDCANCEL);
  std::string text = log.Stop();
  EXPECT_NE(text.find("CSelectPopupDlg::OnBnClickedButtonCancel"), std::string::npos) << text;
  EXPECT_NE(text.find("Clicked Cancel"), std::string::npos) << text;
  // The log shows that none of the Enter keys pressed the first button before the click on the
  // second.
  EXPECT_EQ(text.find("Clicked OK"), std::string::npos) << text;
}

// The same object is shown twice, so what the first showing hid or moved must be set again by the
// second.
TEST_F(PopupTest, FirstButtonReturnsOneAndThePopupCanBeShownAgain) {
  CSelectPopupDlg popup(nullptr);
  zelnor_test::LogCapture log(DBG_TRACE);
  WhenShown([](CSelectPopupDlg& p) { QTest::mouseClick(&p.m_btnOk, Qt::LeftButton, {}, QPoint(90, 18)); });
  EXPECT_EQ(popup.ShowPopup("Driver missing", POPUP_TYPE_ONE_BUTTON, FALSE), IDOK);
  std::string text = log.Stop();
  EXPECT_NE(text.find("CSelectPopupDlg::OnBnClickedButtonOk"), std::string::npos) << text;
  EXPECT_NE(text.find("Clicked OK"), std::string::npos) << text;

  // Again, with two buttons now and not topmost: laid out afresh.
  WhenShown([](CSelectPopupDlg& p) {
    // The one-button showing hid this button and put the first one at x 120; now both are back in
    // their places for two.
    EXPECT_TRUE(p.m_btnCancel.isVisible());
    EXPECT_EQ(p.m_btnOk.geometry(), QRect(25, 181, 183, 36));
    EXPECT_FALSE(p.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(p.m_imgBody.geometry(), QRect(0, 38, 421, 284));
    p.OnBnClickedButtonOk();
  });
  EXPECT_EQ(popup.ShowPopup("Update now?", POPUP_TYPE_OK_CANCEL, FALSE), IDOK);
}

}  // namespace
