// The Google sign-in window under a real window manager (xfwm4 on the Xorg dummy server), as a
// user meets it: a page that cannot load (the real web view, no route out), the close box and
// Esc typed on the X keyboard ending it as cancelled with login enabled again, a drag on its
// title band moving it, and the window inside the screen at 1280x800 and 800x600. Pictures of
// each, and of the form's no-network line in the three languages.
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "forms/google_form_dlg.h"
#include "forms_test_util.h"
#include "google_signin_test_util.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "web_view_trace.h"
#include "window_drag_check.h"
#include "window_manager.h"
#include "xorg_dummy.h"

namespace {

using namespace forms_test;
namespace wm = zelnor::testing;

USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }

uint64_t Id(const QWidget* w) { return static_cast<uint64_t>(w->winId()); }

bool Mapped(const QWidget* w) { return wm::WindowWmState(Id(w)) == wm::WmState::Normal; }

bool HasKeyboard(const QWidget* w) {
  return wm::ActiveWindow() == Id(w) && wm::KeyboardFocus() == Id(w) &&
         QGuiApplication::focusWindow() == w->windowHandle();
}

QRect FrameOf(const QWidget* w) {
  const wm::Frame f = wm::WindowFrame(Id(w));
  return QRect(f.x, f.y, f.width, f.height);
}

// Pressed and released where a user would click, each step handled before the next.
void Click(const QPoint& at) {
  wm::PressPointer(at.x(), at.y());
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::LeftButton, 10000);
  wm::ReleasePointer();
  ASSERT_QT_WAIT(QGuiApplication::mouseButtons() == Qt::NoButton, 10000);
}

// What the X server holds of `window`. The web view makes its window an OpenGL one of another
// depth, which a grab of the root does not show: it is read from the window itself.
QImage WindowImage(const QWidget& window) {
  return QGuiApplication::primaryScreen()->grabWindow(window.winId()).toImage();
}

// The sign-in window drawn: the band's colour across its top and, under it, a page with text
// (dark pixels on the page's white) whose left margin is white from top to bottom. Until the
// window has drawn itself, X shows what lay there before (the black root, the form).
bool ShownWithAPage(const CGoogleOAuthDlg& dlg) {
  const QImage shot = WindowImage(dlg);
  if (shot.size() != dlg.size()) return false;
  for (int x = shot.width() / 4; x < shot.width() * 3 / 4; x += 10) {
    if ((shot.pixel(x, 2) & 0xffffff) != 0x2a2f37) return false;
  }
  const QRect page(dlg.View()->Widget()->mapTo(&dlg, QPoint(0, 0)), dlg.View()->Widget()->size());
  for (int y = page.top(); y <= page.bottom(); y += 4) {
    for (int x = page.left(); x < page.left() + 20; x += 4) {
      if (qGray(shot.pixel(x, y)) < 240) return false;
    }
  }
  return ShowsText(shot.copy(page));
}

using zelnor_test::kEngineBoundMs;

// The screen, with `top` (when given) as the window read from itself, where it stands.
void Picture(const std::string& name, const std::string& checklist, const QWidget* top = nullptr) {
  QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  if (top) {
    QPainter p(&screen);
    p.drawImage(FrameOf(top).topLeft(), WindowImage(*top));
  }
  screen.save(QString::fromStdString(zelnor_test::ScreenshotPath(name + ".png")));
  zelnor_test::WriteChecklist(name, checklist);
}

