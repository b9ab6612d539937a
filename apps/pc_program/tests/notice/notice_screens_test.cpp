// The main window's ticker on an X display with two notices while both are on screen: the
// picture is taken from the screen and saved with a checklist for a person. And the main
// window's surface: raster, but for the time the licence page (a web view) is on screen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScreen>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest/QTest>

#include <functional>
#include <memory>

#include "app/pc_program_app.h"
#include "controls/notice_static.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "locale/locale.h"
#include "main_dlg/main_dlg.h"
#include "screenshot.h"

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

// The window as the X server shows it, once what was just painted is drawn.
QImage Shot(QWidget& w) {
  w.repaint();
  QTest::qWait(50);
  return w.screen()->grabWindow(w.winId()).toImage();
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

// A web view composes its whole window through OpenGL (software GL here, as on machines
// without a GPU driver), and every repaint of the ticker would then flush the whole window
// through it. The main window is raster while no web page is on it; the agreement form's page
// switches it, leaving the form or hiding the window to the tray switches it back, in place.
TEST(NoticeScreens, TheMainWindowComposesThroughOpenGLOnlyWhileTheLicencePageIsOnIt) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() + "/string/string_table.xml"));
  fakecore::Reset();
  theApp.m_strModulePath = QCoreApplication::applicationDirPath() + "/";
  auto dlg = std::make_unique<CZelnorPCProgramDlg>();
  dlg->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
  theApp.SetMainWnd(dlg.get());
  ASSERT_TRUE(dlg->Create());
  dlg->move(60, 50);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  const auto surface = [&dlg] { return dlg->windowHandle()->surfaceType(); };
  const auto hasView = [&dlg] { return !dlg->findChildren<QWebEngineView*>().isEmpty(); };
  EXPECT_EQ(surface(), QSurface::RasterSurface) << "no page at start (the licence form is hidden)";
  EXPECT_FALSE(hasView());
  const QRect place = dlg->geometry();

  const struct {
    const char* name;
    std::function<void(CZelnorPCProgramDlg&)> away;
    std::function<void(CZelnorPCProgramDlg&)> back;
  } ways[] = {
      {"to the home form", [](CZelnorPCProgramDlg& d) { d.OnBnClickedButtonHome(); }, [](CZelnorPCProgramDlg&) {}},
      // Back from the tray the page is there again, until the home form is chosen.
      {"to the tray and back", [](CZelnorPCProgramDlg& d) { d.hide(); },
       [&hasView](CZelnorPCProgramDlg& d) {
         d.show();
         EXPECT_TRUE(hasView());
         d.OnBnClickedButtonHome();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    dlg->OnBnClickedButtonAgreements();
    EXPECT_TRUE(hasView());
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface() == QSurface::OpenGLSurface; }, 10000))
        << "the page composes its window through OpenGL";
    way.away(*dlg);
    EXPECT_FALSE(hasView());
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface() == QSurface::RasterSurface; }, 10000));
    way.back(*dlg);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return surface() == QSurface::RasterSurface; }, 10000));
    EXPECT_FALSE(hasView());
    EXPECT_EQ(dlg->geometry(), place);
    EXPECT_TRUE(dlg->isVisible());
  }
  // Drawn from the raster window as before: the ticker's strip is not blank.
  const QImage strip = Shot(*dlg).copy(dlg->m_pNoticeStatic->geometry());
  EXPECT_GT(DiffersFrom(strip, QRect(2, 2, 200, 16), dlg->m_pNoticeStatic->m_crBackground), 10);

  fakecore::Reset();
  theApp.SetMainWnd(nullptr);
  QCoreApplication::sendPostedEvents();
  dlg.reset();
}

}  // namespace
