// The main window's ticker on an X display with two notices while both are on screen: the
// picture is taken from the screen and saved with a checklist for a person. And the main
// window across the licence page (a web view) and the tray, with and without a window manager:
// the same X window in the same frame, drawn without OpenGL.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWebEngineView>
#include <QWebEnginePage>
#include <QWindow>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <sstream>
#include <memory>
#include <cstdio>
#include <string>

#include "app/pc_program_app.h"
#include "forms/agreement_form_dlg.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "window_manager.h"
#include "controls/notice_static.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "locale/locale.h"
#include "main_dlg/main_dlg.h"
#include "screenshot.h"
#include "web_view_trace.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
namespace plocale = zelnor::platform::locale;

int DiffersFrom(const QImage& image, const QRect& r, QColor background) {
  int count = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) count += image.pixelColor(x, y).rgb() != background.rgb() ? 1 : 0;
  }
  return count;
}

// The window as the X server shows it, once it shows what the window draws. When the two still
// differ after the wait (a part the window never repainted), both are kept beside the test's
// pictures.
QImage Shot(QWidget& w) {
  w.repaint();
  QImage painted = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (!w.mask().isEmpty()) {  // outside its shape (the rounded corners) the screen shows black
    QPainter outside(&painted);
    outside.setClipRegion(QRegion(painted.rect()) - w.mask());
    outside.fillRect(painted.rect(), Qt::black);
  }
  QImage shown;
  zelnor_test::QtWaitInLoop(
      [&] {
        shown = w.screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        return shown == painted;
      },
      10000, 50);
  if (shown != painted) {
    static int kept = 0;
    const std::string name = "notice_differs_" + std::to_string(++kept);
    painted.save(QString::fromStdString(zelnor_test::ScreenshotPath(name + "_painted.png")));
    shown.save(QString::fromStdString(zelnor_test::ScreenshotPath(name + "_shown.png")));
    std::fprintf(stderr, "the X server's picture differs from the window's painting: %s_*.png\n", name.c_str());
  }
  return shown;
}