class GoogleSignInUnderWindowManager : public wm::WindowManagerTest {
 protected:
  void SetUp() override {
    WindowManagerTest::SetUp();
    fakecore::Reset();
    // The program's own texts, in English unless a case picks another language.
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QStringLiteral(ZELNOR_SHIPPED_STRING_TABLE)));
    ASSERT_TRUE(GetAppStringTable().SetLanguage(1));
    Setting().GoogleLoggedIn = 0;
    Setting().GoogleAutoLogin = 0;
    Setting().GoogleEmail[0] = 0;
    Setting().GoogleAccessTokenInfo[0] = 0;
    Setting().NetworkConnected = 1;
  }
  void TearDown() override {
    form_.reset();
    main_.reset();
    fakecore::Reset();
  }

  // The screen at `size`, Qt and the window manager told.
  static void ScreenAt(const QSize& size) {
    ASSERT_EQ(wm::XorgDummy::SetMode("DUMMY0", size.width(), size.height()), 0);
    ASSERT_QT_WAIT(QGuiApplication::primaryScreen()->availableGeometry() == QRect(QPoint(0, 0), size), 10000);
    ASSERT_TRUE(wm::SyncWithWindowManager());
  }

  // The Google form shown as a window where the main window would stand (742 x 445, centred),
  // the main window's place recorded for the sign-in window to centre on.
  void ShowForm() {
    main_ = std::make_unique<FakeMainWindow>();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect mainPlace(screen.x() + (screen.width() - 742) / 2, screen.y() + (screen.height() - 445) / 2, 742, 445);
    theApp.GetMainWnd()->setGeometry(mainPlace);
    form_ = std::make_unique<CGoogleFormDlg>(nullptr);
    ASSERT_TRUE(form_->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    form_->setWindowTitle(QStringLiteral("Google"));
    // Captionless, as inside the main window.
    form_->setWindowFlag(Qt::FramelessWindowHint);
    form_->move(mainPlace.topLeft() + QPoint(189, 37));
    form_->show();
    ASSERT_QT_WAIT(Mapped(form_.get()), 10000);
    ASSERT_TRUE(wm::SyncWithWindowManager());
    ASSERT_QT_WAIT(form_->frameGeometry() == FrameOf(form_.get()), 10000);
    form_->OnFormActivate();
  }

  // Runs the sign-in from the login button; `act` sees the window once it is up. The result
  // of the window's end, -1 when it did not end.
  int RunSignIn(const std::function<void(CGoogleOAuthDlg&)>& act) {
    int result = -1;
    const auto finished = QObject::connect(form_->m_pOAuthDlg, &QDialog::finished, [&](int r) { result = r; });
    // The click's release opens the window: `act` runs from its modal loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&poll, &act] {
      auto* dlg = qobject_cast<CGoogleOAuthDlg*>(QApplication::activeModalWidget());
      if (!dlg || !dlg->View()) return;
      poll.stop();
      act(*dlg);
      if (QApplication::activeModalWidget() == dlg) {
        ADD_FAILURE() << "the sign-in window is still open";
        dlg->close();
      }
    });
    poll.start(20);
    Click(form_->m_btnLogin.mapToGlobal(form_->m_btnLogin.rect().center()));
    if (poll.isActive()) ADD_FAILURE() << "no sign-in window opened";
    QObject::disconnect(finished);
    return result;
  }

  std::unique_ptr<FakeMainWindow> main_;
  std::unique_ptr<CGoogleFormDlg> form_;
};

// The window is up, managed and within the screen's available area with its close box.
void ExpectUpAndInside(CGoogleOAuthDlg& dlg) {
  ASSERT_QT_WAIT(Mapped(&dlg), 10000);
  ASSERT_TRUE(wm::SyncWithWindowManager());
  // Qt knows where the window manager put it: the clicks go where they aim.
  ASSERT_QT_WAIT(dlg.frameGeometry() == FrameOf(&dlg), 10000);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = FrameOf(&dlg);
  EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
  const QRect closeBox(dlg.m_btnClose.mapToGlobal(QPoint(0, 0)), dlg.m_btnClose.size());
  EXPECT_TRUE(dlg.m_btnClose.isVisible());
  EXPECT_TRUE(area.contains(closeBox));
  EXPECT_LT(closeBox.bottom() - frame.top(), CGoogleOAuthDlg::kTitleBandHeight) << "in the title band";
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Google Login"));
}

struct PageCase {
  const char* name;
  QSize screen;
  bool byEsc;  // else the close box
};

class SignInPageFails : public GoogleSignInUnderWindowManager, public ::testing::WithParamInterface<PageCase> {};

// Google's page cannot be reached (no route out: here a port nobody listens on, one the web
// engine does not refuse as unsafe): the web engine's error
// page shows, and the user still ends the window.
TEST_P(SignInPageFails, TheUserEndsTheWindowAsCancelled) {
  const PageCase& c = GetParam();
  ScreenAt(c.screen);
  ::setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", "http://127.0.0.1:47", 1);
  ShowForm();
  const std::string size = std::to_string(c.screen.width()) + "x" + std::to_string(c.screen.height());
  bool loginDisabledMeanwhile = false;
  const int result = RunSignIn([&](CGoogleOAuthDlg& dlg) {
    loginDisabledMeanwhile = !form_->m_btnLogin.isEnabled();
    auto* view = qobject_cast<QWebEngineView*>(dlg.View()->Widget());
    ASSERT_NE(view, nullptr);
    zelnor_test::WebViewTrace trace(view);
    trace.WatchWindowOf(&dlg, "window");
    ExpectUpAndInside(dlg);
    // However long the engine takes on a starved machine: its own word first, then the window
    // read from the screen, seldom (the engine's browser side runs on this thread).
    ASSERT_TRUE(trace.WaitForPage(kEngineBoundMs)) << "the engine never ended the load\n" << trace.Text();
    ASSERT_TRUE(zelnor_test::QtWaitInLoop([&] { return ShownWithAPage(dlg); }, kEngineBoundMs, 200))
        << "the window never showed its band over a page with text\n"
        << trace.Text();
    Picture("google-signin-unreachable-" + size,
            "At " + size + ": the Google form with its Sign in button and over it the 'Google Login' window: a dark "
            "title band with the title and a close box at its right, under it the web engine's error page "
            "(This site can't be reached, 127.0.0.1 refused to connect). The window lies wholly on the screen.",
            &dlg);
    if (c.byEsc) {
      wm::ActivateAsPager(Id(&dlg));
      ASSERT_QT_WAIT(HasKeyboard(&dlg), 10000);
      wm::TypeKey("Escape");
    } else {
      Click(dlg.m_btnClose.mapToGlobal(dlg.m_btnClose.rect().center()));
    }
    ASSERT_QT_WAIT(!dlg.isVisible(), 10000);
  });
  ::unsetenv("ZELNOR_GOOGLE_ACCOUNTS_URL");
  EXPECT_TRUE(loginDisabledMeanwhile);
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_TRUE(form_->m_btnLogin.isEnabled());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QTest::qWait(300);  // the form drawn again before the picture
  Picture(std::string("google-signin-") + (c.byEsc ? "after-esc-" : "after-close-box-") + size,
          "At " + size + ": the sign-in window is gone (" + (c.byEsc ? "Esc" : "its close box") +
              "); the Google form's Sign in button is enabled again (dark caption, as Create account's).");
}

