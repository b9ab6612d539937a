// The server's popups: how they end, what they show, where they sit, the images they are drawn
// from, and the language table's texts in the popups that show them.
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QRawFont>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qt_wait.h"
#include "screenshot.h"
#include "shell/gdiplus_bitmap.h"
#include "shell/language_face.h"
#include "srv_dlg_popup.h"
#include "srv_dlg_tooltip.h"
#include "srv_options.h"
#include "srv_popup_dlgs.h"
#include "srv_popup_progress.h"
#include "srv_string_table.h"
#include "srv_text_fit.h"

namespace {

// Sends the press straight to the widget, whichever widget has the focus, and sends no release.
void Key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent e(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(w, &e);
}

// Runs `during` once `dlg` shows modally; the result DoModal gave. A popup that does not end
// within a few seconds ends with -1.
template <typename Dlg>
int RunModal(Dlg& dlg, const std::function<void(Dlg&)>& during) {
  // Queued before DoModal because that call blocks; the timer fires once the popup's own event
  // loop runs. Capturing by reference works because the popup is the timer's context and this
  // frame lasts until DoModal returns.
  QTimer::singleShot(0, &dlg, [&] {
    // If the popup is not showing, `during` is skipped without a failure, so a test whose checks
    // sit inside it should also record that it ran, as PopupTexts does with `seen`.
    if (!dlg.isVisible()) return;
    during(dlg);
  });
  QTimer guard;  // this run's only: a later run of the same popup is not ended by it
  guard.setSingleShot(true);
  // -1 differs from IDOK, IDCANCEL and kChoiceClosedFromOutside, so a popup that hung shows up as
  // a wrong result and not as a blocked test run.
  QObject::connect(&guard, &QTimer::timeout, &dlg, [&] { dlg.done(-1); });
  guard.start(5000);
  return dlg.DoModal();
}

// Everything that should not end a modal popup: Enter, Esc, Alt+F4, the window manager's close.
void TryToEnd(QDialog& dlg) {
  // Key_Return is the main Enter key and Key_Enter the one on the keypad; Qt tells them apart, so
  // both are tried.
  Key(&dlg, Qt::Key_Return);
  Key(&dlg, Qt::Key_Enter);
  Key(&dlg, Qt::Key_Escape);
  Key(&dlg, Qt::Key_F4, Qt::AltModifier);
  dlg.close();
}

struct FamilyCase {
  const char* name;
  // A function and not a popup, since gtest builds the table while it registers the tests and a
  // widget needs a QApplication first. It also gives each test a popup of its own.
  std::function<std::unique_ptr<CSrvModalPopup>()> make;
  QSize size;
  bool topmost;
  bool hasCancel;
  QString shown;  // the message shown for prefix "Tab" and message "Go?"
};

// Turns a popup type into such a function, so the table can name types side by side.
template <typename T>
std::function<std::unique_ptr<CSrvModalPopup>()> Make() {
  return [] { return std::make_unique<T>(); };
}

class PopupFamily : public ::testing::TestWithParam<FamilyCase> {
 protected:
  // Fills the members before anything is shown, as the popups read them at each showing. The texts
  // here are the ones the `shown` column of the table is built from.
  void SetUp() override {
    dlg_ = GetParam().make();
    dlg_->m_nPosX = 40;
    dlg_->m_nPosY = 30;
    dlg_->m_strTitle = QStringLiteral("Zelnor");
    dlg_->m_strOK = QStringLiteral("Yes");
    dlg_->m_strCancel = QStringLiteral("No");
    dlg_->m_strPrefix = QStringLiteral("Tab");
    dlg_->m_strMessage = QStringLiteral("Go?");
  }
  std::unique_ptr<CSrvModalPopup> dlg_;
};

// Shows the same popup up to three times, once for each button it has. That also checks that a
// popup which has ended can be shown again and gives the new result.
TEST_P(PopupFamily, KeysAndCloseDoNotEndItOnlyItsButtons) {
  int shown = 0;
  const int result = RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    TryToEnd(d);
    // Read before the click: the click closes the popup, so afterwards it could not be told
    // whether the keys had closed it already.
    shown = d.isVisible();
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(shown) << "still open after Enter, Esc, Alt+F4 and close";
  EXPECT_EQ(result, IDOK);

  if (GetParam().hasCancel) {
    EXPECT_EQ(RunModal<CSrvModalPopup>(*dlg_, [](CSrvModalPopup& d) { QTest::mouseClick(d.CancelButton(), Qt::LeftButton); }),
              IDCANCEL);
  }
  // Not each popup has a close box, so it is asked for at run time. Where there is one, it ends
  // the popup with IDOK like the OK button, not with IDCANCEL.
  if (dlg_->CloseBox()) {
    EXPECT_EQ(RunModal<CSrvModalPopup>(*dlg_, [](CSrvModalPopup& d) { QTest::mouseClick(d.CloseBox(), Qt::LeftButton); }),
              IDOK);
  }
}

TEST_P(PopupFamily, ShowsItsTextsWhereAndHowItWasAsked) {
  RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    EXPECT_EQ(d.Message()->text(), GetParam().shown);
    // Popups without a title return null here.
    if (d.Title()) {
      EXPECT_EQ(d.Title()->text(), QStringLiteral("Zelnor"));
      EXPECT_EQ(d.Title()->geometry(), QRect(29, 4, 200, 20));
      EXPECT_EQ(d.Title()->palette().color(QPalette::WindowText), QColor(Qt::white));
    }
    EXPECT_EQ(d.OkButton()->text(), QStringLiteral("Yes"));
    if (d.CancelButton()) EXPECT_EQ(d.CancelButton()->text(), QStringLiteral("No"));
    // The position given in m_nPosX and m_nPosY. The popup has no frame, so pos() is also the
    // corner of its contents.
    EXPECT_EQ(d.pos(), QPoint(40, 30));
    EXPECT_EQ(d.size(), GetParam().size);
    EXPECT_EQ(bool(d.windowFlags() & Qt::WindowStaysOnTopHint), GetParam().topmost);
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    d.done(IDOK);
  });
  // A second showing reads the members anew.
  dlg_->m_strMessage = QStringLiteral("Again?");
  RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    // Only the end is compared because some popups put the prefix in front: Choice shows "Tab
    // Again?" here.
    EXPECT_TRUE(d.Message()->text().endsWith(QStringLiteral("Again?"))) << d.Message()->text().toStdString();
    d.done(IDOK);
  });
}

