#include "controls/explorer_ga_info.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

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
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
    if (focus && focus == windowHandle()) m_bFocusWanted = false;
  });
  Follow();
}

CWebViewWindow::~CWebViewWindow() {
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
  if (!m_area->window()->isActiveWindow()) return;
  m_bFocusWanted = true;
  activateWindow();
}

bool CWebViewWindow::event(QEvent* event) {
  // Qt makes this native window anew, as a top-level one, once the view's OpenGL part comes:
  // the new one goes inside the frame too, before it maps.
  if (event->type() == QEvent::WinIdChange && windowHandle() && m_frame && windowHandle()->parent() != m_frame) {
    windowHandle()->setParent(m_frame);
    // The keyboard asked for the old one (it comes once the window maps).
    if (m_bFocusWanted) activateWindow();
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
