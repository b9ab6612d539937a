// The option form: its pages' stacking on each Windows profile, the language chosen on its
// page reaching every page, the mouse wheel, and pictures of the form at both ends.
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <algorithm>
#include <typeinfo>

#include "option_test_util.h"
#include "screenshot.h"

namespace {

using namespace option_test;

// Builds the option form under a simulated Windows version and checks its layout, messages and
// scrolling from the outside. The profile is process-wide and is read from a version string such
// as "6.1", so it has to be chosen before a form is made; the fixture selects "6.1" before and
// after each test. Language changes travel as posted messages, so the tests flush the event queue
// before they look at results. Wheel turns go through the application's own dispatch, so that an
// event a widget ignores can climb to the form. The last test swaps in the shipped string table
// and saves pictures with checklists.
void UseWindows(const char* version) {
  reg::WinVersionProfile profile;
  ASSERT_TRUE(reg::ProfileForVersion(version, &profile));
  reg::SetSimProfile(profile);
}

// Under "6.1" the form has the cursor page, seven pages in all. The tests that use m_pCursorPage
// or the content height 1176 depend on this starting profile.
class OptionForm : public OptionTest {
 protected:
  void SetUp() override {
    OptionTest::SetUp();
    UseWindows("6.1");
  }
  // Undoes a profile that a test switched to, such as "10.0", so that the choice does not leak
  // into the next test.
  void TearDown() override {
    UseWindows("6.1");
    OptionTest::TearDown();
  }
};

TEST_F(OptionForm, StacksItsPagesForEachWindowsProfile) {
  // types and tops run in parallel: entry i of each describes the page at index i of the form.
  struct Case {
    const char* windows;
    std::vector<const std::type_info*> types;
    std::vector<int> tops;
    int contentHeight;
  };
  // The pages from auto-tilt down are 121 pixels apart (571, 692, 813 and so on). "10.0" has no
  // cursor page, so the pages after it move up by 121: auto-start goes from 813 to 692, and the
  // content height from 1176 to 1055.
  const Case cases[] = {
      {"6.1",
       {&typeid(CScreenModeOptionDlg), &typeid(CAutoConnectOptionDlg), &typeid(CAutoTiltOptionDlg),
        &typeid(CCursorOptionDlg), &typeid(CAutoStartOptionDlg), &typeid(CAutoUpdateOptionDlg),
        &typeid(CLanguageOptionDlg)},
       {22, 296, 571, 692, 813, 934, 1055},
       1176},
      {"10.0",
       {&typeid(CScreenModeOptionDlg), &typeid(CAutoConnectOptionDlg), &typeid(CAutoTiltOptionDlg),
        &typeid(CAutoStartOptionDlg), &typeid(CAutoUpdateOptionDlg), &typeid(CLanguageOptionDlg)},
       {22, 296, 571, 692, 813, 934},
       1055},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    UseWindows(c.windows);
    // A new form is made for each profile, after the switch, because the set of pages depends on
    // the profile in force when the form is built.
    auto form = MakeForm();
    // Fatal on purpose: the loop below indexes m_arrOptionPages by the expected count and would
    // run past its end if pages were missing.
    ASSERT_EQ(form->m_arrOptionPages.size(), c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i) {
      SCOPED_TRACE(i);
      CDialogSK* page = form->m_arrOptionPages[i];
      // typeid on the dereferenced pointer gives the page's dynamic class, so this tells apart
      // pages that share the CDialogSK base.
      EXPECT_EQ(typeid(*page), *c.types[i]);
      EXPECT_EQ(page->parentWidget(), form.get());
      EXPECT_EQ(page->pos(), QPoint(22, c.tops[i]));
      EXPECT_EQ(page->width(), 495);
      // The form has not been shown yet, so isVisible() would be false for every page. isVisibleTo
      // asks whether the page would appear once the form does.
      EXPECT_TRUE(page->isVisibleTo(form.get()));
    }
    EXPECT_EQ(form->m_pCursorPage != nullptr, c.types.size() == 7);
    // m_rcWindow spans the whole content here, not the 359-pixel view through which it is seen.
    EXPECT_EQ(form->m_rcWindow.bottom - form->m_rcWindow.top, c.contentHeight);
    EXPECT_TRUE(form->m_bVScroll);
    form->show();
    ASSERT_NE(form->VerticalScrollBar(), nullptr);
    // The bar's range is the part of the content that does not fit the view: 1176 - 359 = 817 with
    // the cursor page, 1055 - 359 = 696 without it.
    EXPECT_EQ(form->VerticalScrollBar()->maximum(), c.contentHeight - 359);
  }
}

TEST_F(OptionForm, OtherLanguageIsStoredAndEveryPageTakesItsTexts) {
  // Declared before the form, so it is destroyed after it and is there to receive messages for the
  // form's whole life.
  FakeMainWindow main;
  auto form = MakeForm();
  form->show();
  // Which page got the form's relay, in order.
  struct Recorder : QObject {
    std::vector<QObject*> order;
    // Returning false lets the event go on to the page, which still has to load its new texts. The
    // Is() check must come before the cast, since the filter sees every kind of event the page
    // receives.
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (CUmEvent::Is(event) && static_cast<CUmEvent*>(event)->Message() == UM_CHANGE_LANGUAGE) order.push_back(watched);
      return false;
    }
  } recorder;
  for (CDialogSK* page : form->m_arrOptionPages) page->installEventFilter(&recorder);