// The last column shows what each popup does with the prefix: the first four leave it out,
// EndProgram and Disconnect join it directly to the message, and Choice puts a space between them.
INSTANTIATE_TEST_SUITE_P(
    All, PopupFamily,
    ::testing::Values(
        FamilyCase{"OK", Make<Velmar_Srv_PopupDlg_OK>(), {370, 154}, true, false, "Go?"},
        FamilyCase{"OK_X", Make<Velmar_Srv_PopupDlg_OK_X>(), {370, 154}, false, false, "Go?"},
        FamilyCase{"TooltipSmall", Make<Velmar_Srv_PopupDlg_Tooltip_Small>(), {320, 150}, false, false, "Go?"},
        FamilyCase{"TooltipLarge", Make<Velmar_Srv_PopupDlg_Tooltip_Large>(), {320, 120}, false, false, "Go?"},
        FamilyCase{"EndProgram", Make<CVelmar_Srv_PopupDlg_EndProgram>(), {370, 154}, true, true, "TabGo?"},
        FamilyCase{"Disconnect", Make<CVelmar_Srv_PopupDlg_Disconnect>(), {370, 154}, true, true, "TabGo?"},
        FamilyCase{"Choice", Make<Velmar_Srv_PopupDlg_Choice>(), {370, 154}, true, true, "Tab Go?"}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

// Messages posted to a popup can end it without a click, and the result tells which way it ended.
// The choice answers UM_SRV_CLOSE_CHOICE and the OK popup UM_SRV_HIDE.
TEST(PopupMessages, FromOutsideTheyEndTheirPopupOnly) {
  Velmar_Srv_PopupDlg_Choice choice;
  EXPECT_EQ(RunModal<CSrvModalPopup>(choice, [](CSrvModalPopup& d) { d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0); }),
            kChoiceClosedFromOutside);
  // From a worker thread, as the tablet's disconnect does.
  EXPECT_EQ(RunModal<CSrvModalPopup>(choice,
                                     [](CSrvModalPopup& d) {
                                       // The GUI thread waits in join() here, so PostMessage has
                                       // to return without waiting for the popup to handle the
                                       // message; otherwise the two threads would wait for each
                                       // other.
                                       std::thread([&d] { d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0); }).join();
                                     }),
            kChoiceClosedFromOutside);

  Velmar_Srv_PopupDlg_OK ok;
  EXPECT_EQ(RunModal<CSrvModalPopup>(ok, [](CSrvModalPopup& d) { d.PostMessage(UM_SRV_HIDE, 0, 0); }), IDOK);
  // Each ignores the other's message.
  EXPECT_EQ(RunModal<CSrvModalPopup>(ok,
                                     [](CSrvModalPopup& d) {
                                       d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0);
                                       // The 200 ms leave time for the posted message to be
                                       // handled first. IDCANCEL is a result that neither message
                                       // gives, so getting it back proves that the popup was still
                                       // open when the timer ended it.
                                       QTimer::singleShot(200, &d, [&d] { d.done(IDCANCEL); });
                                     }),
            IDCANCEL);
  EXPECT_EQ(RunModal<CSrvModalPopup>(choice,
                                     [](CSrvModalPopup& d) {
                                       d.PostMessage(UM_SRV_HIDE, 0, 0);
                                       QTimer::singleShot(200, &d, [&d] { d.done(IDCANCEL); });
                                     }),
            IDCANCEL);
}

