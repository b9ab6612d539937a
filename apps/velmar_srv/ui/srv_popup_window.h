// What the server's popups share: a captionless window of a fixed size whose background is a
// picture (with a dark band at the top where a white title sits), dragged by any free spot,
// with the popups' fonts and skinned buttons. GUI thread only.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>

#include "shell/window_drag.h"
#include "srv_skin_button.h"
#include "srv_statics.h"

struct SrvPopupLook {
  QSize size;
  unsigned picture = 0;    // bitmap resource drawn unscaled at the top left
  bool topmost = false;    // above every other window
  bool draggable = true;   // by any free spot
};

class QKeyEvent;

// Enter, Esc and Alt+F4: the keys that end a dialog by default. The server's fixed dialogs end
// only by their buttons, so they take none of them.
bool IsDialogEndKey(const QKeyEvent* event);

class CSrvPopupWindow : public QDialog {
  Q_OBJECT

 public:
  CSrvPopupWindow(QWidget* parent, const SrvPopupLook& look);

  // The popups' fonts: title 17 bold, message 15 bold, buttons 14 semibold (the message
  // popup's button: bold). Japanese buttons take 12, as the main window's narrow labels do:
  // at 14 "キャンセル" fills a 70-pixel button from edge to edge.
  static QFont TitleFont() { return SrvFont(17, 700); }
  static QFont MessageFont() { return SrvFont(15, 700); }
  static QFont ButtonFont(int weight = 600);

 protected:
  // A title in white on the band.
  CTransparentStatic* AddTitle(const QRect& rect);
  CTransparentStatic* AddText(const QRect& rect, Qt::Alignment align, const QFont& font);
  // A push button with skins normal, pressed and hover; id is its dialog id.
  CxSkinButton* AddButton(int id, const QRect& rect, unsigned normal, unsigned pressed, unsigned hover,
                          const QFont& font);

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool m_bDraggable;
  WindowDrag m_drag;
};