  QComboBox& list = form->m_pLanguagePage->m_cmbLanguage;
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.itemText(0), QString::fromUtf8("한국어(대한민국)"));
  EXPECT_EQ(list.itemText(1), "English(USA)");
  ASSERT_EQ(list.currentIndex(), 0);
  // A real key press takes the path a user's choice takes. Calling setCurrentIndex would not show
  // that the keyboard reaches the list.
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.currentIndex(), 1);
  EXPECT_EQ(Stored("language"), 1u);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Language, 1);
  // The page's notice to the main window is posted, not sent, so it arrives only when the queue is
  // flushed. The stored value and the setting checked above are already changed before that.
  QCoreApplication::sendPostedEvents();
  // Comparing the whole list also fails on a second notice or on any other message.
  EXPECT_EQ(main.Messages(), (std::vector<std::pair<UINT, LPARAM>>{{UM_CHANGE_LANGUAGE, 0}}));
  EXPECT_TRUE(Pushes().empty()) << "the language is the program's alone";

  // The main window re-posts it to its forms.
  PostUmMessage(form.get(), UM_CHANGE_LANGUAGE, 0, 0);
  // The queue is flushed twice so that both the form's own message and those it posts on to its
  // pages while handling it are delivered before the order is read.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();
  // Whole vectors are compared, so a skipped page, a page told twice and a changed order all fail.
  EXPECT_EQ(recorder.order, std::vector<QObject*>(form->m_arrOptionPages.begin(), form->m_arrOptionPages.end()))
      << "each page once, in the form's order";

  EXPECT_EQ(form->m_pScreenModePage->m_stcTitle.WindowText(), En("T00087"));
  EXPECT_EQ(form->m_pScreenModePage->m_stcNote.WindowText(), En("T00126B"));
  EXPECT_EQ(form->m_pAutoConnectPage->m_stcTitle.WindowText(), En("T00011"));
  EXPECT_EQ(form->m_pAutoConnectPage->m_stcDescription.WindowText(), En("T00027"));
  EXPECT_EQ(form->m_pAutoConnectPage->m_btnSet.text(), En("T00252"));
  EXPECT_EQ(form->m_pAutoConnectPage->m_stcHint.WindowText(), En("T00269"));
  // These four pages share the COnOffOptionDlg base, so one loop can check them. Each pair holds
  // the string keys of the title and then the description.
  const std::pair<COnOffOptionDlg*, std::pair<const char*, const char*>> onOff[] = {
      {form->m_pAutoTiltPage, {"T00010", "T00028"}},
      {form->m_pCursorPage, {"T00223", "T00228"}},
      {form->m_pAutoStartPage, {"T00009", "T00029"}},
      {form->m_pAutoUpdatePage, {"T00021", "T00022"}},
  };
  for (const auto& [page, keys] : onOff) {
    SCOPED_TRACE(keys.first);
    EXPECT_EQ(page->m_stcTitle.WindowText(), En(keys.first));
    EXPECT_EQ(page->m_stcDescription.WindowText(), En(keys.second));
  }
  EXPECT_EQ(form->m_pLanguagePage->m_stcTitle.WindowText(), En("T00030")) << "the page that sent it too";
  EXPECT_EQ(form->m_pLanguagePage->m_stcDescription.WindowText(), En("T00038"));
}

// A wheel turn as the window system delivers it: to the widget under the mouse, and on to its
// parents for as long as nobody accepts it.
void Wheel(QWidget* target, int delta) {
  const QPointF local(2, 2);
  // A delta of 120 is one notch of an ordinary wheel, and a negative value turns it towards the
  // user, which scrolls down. The position is given both in the widget's coordinates and on the
  // screen.
  QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // Marks the event as coming from the window system; events built by a program do not carry this
  // flag.
  QSpontaneKeyEvent::setSpontaneous(&event);
  // QApplication::notify is what offers an unaccepted wheel event to the parents. Calling the
  // target's event() directly would end at the target, and a turn over a label would never reach
  // the form.
  qApp->notify(target, &event);
}