// Captionless popups drag by a free spot; the small help bubble does not move.
TEST(PopupDrag, ByAnyFreeSpot) {
  struct Case {
    const char* name;
    std::unique_ptr<QDialog> dlg;
    bool moves;
  };
  // Filled by push_back because a Case owns its popup through a unique_ptr and cannot be copied,
  // which an initializer list would require.
  std::vector<Case> cases;
  cases.push_back({"Choice", std::make_unique<Velmar_Srv_PopupDlg_Choice>(), true});
  cases.push_back({"TooltipSmall", std::make_unique<Velmar_Srv_PopupDlg_Tooltip_Small>(), false});
  cases.push_back({"Popup", std::make_unique<CDlgPopup>(nullptr, [] { return QStringLiteral("OK"); }), true});
  cases.push_back({"ToolTip", std::make_unique<CDlgToolTip>(), true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDialog& d = *c.dlg;
    d.move(100, 100);
    d.show();
    // The drag covers 20 to the right and 10 down, so a popup that starts at (100, 100) should end
    // at (120, 110). Only the starting point has to be free of controls.
    const QPoint from(300, 15), to(320, 25);
    QMouseEvent press(QEvent::MouseButtonPress, from, d.mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(&d, &press);
    // The global point is worked out before the event is sent, while the popup is still in its old
    // place, so the travel is exactly the difference between the two points.
    QMouseEvent move(QEvent::MouseMove, to, d.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&d, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, d.mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(&d, &release);
    EXPECT_EQ(d.pos(), c.moves ? QPoint(120, 110) : QPoint(100, 100));
    d.hide();
  }
}

// The caller's window, a second window and the popup under test. It is not modal, so ShowPopup
// returns at once and the tests look at the windows directly, without RunModal.
class MessagePopup : public ::testing::Test {
 protected:
  void SetUp() override {
    main_.resize(400, 193);
    main_.show();
    other_.show();
    // The caption is handed over as a function, not as a text, so a test can change caption_ and
    // see the new value at the next ShowPopup.
    popup_ = std::make_unique<CDlgPopup>(&main_, [this] { return caption_; });
  }
  QWidget main_;
  QWidget other_;
  QString caption_ = QStringLiteral("OK");
  // Declared last so that it is destroyed first. The popup is a child of main_, and if main_ went
  // first it would delete a popup that this pointer still owns.
  std::unique_ptr<CDlgPopup> popup_;
};

// One full round: showing disables the caller and remembers it, and OK hides the popup, enables
// the caller and forgets it.
TEST_F(MessagePopup, ShowingDisablesTheCallerAndOkEnablesIt) {
  popup_->ShowPopup(0, &main_, QStringLiteral("Title"), QStringLiteral("Logging in"));
  EXPECT_TRUE(popup_->isVisible());
  EXPECT_FALSE(main_.isEnabled());
  EXPECT_TRUE(popup_->isEnabled()) << "the popup stays usable over its disabled parent";
  EXPECT_EQ(popup_->CalledParent(), &main_);
  EXPECT_EQ(popup_->GetMessageText(), QStringLiteral("Logging in"));
  EXPECT_EQ(popup_->Title()->text(), QStringLiteral("Title"));

  QTest::mouseClick(popup_->OkButton(), Qt::LeftButton);
  EXPECT_FALSE(popup_->isVisible());
  EXPECT_TRUE(main_.isEnabled());
  EXPECT_EQ(popup_->CalledParent(), nullptr);
}

// On a visible popup only the texts and the button change: no other window is disabled and the
// caller kept is the first.
TEST_F(MessagePopup, ShowingAgainWhileVisibleChangesOnlyTheTexts) {
  // The first argument decides about the button: 1 hides it, 2 leaves it as it is and 0 shows it.
  // The test goes through 1, 2 and 0 on a popup that stays visible throughout.
  popup_->ShowPopup(1, &main_, QStringLiteral("Title"), QStringLiteral("Logging in"));
  EXPECT_TRUE(popup_->OkButton()->isHidden());
  caption_ = QStringLiteral("Close");
  // Names another window as caller, which must have no effect while the popup is up: other_ stays
  // enabled and main_ stays the remembered caller.
  popup_->ShowPopup(2, &other_, QStringLiteral("Title 2"), QStringLiteral("Logged in"));
  EXPECT_TRUE(popup_->OkButton()->isHidden()) << "mode 2 leaves the button";
  EXPECT_EQ(popup_->GetMessageText(), QStringLiteral("Logged in"));
  EXPECT_EQ(popup_->Title()->text(), QStringLiteral("Title 2"));
  // The caption is renewed even though the button is hidden, so it is right when mode 0 brings the
  // button back.
  EXPECT_EQ(popup_->OkButton()->text(), QStringLiteral("Close"));
  EXPECT_TRUE(other_.isEnabled());
  EXPECT_EQ(popup_->CalledParent(), &main_);
  popup_->ShowPopup(0, &other_, QStringLiteral("Title 2"), QStringLiteral("Logged in"));
  EXPECT_TRUE(popup_->OkButton()->isVisible());
}

TEST_F(MessagePopup, EnterIsOkAndEscIsCancelAndBothEnableTheCaller) {
  struct Case {
    const char* how;
    std::function<void(CDlgPopup&)> end;
  };
  const Case cases[] = {
      {"Enter", [](CDlgPopup& p) { Key(&p, Qt::Key_Return); }},
      {"Esc", [](CDlgPopup& p) { Key(&p, Qt::Key_Escape); }},
      {"Alt+F4", [](CDlgPopup& p) { p.close(); }},
      {"hidden from outside", [](CDlgPopup& p) { p.HidePopup(); }},
  };
  // All four ways run on the same popup, so each pass also shows that the one before left it fit
  // to be shown again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    popup_->ShowPopup(0, &main_, QStringLiteral("T"), QStringLiteral("M"));
    // Makes sure the caller really was disabled; otherwise finding it enabled afterwards would say
    // nothing.
    ASSERT_FALSE(main_.isEnabled());
    c.end(*popup_);
    EXPECT_FALSE(popup_->isVisible());
    EXPECT_TRUE(main_.isEnabled());
    EXPECT_EQ(popup_->CalledParent(), nullptr);
  }
}

// After a Cancel the popup forgets its caller: a later showing for another window enables only
// that one when it ends, not the first one, which something else may have disabled since.
TEST_F(MessagePopup, CancelForgetsTheCallerAsOkDoes) {
  popup_->ShowPopup(0, &main_, QStringLiteral("T"), QStringLiteral("M"));
  Key(popup_.get(), Qt::Key_Escape);
  main_.setEnabled(false);  // a modal window of its own, say
  popup_->ShowPopup(0, &other_, QStringLiteral("T"), QStringLiteral("M"));
  EXPECT_FALSE(other_.isEnabled());
  QTest::mouseClick(popup_->OkButton(), Qt::LeftButton);
  EXPECT_TRUE(other_.isEnabled());
  EXPECT_FALSE(main_.isEnabled());
}

// Unlike the modal popups above, the help bubble does end on the keyboard: Enter gives the same
// result as its button, and Esc gives IDCANCEL.
TEST(HelpBubble, EnterGivesOkAndEscCancel) {
  struct Case {
    const char* how;
    std::function<void(CDlgToolTip&)> end;
    int result;
  };
  const Case cases[] = {
      {"Enter", [](CDlgToolTip& d) { Key(&d, Qt::Key_Return); }, IDOK},
      {"Esc", [](CDlgToolTip& d) { Key(&d, Qt::Key_Escape); }, IDCANCEL},
      {"OK", [](CDlgToolTip& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); }, IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // A new bubble for each way of ending, so no result or text is left over from the last one.
    CDlgToolTip tip;
    tip.SetButtonText(QStringLiteral("OK"));
    tip.SetText(QStringLiteral("Starts the server with the computer."));
    EXPECT_EQ(RunModal<CDlgToolTip>(tip,
                                    [&](CDlgToolTip& d) {
                                      EXPECT_EQ(d.Text()->text(), QStringLiteral("Starts the server with the computer."));
                                      EXPECT_EQ(d.OkButton()->text(), QStringLiteral("OK"));
                                      EXPECT_TRUE(d.CloseBox()->isHidden());
                                      EXPECT_EQ(d.size(), QSize(320, 244));
                                      c.end(d);
                                    }),
              c.result);
  }
}

// Takes the place of the main window's message queue and keeps just the message numbers, in order.
// The other arguments are ignored, and an attached SrvPosted is freed when the call returns.
class RecordingPoster : public SrvWindowPoster {
 public:
  bool PostMessage(UINT message, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) override {
    posted.push_back(message);
    return true;
  }
  std::vector<UINT> posted;
};

TEST(DownloadWindow, CancelRestoresTheMainWindowAndAsksItToCancel) {
  QWidget main;
  // Starts minimised so that the check after the click can tell that Cancel brought the window
  // back.
  main.showMinimized();
  RecordingPoster poster;
  // QPointer turns null when the window is deleted, which the end of the test waits for. A plain
  // pointer would be left dangling.
  QPointer<CVelmar_Srv_Popup_Progressbar> progress = new CVelmar_Srv_Popup_Progressbar(&main, poster);
  progress->show();
  EXPECT_EQ(progress->Bar()->minimum(), 1);
  EXPECT_EQ(progress->Bar()->maximum(), 100);
  progress->SetPos(42);
  EXPECT_EQ(progress->Bar()->value(), 42);

  QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
  // Compares the whole list, so a second message or a different one fails as well.
  EXPECT_EQ(poster.posted, std::vector<UINT>{UM_SRV_CANCEL_DOWNLOAD});
  EXPECT_FALSE(main.isMinimized());

  // The deletion may need the event loop, so the test waits for it instead of checking at once.
  progress->DestroyWindow();
  ASSERT_QT_WAIT(progress.isNull(), 2000) << "destroying the window deletes it";
}

// Every image the windows name, at its size. Where a white title sits, the band is dark.
TEST(ServerImages, EveryImageAtItsSizeWithADarkTitleBand) {
  struct Case {
    unsigned id;
    QSize size;
    // Whether the image has the dark band that a white title is drawn on.
    bool band;
  };
  const Case cases[] = {
      {1036, {400, 193}, true}, {285, {370, 204}, true}, {211, {370, 154}, true}, {245, {370, 154}, true},
      {214, {370, 154}, true},  {252, {370, 154}, true}, {254, {370, 154}, true}, {286, {320, 244}, false},
      {220, {320, 150}, false},
      // buttons: Option; Display and Google; Disconnect; information; link, minimise, hide
      {145, {88, 28}, false}, {160, {88, 28}, false}, {159, {88, 28}, false},
      {146, {98, 28}, false}, {162, {98, 28}, false}, {161, {98, 28}, false},
      {147, {88, 28}, false}, {158, {88, 28}, false}, {163, {88, 28}, false}, {153, {88, 28}, false},
      {144, {75, 18}, false}, {164, {75, 18}, false}, {165, {75, 18}, false},
      {175, {16, 16}, false}, {177, {16, 16}, false}, {176, {16, 16}, false},
      {178, {16, 16}, false}, {180, {16, 16}, false}, {179, {16, 16}, false},
      {181, {16, 16}, false}, {174, {16, 16}, false}, {182, {16, 16}, false},
      // indicators and lamp
      {142, {23, 14}, false}, {143, {23, 14}, false}, {155, {29, 19}, false}, {154, {29, 19}, false},
      // popup buttons and the help close box
      {198, {70, 28}, false}, {197, {70, 28}, false}, {199, {70, 28}, false},
      {202, {59, 25}, false}, {201, {59, 25}, false}, {203, {59, 25}, false},
      {208, {16, 16}, false}, {207, {16, 16}, false}, {209, {16, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const QImage image = LoadBitmapResource(c.id);
    // Stops the whole test at the first image that does not load; the trace above names its id.
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), c.size);
    // Images with a band are probed at three points of the title's rectangle, which spans x 29 to
    // 228 and y 4 to 23: near its top left, at its middle and at its bottom right corner.
    if (!c.band) continue;
    // Under the title (29, 4, 200, 20): dark; the body below: light.
    for (QPoint at : {QPoint(30, 5), QPoint(128, 14), QPoint(228, 23)})
      EXPECT_LT(qGray(image.pixel(at)), 80) << at.x() << "," << at.y();
    EXPECT_GT(qGray(image.pixel(185, 60)), 200);
  }
  // The program's own: not the tray program's images of the same ids.
  EXPECT_FALSE(QFile::exists(QStringLiteral(":/PNG/142.png")));
}

// Pictures for a person to look at: each popup, as shown.
TEST(ServerImages, Pictures) {
  // Only a failure to write the file fails the test; the name is added to the message so the popup
  // can be found.
  auto save = [](QWidget& w, const char* name) {
    EXPECT_TRUE(w.grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(name)))) << name;
  };
  struct Family {
    const char* name;
    std::unique_ptr<CSrvModalPopup> dlg;
    const char* message;
  };
  std::vector<Family> family;
  family.push_back({"srv_popup_ok.png", std::make_unique<Velmar_Srv_PopupDlg_OK>(),
                    "The tablet's program is newer than this server. Please update the server."});
  family.push_back({"srv_popup_ok_x.png", std::make_unique<Velmar_Srv_PopupDlg_OK_X>(), "Please enter the code."});
  family.push_back({"srv_popup_tooltip_small.png", std::make_unique<Velmar_Srv_PopupDlg_Tooltip_Small>(),
                    "Tablets that know the connection code connect without asking."});
  family.push_back({"srv_popup_tooltip_large.png", std::make_unique<Velmar_Srv_PopupDlg_Tooltip_Large>(),
                    "Starts the server with the computer."});
  family.push_back({"srv_popup_endprogram.png", std::make_unique<CVelmar_Srv_PopupDlg_EndProgram>(),
                    "Do you want to exit the program?"});
  family.push_back({"srv_popup_disconnect.png", std::make_unique<CVelmar_Srv_PopupDlg_Disconnect>(),
                    "Do you want to disconnect the tablet?"});
  family.push_back({"srv_popup_choice.png", std::make_unique<Velmar_Srv_PopupDlg_Choice>(),
                    "wants to connect. Allow it?"});
  for (Family& f : family) {
    f.dlg->m_strTitle = QStringLiteral("Zelnor Windows Server");
    f.dlg->m_strOK = QStringLiteral("OK");
    f.dlg->m_strCancel = QStringLiteral("Cancel");
    f.dlg->m_strPrefix = QStringLiteral("(Galaxy Tab)");
    f.dlg->m_strMessage = QString::fromUtf8(f.message);
    // A modal popup has to be grabbed from inside its own loop, because DoModal returns only after
    // it has ended.
    RunModal<CSrvModalPopup>(*f.dlg, [&](CSrvModalPopup& d) {
      save(d, f.name);
      d.done(IDOK);
    });
  }
  QWidget main;
  main.show();
  CDlgPopup popup(&main, [] { return QStringLiteral("OK"); });
  // Not modal, so the picture can be taken right after the call. HidePopup then enables `main`
  // again.
  popup.ShowPopup(0, &main, QStringLiteral("Zelnor Windows Server"),
                  QStringLiteral("Collecting the log files.\nPlease wait."));
  save(popup, "srv_popup_message.png");
  popup.HidePopup();
  CDlgToolTip tip;
  tip.SetButtonText(QStringLiteral("OK"));
  tip.SetText(QStringLiteral("The server checks for a newer version at every start and offers it."));
  RunModal<CDlgToolTip>(tip, [&](CDlgToolTip& d) {
    save(d, "srv_popup_tooltip.png");
    d.done(IDOK);
  });
  RecordingPoster poster;
  auto* progress = new CVelmar_Srv_Popup_Progressbar(&main, poster);
  progress->SetPos(60);
  progress->show();
  save(*progress, "srv_popup_progress.png");
  progress->DestroyWindow();
}

