// The server's popups: how they end, what they show, where they sit, and the images they are
// drawn from.
#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qt_wait.h"
#include "screenshot.h"
#include "shell/gdiplus_bitmap.h"
#include "srv_dlg_popup.h"
#include "srv_dlg_tooltip.h"
#include "srv_popup_dlgs.h"
#include "srv_popup_progress.h"

namespace {

void Key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent e(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(w, &e);
}

// Runs `during` once `dlg` shows modally; the result DoModal gave. A popup that does not end
// within a few seconds ends with -1.
template <typename Dlg>
int RunModal(Dlg& dlg, const std::function<void(Dlg&)>& during) {
  QTimer::singleShot(0, &dlg, [&] {
    if (!dlg.isVisible()) return;
    during(dlg);
  });
  QTimer guard;  // this run's only: a later run of the same popup is not ended by it
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &dlg, [&] { dlg.done(-1); });
  guard.start(5000);
  return dlg.DoModal();
}

// Everything that should not end a modal popup: Enter, Esc, Alt+F4, the window manager's close.
void TryToEnd(QDialog& dlg) {
  Key(&dlg, Qt::Key_Return);
  Key(&dlg, Qt::Key_Enter);
  Key(&dlg, Qt::Key_Escape);
  Key(&dlg, Qt::Key_F4, Qt::AltModifier);
  dlg.close();
}

struct FamilyCase {
  const char* name;
  std::function<std::unique_ptr<CSrvModalPopup>()> make;
  QSize size;
  bool topmost;
  bool hasCancel;
  QString shown;  // the message shown for prefix "Tab" and message "Go?"
};

template <typename T>
std::function<std::unique_ptr<CSrvModalPopup>()> Make() {
  return [] { return std::make_unique<T>(); };
}

class PopupFamily : public ::testing::TestWithParam<FamilyCase> {
 protected:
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

TEST_P(PopupFamily, KeysAndCloseDoNotEndItOnlyItsButtons) {
  int shown = 0;
  const int result = RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    TryToEnd(d);
    shown = d.isVisible();
    QTest::mouseClick(d.OkButton(), Qt::LeftButton);
  });
  EXPECT_TRUE(shown) << "still open after Enter, Esc, Alt+F4 and close";
  EXPECT_EQ(result, IDOK);

  if (GetParam().hasCancel) {
    EXPECT_EQ(RunModal<CSrvModalPopup>(*dlg_, [](CSrvModalPopup& d) { QTest::mouseClick(d.CancelButton(), Qt::LeftButton); }),
              IDCANCEL);
  }
  if (dlg_->CloseBox()) {
    EXPECT_EQ(RunModal<CSrvModalPopup>(*dlg_, [](CSrvModalPopup& d) { QTest::mouseClick(d.CloseBox(), Qt::LeftButton); }),
              IDOK);
  }
}

TEST_P(PopupFamily, ShowsItsTextsWhereAndHowItWasAsked) {
  RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    EXPECT_EQ(d.Message()->text(), GetParam().shown);
    if (d.Title()) {
      EXPECT_EQ(d.Title()->text(), QStringLiteral("Zelnor"));
      EXPECT_EQ(d.Title()->geometry(), QRect(29, 4, 200, 20));
      EXPECT_EQ(d.Title()->palette().color(QPalette::WindowText), QColor(Qt::white));
    }
    EXPECT_EQ(d.OkButton()->text(), QStringLiteral("Yes"));
    if (d.CancelButton()) EXPECT_EQ(d.CancelButton()->text(), QStringLiteral("No"));
    EXPECT_EQ(d.pos(), QPoint(40, 30));
    EXPECT_EQ(d.size(), GetParam().size);
    EXPECT_EQ(bool(d.windowFlags() & Qt::WindowStaysOnTopHint), GetParam().topmost);
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    d.done(IDOK);
  });
  // A second showing reads the members anew.
  dlg_->m_strMessage = QStringLiteral("Again?");
  RunModal<CSrvModalPopup>(*dlg_, [&](CSrvModalPopup& d) {
    EXPECT_TRUE(d.Message()->text().endsWith(QStringLiteral("Again?"))) << d.Message()->text().toStdString();
    d.done(IDOK);
  });
}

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

