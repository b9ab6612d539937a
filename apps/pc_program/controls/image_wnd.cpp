/*
 * Shows a picture with transparency by painting it over a stored snapshot of the parent. The first
 * paint takes the snapshot and later ones reuse it; dropping it is enough to have it taken again.
 * A parent whose painting changes beneath the window must therefore call ResetBackground.
 */
#include "controls/image_wnd.h"

#include <QPainter>

#include "dbgout/dbgout.h"

using namespace zelnor::pc;

namespace {
constexpr int kImageWndId = 15;
}  // namespace

CImageWnd::CImageWnd(QWidget* parent) : QWidget(parent) {}

CImageWnd::~CImageWnd() = default;

BOOL CImageWnd::Create(const QRect& rect, QWidget* parent) {
  // The explicit Qt::Widget flag makes it a child even if it had window flags before.
  setParent(parent, Qt::Widget);
  setGeometry(rect);
  SetDlgCtrlID(this, kImageWndId);
  SetWindowStyle(this, WS_CHILD | WS_VISIBLE | WS_DISABLED);
  setEnabled(false);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  show();
  return TRUE;
}

BOOL CImageWnd::SetImage(UINT id) {
  m_pImage = std::make_unique<CGdiPlusBitmapResource>();
  if (!m_pImage->Load(id)) {
    DbgOut(DBG_UI, DBG_ERR, "CImageWnd::SetImage", __LINE__, 0, L"PNG %u not loaded", id);
    return FALSE;
  }
  m_nImageWidth = m_pImage->GetWidth();
  m_nImageHeight = m_pImage->GetHeight();
  // A change of size drops the snapshot through resizeEvent; a picture of the same size keeps it.
  resize(m_nImageWidth, m_nImageHeight);
  update();
  return TRUE;
}

void CImageWnd::ResetBackground() {
  m_background = QImage();
  update();
}

void CImageWnd::moveEvent(QMoveEvent* event) {
  // The snapshot shows the parent at the old position.
  m_background = QImage();
  QWidget::moveEvent(event);
}

void CImageWnd::resizeEvent(QResizeEvent* event) {
  m_background = QImage();
  QWidget::resizeEvent(event);
}

void CImageWnd::TakeBackground() {
  QWidget* parent = parentWidget();
  if (!parent || size().isEmpty()) return;
  const qreal dpr = devicePixelRatioF();
  // Sized in device pixels: 100 x 40 at a ratio of 1.5 makes 150 x 60.
  QImage snapshot(size() * dpr, QImage::Format_ARGB32_Premultiplied);
  snapshot.setDevicePixelRatio(dpr);
  snapshot.fill(Qt::transparent);
  // The parent alone: its background and its own painting, none of its children.
  parent->render(&snapshot, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
  m_background = snapshot;
}

void CImageWnd::paintEvent(QPaintEvent*) {
  if (m_background.isNull()) TakeBackground();
  QPainter painter(this);
  if (!m_background.isNull()) painter.drawImage(QPoint(0, 0), m_background);
  if (m_pImage && !m_pImage->Empty()) painter.drawImage(QPoint(0, 0), *m_pImage->m_pBitmap);
}