// ---- The language table's texts in the popups that show them ----

// A popup shown with a title, a prefix, a message and a button caption; `look` runs while it
// shows, with its title (none for the help bubbles) and its message.
using PopupLook = std::function<void(QWidget& popup, const QLabel* title, const QLabel& message)>;
using ShowPopup = std::function<void(const QString& title, const QString& prefix, const QString& message,
                                     const QString& ok, const PopupLook& look)>;

// Wraps a modal popup type as a ShowPopup. A new popup is made at each call, after the language
// was set, so its fonts are in the current face.
template <typename P>
ShowPopup Modal() {
  return [](const QString& title, const QString& prefix, const QString& message, const QString& ok,
            const PopupLook& look) {
    P popup;
    popup.m_strTitle = title;
    popup.m_strPrefix = prefix;
    popup.m_strMessage = message;
    popup.m_strOK = ok;
    // Both buttons get the same caption. Popups without a Cancel button are given it too.
    popup.m_strCancel = ok;
    RunModal<CSrvModalPopup>(popup, [&](CSrvModalPopup& d) {
      // Title() may be null, so it is passed on as a pointer, while the message has to exist and
      // is passed as a reference.
      look(d, d.Title(), *d.Message());
      d.done(IDOK);
    });
  };
}

// Ignores the prefix, and needs no RunModal because the popup does not block. From here on this
// function hides the fixture class of the same name, so that fixture's TEST_F cases have to stay
// above it.
ShowPopup MessagePopup() {
  return [](const QString& title, const QString&, const QString& message, const QString& ok, const PopupLook& look) {
    CDlgPopup popup(nullptr, [ok] { return ok; });
    // No caller is named, so there is no window to disable or to enable again.
    popup.ShowPopup(0, nullptr, title, message);
    look(popup, popup.Title(), *popup.Message());
    popup.HidePopup();
  };
}