TEST(NoticeScreens, TheTickerWithTwoNoticesAndTheirIcons) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() + "/string/string_table.xml"));
  GetAppStringTable().SetLanguage(1);
  fakecore::Reset();
  plocale::SetSimCountry("KR");
  plocale::SetSimToday({2026, 5, 1});
  theApp.m_strBinaryVersion = QStringLiteral("1.0.0.0");
  theApp.m_strNoticeLocale = QStringLiteral("KR,JP");
  theApp.m_UserSetting.m_UserSetting.Language = 1;
  theApp.m_arrNoticeBoard[1] = {
      {QStringLiteral("0.0.0~"), QStringLiteral("2026-01-01~"), QStringLiteral("notice"), QString(),
       QStringLiteral("New")},
      {QStringLiteral("0.0.0~"), QStringLiteral("2026-04-01~2026-05-31"), QStringLiteral("event"),
       QStringLiteral("https://www.zelnor.com/event"), QStringLiteral("Spring event")},
  };

  auto dlg = std::make_unique<CZelnorPCProgramDlg>();
  dlg->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
  theApp.SetMainWnd(dlg.get());
  ASSERT_TRUE(dlg->Create());
  dlg->move(40, 40);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  NoticeStatic& ticker = *dlg->m_pNoticeStatic;
  ticker.SetManualTimers(true);
  ASSERT_EQ(ticker.Entries().size(), 2u);
  EXPECT_TRUE(dlg->m_btnNextNotice.isEnabled());
  EXPECT_EQ(ticker.geometry(), QRect(20, 412, 660, 20));
  // Until the second notice comes in at the right edge: both are on screen.
  int guard = 0;
  while (ticker.VisibleList().size() < 2 && ++guard < 5000) {
    ticker.OnScrollTick();
    if (!ticker.ScrollTimerActive()) ticker.OnPauseTick();
  }
  ASSERT_EQ(ticker.VisibleList(), (std::vector<int>{0, 1}));
  const int x0 = ticker.Entries()[0]->m_arrX.front();
  const int x1 = ticker.Entries()[1]->m_arrX.front();
  EXPECT_EQ(x1, 658);
  const QImage window = Shot(*dlg);
  EXPECT_EQ(window.size(), QSize(742, 445));
  ASSERT_TRUE(window.save(QString::fromStdString(zelnor_test::ScreenshotPath("notice_ticker_window.png"))));
  const QImage both = window.copy(ticker.geometry());
  EXPECT_EQ(both.size(), QSize(660, 20));
  ASSERT_TRUE(both.save(QString::fromStdString(zelnor_test::ScreenshotPath("notice_ticker_both.png"))));
  zelnor_test::WriteChecklist("notice_ticker_both",
      "The ticker strip at the bottom of the main window (notice_ticker_window.png shows it in place)\n"
      "as the second notice comes in:\n"
      "- at the left, the notice icon and \"New\" in black\n"
      "- at the right edge, the event icon (its text starts just beyond the edge)\n"
      "- icons not cut at top or bottom, nothing drawn outside the strip\n");
  // Both occurrences are in the one picture on the screen.
  const QColor bg = ticker.m_crBackground;
  EXPECT_GT(DiffersFrom(both, QRect(std::max(2, x0 - 20), 2, 10, 15), bg), 10);
  EXPECT_GT(DiffersFrom(both, QRect(x0, 2, 20, 16), bg), 5);
  EXPECT_GT(DiffersFrom(both, QRect(x1 - 20, 2, 16, 15), bg), 30);

  // The event paused where its text follows its icon.
  guard = 0;
  while (ticker.ScrollTimerActive() && ++guard < 5000) ticker.OnScrollTick();
  ASSERT_EQ(ticker.VisibleList(), std::vector<int>{1});
  EXPECT_EQ(ticker.Entries()[1]->m_arrX.front(), 34);
  const QImage event = Shot(*dlg).copy(ticker.geometry());
  ASSERT_TRUE(event.save(QString::fromStdString(zelnor_test::ScreenshotPath("notice_ticker_event.png"))));
  zelnor_test::WriteChecklist("notice_ticker_event",
      "The ticker paused on the second notice: the event icon at the left edge, then \"Spring\n"
      "event\" in grey (it has a link), vertically centred; the rest of the strip empty.\n");
  EXPECT_GT(DiffersFrom(event, QRect(14, 2, 16, 15), bg), 30);
  EXPECT_GT(DiffersFrom(event, QRect(34, 2, 60, 16), bg), 20);
  EXPECT_EQ(DiffersFrom(event, QRect(300, 0, 350, 20), bg), 0);

  fakecore::Reset();
  theApp.SetMainWnd(nullptr);
  QCoreApplication::sendPostedEvents();
  dlg.reset();
  theApp.m_arrNoticeBoard[1].clear();
}

// The licence page (a web view) draws through OpenGL; had it been one of the main window's
// widgets, Qt would have made the whole main window anew as an OpenGL window, another X window that
// the window manager (or, without one, the X server) places anew. The main window keeps its X
// window, its frame and its raster drawing across the page, the home form and the tray, with and
// without a window manager; the page lies in windows inside it, and is gone once off screen.
struct PageVisitCase {
  const char* name;
  bool windowManager;
};
void PrintTo(const PageVisitCase& c, std::ostream* os) { *os << c.name; }

class MainWindowAcrossTheLicencePage : public ::testing::TestWithParam<PageVisitCase> {
 protected:
  void SetUp() override {
    if (GetParam().windowManager) {
      ASSERT_EQ(zelnor::testing::WindowManager::Start(), 0);
    } else {
      zelnor::testing::WindowManager::Stop();
    }
  }
};

