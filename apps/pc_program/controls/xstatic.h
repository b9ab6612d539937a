// Owner-drawn label: text in its own font and colours, wrapped to its width, optionally with a
// one-pixel embossed copy, over a fill colour, a bitmap or (see-through) the parent's pixels.
// Takes over a dialog item through PreSubclassWindow, or is made at run time the same way.
// GUI thread only.
#pragma once

#include <QBrush>
#include <QFont>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include "win_ui.h"

class CxStatic : public QWidget, public ISubclassedControl, public IWindowText {
  Q_OBJECT

 public:
  explicit CxStatic(QWidget* parent = nullptr);
  ~CxStatic() override;

  // Takes the item over: design style kept, owner-drawn style, font and text copied, drops on.
  void PreSubclassWindow() override;

  void SetText(const QString& text);
  void SetTextFont(const QString& face, int size, int weight);
  void SetBkColor(COLORREF color);
  void SetBitmap(int nBitmapRes);

  QString WindowText() const override { return m_sWindowText; }
  void SetWindowTextOf(const QString& text) override;

  // What the last paint drew: each line and the rectangle it went into (the embossed copies
  // are not listed).
  struct DrawnLine {
    QString text;
    QRect rect;
  };
  const QList<DrawnLine>& LastDrawnLines() const { return m_lastLines; }

  QString m_sCaption;
  BOOL m_bSeeThrough = FALSE;
  BOOL m_bWrapLines = TRUE;
  COLORREF m_crCaption;
  BOOL m_bEmboss = FALSE;
  COLORREF m_crEmboss = 0xFFFFFF;
  COLORREF m_crFill;
  QBrush m_pFillBrush;
  uint32_t m_dwDesignStyle = 0;
  BOOL m_bShowBitmap = FALSE;
  int m_nBitmapRes = 0;
  QImage m_hShownBitmap;  // its width and height are those of the BITMAP description
  QString m_sBitmapPath;
  QFont m_fontCaption;
  int m_nLineCount = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ShowBitmap(const QImage& bitmap);

  QString m_sWindowText;
  QList<DrawnLine> m_lastLines;
};