// The bubble has neither title nor prefix: both arguments are dropped, and `look` gets a null
// title.
ShowPopup HelpBubble() {
  return [](const QString&, const QString&, const QString& message, const QString& ok, const PopupLook& look) {
    CDlgToolTip tip;
    tip.SetButtonText(ok);
    tip.SetText(message);
    RunModal<CDlgToolTip>(tip, [&](CDlgToolTip& d) {
      look(d, nullptr, *d.Text());
      d.done(IDOK);
    });
  };
}

using srv_test::InFaceOf;
using srv_test::kLanguages;
using srv_test::Language;
using srv_test::TextFits;

// Reads the table from the directory in ZELNOR_BIN_DIR, or from the current one if that is not
// set. The slash is added here, so the variable needs none at its end.
SrvStringTable ShippedTable(uint32_t language) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return LoadStringTable(std::string(bin ? bin : ".") + "/", language);
}

// A case per language, in the language's face (set as the main window sets it).
class InLanguage : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override { SetSrvFontLanguage(GetParam().code); }
  // The language is shared by the whole process, so it goes back to Korean, its value at the
  // start, and later tests do not depend on the order of the cases.
  void TearDown() override { SetSrvFontLanguage(VELMAR_LANGUAGE_KOREAN); }
};

// Every character of every text of a language is in that language's face, not left to a
// fall-back face of the machine (or to a box): Japanese needs its kana close set and the
// Japanese forms of kanji, which the Korean face does not have. The names of the languages in
// their own script are each in its own language's face.
TEST_P(InLanguage, EveryCharacterOfTheTableIsInTheLanguagesFace) {
  // QRawFont looks at one face alone. Ordinary text drawing would quietly take a missing character
  // from another face and hide the gap.
  const QRawFont face = QRawFont::fromFont(SrvFont(15, 700));
  ASSERT_TRUE(face.isValid());
  ASSERT_TRUE(InFaceOf(SrvFont(15, 700), GetParam())) << "the face is installed (install-deps)";
  const SrvStringTable table = ShippedTable(GetParam().code);
  int characters = 0;
  for (int i = 0; i < kSrvTextCount; ++i) {
    const auto key = static_cast<SrvText>(i);
    const QString keyName = QString::fromStdU16String(kSrvTextKeys[i]);
    // The language names are checked below; Chinese is not offered (no face here).
    if (key == SrvText::T00031 || key == SrvText::T00032 || key == SrvText::T00037) continue;
    if (key == SrvText::T00033 || key == SrvText::T00034) continue;
    const QString text = QString::fromStdU16String(table[key]);
    EXPECT_NE(text, QStringLiteral("ERROR")) << keyName.toStdString();
    QString missing;
    // UCS-4 makes a character outside the basic plane one item; in UTF-16 it would be two halves
    // that no face supports singly.
    for (char32_t c : text.toUcs4()) {
      ++characters;
      if (!face.supportsCharacter(c)) missing += QString::fromUcs4(&c, 1);
    }
    EXPECT_TRUE(missing.isEmpty()) << keyName.toStdString() << " " << GetParam().tag << " has no glyph in "
                                   << face.familyName().toStdString() << " for \"" << missing.toStdString()
                                   << "\" in \"" << text.toStdString() << "\"";
  }
  // An empty or missing table would have no characters to fail on, so the test also demands a
  // plausible number of them.
  EXPECT_GT(characters, 1000) << "the table has its texts";
  // The number picks the face the name is checked in: 0 Korean, 1 English, 2 Japanese. It does not
  // depend on which language's table is loaded.
  for (const auto& [key, own] : {std::pair{SrvText::T00031, 0}, std::pair{SrvText::T00032, 1},
                                 std::pair{SrvText::T00037, 2}}) {
    const QString name = QString::fromStdU16String(table[key]);
    const QRawFont ownFace = QRawFont::fromFont(QFont(LanguageFontFace(
        own == 0 ? UiLanguage::kKorean : own == 1 ? UiLanguage::kEnglish : UiLanguage::kJapanese)));
    for (char32_t c : name.toUcs4()) EXPECT_TRUE(ownFace.supportsCharacter(c)) << name.toStdString();
  }
}

