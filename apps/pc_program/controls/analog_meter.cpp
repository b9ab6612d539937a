/*
 * Draws a needle gauge as two images of equal size, a face and a needle, and combines them pixel
 * by pixel when shown. ShowMeter lays both out when the rectangle changes, while UpdateNeedle
 * redraws the needle layer alone. DrawFace has to run before DrawNeedle, because it computes the
 * centre, radii, font and angle scale that the needle uses. Range, units and scale colour are read
 * at layout, so set them before the first show.
 */
#include "controls/analog_meter.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <QWidget>

#include <algorithm>
#include <cmath>

using zelnor::pc::FontFromLogFont;

using zelnor::pc::SetLogFontFace;

namespace {
constexpr double kPi = 3.14159265358979323846;

int Round(double v) { return static_cast<int>(std::lround(v)); }

// An ellipse as GDI draws it in (l, t, r, b): the right and bottom edges left out.
QRect GdiBox(int l, int t, int r, int b) { return QRect(l, t, r - l - 1, b - t - 1); }
}  // namespace

CAnalogMeter::CAnalogMeter() = default;

// Equal limits give 1, which keeps the division in DrawFace from being by zero.
double CAnalogMeter::Span() const {
  const double span = m_dMaxValue - m_dMinValue;
  return span == 0.0 ? 1.0 : span;
}

void CAnalogMeter::ShowMeter(QPainter& dc, const QRect& rect) {
  if (m_bLayoutNeeded || rect != m_rect || m_face.isNull()) Layout(rect);
  if (m_face.isNull()) return;
  dc.drawImage(rect.topLeft(), Composed());
}

void CAnalogMeter::UpdateNeedle(QWidget* owner, double value) {
  if (m_face.isNull() || m_needle.isNull()) return;
  if (value == m_dValue) return;
  m_dValue = value;
  DrawNeedle();
  if (owner) owner->update(m_rect);
}

// Both layers are cleared first, so an empty rectangle or a failed allocation leaves them null;
// ShowMeter then draws nothing and lays out again at the next paint.
void CAnalogMeter::Layout(const QRect& rect) {
  m_rect = rect;
  m_face = QImage();
  m_needle = QImage();
  if (rect.width() <= 0 || rect.height() <= 0) return;
  m_face = QImage(rect.size(), QImage::Format_RGB32);
  m_needle = QImage(rect.size(), QImage::Format_RGB32);
  if (m_face.isNull() || m_needle.isNull()) {
    m_face = m_needle = QImage();
    return;
  }
  DrawFace();
  DrawNeedle();
  m_bLayoutNeeded = false;
}

void CAnalogMeter::DrawTextAligned(QPainter& p, const QString& text, int x, int y, bool baseline,
                                   std::vector<DrawnText>& texts) {
  const QFontMetrics fm(p.font());
  const int width = fm.horizontalAdvance(text);
  // Centre and baseline, or centre and bottom (the bottom pixel row is y - 1, as in GDI).
  const int baseY = baseline ? y : y - fm.descent();
  p.drawText(x - width / 2, baseY, text);
  texts.push_back({text, QPoint(x, y)});
}

void CAnalogMeter::DrawFace() {
  const int w = m_rect.width(), h = m_rect.height();
  const int left = 0, top = 0, right = w, bottom = h;
  QPainter p(&m_face);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  m_faceTexts.clear();

  p.setPen(QPen(Qt::black, 0));
  p.setBrush(Qt::white);
  // Qt's outline adds a pixel to the width and height, hence the minus 1 to stay inside the image.
  p.drawRect(QRect(left, top, w - 1, h - 1));

  m_nCx = (left + right) / 2;
  // For a 200 x 200 rectangle the centre is (100, 160), the radius 120 and the hub radius 3; the
  // label band runs from y 130 to 170, giving a quarter of 10 and a font height of 32.
  m_nCy = bottom - h / 5;
  m_dHalfAngle = kPi * 45 / 180;
  // The dial covers 90 degrees: a range of -10 to 10 gives 4.5 degrees per unit.
  m_dRadiansPerValue = 2 * m_dHalfAngle / Span();
  m_nRadius = w * 60 / 100;
  m_nHubRadius = w * 60 / 4000;
  const double sa = std::sin(m_dHalfAngle), ca = std::cos(m_dHalfAngle);
  m_ptLeft = QPoint(Round(m_nCx - m_nRadius * sa), Round(m_nCy - m_nRadius * ca));
  m_ptRight = QPoint(Round(m_nCx + m_nRadius * sa), m_ptLeft.y());

  m_nBandTop = m_nCy - h * 3 / 20;
  m_nBandBottom = m_nCy + h / 20;
  const int band = m_nBandBottom - m_nBandTop;
  m_nQuarter = band / 4;
  LOGFONT lf{};
  lf.lfHeight = band * 4 / 5;
  lf.lfWeight = 400;
  SetLogFontFace(lf, QStringLiteral("Arial"));
  m_font = FontFromLogFont(lf);
  m_font.setStyleHint(QFont::SansSerif);
  m_font.setStyleStrategy(QFont::NoAntialias);
  p.setFont(m_font);
  p.setPen(ColorFromRef(m_colorScale));

  DrawTextAligned(p, m_strUnits, (left + right) / 2, bottom - 1, false, m_faceTexts);
  const int labelY = m_nBandBottom - m_nQuarter;
  const int leftInner = m_ptLeft.x() + (m_nCx - m_ptLeft.x()) * 3 / 4;
  const int rightInner = m_ptRight.x() - (m_ptRight.x() - m_nCx) * 3 / 4;
  DrawTextAligned(p, QString::asprintf("%.*f", m_nRangeDecimals, m_dMinValue), (left + 1 + leftInner) / 2,
                  labelY, true, m_faceTexts);
  DrawTextAligned(p, QString::asprintf("%.*f", m_nRangeDecimals, m_dMaxValue), (rightInner + right - 1) / 2,
                  labelY, true, m_faceTexts);

  const int R = m_nRadius;
  p.setPen(QPen(ColorFromRef(m_colorScale), 0));
  p.setBrush(Qt::white);
  // Qt counts sixteenths of a degree counterclockwise from three o'clock, so this sector spans 45
  // to 135 degrees, centred on straight up. Its white fill covers any label text reaching into it.
  p.drawPie(GdiBox(m_nCx - R, m_nCy - R, m_nCx + R + 1, m_nCy + R + 1), 45 * 16, 90 * 16);

  p.drawLine(m_nCx, m_nCy - R, m_nCx, m_nCy - R * 46 / 50);
  // Marks at a quarter and three quarters of the range, -5 and 5 for limits of -10 and 10.
  for (double angle : {-m_dHalfAngle / 2, m_dHalfAngle / 2}) {
    const double s = std::sin(angle), c = std::cos(angle);
    const double inner = R * 46.0 / 50;
    p.drawLine(Round(m_nCx + R * s), Round(m_nCy - R * c), Round(m_nCx + inner * s), Round(m_nCy - inner * c));
  }

  const int r = m_nHubRadius;
  p.setBrush(ColorFromRef(m_colorScale));
  p.drawEllipse(GdiBox(m_nCx - r, m_nCy - r, m_nCx + r + 1, m_nCy + r + 1));
}