INSTANTIATE_TEST_SUITE_P(Screens, SignInPageFails,
                         ::testing::Values(PageCase{"Esc1280x800", QSize(1280, 800), true},
                                           PageCase{"CloseBox800x600", QSize(800, 600), false}),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// A drag on the title band moves the window by exactly the pointer's offset, its first drag
// too (the window manager does it); the window stays put for a press on its page.
TEST_F(GoogleSignInUnderWindowManager, ADragOnTheBandMovesIt) {
  google_test::UseScriptedViews views;
  ScreenAt(QSize(1280, 800));
  ShowForm();
  const int result = RunSignIn([&](CGoogleOAuthDlg& dlg) {
    ExpectUpAndInside(dlg);
    dlg.View()->Widget()->setAutoFillBackground(true);
    const QRect before = FrameOf(&dlg);
    const QPoint grab(before.x() + 150, before.y() + CGoogleOAuthDlg::kTitleBandHeight / 2);
    ASSERT_NO_FATAL_FAILURE(wm::CheckADragMovesItByThePointer(&dlg, grab, QPoint(-200, 60)));
    Picture("google-signin-dragged-1280x800",
            "The 'Google Login' window (a blank scripted page) dragged by its title band 200 pixels left and 60 down "
            "from the middle of the form.");

    // A click on the page is the page's.
    const QRect moved = FrameOf(&dlg);
    Click(moved.topLeft() + QPoint(150, CGoogleOAuthDlg::kTitleBandHeight + 100));
    ASSERT_TRUE(wm::SyncWithWindowManager());
    EXPECT_EQ(FrameOf(&dlg), moved);
    Click(dlg.m_btnClose.mapToGlobal(dlg.m_btnClose.rect().center()));
    ASSERT_QT_WAIT(!dlg.isVisible(), 10000);
  });
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_TRUE(form_->m_btnLogin.isEnabled());
}

// Offline the form says why Sign in does nothing: pictures in the three languages of the
// shipped texts.
TEST_F(GoogleSignInUnderWindowManager, OfflineTheFormSaysThereIsNoNetwork) {
  ScreenAt(QSize(1280, 800));
  const struct {
    unsigned code;
    const char* name;
  } languages[] = {{1, "en"}, {0, "ko"}, {2, "ja"}};
  ShowForm();
  for (const auto& language : languages) {
    SCOPED_TRACE(language.name);
    ASSERT_TRUE(GetAppStringTable().SetLanguage(language.code));
    form_->OnUmChangeLanguage(0, 0);
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, 0);
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, 0, 5000);
    Click(form_->m_btnLogin.mapToGlobal(form_->m_btnLogin.rect().center()));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no sign-in window offline";
    EXPECT_EQ(form_->m_stcStatus.WindowText(), AppString("T00194"));
    EXPECT_FALSE(form_->m_stcStatus.WindowText().isEmpty());
    QTest::qWait(300);  // drawn before the picture
    Picture(std::string("google-form-no-network-") + language.name,
            "The Google form offline after a click on Sign in (" + std::string(language.name) +
                "): the status line under the panel says there is no network connection; no sign-in window.");
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, 1);
    ASSERT_QT_WAIT_EQ(Setting().NetworkConnected, 1, 5000);
    EXPECT_EQ(form_->m_stcStatus.WindowText(), "");
  }
}

}  // namespace
