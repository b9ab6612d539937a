/*
 * Draws two kinds of static text. The transparent one paints its own text only when it is
 * word-wrapped and plain, using the same Lines() that callers can read, and leaves everything else
 * to QLabel. The coloured one fills its whole rectangle and draws with a font and colours it holds
 * itself.
 */
#include "srv_statics.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>

#include "shell/gdiplus_bitmap.h"
#include "srv_text_wrap.h"

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
}

void CTransparentStatic::SetWindowText(const QString& text) {
  setText(text);
  // The new text must be set before this, because repaint() paints at once instead of waiting for
  // the event loop.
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

QStringList CTransparentStatic::Lines() const {
  if (!wordWrap()) return text().split(QLatin1Char('\n'));
  return SrvWrapLines(text(), font(), contentsRect().width());
}

void CTransparentStatic::paintEvent(QPaintEvent* event) {
  // Pictures, rich text and unwrapped text go to QLabel, since the line breaking below handles
  // plain characters only.
  if (!wordWrap() || !pixmap().isNull() || textFormat() == Qt::RichText ||
      (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
    QLabel::paintEvent(event);
    return;
  }
  // As QLabel places its lines, with our breaks and the face's line height.
  const QStringList lines = Lines();
  const QRectF room = contentsRect();
  const QFontMetrics metrics(font());
  const int pitch = SrvLinePitch(font());
  // The last line takes the font height and each line before it one pitch. With height 16, pitch
  // 20 and three lines this is 56; in a room 100 high, centred text starts 22 down and
  // bottom-aligned text 44.
  const qreal height = metrics.height() + (lines.size() - 1) * pitch;
  qreal top = room.top();
  if (alignment() & Qt::AlignVCenter) top += (room.height() - height) / 2;
  if (alignment() & Qt::AlignBottom) top += room.height() - height;
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  // The vertical alignment is already in `top`, so only the horizontal part is passed on; the
  // single-line flag keeps drawText from breaking a line again.
  const int flags = static_cast<int>(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine;
  for (const QString& line : lines) {
    painter.drawText(QRectF(room.left(), top, room.width(), metrics.height()), flags, line);
    top += pitch;
  }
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

// To have both a weight and a SetTextFont size, call this first: SetTextFont reads m_bBold, while
// this starts again from the widget's font.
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
  // Painted later by the event loop, unlike the setters above, which repaint at once.
  update();
}

void CXColorStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ColorFromRef(m_crBkColor));
  p.setPen(ColorFromRef(m_crTextColor));
  p.setFont(m_Font);
  // kCenter wins if kRight is set too. Style 0x201 gives one line centred both ways; without
  // kCenterImage the text wraps from the top.
  int flags = (m_nStyle & kCenter) ? Qt::AlignHCenter : (m_nStyle & kRight) ? Qt::AlignRight : Qt::AlignLeft;
  flags |= (m_nStyle & kCenterImage) ? (Qt::AlignVCenter | Qt::TextSingleLine) : (Qt::AlignTop | Qt::TextWordWrap);
  p.drawText(rect(), flags, m_text);
}