void CAnalogMeter::DrawNeedle() {
  const int w = m_rect.width(), h = m_rect.height();
  QPainter p(&m_needle);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  p.fillRect(QRect(0, 0, w, h), Qt::white);
  m_needleTexts.clear();
  ++m_nNeedleDraws;

  p.setFont(m_font);
  p.setPen(ColorFromRef(m_colorValue));
  DrawTextAligned(p, QString::asprintf("%.*f", m_nValueDecimals, m_dValue), (1 + w - 1) / 2,
                  m_nCy - m_nRadius - 1 - m_nQuarter, true, m_needleTexts);

  // Zero is straight up and negative leans left: with limits -10 and 10, a value of 5 gives 15 *
  // 4.5 - 45 = 22.5 degrees.
  double theta = (m_dValue - m_dMinValue) * m_dRadiansPerValue - m_dHalfAngle;
  // The clamp would let NaN through, so a non-finite angle is first replaced by one of the end
  // stops.
  if (!std::isfinite(theta)) theta = m_dValue < m_dMinValue ? -m_dHalfAngle : m_dHalfAngle;
  theta = std::clamp(theta, -m_dHalfAngle, m_dHalfAngle);
  const double s = std::sin(theta), c = std::cos(theta);
  const int R = m_nRadius, r = m_nHubRadius;
  const QPoint tip(Round(m_nCx + R * s), Round(m_nCy - R * c));
  const double bx = m_nCx - r * c, by = m_nCy - r * s;
  const QPoint base(Round(bx), Round(by));
  // The base point mirrored through the centre, which makes the needle as wide as the hub at its
  // foot.
  const QPoint opposite(Round(2 * m_nCx - bx), Round(2 * m_nCy - by));
  p.setPen(QPen(ColorFromRef(m_colorNeedle), 0));
  p.setBrush(ColorFromRef(m_colorNeedle));
  p.drawPolygon(QPolygon({tip, base, opposite, tip}));

  p.setPen(QPen(Qt::black, 0));
  // White lets the face's hub show through here when the layers are combined, hiding the needle's
  // foot.
  p.setBrush(Qt::white);
  p.drawEllipse(GdiBox(m_nCx - r, m_nCy - r, m_nCx + r + 1, m_nCy + r + 1));
}

QImage CAnalogMeter::Composed() const {
  if (m_face.isNull() || m_needle.isNull()) return {};
  QImage out(m_face.size(), QImage::Format_RGB32);
  for (int y = 0; y < out.height(); ++y) {
    const auto* f = reinterpret_cast<const QRgb*>(m_face.constScanLine(y));
    const auto* n = reinterpret_cast<const QRgb*>(m_needle.constScanLine(y));
    auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
    // White in one layer leaves the other's colour unchanged: face FFFFFF inverts to 0, and 0 XOR
    // needle is the needle. Where both are coloured they mix, so face 808080 under needle FF0000
    // gives 807F7F.
    for (int x = 0; x < out.width(); ++x) o[x] = 0xFF000000u | ((~f[x] ^ n[x]) & 0x00FFFFFFu);
  }
  return out;
}

// After a layout the order is units, minimum, maximum, value.
std::vector<CAnalogMeter::DrawnText> CAnalogMeter::DrawnTexts() const {
  std::vector<DrawnText> all = m_faceTexts;
  all.insert(all.end(), m_needleTexts.begin(), m_needleTexts.end());
  return all;
}
