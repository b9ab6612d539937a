#include "controls/explorer_ga_info.h"

#include <QPointer>
#include <QTimer>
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

namespace {

// QWidget::destroy and QWidget::create are protected; their member pointers taken through a
// subclass work on any widget.
struct NativeWindowAccess : QWidget {
  using QWidget::create;
  using QWidget::destroy;
};

}  // namespace

void ReleaseWebComposition(QWidget* window) {
  if (!window || !window->isWindow()) return;
  QTimer::singleShot(0, window, [guard = QPointer<QWidget>(window)] {
    QWidget* w = guard.data();
    if (!w || !w->testAttribute(Qt::WA_WState_Created)) return;
    const QWindow* handle = w->windowHandle();
    if (!handle || handle->surfaceType() == QSurface::RasterSurface) return;
    if (!w->findChildren<QWebEngineView*>().isEmpty()) return;
    void (QWidget::*destroyWindow)(bool, bool) = &NativeWindowAccess::destroy;
    void (QWidget::*createWindow)(WId, bool, bool) = &NativeWindowAccess::create;
    // The native window only: the widgets and the window's place, size and state stay.
    (w->*destroyWindow)(true, false);
    (w->*createWindow)(0, true, true);
    // Windows it owns (already made) stay above the new one.
    for (QWidget* owned : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      QWindow* ownedHandle = owned->isWindow() ? owned->windowHandle() : nullptr;
      if (ownedHandle && !ownedHandle->transientParent()) ownedHandle->setTransientParent(w->windowHandle());
    }
    DbgOut(DBG_UI, DBG_TRACE, "ReleaseWebComposition", __LINE__, 1, L"window made again, raster: %d",
           w->windowHandle() && w->windowHandle()->surfaceType() == QSurface::RasterSurface ? 1 : 0);
  });
}
