#include "controls/explorer_ga_info.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>

#include "dbgout/dbgout.h"

CExplorer_ga_info::CExplorer_ga_info(QWidget* parent) : QWebEngineView(parent) {
  connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
    if (!ok) {
      DbgOut(DBG_UI, DBG_WARN, "CExplorer_ga_info::OnLoadFinished", __LINE__, 0,
             L"load of %hs failed", url().toString().toUtf8().constData());
    }
    emit DocumentComplete(url());
  });
}

CExplorer_ga_info::~CExplorer_ga_info() = default;

void CExplorer_ga_info::Navigate(const QString& url) { load(QUrl(url)); }

QString CExplorer_ga_info::GetLocationName() const { return title(); }

CWebViewWindow::CWebViewWindow(QWidget* area, QWidget* view, const QRect& viewRect)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), m_area(area), m_view(view) {
  if (view) {
    view->setParent(this);
    view->setGeometry(viewRect);
  }
  QWidget* window = area ? area->window() : nullptr;
  QWindow* parentWindow = window ? window->windowHandle() : nullptr;
  if (!parentWindow) {
    DbgOut(DBG_UI, DBG_ERR, "CWebViewWindow::CWebViewWindow", __LINE__, 1, L"no native window to show the page in");
    return;
  }
  // A plain window between the two: Qt hands the keyboard of a widget window inside another
  // widget window to the outer one, and the page would never get it.
  m_frame = new QWindow(parentWindow);
  m_frame->setFlags(Qt::FramelessWindowHint);
  // Made here and put inside before it ever maps: the window manager never sees it as a window
  // of its own.
  winId();
  area->installEventFilter(this);
  qApp->installNativeEventFilter(this);
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
    const bool mine = focus && focus == windowHandle();
    if (mine != m_bViewFocused) TellViewFocus(mine);
    if (mine) m_bKeyboard = true;
    // The window around has the keyboard (it is active again after another program's window,
    // the tray or a minimise, or was clicked): the page has it, as the control with the
    // keyboard in a window has it whenever that window is active. Not when the keyboard only
    // comes back from a grab: the window manager's Alt+Tab switcher lets it go before it gives
    // it to the window the user chose, and taking it then would undo the user's switch (the
    // page had it before the grab, and has it again without a word from here).
    QWindow* outer = OuterWindow();
    if (focus && focus == outer && m_bKeyboard && isVisible() && !m_bOuterFocusAtGrabEnd) TakeKeyboard();
  });
  // The page the engine makes once it loads learns anew that it has the keys.
  if (auto* web = qobject_cast<QWebEngineView*>(view)) {
    connect(web, &QWebEngineView::loadFinished, this, [this] {
      if (m_bViewFocused) TellViewFocus(true);
    });
  }
  Follow();
}

void CWebViewWindow::TakeKeyboard() {
  // Stamped with the X server's time of now. Qt stamps a request with the last event time it saw,
  // and the window manager's focus on the main window as it comes up (and Qt's own hand-on of
  // the window manager's WM_TAKE_FOCUS to the main window) can carry a later one: the server then
  // ignores the page's request and the keys stay on the main window.
  QWindow* page = windowHandle();
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;  // none off X11
  if (!c || !page || !page->isExposed()) {
    activateWindow();  // Qt's own request, made once the window maps
    return;
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(page->winId()), XCB_CURRENT_TIME);
  xcb_flush(c);
}

QWindow* CWebViewWindow::OuterWindow() const { return m_area ? m_area->window()->windowHandle() : nullptr; }

bool CWebViewWindow::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_FOCUS_IN) return false;
  const auto* focusIn = static_cast<const xcb_focus_in_event_t*>(message);
  const QWindow* outer = OuterWindow();
  if (outer && outer->handle() && focusIn->event == static_cast<xcb_window_t>(outer->winId())) {
    m_bOuterFocusAtGrabEnd = focusIn->mode == XCB_NOTIFY_MODE_UNGRAB;
  }
  return false;
}

void CWebViewWindow::TellViewFocus(bool focused) {
  m_bViewFocused = focused;
  // Qt counts the window around this one as the active one and sends the widgets in here no
  // focus events: the view learns here that the keys come to it, or no longer do.
  QWidget* widget = focusWidget();
  if (!widget) return;
  QFocusEvent change(focused ? QEvent::FocusIn : QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QCoreApplication::sendEvent(widget, &change);
}

CWebViewWindow::~CWebViewWindow() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  if (m_area) m_area->removeEventFilter(this);
  // The view first, while its native window is there; then this native window, a child of the
  // frame, before the frame goes.
  delete m_view.data();
  destroy();
  delete m_frame.data();
}

void CWebViewWindow::FocusView() {
  if (!m_view || !m_area || !isVisible()) return;
  m_view->setFocus(Qt::OtherFocusReason);
  // Now, or once the window is active (it may still be on its way up from the tray).
  m_bKeyboard = true;
  if (m_area->window()->isActiveWindow()) TakeKeyboard();
}

bool CWebViewWindow::event(QEvent* event) {
  // Qt makes this native window anew, as a top-level one, once the view's OpenGL part comes:
  // the new one goes inside the frame too, before it maps.
  if (event->type() == QEvent::WinIdChange && windowHandle() && m_frame && windowHandle()->parent() != m_frame) {
    windowHandle()->setParent(m_frame);
    // The keyboard the old one had, or was asked for (it comes once the window maps).
    if (m_bKeyboard) activateWindow();
    DbgOut(DBG_UI, DBG_TRACE, "CWebViewWindow::event", __LINE__, 1, L"page window 0x%llx inside 0x%llx",
           static_cast<unsigned long long>(winId()), static_cast<unsigned long long>(m_frame->winId()));
  }
  return QWidget::event(event);
}

bool CWebViewWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_area) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ParentChange:
        Follow();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CWebViewWindow::Follow() {
  if (!m_area || !m_frame) return;
  QWidget* window = m_area->window();
  const bool visible = m_area->isVisible();
  m_frame->setGeometry(QRect(m_area->mapTo(window, QPoint(0, 0)), m_area->size()));
  setGeometry(QRect(QPoint(0, 0), m_area->size()));
  m_frame->setVisible(visible);
  setVisible(visible);
}
