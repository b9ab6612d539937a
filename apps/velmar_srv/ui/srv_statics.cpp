#include "srv_statics.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>

#include "shell/gdiplus_bitmap.h"

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
}

void CTransparentStatic::SetWindowText(const QString& text) {
  setText(text);
  if (QWidget* parent = parentWidget()) parent->repaint(geometry());
}

void CTransparentStatic::SetTextColor(COLORREF color) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, ColorFromRef(color));
  setPalette(pal);
}

void CTransparentStatic::SetBitmap(unsigned id) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setPixmap(QPixmap::fromImage(LoadBitmapResource(id)));
}

CXColorStatic::CXColorStatic(QWidget* parent, int style)
    : QWidget(parent),
      m_crTextColor(RefFromColor(QApplication::palette().color(QPalette::ButtonText))),
      m_crBkColor(RefFromColor(QApplication::palette().color(QPalette::Button))),
      m_nStyle(style),
      m_Font(font()) {}

CXColorStatic::~CXColorStatic() = default;

void CXColorStatic::SetBackgroundColor(COLORREF color) {
  m_crBkColor = color;
  repaint();
}

void CXColorStatic::SetBold(bool bold) {
  m_bBold = bold;
  // From the window's font, as the control was given it: a SetTextFont before is not kept.
  m_Font = font();
  m_Font.setWeight(bold ? QFont::Bold : QFont::Normal);
  repaint();
}

void CXColorStatic::SetTextFont(int points) {
  m_nFontHeight = SrvFontHeightForPoints(points);
  m_Font = SrvFont(QStringLiteral("Arial"), m_nFontHeight, m_bBold ? 700 : 400);
  repaint();
}

void CXColorStatic::SetWindowText(const QString& text) {
  m_text = text;
  update();
}

void CXColorStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ColorFromRef(m_crBkColor));
  p.setPen(ColorFromRef(m_crTextColor));
  p.setFont(m_Font);
  int flags = (m_nStyle & kCenter) ? Qt::AlignHCenter : (m_nStyle & kRight) ? Qt::AlignRight : Qt::AlignLeft;
  flags |= (m_nStyle & kCenterImage) ? (Qt::AlignVCenter | Qt::TextSingleLine) : (Qt::AlignTop | Qt::TextWordWrap);
  p.drawText(rect(), flags, m_text);
}
