/*
 * Keeps a scrolling graph in an off-screen image and copies it to the widget inside a sunken edge.
 * Create or ResetGraph draws the empty grid and sets the baseline; AddValue and AddValues then
 * queue values and draw one point at once. Each point scrolls the plot 3 pixels left, repairs the
 * grid on the right, redraws the labels, adds a line segment per series and rewrites the caption.
 * The grid phase, the baseline and the last heights carry over between points, so they must always
 * match what the image shows.
 */
#include "controls/histogram_ctrl.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>


namespace {
// Far enough off the image that a line towards it leaves the plot, small enough for ints.
constexpr int64_t kFarY = 32767;
}  // namespace

CHistogramCtrl::CHistogramCtrl() : QWidget(nullptr) {
  m_values[0].reserve(10);
  m_values[1].reserve(10);
}

CHistogramCtrl::~CHistogramCtrl() = default;

BOOL CHistogramCtrl::Create(const QRect& rect, QWidget* parent) {
  // Both sides must exceed 4 pixels, or nothing is left for the plot inside the edge.
  if (!parent || rect.width() <= 2 * kEdge || rect.height() <= 2 * kEdge) return FALSE;
  setParent(parent);
  zelnor::pc::SetDlgCtrlID(this, kControlId);
  setFocusPolicy(Qt::TabFocus);
  setGeometry(rect);
  m_rcClient = QRect(0, 0, rect.width() - 2 * kEdge, rect.height() - 2 * kEdge);
  if (!DrawBackground()) return FALSE;
  show();
  return TRUE;
}

BOOL CHistogramCtrl::ResetGraph() {
  const int phase = m_nPhase;
  // Replaces whatever grid colour the owner had set.
  m_crGrid = MakeColorRef(0, 128, 64);
  // Phase 13 matches the place where DrawBackground puts the vertical lines, so the two are reset
  // together. On failure the old phase returns, but the old image is already gone.
  m_nPhase = 13;
  m_image = QImage();
  if (!DrawBackground()) {
    m_nPhase = phase;
    return FALSE;
  }
  return TRUE;
}

void CHistogramCtrl::SetText(const QString& caption, const QString& unit) {
  m_strCaption = caption;
  m_strUnit = unit;
}

unsigned CHistogramCtrl::Queued(unsigned value) const {
  // A value below the minimum would wrap around to a huge one.
  if (m_nMin > 0 && value < static_cast<unsigned>(m_nMin)) return 0;
  // With a minimum of 1, a value of 5 is queued as 4. A negative minimum wraps in the conversion,
  // and the subtraction then adds its size: with -5, 3 becomes 8.
  return value - static_cast<unsigned>(m_nMin);
}

void CHistogramCtrl::AddValue(unsigned value) {
  m_values[0].push_back(Queued(value));
  DrawNewPoint();
}

void CHistogramCtrl::AddValues(unsigned value0, unsigned value1) {
  // With more than two series the whole call is dropped and nothing is queued.
  if (m_nSeries > 2) return;
  m_values[0].push_back(Queued(value0));
  m_values[1].push_back(Queued(value1));
  DrawNewPoint();
}

bool CHistogramCtrl::DrawBackground() {
  if (m_rcClient.isEmpty()) return false;
  m_image = QImage(m_rcClient.size(), QImage::Format_RGB32);
  if (m_image.isNull()) return false;
  m_image.fill(ColorFromRef(m_crBackground));
  const int left = 0, top = 0, right = m_rcClient.width(), bottom = m_rcClient.height();
  // 12 pixels stay free at the top and at least 12 below. A plot 100 high with 12 grid lines gets
  // a step of 76 / 12 = 6 and its baseline at 12 + 72 = 84; the remainder goes to the caption
  // area.
  const int step = (bottom - top - 24) / GridLines();
  int y = top + 12;
  for (int i = 0; i <= GridLines(); ++i) {
    y = top + i * step + 12;
    DrawLine(left - 3, y, right, y, m_crGrid);
  }
  m_nBaseline = y;
  // Both series start from the baseline, so the first segment rises from zero.
  m_lastY[0] = m_lastY[1] = y;
  // The first line falls at x = -1, outside the image, and the next ones at 12, 25, 38 and so on.
  // DrawNewPoint's phase counts on these positions.
  for (int x = left - 1; x < right; x += 13) DrawLine(x, top, x, m_nBaseline, m_crGrid);
  update();
  return true;
}