TEST(PopupMessages, FromOutsideTheyEndTheirPopupOnly) {
  Velmar_Srv_PopupDlg_Choice choice;
  EXPECT_EQ(RunModal<CSrvModalPopup>(choice, [](CSrvModalPopup& d) { d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0); }),
            kChoiceClosedFromOutside);
  // From a worker thread, as the tablet's disconnect does.
  EXPECT_EQ(RunModal<CSrvModalPopup>(choice,
                                     [](CSrvModalPopup& d) {
                                       std::thread([&d] { d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0); }).join();
                                     }),
            kChoiceClosedFromOutside);

  Velmar_Srv_PopupDlg_OK ok;
  EXPECT_EQ(RunModal<CSrvModalPopup>(ok, [](CSrvModalPopup& d) { d.PostMessage(UM_SRV_HIDE, 0, 0); }), IDOK);
  // Each ignores the other's message.
  EXPECT_EQ(RunModal<CSrvModalPopup>(ok,
                                     [](CSrvModalPopup& d) {
                                       d.PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0);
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
    const QPoint from(300, 15), to(320, 25);
    QMouseEvent press(QEvent::MouseButtonPress, from, d.mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(&d, &press);
    QMouseEvent move(QEvent::MouseMove, to, d.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&d, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, d.mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(&d, &release);
    EXPECT_EQ(d.pos(), c.moves ? QPoint(120, 110) : QPoint(100, 100));
    d.hide();
  }
}

class MessagePopup : public ::testing::Test {
 protected:
  void SetUp() override {
    main_.resize(400, 193);
    main_.show();
    other_.show();
    popup_ = std::make_unique<CDlgPopup>(&main_, [this] { return caption_; });
  }
  QWidget main_;
  QWidget other_;
  QString caption_ = QStringLiteral("OK");
  std::unique_ptr<CDlgPopup> popup_;
};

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
  popup_->ShowPopup(1, &main_, QStringLiteral("Title"), QStringLiteral("Logging in"));
  EXPECT_TRUE(popup_->OkButton()->isHidden());
  caption_ = QStringLiteral("Close");
  popup_->ShowPopup(2, &other_, QStringLiteral("Title 2"), QStringLiteral("Logged in"));
  EXPECT_TRUE(popup_->OkButton()->isHidden()) << "mode 2 leaves the button";
  EXPECT_EQ(popup_->GetMessageText(), QStringLiteral("Logged in"));
  EXPECT_EQ(popup_->Title()->text(), QStringLiteral("Title 2"));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    popup_->ShowPopup(0, &main_, QStringLiteral("T"), QStringLiteral("M"));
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
  main.showMinimized();
  RecordingPoster poster;
  QPointer<CVelmar_Srv_Popup_Progressbar> progress = new CVelmar_Srv_Popup_Progressbar(&main, poster);
  progress->show();
  EXPECT_EQ(progress->Bar()->minimum(), 1);
  EXPECT_EQ(progress->Bar()->maximum(), 100);
  progress->SetPos(42);
  EXPECT_EQ(progress->Bar()->value(), 42);

  QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(poster.posted, std::vector<UINT>{UM_SRV_CANCEL_DOWNLOAD});
  EXPECT_FALSE(main.isMinimized());

  progress->DestroyWindow();
  ASSERT_QT_WAIT(progress.isNull(), 2000) << "destroying the window deletes it";
}

// Every image the windows name, at its size. Where a white title sits, the band is dark.
TEST(ServerImages, EveryImageAtItsSizeWithADarkTitleBand) {
  struct Case {
    unsigned id;
    QSize size;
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
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), c.size);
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
    RunModal<CSrvModalPopup>(*f.dlg, [&](CSrvModalPopup& d) {
      save(d, f.name);
      d.done(IDOK);
    });
  }
  QWidget main;
  main.show();
  CDlgPopup popup(&main, [] { return QStringLiteral("OK"); });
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

}  // namespace