// How much of `r` (root coordinates) the screen shows white, and how much dark (text).
struct PagePixels {
  int white = 0, dark = 0, all = 0;
};
PagePixels ReadPage(const QRect& r) {
  const QImage image = QGuiApplication::primaryScreen()
                           ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  PagePixels p;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int red = qRed(line[x]), green = qGreen(line[x]), blue = qBlue(line[x]);
      ++p.all;
      if (red > 245 && green > 245 && blue > 245) ++p.white;
      // QColor's lightness: the mean of the largest and the smallest component.
      if ((std::max({red, green, blue}) + std::min({red, green, blue})) / 2 < 100) ++p.dark;
    }
  }
  return p;
}

using zelnor_test::kEngineBoundMs;

// The licence's white page with its dark text over the Agreements form, on the screen. Read once
// the engine says the page is on its way, and then seldom: the engine's browser side runs on
// this thread.
::testing::AssertionResult PageDrawn(QWidget& main, QWidget& form, zelnor_test::WebViewTrace& trace) {
  if (!trace.WaitForPage(kEngineBoundMs)) return ::testing::AssertionFailure() << "the engine never ended the load\n" << trace.Text();
  const QRect area(main.mapToGlobal(form.geometry().topLeft()) + QPoint(2, 2), QSize(500, 340));
  PagePixels pixels;
  if (zelnor_test::QtWaitInLoop(
          [&] {
            pixels = ReadPage(area);
            trace.AddIfNew("screen", QStringLiteral("white %1, dark %2").arg(pixels.white).arg(pixels.dark));
            return pixels.white > pixels.all / 2 && pixels.dark > 200;
          },
          kEngineBoundMs, 200)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "white " << pixels.white << ", dark " << pixels.dark << " of " << pixels.all
                                       << "\n" << trace.Text();
}

// The main window on the X display (the fake core, a fake tray icon), exposed and with the
// keyboard, as after a user's click.
void OpenMainWindow(std::unique_ptr<CZelnorPCProgramDlg>& dlg, bool windowManager,
                    zelnor_test::FakeTrayIcon** tray = nullptr) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() + "/string/string_table.xml"));
  fakecore::Reset();
  theApp.m_strModulePath = QCoreApplication::applicationDirPath() + "/";
  dlg = std::make_unique<CZelnorPCProgramDlg>();
  auto icon = std::make_unique<zelnor_test::FakeTrayIcon>();
  if (tray) *tray = icon.get();
  dlg->SetTrayIcon(std::move(icon));
  theApp.SetMainWnd(dlg.get());
  ASSERT_TRUE(dlg->Create());
  dlg->move(60, 50);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  if (windowManager) {
    ASSERT_TRUE(zelnor::testing::SyncWithWindowManager());
    zelnor::testing::ActivateAsPager(dlg->winId());
  } else {
    dlg->activateWindow();
  }
  ASSERT_QT_WAIT(dlg->isActiveWindow(), 10000);
}

void CloseMainWindow(std::unique_ptr<CZelnorPCProgramDlg>& dlg) {
  fakecore::Reset();
  theApp.SetMainWnd(nullptr);
  QCoreApplication::sendPostedEvents();
  dlg.reset();
}

CAgreementFormDlg* AgreementForm(CZelnorPCProgramDlg& dlg) {
  return qobject_cast<CAgreementFormDlg*>(dlg.m_SubForms.m_arrForms.at(5).data());
}

// Where the keys go, as X and Qt see it, for a failure message.
std::string KeyboardState(CZelnorPCProgramDlg& dlg, CAgreementFormDlg& form) {
  std::ostringstream out;
  const auto className = [](QWidget* w) { return w ? w->metaObject()->className() : "none"; };
  out << std::hex << "X focus 0x" << zelnor::testing::KeyboardFocus() << ", main 0x" << dlg.winId();
  if (CWebViewWindow* page = form.m_pLicenseWindow) {
    out << ", page 0x" << page->winId() << ", frame 0x" << page->Frame()->winId() << "; Qt's is the page's "
        << (QGuiApplication::focusWindow() == page->windowHandle()) << ", the page's focus widget "
        << className(page->focusWidget());
  }
  out << ", the main window's " << (QGuiApplication::focusWindow() == dlg.windowHandle()) << ", focus widget "
      << className(QApplication::focusWidget());
  return out.str();
}