void CHistogramCtrl::DrawNewPoint() {
  // Before there is an image, values stay queued; the first point drawn later shows their mean.
  if (m_image.isNull()) return;
  const int left = 0, top = 0, right = m_rcClient.width(), bottom = m_rcClient.height();
  const int baseline = m_nBaseline;

  // Cleared before the scroll: the copy then carries the blank strip left as well, so the last 6
  // columns end up empty.
  FillRect(QRect(QPoint(right - 3, top), QPoint(right - 1, bottom - 1)), m_crBackground);
  // Scroll the plot (down to the baseline) 3 pixels to the left.
  const int rows = std::min(baseline + 1, bottom);
  for (int row = std::max(top, 0); row < rows; ++row) {
    auto* line = reinterpret_cast<QRgb*>(m_image.scanLine(row));
    // The ranges overlap, but the target lies before the source, so a forward copy is correct.
    std::copy(line + 3, line + right, line);
  }

  m_nPhase -= 3;
  if (m_nPhase < 0) m_nPhase += 13;
  // Finds the vertical line within the last 13 columns. In a plot 100 wide the first point has
  // phase 10, which gives x = 87, where the line from 90 has just scrolled; the second has phase 7
  // and gives a new line at 97. The double modulo keeps the result positive in a plot narrower
  // than the phase.
  const int gx = right - (((right - m_nPhase) % 13 + 13) % 13 + 1);
  DrawLine(gx, top, gx, baseline, m_crGrid);
  const int step = (bottom - top - 24) / GridLines();
  for (int i = 0; i <= GridLines(); ++i) {
    const int y = top + i * step + 12;
    // Fills in the 6 columns left blank above. The step must be worked out as in DrawBackground,
    // or the new pieces would not meet the old lines.
    DrawLine(right - 6, y, right, y, m_crGrid);
  }

  m_drawnTexts.clear();
  const unsigned max = static_cast<unsigned>(Maximum());
  // Integer division: a maximum of 99 over 12 lines gives 8, so the labels read 99, 83, 67 and so
  // on, down to 3 at the baseline. The "0" drawn next has the same anchor and takes that label's
  // place.
  const unsigned interval = max / static_cast<unsigned>(GridLines());
  for (int i = 0; i <= GridLines(); ++i) {
    if (GridLines() > 5 && (i % 2) == 1) continue;
    const int y = top + i * step + 12;
    const QString label = QString::asprintf("%d", static_cast<int>(max - static_cast<unsigned>(i) * interval));
    DrawTextAt(label, QRect(left, y - 8, right - left, bottom), Qt::AlignLeft | Qt::AlignTop,
               QPoint(left, y - 8));
  }
  DrawTextAt(QStringLiteral("0"), QRect(left, baseline - 8, right - left, bottom),
             Qt::AlignLeft | Qt::AlignTop, QPoint(left, baseline - 8));

  // QString's asprintf reads %s as UTF-8, hence the conversion.
  QString caption = QString::asprintf("%s: ", m_strCaption.toUtf8().constData());
  const int series = std::clamp(m_nSeries, 1, 2);
  for (int m = 0; m < 2; ++m) {
    uint64_t sum = 0;
    for (unsigned v : m_values[m]) sum += v;
    const unsigned v = m_values[m].empty() ? 0u : static_cast<unsigned>(sum / m_values[m].size());
    // Every point empties every queue, so a series that is not drawn cannot grow without end.
    m_values[m].clear();
    if (m >= series) continue;
    // Maximum() is at least 1, so the division is defined, and the product is taken in 64 bits.
    // With the baseline at 84 and a maximum of 99, a queued 49 rises 49 * 72 / 99 = 35 pixels, to
    // y = 49.
    int64_t y = baseline - static_cast<int64_t>(static_cast<uint64_t>(v) *
                                                 static_cast<uint64_t>(std::max(baseline - 12, 0)) / max);
    y = std::clamp<int64_t>(y, -kFarY, kFarY);
    // The segment is 3 columns wide, like the scroll: its end at right - 11 has moved to right -
    // 14 by the next point, which starts there.
    DrawLine(right - 14, static_cast<int>(m_lastY[m]), right - 11, static_cast<int>(y), m_crSeries[m]);
    m_lastY[m] = y;
    caption += m == 0 ? QString::asprintf("%d ", static_cast<int>(v))
                      : QString::asprintf("(%d) ", static_cast<int>(v));
  }
  caption += m_strUnit;
  if (baseline + 1 < bottom) {
    // Starts 10 pixels in, which spares the part of the "0" label that reaches below the baseline.
    FillRect(QRect(QPoint(left + 10, baseline + 1), QPoint(right - 1, bottom - 1)), m_crBackground);
    const QRect box(QPoint(left, baseline + 1), QPoint(right - 1, bottom - 1));
    DrawTextAt(caption, box, Qt::AlignCenter | Qt::TextSingleLine, box.center());
  }
  update();
}