// A widget made in one language's face takes the next language's, size and weight kept; a
// font of another face (the display dialog's Arial) stays.
TEST_P(InLanguage, WidgetsTakeTheNextLanguagesFace) {
  QLabel label;
  label.setFont(SrvFont(15, 700));
  QLabel arial;
  arial.setFont(SrvFont(QStringLiteral("Arial"), -12, 400));
  // Taken once before the loop, so a size that drifted a little at each change of language would
  // be noticed.
  const int pixels = label.font().pixelSize();
  for (const Language& next : kLanguages) {
    SetSrvFontLanguage(next.code);
    EXPECT_TRUE(InFaceOf(label.font(), next)) << next.tag;
    EXPECT_TRUE(InFaceOf(SrvFont(13, 400), next)) << next.tag;
    EXPECT_EQ(label.font().pixelSize(), pixels);
    EXPECT_EQ(label.font().weight(), QFont::Bold);
    // family() gives the requested name, not the substituted face. It never equals the previous
    // language face, so SetSrvFontLanguage passes this label by.
    EXPECT_EQ(arial.font().family(), QStringLiteral("Arial"));
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, InLanguage, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return std::string(info.param.tag); });

// Every popup and the texts the server gives it (the callers' keys); the admission question's
// prefix is a long tablet name, the closing word of the update names where the installer went.
struct PopupUse {
  // Part of the test names and of the picture files, so each entry needs its own; that is why the
  // second use of the OK popup is called OK_installer.
  const char* popup;
  ShowPopup show;
  std::vector<SrvText> keys;
  const char* prefix = "";
  const char* arg = nullptr;  // in place of the text's %1
};