TEST_P(MainWindowAcrossTheLicencePage, KeepsItsXWindowAndFrame) {
  using zelnor::testing::WindowFrame;
  std::unique_ptr<CZelnorPCProgramDlg> dlg;
  OpenMainWindow(dlg, GetParam().windowManager);
  if (HasFatalFailure()) return;
  const uint64_t id = dlg->winId();
  const zelnor::testing::Frame frame = WindowFrame(id);
  ASSERT_GT(frame.width, 0);
  auto* form = AgreementForm(*dlg);
  ASSERT_NE(form, nullptr);

  std::unique_ptr<zelnor_test::WebViewTrace> trace;
  const auto checkShown = [&](bool withPage) {
    ASSERT_QT_WAIT(dlg->isVisible() && WindowFrame(id) == frame, 10000)
        << "frame " << WindowFrame(id).x << "," << WindowFrame(id).y << " " << WindowFrame(id).width << "x"
        << WindowFrame(id).height << ", was " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
    EXPECT_EQ(dlg->winId(), id) << "the main window was made anew";
    EXPECT_EQ(dlg->windowHandle()->surfaceType(), QSurface::RasterSurface);
    EXPECT_TRUE(dlg->findChildren<QWebEngineView*>().isEmpty()) << "a web view among the main window's widgets";
    if (!withPage) {
      EXPECT_EQ(form->m_pLicenseWindow, nullptr) << "the page outlived its form";
      return;
    }
    ASSERT_NE(form->m_pLicenseWindow, nullptr);
    ASSERT_NE(form->m_pLicenseview, nullptr);
    CWebViewWindow* page = form->m_pLicenseWindow;
    EXPECT_EQ(page->Frame()->parent(), dlg->windowHandle());
    // Inside the main window's X window: up to the root, the same frame.
    ASSERT_QT_WAIT(page->isVisible() && WindowFrame(page->winId()) == frame, 10000);
    // Over the form, drawn.
    EXPECT_TRUE(PageDrawn(*dlg, *form, *trace));
  };
  const struct {
    const char* name;
    std::function<void(CZelnorPCProgramDlg&)> step;
    bool shown;
    bool page;
    bool keys = false;
  } steps[] = {
      {"the licence page", [](CZelnorPCProgramDlg& d) { d.OnBnClickedButtonAgreements(); }, true, true, true},
      {"back to the home form", [](CZelnorPCProgramDlg& d) { d.OnBnClickedButtonHome(); }, true, false},
      {"to the tray", [](CZelnorPCProgramDlg& d) { d.hide(); }, false, false},
      {"back from the tray", [](CZelnorPCProgramDlg& d) { zelnor::shell::ShowAndActivate(&d); }, true, false},
      {"the licence page again", [](CZelnorPCProgramDlg& d) { d.OnBnClickedButtonAgreements(); }, true, true},
      {"to the tray from the page", [](CZelnorPCProgramDlg& d) { d.hide(); }, false, false},
      {"back from the tray to the page", [](CZelnorPCProgramDlg& d) { zelnor::shell::ShowAndActivate(&d); }, true, true},
      {"back to the home form again", [](CZelnorPCProgramDlg& d) { d.OnBnClickedButtonHome(); }, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.step(*dlg);
    if (s.page && form->m_pLicenseview) {
      trace = std::make_unique<zelnor_test::WebViewTrace>(form->m_pLicenseview);
      trace->WatchWindowOf(form->m_pLicenseWindow, "page");
      trace->WatchWindow(form->m_pLicenseWindow->Frame(), "frame");
      trace->WatchWindow(dlg->windowHandle(), "main");
    }
    if (!s.shown) {
      ASSERT_QT_WAIT(!dlg->isVisible(), 5000);
      EXPECT_EQ(form->m_pLicenseWindow, nullptr) << "the page stays while the window is in the tray";
      EXPECT_EQ(dlg->winId(), id);
      continue;
    }
    checkShown(s.page);
    if (::testing::Test::HasFatalFailure()) return;
    // Under the window manager of a desktop, the page shown has the keyboard: End, typed on the
    // X server's keyboard, scrolls it down. (Without one the engine in this test does not take
    // the keys its window gets.)
    if (!s.keys || !GetParam().windowManager) continue;
    zelnor_test::PageScrollY scroll(form->m_pLicenseview);
    ASSERT_TRUE(zelnor_test::QtWaitInLoop([&] { return scroll.Ask() == 0 && dlg->isActiveWindow(); }, 10000, 200));
    zelnor::testing::TypeKey("End");
    EXPECT_TRUE(zelnor_test::QtWaitInLoop([&] { return scroll.Ask() > 100; }, kEngineBoundMs, 200))
        << "the keys never reach the page: " << KeyboardState(*dlg, *form);
  }
  CloseMainWindow(dlg);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MainWindowAcrossTheLicencePage,
                         ::testing::Values(PageVisitCase{"NoWindowManager", false}, PageVisitCase{"Xfwm4", true}),
                         [](const ::testing::TestParamInfo<PageVisitCase>& info) { return std::string(info.param.name); });

// Whenever the main window is active on the Agreements form, the licence page has the keyboard,
// as a control of the window would: when it opens, and when the window comes back after the
// user left it: Alt+Tab to another program's window and back, minimised and restored from the
// window list, closed to the tray and brought back by the tray icon, or another program's window
// clicked over it and the tray icon clicked (under xfwm4).
enum class LeftBy { AltTab, Minimised, ToTheTray, Covered };
struct ComeBackCase {
  const char* name;
  LeftBy by;
};
void PrintTo(const ComeBackCase& c, std::ostream* os) { *os << c.name; }

class LicencePageKeyboard : public ::testing::TestWithParam<ComeBackCase> {
 protected:
  void SetUp() override { ASSERT_EQ(zelnor::testing::WindowManager::Start(), 0); }
};

TEST_P(LicencePageKeyboard, IsThePagesWheneverTheWindowIsActive) {
  namespace wm = zelnor::testing;
  std::unique_ptr<CZelnorPCProgramDlg> dlg;
  zelnor_test::FakeTrayIcon* tray = nullptr;
  OpenMainWindow(dlg, true, &tray);
  if (HasFatalFailure()) return;
  std::unique_ptr<wm::OtherProgramWindow> other;
  const uint64_t id = dlg->winId();
  CAgreementFormDlg* form = AgreementForm(*dlg);
  ASSERT_NE(form, nullptr);
  const QPoint beside = dlg->geometry().topLeft() + QPoint(60, 60);
  if (GetParam().by == LeftBy::AltTab) {
    // Alt+Tab goes back to the window used before: another program's, then the main window again.
    other = std::make_unique<wm::OtherProgramWindow>("another program", beside.x(), beside.y());
    ASSERT_NE(other->Window(), 0u) << "the other program's window did not come up";
    wm::ActivateAsPager(id);
    ASSERT_QT_WAIT(wm::ActiveWindow() == id && dlg->isActiveWindow(), 20000);
  }
  dlg->OnBnClickedButtonAgreements();

  // With the window active and the page loaded, End typed on the X keyboard scrolls the page
  // from its top to its end.
  const auto endScrollsThePage = [&] {
    ASSERT_QT_WAIT(wm::ActiveWindow() == id && dlg->isActiveWindow() && form->m_pLicenseview, 20000)
        << "active 0x" << std::hex << wm::ActiveWindow() << ", main 0x" << id;
    QWebEngineView* view = form->m_pLicenseview;
    zelnor_test::WebViewTrace trace(view);
    trace.WatchWindowOf(form->m_pLicenseWindow, "page");
    trace.WatchWindow(dlg->windowHandle(), "main");
    // What the user sees before a key.
    ASSERT_TRUE(PageDrawn(*dlg, *form, trace));
    view->page()->runJavaScript(QStringLiteral("window.scrollTo(0, 0)"));
    zelnor_test::PageScrollY scroll(view);
    ASSERT_TRUE(zelnor_test::QtWaitInLoop([&] { return scroll.Ask() == 0; }, kEngineBoundMs, 200));
    // The page itself says it has the keyboard.
    bool pageFocused = false;
    const auto askPage = [&] {
      view->page()->runJavaScript(QStringLiteral("document.hasFocus()"),
                                  [&pageFocused](const QVariant& v) { pageFocused = v.toBool(); });
    };
    askPage();
    EXPECT_TRUE(zelnor_test::QtWaitInLoop(
        [&] {
          if (!pageFocused) askPage();
          return pageFocused;
        },
        kEngineBoundMs, 200))
        << "the page never had the keyboard: " << KeyboardState(*dlg, *form) << "\n"
        << trace.Text();
    if (!pageFocused) return;
    wm::TypeKey("End");
    EXPECT_TRUE(zelnor_test::QtWaitInLoop([&] { return scroll.Ask() > 100; }, kEngineBoundMs, 200))
        << "the keys never reach the page: " << KeyboardState(*dlg, *form) << "\n"
        << trace.Text();
  };
  {
    SCOPED_TRACE("as the page opens");
    endScrollsThePage();
    if (HasFatalFailure()) return;
  }
  // The program's loop runs between the keys, as it does while a user types them.
  const auto pause = [](int ms) { QTest::qWait(ms); };
  switch (GetParam().by) {
    case LeftBy::AltTab: {
      const uint64_t otherId = other->Window();
      wm::SwitchWindowsByKeyboard(pause);
      ASSERT_QT_WAIT(wm::ActiveWindow() == otherId && !dlg->isActiveWindow(), 20000)
          << "active 0x" << std::hex << wm::ActiveWindow() << ", the other window 0x" << otherId << ", main 0x" << id
          << "; " << KeyboardState(*dlg, *form);
      wm::SwitchWindowsByKeyboard(pause);
      break;
    }
    case LeftBy::Minimised:
      dlg->OnBnClickedButtonMinimize();
      ASSERT_QT_WAIT(wm::WindowWmState(id) == wm::WmState::Iconic, 20000);
      wm::ActivateAsPager(id);  // the window list's click
      break;
    case LeftBy::ToTheTray:
      dlg->OnBnClickedButtonExit();
      ASSERT_QT_WAIT(!dlg->isVisible(), 20000);
      tray->Click(WM_LBUTTONDBLCLK);
      break;
    case LeftBy::Covered: {
      other = std::make_unique<wm::OtherProgramWindow>("another program", beside.x(), beside.y());
      const uint64_t otherId = other->Window();
      ASSERT_NE(otherId, 0u) << "the other program's window did not come up";
      wm::ActivateAsPager(otherId);  // the user's click on it
      ASSERT_QT_WAIT(wm::ActiveWindow() == otherId && !dlg->isActiveWindow() && wm::StacksAbove(otherId, id), 20000)
          << "active 0x" << std::hex << wm::ActiveWindow() << ", the other window 0x" << otherId << ", main 0x" << id;
      tray->Click(WM_LBUTTONDBLCLK);
      break;
    }
  }
  {
    SCOPED_TRACE("back in the window");
    endScrollsThePage();
  }
  CloseMainWindow(dlg);
}

INSTANTIATE_TEST_SUITE_P(Ways, LicencePageKeyboard,
                         ::testing::Values(ComeBackCase{"AltTab", LeftBy::AltTab},
                                           ComeBackCase{"Minimised", LeftBy::Minimised},
                                           ComeBackCase{"ToTheTray", LeftBy::ToTheTray},
                                           ComeBackCase{"Covered", LeftBy::Covered}),
                         [](const ::testing::TestParamInfo<ComeBackCase>& info) { return std::string(info.param.name); });

}  // namespace
