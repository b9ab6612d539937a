// The updater as a user sees it on an X display: asking (in each language), and downloading.
// Each picture is taken from the screen and saved with a checklist for a person; sizes and
// states are checked here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <filesystem>

#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "fake_http_server_control.h"
#include "launcher/launcher.h"
#include "net/net.h"
#include "screenshot.h"

namespace {

QImage Grab(QWidget& w) {
  QTest::qWait(50);  // let the X server draw what was just exposed
  return w.screen()->grabWindow(w.winId()).toImage();
}

// The question in each language of the program, each with its summary; then the download.
TEST(UpdaterScreens, AskingAndDownloading) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QStringLiteral(ZELNOR_SHIPPED_STRING_TABLE)));
  zelnor::platform::net::SetSimConnected(true);
  zelnor::platform::launcher::UseSimLauncher();
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const std::filesystem::path tmp = std::filesystem::path(sandbox ? sandbox : "/tmp") / "tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);

  zelnor::testing::FakeHttpServer server;
  ASSERT_EQ(server.Start(), 0);
  // Two fifths arrive, then the server holds still: the bar stays where it is.
  ASSERT_EQ(server.AddRoute({.path = "/dl/Zelnor_Setup.exe", .body = std::string(100000, 'i'), .stallAfter = 40000}),
            0);
  theApp.m_strInstallerLocation = QString::fromStdString(server.Url("/dl/Zelnor_Setup.exe"));
  theApp.m_arrUpdateSummary[0] = {"- PC가 절전에서 깨어나면 태블릿이 저절로 다시 연결됩니다.",
                                  "- 공지가 더 부드럽게 흐릅니다."};
  theApp.m_arrUpdateSummary[1] = {"- The tablet reconnects by itself after the PC wakes up.",
                                  "- Notices scroll more smoothly.",
                                  "- Fixed: the window could open off-screen on a second monitor."};
  theApp.m_arrUpdateSummary[2] = {"- PCのスリープ解除後、タブレットが自動で再接続します。",
                                  "- お知らせがなめらかに流れます。"};

  const struct {
    uint8_t code;
    const char* iso;
  } languages[] = {{0, "ko"}, {2, "ja"}, {1, "en"}};  // English last: it goes on to the download
  QImage asking, downloading;
  for (const auto& language : languages) {
    SCOPED_TRACE(language.iso);
    ASSERT_TRUE(GetAppStringTable().SetLanguage(language.code));
    theApp.m_UserSetting.m_UserSetting.Language = language.code;
    const bool download = language.code == 1;
    CUpdaterDlg dlg(nullptr, std::chrono::hours(1));
    QTimer::singleShot(0, [&] {
      dlg.move(60, 60);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
      asking = Grab(dlg);
      if (!download) {
        QTest::mouseClick(&dlg.m_btnCancel, Qt::LeftButton);
        return;
      }
      QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton);
      ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_progressDownload.value() >= 40; }, 30000));
      downloading = Grab(dlg);
      QTest::mouseClick(&dlg.m_btnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Zelnor PC Program");
    EXPECT_EQ(asking.size(), QSize(421, 328));
    const std::string name = std::string("updater_asking_") + language.iso;
    ASSERT_TRUE(asking.save(QString::fromStdString(zelnor_test::ScreenshotPath(name + ".png"))));
    zelnor_test::WriteChecklist(name,
        "The updater asking, in " + std::string(language.iso) + ":\n"
        "- popup title band at the top with the tile and 'Zelnor PC Program' in white beside it\n"
        "- light body, rounded corners\n"
        "- two lines of dark grey question text at the top left (a new version; update now?)\n"
        "- the summary lines on a light grey box below, each on its own line, wrapped inside the box\n"
        "- Yes and No buttons side by side at the bottom, captions centred\n");
  }
  unsetenv("TMPDIR");

  EXPECT_EQ(downloading.size(), QSize(421, 328));
  ASSERT_TRUE(downloading.save(QString::fromStdString(zelnor_test::ScreenshotPath("updater_downloading.png"))));
  zelnor_test::WriteChecklist("updater_downloading",
      "The updater downloading:\n"
      "- the program's name on the title band\n"
      "- no question text and no Yes button\n"
      "- a progress bar where the question was, filled about two fifths\n"
      "- the summary box unchanged\n"
      "- one Cancel button, centred at the bottom\n");
}

}  // namespace