// Called while gtest registers the tests and again by each test. It therefore holds functions that
// make popups when they are called, not popups.
std::vector<PopupUse> PopupUses() {
  return {
      {"Message", MessagePopup(),
       {SrvText::T00195, SrvText::T00199, SrvText::T00203, SrvText::T00204, SrvText::T00208, SrvText::T00209,
        SrvText::T00220, SrvText::T00241, SrvText::T00242, SrvText::T00280, SrvText::T00197}},
      {"OK", Modal<Velmar_Srv_PopupDlg_OK>(),
       {SrvText::T00025, SrvText::T00040, SrvText::T00052, SrvText::T00053, SrvText::T00245}},
      {"OK_X", Modal<Velmar_Srv_PopupDlg_OK_X>(), {SrvText::T00026}},
      {"TooltipSmall", Modal<Velmar_Srv_PopupDlg_Tooltip_Small>(), {SrvText::T00027}},
      {"TooltipLarge", Modal<Velmar_Srv_PopupDlg_Tooltip_Large>(),
       {SrvText::T00022, SrvText::T00028, SrvText::T00029, SrvText::T00038}},
      {"EndProgram", Modal<CVelmar_Srv_PopupDlg_EndProgram>(), {SrvText::T00049}},
      {"Disconnect", Modal<CVelmar_Srv_PopupDlg_Disconnect>(), {SrvText::T00013, SrvText::T00055, SrvText::T00056}},
      {"Choice", Modal<Velmar_Srv_PopupDlg_Choice>(), {SrvText::T00007}, "(Samsung Galaxy Tab S9 Ultra)"},
      {"OK_installer", Modal<Velmar_Srv_PopupDlg_OK>(), {SrvText::T00246}, "",
       "/home/zelnor/Downloads/Zelnor Windows Server Installer_2.0.15.exe"},
      {"HelpBubble", HelpBubble(), {SrvText::T00186}},
  };
}

