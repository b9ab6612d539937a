// A button painted from four bitmaps (normal, pressed, hover, disabled) that may also act as a
// check box or a radio button. Radio buttons form groups as a dialog's do: from a button marked
// as its group's first, through the parent's later CxSkinButtons, up to the next group's first.
// GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QImage>

#include "srv_ui.h"

class CxSkinButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum Kind { kPushButton = 0, kCheckBox = 2, kRadioButton = 4 };

  explicit CxSkinButton(QWidget* parent = nullptr, Kind kind = kPushButton);
  ~CxSkinButton() override;

  // Loads the four skins from the bitmap resources (disabled 0: the normal one again); 0.
  int SetSkin(unsigned normal, unsigned pressed, unsigned hover, unsigned disabled);
  COLORREF SetTextColor(COLORREF color);

  // BM_SETCHECK and BM_GETCHECK. A push button stays unchecked.
  void SetCheck(int check);
  int GetCheck() const { return m_bChecked ? 1 : 0; }

  // The first button of a radio group (the group style).
  void SetGroupStart(bool first) { m_bGroupStart = first; }

  // Another window's message to this control, queued to the GUI thread.
  void PostMessage(UINT message);

  Kind GetKind() const { return m_nKind; }
  bool IsHover() const { return m_bHover; }

  COLORREF m_crText;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A release or the space bar over a check box toggles it, over a radio button checks it.
  void TakeCheck();
  void OnMessage(UINT message);
  QList<CxSkinButton*> Group();

  Kind m_nKind;
  bool m_bChecked = false;
  bool m_bHover = false;
  bool m_bPressed = false;  // the left button went down here and has not come up
  bool m_bGroupStart = false;
  QImage m_bmpNormal, m_bmpPressed, m_bmpHover, m_bmpDisabled;
};