TEST_F(OptionForm, WheelScrollsTheFormOneStepExceptOverTheLanguageList) {
  auto form = MakeForm();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  // A twentieth of the scroll range, in whole numbers: 817 / 20 = 40. The lower bound of 5 does
  // not come into play at this height.
  const int step = std::max((1176 - 359) / 20, 5);
  CDialogSK* tilt = form->m_pAutoTiltPage;
  QComboBox& list = form->m_pLanguagePage->m_cmbLanguage;
  struct Case {
    const char* name;
    QWidget* target;
    int delta;
    int scroll;    // the form's position afterwards
    int language;  // the list's selection afterwards
  };
  // The cases build on each other and must stay in this order. The position goes 40, 80, 120 and
  // back to 80 for the upward turn; the two turns over the list leave it at 80 and move the
  // selection to 1 and back to 0.
  const Case cases[] = {
      {"over a page's text", &form->m_pAutoTiltPage->m_stcDescription, -120, step, 0},
      {"over a page", form->m_pScreenModePage, -120, 2 * step, 0},
      {"over an edit", &form->m_pAutoConnectPage->m_edtCode, -120, 3 * step, 0},
      {"over the form itself", form.get(), 120, 2 * step, 0},
      {"over the language list", &list, -120, 2 * step, 1},
      {"over the language list, back", &list, 120, 2 * step, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is handed straight to the target, so the target need not be in view. The language
    // page, for one, starts at 1055, far below what is visible at position 80.
    Wheel(c.target, c.delta);
    EXPECT_EQ(form->m_nScrollPos, c.scroll);
    // The tilt page starts at 571, so it stands at 531 after the first case and at 451 after the
    // third.
    EXPECT_EQ(tilt->y(), 571 - c.scroll) << "the pages moved with it";
    EXPECT_EQ(list.currentIndex(), c.language);
  }
}

// The form as a user sees it, top and bottom, with the program's own texts in English.
TEST_F(OptionForm, Screenshots) {
  // Replaces the table the fixture set up, so the pictures show the shipped wording. The table has
  // to be loaded before a language is chosen from it.
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QStringLiteral(ZELNOR_SHIPPED_STRING_TABLE)));
  ASSERT_TRUE(GetAppStringTable().SetLanguage(1));
  theApp.m_arrLanguageCode = {{0, QString::fromUtf8("한국어"), QString::fromUtf8("대한민국"), "korean", "ko"},
                              {1, "English", "USA", "english", "en"},
                              {2, QString::fromUtf8("日本語"), QString::fromUtf8("日本"), "japanese", "ja"}};
  // A reference to the program's live settings, not a copy. The values are filled in before
  // MakeForm so that the form is built from them, and they match the switches the checklists
  // describe.
  USER_SETTING_INFO& s = theApp.m_UserSetting.m_UserSetting;
  s.Language = 1;
  s.Core.AutoTilt = 1;
  s.AutoUpdate = 1;
  // The last argument is the length of the code, four characters, which is why the checklist
  // further down asks for four masked characters.
  theApp.m_UserSetting.UpdateAutoConnect(1, u"1234", 4);
  auto form = MakeForm();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

  const QImage top = form->grab().toImage();
  EXPECT_EQ(top.size(), QSize(542, 359));
  ASSERT_TRUE(top.save(QString::fromStdString(zelnor_test::ScreenshotPath("option_form_top.png"))));
  zelnor_test::WriteChecklist("option_form_top",
      "The option form at the top, English texts:\n"
      "- grey background, a scroll bar at the right edge\n"
      "- the screen-mode page: blue title band 'Screen mode', three radios Low/Normal/High, Normal on,\n"
      "  the description with its bullets\n"
      "- below it the automatic-connection page: title, switch on at the top right, description,\n"
      "  'Connection code' with its bullet, a masked code, the Save button\n"
      "- texts fit their places and nothing overlaps\n");

  // The automatic-connection page at the top: its code field and Set button.
  form->OnVScroll(SB_THUMBTRACK, form->m_pAutoConnectPage->y() - 22);
  // The page's y() is relative to the scrolled view, so taking it as a scroll position works only
  // while the form is still at 0. There it reads 296, and 296 - 22 = 274 leaves the page 22 pixels
  // below the top edge, where the first page stood before.
  const QImage code = form->grab().toImage();
  EXPECT_EQ(code.size(), QSize(542, 359));
  ASSERT_TRUE(code.save(QString::fromStdString(zelnor_test::ScreenshotPath("option_form_auto_connect.png"))));
  zelnor_test::WriteChecklist("option_form_auto_connect",
      "The option form scrolled to the automatic-connection page, English texts:\n"
      "- blue title band 'Auto connect' with the switch on at the top right\n"
      "- the description saying a code is set, 'Connection code' with its bullet and four masked\n"
      "  characters centred in the edit, the hint line under it, the Save button below\n"
      "- below it the auto-rotate page, switch on\n");

  // The maximum is 817 here, so the view shows the content from 817 down to 1176.
  form->OnVScroll(SB_THUMBTRACK, form->VerticalScrollBar()->maximum());
  const QImage end = form->grab().toImage();
  EXPECT_EQ(end.size(), QSize(542, 359));
  // Guards against a scroll that changes the position but not what is drawn, which the size check
  // alone would let through.
  EXPECT_NE(end, top);
  ASSERT_TRUE(end.save(QString::fromStdString(zelnor_test::ScreenshotPath("option_form_end.png"))));
  zelnor_test::WriteChecklist("option_form_end",
      "The option form scrolled to its end, English texts:\n"
      "- the cursor-fix, auto-start, auto-update and language pages, each a blue title band with a\n"
      "  white title over a white body with a bullet and a description\n"
      "- the switches at the top right: auto update on, the others off\n"
      "- the language list reads 'English(USA)'\n"
      "- 16 pixels of background below the last page\n");
}

}  // namespace
