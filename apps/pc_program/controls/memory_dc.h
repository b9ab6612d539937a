// Flicker-free painting: draw into an off-screen image of a rectangle of the target, in the
// target's coordinates; the picture goes onto the target in one piece when the object ends.
// GUI thread only; the target painter must outlive the object.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

class CMemoryDC {
 public:
  // An empty rectangle means the target's clipping box (the whole device without clipping).
  // With bCopyFirst the image starts from the target's pixels: copied when the target is an
  // image or pixmap; a widget's backing store already holds what is under the widget, so the
  // image then starts transparent and is laid over it. A printer is drawn on directly.
  CMemoryDC(QPainter* pDC, bool bCopyFirst = false, QRect rcArea = QRect());
  ~CMemoryDC();
  CMemoryDC(const CMemoryDC&) = delete;
  CMemoryDC& operator=(const CMemoryDC&) = delete;

  // The painter to draw with: the off-screen one, or the target's for a printer.
  QPainter* operator->() { return m_pPainter; }
  QPainter& Painter() { return *m_pPainter; }
  const QRect& Area() const { return m_rcArea; }
  bool IsOffscreen() const { return m_bOffscreen; }

 private:
  QPainter* m_pDC;
  QRect m_rcArea;
  bool m_bOffscreen;
  bool m_bReplace = false;  // the image holds the target's own pixels: copy back as they are
  QImage m_bitmap;
  QPainter m_memPainter;
  QPainter* m_pPainter;
};
