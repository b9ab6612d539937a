/*
 * Buffers the drawing of one rectangle of a painter's device. The constructor sizes an image to
 * the area and points m_pPainter at a painter on it; the destructor ends that painter and lays the
 * image on the target. On a printer both steps fall away and callers draw on the target itself.
 */
#include "controls/memory_dc.h"

#include <QPaintDevice>
#include <QPixmap>

namespace {

QRect DeviceRect(const QPaintDevice* device) {
  return device ? QRect(0, 0, device->width(), device->height()) : QRect();
}

}  // namespace

CMemoryDC::CMemoryDC(QPainter* pDC, bool bCopyFirst, QRect rcArea)
    : m_pDC(pDC), m_rcArea(rcArea), m_bOffscreen(true), m_pPainter(pDC) {
  QPaintDevice* device = pDC->device();
  if (m_rcArea.isEmpty()) {
    m_rcArea = pDC->hasClipping() ? pDC->clipBoundingRect().toAlignedRect() : DeviceRect(device);
  }
  if (device && device->devType() == QInternal::Printer) {
    m_bOffscreen = false;
    return;
  }
  const qreal dpr = device ? device->devicePixelRatioF() : 1.0;
  // Image size in device pixels: a 100x20 area at ratio 1.5 needs 150x30.
  const QSize pixels = m_rcArea.size() * dpr;
  if (bCopyFirst && device && device->devType() == QInternal::Image) {
    const auto* image = static_cast<const QImage*>(device);
    m_bitmap = image->copy(QRect(m_rcArea.topLeft() * dpr, pixels))
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    m_bReplace = true;
  } else if (bCopyFirst && device && device->devType() == QInternal::Pixmap) {
    const auto* pixmap = static_cast<const QPixmap*>(device);
    m_bitmap = pixmap->copy(QRect(m_rcArea.topLeft() * dpr, pixels))
                   .toImage()
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    m_bReplace = true;
  } else {
    m_bitmap = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_bitmap.fill(Qt::transparent);
  }
  m_bitmap.setDevicePixelRatio(dpr);
  m_memPainter.begin(&m_bitmap);
  // Callers keep the target's coordinates: with an area at (10, 5), a point drawn at (10, 5) lands
  // on the image's first pixel.
  m_memPainter.translate(-m_rcArea.topLeft());
  m_memPainter.setFont(pDC->font());
  m_memPainter.setBackground(pDC->background());
  m_pPainter = &m_memPainter;
}

CMemoryDC::~CMemoryDC() {
  if (!m_bOffscreen) return;
  m_memPainter.end();
  m_pDC->save();
  // Source puts copied pixels back unblended, alpha included; SourceOver lets the target show
  // through where the image stayed transparent.
  m_pDC->setCompositionMode(m_bReplace ? QPainter::CompositionMode_Source
                                       : QPainter::CompositionMode_SourceOver);
  m_pDC->drawImage(m_rcArea.topLeft(), m_bitmap);
  m_pDC->restore();
}