struct PopupTextCase {
  std::string name;
  // An index into PopupUses(), which returns the same order at each call.
  size_t use;
  Language language;
};
// gtest finds this by its name and prints the case with it; otherwise it would print the bytes of
// the struct.
void PrintTo(const PopupTextCase& c, std::ostream* os) { *os << c.name; }

class PopupTexts : public ::testing::TestWithParam<PopupTextCase> {
 protected:
  // Has to come before any popup is made, because the face applies to fonts made from then on.
  void SetUp() override { SetSrvFontLanguage(GetParam().language.code); }
  void TearDown() override { SetSrvFontLanguage(VELMAR_LANGUAGE_KOREAN); }
};

// What the callers hand a popup is the table's text as it stands: the popup makes its line
// breaks, and the message fits the popup's area in the language's face, broken between words;
// the buttons' captions keep a margin.
TEST_P(PopupTexts, LineBreaksAreMadeAndTheMessageFits) {
  const PopupUse use = PopupUses()[GetParam().use];
  const Language language = GetParam().language;
  const SrvStringTable table = ShippedTable(language.code);
  // Looks up one text and reports a key the table lacks, which comes back as "ERROR".
  auto text = [&](SrvText key) {
    const QString t = QString::fromStdU16String(table[key]);
    EXPECT_NE(t, QStringLiteral("ERROR")) << "the table beside the program has the key";
    return t;
  };
  for (SrvText key : use.keys) {
    const std::string keyName = QString::fromStdU16String(kSrvTextKeys[static_cast<int>(key)]).toStdString();
    SCOPED_TRACE(keyName);
    // The checks below sit in a callback. Without this count a popup that never showed would pass
    // with none of them made.
    int seen = 0;
    const QString message = use.arg ? text(key).arg(QString::fromUtf8(use.arg)) : text(key);
    use.show(text(SrvText::T00020), QString::fromUtf8(use.prefix), message, text(SrvText::T00001),
             [&](QWidget& popup, const QLabel* title, const QLabel& message) {
               ++seen;
               // A backslash left in the shown text means that a line break of the table was not
               // converted.
               EXPECT_FALSE(message.text().contains(QLatin1Char('\\'))) << message.text().toStdString();
               EXPECT_TRUE(InFaceOf(message.font(), language));
               EXPECT_TRUE(TextFits(message));
               if (title) {
                 // The title has to fit in one line, so its plain width is compared with the
                 // label's.
                 EXPECT_LE(QFontMetrics(title->font()).horizontalAdvance(title->text()), title->width())
                     << title->text().toStdString();
               }
               for (const CxSkinButton* button : popup.findChildren<CxSkinButton*>()) {
                 // Asked relative to the popup: a button the popup itself has hidden is skipped,
                 // as is one without a caption.
                 if (button->isVisibleTo(&popup) && !button->text().isEmpty()) {
                   EXPECT_TRUE(srv_test::CaptionKeepsMargin(*button, 4));
                 }
               }
               // Popup, key and language are all in the name, so no picture overwrites another.
               const std::string path = zelnor_test::ScreenshotPath("srv-popup-" + std::string(use.popup) + "-" +
                                                                    keyName + "-" + language.tag + ".png");
               popup.grab().save(QString::fromStdString(path));
             });
    EXPECT_EQ(seen, 1) << "the popup showed";
  }
}

// One case for each pair of popup use and language; the ten uses give ten cases per language. The
// keys of a use are not cases of their own but run in a loop inside the test, told apart by its
// trace.
std::vector<PopupTextCase> PopupTextCases() {
  std::vector<PopupTextCase> cases;
  const std::vector<PopupUse> uses = PopupUses();
  for (size_t i = 0; i < uses.size(); ++i) {
    for (const Language& language : kLanguages) {
      cases.push_back({std::string(uses[i].popup) + "_" + language.tag, i, language});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shipped, PopupTexts, ::testing::ValuesIn(PopupTextCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