// A GDI line: one pixel wide, the end point left out.
void CHistogramCtrl::DrawLine(int x0, int y0, int x1, int y1, COLORREF colour) {
  const QRgb rgb = ColorFromRef(colour).rgb();
  const int w = m_image.width(), h = m_image.height();
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  int x = x0, y = y0;
  // The test comes before the pixel is set, so the end point is left out and a line of no length
  // draws nothing.
  while (x != x1 || y != y1) {
    // Each pixel is checked against the image, so callers may pass coordinates outside it.
    if (x >= 0 && x < w && y >= 0 && y < h) reinterpret_cast<QRgb*>(m_image.scanLine(y))[x] = rgb;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void CHistogramCtrl::FillRect(const QRect& rect, COLORREF colour) {
  QPainter p(&m_image);
  p.fillRect(rect & m_image.rect(), ColorFromRef(colour));
}

void CHistogramCtrl::DrawTextAt(const QString& text, const QRect& box, int flags, const QPoint& anchor) {
  QPainter p(&m_image);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  QFont f = font();
  f.setStyleStrategy(QFont::NoAntialias);
  p.setFont(f);
  const QRect used = p.boundingRect(box, flags, text);
  // The filled box wipes the copy of the label that scrolled left with the plot.
  p.fillRect(used, ColorFromRef(m_crBackground));
  p.setPen(ColorFromRef(m_crText));
  p.drawText(box, flags, text);
  for (auto& drawn : m_drawnTexts) {
    if (drawn.anchor == anchor) {
      drawn.text = text;
      return;
    }
  }
  m_drawnTexts.push_back({text, anchor});
}

void CHistogramCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect frame = rect();
  // The sunken client edge: dark on the top and left, light on the bottom and right.
  p.setPen(QColor(160, 160, 160));
  p.drawLine(frame.topLeft(), frame.topRight());
  p.drawLine(frame.topLeft(), frame.bottomLeft());
  p.setPen(QColor(105, 105, 105));
  p.drawLine(frame.left() + 1, frame.top() + 1, frame.right() - 1, frame.top() + 1);
  p.drawLine(frame.left() + 1, frame.top() + 1, frame.left() + 1, frame.bottom() - 1);
  p.setPen(QColor(255, 255, 255));
  // Drawn after the dark lines, so the top-right and bottom-left corners come out light.
  p.drawLine(frame.bottomLeft(), frame.bottomRight());
  p.drawLine(frame.topRight(), frame.bottomRight());
  p.setPen(QColor(227, 227, 227));
  p.drawLine(frame.left() + 1, frame.bottom() - 1, frame.right() - 1, frame.bottom() - 1);
  p.drawLine(frame.right() - 1, frame.top() + 1, frame.right() - 1, frame.bottom() - 1);
  if (!m_image.isNull()) p.drawImage(kEdge, kEdge, m_image);
}
