// The engineer window's analog needle meter. It is not a window: its owner asks it to show
// itself from the owner's paint handler and to move its needle from the owner's timer. The
// dial and the needle live in two off-screen layers, so moving the needle leaves the dial be.
#pragma once

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <vector>

#include "win_ui.h"

class QPainter;
class QWidget;

class CAnalogMeter {
 public:
  CAnalogMeter();

  // Lays the meter out again when `rect` changed (and the first time), then draws the meter
  // with `dc` at the rectangle's top-left corner.
  void ShowMeter(QPainter& dc, const QRect& rect);
  // When the layers exist and `value` differs from the current one: stores it, redraws the
  // needle layer and asks `owner` to repaint the meter's rectangle.
  void UpdateNeedle(QWidget* owner, double value);

  // Settings the owner sets directly.
  double m_dMinValue = -10.0;
  double m_dMaxValue = 10.0;
  double m_dValue = 0.0;
  QString m_strUnits = QStringLiteral("Volts");
  int m_nRangeDecimals = 1;
  int m_nValueDecimals = 3;
  COLORREF m_colorScale = MakeColorRef(128, 128, 128);
  COLORREF m_colorNeedle = MakeColorRef(255, 0, 0);
  COLORREF m_colorValue = MakeColorRef(0, 0, 0);

  // The meter as it is shown: NOT face XOR needle, pixel by pixel (null before the first show).
  QImage Composed() const;
  const QImage& Face() const { return m_face; }
  const QImage& Needle() const { return m_needle; }
  QRect Rect() const { return m_rect; }
  QPoint Centre() const { return {m_nCx, m_nCy}; }
  int Radius() const { return m_nRadius; }
  // How often the needle layer was drawn.
  int NeedleDraws() const { return m_nNeedleDraws; }
  struct DrawnText {
    QString text;
    QPoint anchor;  // centre x, baseline y (unit text: bottom)
  };
  // The texts of the face and the needle as they were drawn last.
  std::vector<DrawnText> DrawnTexts() const;

 private:
  void Layout(const QRect& rect);
  void DrawFace();
  void DrawNeedle();
  double Span() const;
  void DrawTextAligned(QPainter& p, const QString& text, int x, int y, bool baseline,
                       std::vector<DrawnText>& texts);

  bool m_bLayoutNeeded = true;
  QRect m_rect;
  int m_nCx = 0, m_nCy = 0, m_nRadius = 0, m_nHubRadius = 0;
  QPoint m_ptLeft, m_ptRight;
  double m_dHalfAngle = 0.0;
  double m_dRadiansPerValue = 0.0;
  int m_nBandTop = 0, m_nBandBottom = 0, m_nQuarter = 0;
  QFont m_font;
  QImage m_face;
  QImage m_needle;
  int m_nNeedleDraws = 0;
  std::vector<DrawnText> m_faceTexts;
  std::vector<DrawnText> m_needleTexts;
};
