/*
 * Gives derived dialogs a frameless window of fixed size: the constructor puts a picture behind
 * everything, the Add helpers create texts and buttons on top of it, and the mouse handlers feed
 * left-button drags to m_drag if the look allows dragging. What the helpers return is a child of
 * the window, so Qt deletes it with the window and callers must not.
 */
#include "srv_popup_window.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "srv_options.h"

CSrvPopupWindow::CSrvPopupWindow(QWidget* parent, const SrvPopupLook& look)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint |
                          (look.topmost ? Qt::WindowStaysOnTopHint : Qt::WindowFlags())),
      m_bDraggable(look.draggable),
      m_drag(this) {
  setFixedSize(look.size);
  auto* picture = new CTransparentStatic(this);
  picture->SetBitmap(look.picture);
  picture->setGeometry(QRect(QPoint(0, 0), look.size));
  picture->lower();
}

QFont CSrvPopupWindow::ButtonFont(int weight) {
  return SrvFont(SrvFontLanguage() == VELMAR_LANGUAGE_JAPANESE ? 12 : 14, weight);
}

CTransparentStatic* CSrvPopupWindow::AddTitle(const QRect& rect) {
  CTransparentStatic* title = AddText(rect, Qt::AlignLeft | Qt::AlignVCenter, TitleFont());
  title->SetTextColor(0xFFFFFF);
  return title;
}

CTransparentStatic* CSrvPopupWindow::AddText(const QRect& rect, Qt::Alignment align, const QFont& font) {
  auto* text = new CTransparentStatic(this);
  text->setGeometry(rect);
  text->setAlignment(align);
  text->setWordWrap(true);
  text->setFont(font);
  return text;
}

CxSkinButton* CSrvPopupWindow::AddButton(int id, const QRect& rect, unsigned normal, unsigned pressed,
                                         unsigned hover, const QFont& font) {
  auto* button = new CxSkinButton(this);
  button->setObjectName(QString::number(id));
  button->setGeometry(rect);
  button->setFont(font);
  // With 0 as the disabled skin, SetSkin loads the normal picture again, so a disabled button
  // shows only by its engraved caption.
  button->SetSkin(normal, pressed, hover, 0);
  return button;
}

void CSrvPopupWindow::mousePressEvent(QMouseEvent* event) {
  if (m_bDraggable && event->button() == Qt::LeftButton) m_drag.Start(event->position().toPoint());
  QDialog::mousePressEvent(event);
}

void CSrvPopupWindow::mouseMoveEvent(QMouseEvent* event) {
  // A move that m_drag has taken does not reach QDialog; with dragging off, m_drag is not asked at
  // all.
  if (!m_bDraggable || !m_drag.Move(event)) QDialog::mouseMoveEvent(event);
}

void CSrvPopupWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (m_bDraggable) m_drag.Release(event);
  QDialog::mouseReleaseEvent(event);
}

// F4 counts only while Alt is held. Qt reports the main Enter key and the keypad's as two keys, so
// both are listed.
bool IsDialogEndKey(const QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      return true;
    case Qt::Key_F4:
      return (event->modifiers() & Qt::AltModifier) != 0;
    default:
      return false;
  }
}
