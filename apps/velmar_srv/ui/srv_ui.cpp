#include "srv_ui.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <mutex>

namespace {

void MapFaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    QFont::insertSubstitutions(kSrvFontFace, {QStringLiteral("NanumGothic"), QStringLiteral("Noto Sans CJK KR")});
    QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
  });
}

}  // namespace

QFont SrvFont(const QString& face, int height, int weight) {
  MapFaces();
  QFont font(face);
  font.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
  if (height < 0) {
    font.setPixelSize(-height);
  } else if (height > 0) {
    // A cell height: scale the character height by the face's own em-to-cell ratio.
    QFont probe = font;
    probe.setPixelSize(100);
    const QFontMetricsF m(probe);
    const qreal cell = m.ascent() + m.descent();
    font.setPixelSize(qMax(1, qRound(height * (cell > 0 ? 100.0 / cell : 1.0))));
  }
  return font;
}

int SrvFontHeightForPoints(int points) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const long dpi = std::lround(screen ? screen->logicalDotsPerInchY() : 96.0);
  // MulDiv rounds halves away from zero.
  return -static_cast<int>(std::lround(static_cast<double>(points) * dpi / 72.0));
}
