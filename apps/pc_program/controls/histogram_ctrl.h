// The engineer window's scrolling history graph: one or two integer series on a grid, with
// value labels and a caption line. It draws into an off-screen image that painting copies.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <stdint.h>

#include <vector>

#include "win_ui.h"

class CHistogramCtrl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kControlId = 1000;
  // The sunken client edge around the plot.
  static constexpr int kEdge = 2;

  CHistogramCtrl();
  ~CHistogramCtrl() override;

  // Creates the child window over `rect` (parent's client coordinates) and draws the
  // background. False when the window or its image cannot be made.
  BOOL Create(const QRect& rect, QWidget* parent);
  // Draws the background again with the current range and grid count; queued values stay.
  BOOL ResetGraph();
  void SetText(const QString& caption, const QString& unit);
  void AddValue(unsigned value);
  // Only for one or two series.
  void AddValues(unsigned value0, unsigned value1);

  // Settings the owner sets directly.
  int m_nGridLines = 12;
  int m_nMin = 1;
  int m_nMax = 99;
  int m_nSeries = 1;
  COLORREF m_crBackground = MakeColorRef(0, 0, 0);
  COLORREF m_crGrid = MakeColorRef(0, 130, 66);
  COLORREF m_crText = MakeColorRef(0, 255, 0);
  COLORREF m_crSeries[2] = {MakeColorRef(0, 255, 0), MakeColorRef(255, 0, 0)};
  QString m_strCaption;
  QString m_strUnit;

  // A text as it was drawn last, at its anchor (labels: top-left; caption: its box's centre).
  struct DrawnText {
    QString text;
    QPoint anchor;
  };
  const std::vector<DrawnText>& DrawnTexts() const { return m_drawnTexts; }
  // The off-screen image (client size), null before Create.
  const QImage& Image() const { return m_image; }
  QRect ClientRect() const { return m_rcClient; }
  int Baseline() const { return m_nBaseline; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool DrawBackground();
  void DrawNewPoint();
  void DrawLine(int x0, int y0, int x1, int y1, COLORREF colour);
  void FillRect(const QRect& rect, COLORREF colour);
  void DrawTextAt(const QString& text, const QRect& box, int flags, const QPoint& anchor);
  int Maximum() const { return m_nMax < 1 ? 1 : m_nMax; }
  int GridLines() const { return m_nGridLines < 1 ? 1 : m_nGridLines; }
  unsigned Queued(unsigned value) const;

  QImage m_image;
  QRect m_rcClient;
  int m_nBaseline = 0;
  int64_t m_lastY[2] = {0, 0};
  int m_nPhase = 13;
  std::vector<unsigned> m_values[2];
  std::vector<DrawnText> m_drawnTexts;
};
