// The static texts of the server's windows. GUI thread only.
#pragma once

#include <QFont>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "srv_ui.h"

// A text without background, drawn over whatever its parent painted. A new text first lets
// the parent repaint the area under it, so the old one leaves no trace. Word-wrapped, it breaks
// its lines between words (srv_text_wrap.h) and sets them the face's line height apart.
class CTransparentStatic : public QLabel {
  Q_OBJECT

 public:
  explicit CTransparentStatic(QWidget* parent = nullptr);
  void SetWindowText(const QString& text);
  void SetTextColor(COLORREF color);
  // Shows bitmap resource `id` unscaled at the top left (a picture static).
  void SetBitmap(unsigned id);

  // The lines the text is drawn in: its own line feeds, and where word-wrapped its breaks.
  QStringList Lines() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A text with its own colours, font and weight, on its own background.
class CXColorStatic : public QWidget {
  Q_OBJECT

 public:
  // The alignment of the static's style.
  enum Style { kLeft = 0, kCenter = 1, kRight = 2, kCenterImage = 0x200 };

  explicit CXColorStatic(QWidget* parent = nullptr, int style = kLeft);
  ~CXColorStatic() override;

  void SetBackgroundColor(COLORREF color);
  void SetBold(bool bold);
  // "Arial" of `points` on the display: height -MulDiv(points, logical dpi, 72).
  void SetTextFont(int points);
  virtual void SetWindowText(const QString& text);
  QString GetWindowText() const { return m_text; }

  // The height the font was built with (negative: character height in pixels).
  int FontHeight() const { return m_nFontHeight; }
  const QFont& Font() const { return m_Font; }

  COLORREF m_crTextColor;
  COLORREF m_crBkColor;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_nStyle;
  bool m_bBold = false;
  int m_nFontHeight = 0;
  QFont m_Font;
  QString m_text;
};
