// A web page inside the program's windows (the sign-in browser, the usage pages): Navigate
// loads an address, GetLocationName gives the page title, DocumentComplete follows every load.
// GUI thread only. Running as root needs QTWEBENGINE_DISABLE_SANDBOX=1 before the
// QApplication is made.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

class CExplorer_ga_info : public QWebEngineView {
  Q_OBJECT

 public:
  explicit CExplorer_ga_info(QWidget* parent = nullptr);
  ~CExplorer_ga_info() override;

  // The address is used as it is given, not guessed at.
  void Navigate(const QString& url);
  QString GetLocationName() const;

 signals:
  // A load ended (successfully or not); `url` is the page's address.
  void DocumentComplete(const QUrl& url);
};

// A web view shown over `area` (a widget inside a window) in native windows of its own, inside
// that window's native window. A web view draws through OpenGL, and a window that gets one among
// its widgets is made anew by Qt as an OpenGL window: another X window, which the window manager
// places anew, and which then draws all of its painting through OpenGL. Here the window keeps its
// X window and its raster drawing; only the page's own window draws through OpenGL.
//
// The page lies in a plain native window over `area` (so that the keyboard, once there, goes to
// the page and not to the window around it), which holds this top-level widget and its view.
// The view lies at `viewRect` of `area`'s coordinates and is cut to `area`, as a child of `area`
// would be; it follows `area`'s place in its window and shows only while `area` is visible.
// Make it while `area`'s window has its native window; delete it before that window's native
// window goes. The view is owned from then on.
class CWebViewWindow : public QWidget, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  CWebViewWindow(QWidget* area, QWidget* view, const QRect& viewRect);
  ~CWebViewWindow() override;

  QWidget* Area() const { return m_area; }
  QWidget* View() const { return m_view; }
  // The plain native window the page lies in (a child of `area`'s window's).
  QWindow* Frame() const { return m_frame; }
  // The view gets the keyboard: now when `area`'s window has it, else once that window is
  // active. From then on it has the keyboard whenever that window is active.
  void FocusView();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Notes how the keyboard last came to `area`'s window (X's FocusIn).
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  // Over `area`, visible with it.
  void Follow();
  // Tells the view's focused widget that the keys come to it, or no longer do.
  void TellViewFocus(bool focused);
  // `area`'s window's native window, or null.
  QWindow* OuterWindow() const;
  // The page's native window takes the keyboard.
  void TakeKeyboard();

  QPointer<QWidget> m_area;
  QPointer<QWidget> m_view;
  QPointer<QWindow> m_frame;
  // The view is the control with the keyboard in `area`'s window: it has it whenever that
  // window is active.
  bool m_bKeyboard = false;
  // The view was told that the keys come to it.
  bool m_bViewFocused = false;
  // The keyboard last came to `area`'s window as a grab (the window manager's) ended.
  bool m_bOuterFocusAtGrabEnd = false;
};
