// The shadow on the Xorg dummy server: none without a compositing manager; under xcompmgr a
// soft shadow around the window that follows its size and state.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "qt_wait.h"
#include "screenshot.h"
#include "skin/dialog_sk.h"

namespace {

// The root window white, also for the compositing manager, which paints the root from the
// pixmap named by _XROOTPMAP_ID (grey without one).
void PaintRootWhite() {
  QProcess::execute("xsetroot", {"-solid", "white"});
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* c = x11->connection();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, 1, 1);
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t white = screen->white_pixel;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &white);
  xcb_rectangle_t one{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &one);
  const char name[] = "_XROOTPMAP_ID";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
  free(atom);
  xcb_free_gc(c, gc);
  xcb_flush(c);  // the pixmap lives as long as Qt's connection
}

int GreyAt(QPoint at) {
  QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  return qRed(screen.pixel(at));
}

// Records the shadow window's size when the window's resize and paint events have passed the
// shadow's own filter (installed before the shadow's, so it sees each event after it).
class ShadowSizeProbe : public QObject {
 public:
  explicit ShadowSizeProbe(CWndShadow* shadow) : shadow_(shadow) {}
  QSize atResize;
  QSize atPaint;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (!shadow_->ShadowWindow()) return false;
    if (event->type() == QEvent::Resize) atResize = shadow_->ShadowWindow()->size();
    if (event->type() == QEvent::Paint) atPaint = shadow_->ShadowWindow()->size();
    return false;
  }

 private:
  CWndShadow* shadow_;
};

TEST(ShadowOnX, NoneWithoutCompositingManagerSoftShadowUnderOne) {
  PaintRootWhite();
  const int X = 300, Y = 200, w = 200, h = 100;

  // Without a compositing manager: no shadow, no shadow window.
  {
    EXPECT_FALSE(CWndShadow::Initialize());
    CDialogSK plain;
    plain.setGeometry(X, Y, w, h);
    plain.m_Shadow.Create(&plain);
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    EXPECT_EQ(plain.m_Shadow.ShadowWindow(), nullptr);
    ASSERT_QT_WAIT_EQ(GreyAt({X - 1, Y + h / 2}), 255, 10000);
  }

  QProcess compositor;
  compositor.start("xcompmgr", {});
  ASSERT_TRUE(compositor.waitForStarted());
  ASSERT_QT_WAIT(CWndShadow::Initialize(), 15000);
  EXPECT_FALSE(CWndShadow::Initialize());  // once per process

  {
    CDialogSK dialog;
    dialog.setGeometry(X, Y, w, h);
    ShadowSizeProbe probe(&dialog.m_Shadow);
    dialog.installEventFilter(&probe);
    dialog.m_Shadow.Create(&dialog);
    ASSERT_NE(dialog.m_Shadow.ShadowWindow(), nullptr);
    EXPECT_FALSE(dialog.m_Shadow.ShadowWindow()->isVisible());  // until the window shows
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QWidget* shadow = dialog.m_Shadow.ShadowWindow();
    ASSERT_QT_WAIT(shadow->isVisible(), 10000);
    EXPECT_EQ(shadow->geometry(), QRect(X - 14, Y - 14, w + 28, h + 28));
    EXPECT_EQ(dialog.m_Shadow.m_nState, CWndShadow::kCreated | CWndShadow::kShown | CWndShadow::kParentVisible);

    // The soft edge over white: 255 - alpha.
    ASSERT_QT_WAIT_EQ(GreyAt({X - 14, Y + h / 2}), 248, 10000);
    EXPECT_EQ(GreyAt({X - 1, Y + h / 2}), 155);
    EXPECT_EQ(GreyAt({X - 15, Y + h / 2}), 255);
    EXPECT_EQ(GreyAt({X + w / 2, Y - 14}), 248);
    EXPECT_EQ(GreyAt({X - 14, Y - 14}), 255);  // corner

    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, X - 60, Y - 60, w + 120, h + 120);
    ASSERT_TRUE(shot.save(QString::fromStdString(zelnor_test::ScreenshotPath("skin_shadow.png"))));
    zelnor_test::WriteChecklist("skin_shadow.png",
                                "A grey 200 x 100 window in the middle of a white area.\n"
                                "A soft grey shadow 14 pixels wide all round it, darkest at the window,\n"
                                "fading to white outward; rounded at the four corners.\n"
                                "No shadow drawn over the window itself.\n");

    // Growing: the shadow is rebuilt at the next paint, not at the resize.
    probe.atResize = probe.atPaint = QSize();
    dialog.resize(260, 140);
    ASSERT_QT_WAIT(probe.atPaint == QSize(288, 168), 10000);
    EXPECT_EQ(probe.atResize, QSize(228, 128));
    // Shrinking: rebuilt at once.
    probe.atResize = QSize();
    dialog.resize(180, 90);
    ASSERT_QT_WAIT(probe.atResize == QSize(208, 118), 10000);
    EXPECT_EQ(shadow->geometry(), QRect(X - 14, Y - 14, 208, 118));
    // Moving only moves it.
    dialog.move(X + 40, Y + 30);
    ASSERT_QT_WAIT(shadow->pos() == QPoint(X + 26, Y + 16), 10000) << shadow->pos().x() << "," << shadow->pos().y();

    dialog.showMinimized();
    ASSERT_QT_WAIT(!shadow->isVisible(), 10000);
    dialog.showNormal();
    ASSERT_QT_WAIT(shadow->isVisible(), 10000);
    dialog.showMaximized();
    ASSERT_QT_WAIT(!shadow->isVisible(), 10000);
    dialog.showNormal();
    ASSERT_QT_WAIT(shadow->isVisible(), 10000);
    dialog.hide();
    ASSERT_QT_WAIT(!shadow->isVisible(), 10000);
    EXPECT_EQ(dialog.m_Shadow.m_nState, CWndShadow::kCreated);
  }

  compositor.kill();  // it takes no notice of SIGTERM
  compositor.waitForFinished();
}

}  // namespace
