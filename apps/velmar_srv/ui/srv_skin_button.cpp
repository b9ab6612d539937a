/*
 * Paints a button from bitmaps and keeps its own hover, pressed and checked flags next to the down
 * state of QAbstractButton. The mouse, key, focus and enable handlers change these flags, and
 * paintEvent chooses the picture from them. A check changes before the base class emits clicked,
 * so a slot already reads the new state. Radio buttons clear each other by queued messages, which
 * need a running event loop.
 */
#include "srv_skin_button.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include "shell/gdiplus_bitmap.h"

CxSkinButton::CxSkinButton(QWidget* parent, Kind kind)
    : QAbstractButton(parent),
      m_crText(RefFromColor(QApplication::palette().color(QPalette::ButtonText))),
      m_nKind(kind) {
  setFocusPolicy(Qt::StrongFocus);
}

CxSkinButton::~CxSkinButton() = default;

int CxSkinButton::SetSkin(unsigned normal, unsigned pressed, unsigned hover, unsigned disabled) {
  m_bmpNormal = LoadBitmapResource(normal);
  m_bmpPressed = LoadBitmapResource(pressed);
  m_bmpHover = LoadBitmapResource(hover);
  m_bmpDisabled = LoadBitmapResource(disabled ? disabled : normal);
  update();
  return 0;
}

COLORREF CxSkinButton::SetTextColor(COLORREF color) {
  COLORREF old = m_crText;
  m_crText = color;
  update();
  return old;
}

// Checking a radio button only posts the uncheck to the rest of its group, so until the event loop
// delivers it two buttons can read as checked. SetCheck(0) clears this button alone and may leave
// the group with none checked.
void CxSkinButton::SetCheck(int check) {
  m_bChecked = check != 0 && m_nKind != kPushButton;
  if (m_bChecked && m_nKind == kRadioButton) {
    for (CxSkinButton* other : Group()) {
      if (other != this) other->PostMessage(UM_SKIN_UNCHECK);
    }
  }
  update();
}

void CxSkinButton::PostMessage(UINT message) {
  // With this button as the context object, Qt drops the queued call if the button is destroyed
  // first.
  QMetaObject::invokeMethod(this, [this, message] { OnMessage(message); }, Qt::QueuedConnection);
}

void CxSkinButton::OnMessage(UINT message) {
  if (message == UM_SKIN_UNCHECK && m_bChecked) {
    m_bChecked = false;
    update();
  }
}

// Walks the siblings in child order and starts a new list at each group start, until the list that
// holds this button is complete. With children A (start), B, C (start), D, a call on B returns A
// and B, stopping at C; a call on D drops A and B at C and returns C and D. Membership goes by
// position, not by kind.
QList<CxSkinButton*> CxSkinButton::Group() {
  QList<CxSkinButton*> group;
  if (!parentWidget()) return {this};
  for (QObject* child : parentWidget()->children()) {
    auto* button = qobject_cast<CxSkinButton*>(child);
    if (!button) continue;
    if (button->m_bGroupStart) {
      if (group.contains(this)) break;
      group.clear();
    }
    group.append(button);
  }
  return group;
}

void CxSkinButton::TakeCheck() {
  if (m_nKind == kCheckBox) SetCheck(m_bChecked ? 0 : 1);
  if (m_nKind == kRadioButton) SetCheck(1);
}

void CxSkinButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  if (!m_bPressed && isEnabled()) {
    m_bHover = true;
    update();
  }
}

void CxSkinButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  m_bHover = false;
  update();
}

void CxSkinButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_bHover = false;
  QAbstractButton::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) m_bPressed = true;
}

void CxSkinButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool over = hitButton(event->position().toPoint());
  if (event->button() == Qt::LeftButton && m_bPressed) {
    // This must precede the base handler, which emits clicked. A release outside the button leaves
    // the check as it was.
    if (over) TakeCheck();
    m_bPressed = false;
  }
  QAbstractButton::mouseReleaseEvent(event);
  // Still over it: the hover look comes back as soon as the button is up.
  if (over && isEnabled()) m_bHover = true;
  update();
}

// A double click is a second press: two clicks.
void CxSkinButton::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void CxSkinButton::keyPressEvent(QKeyEvent* event) {
  // Auto-repeat is skipped, so holding the space bar toggles a check box once.
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) TakeCheck();
  QAbstractButton::keyPressEvent(event);
}

void CxSkinButton::focusOutEvent(QFocusEvent* event) {
  // Losing the focus in mid-press abandons the press: with the flag cleared, a later release no
  // longer changes the check.
  if (m_bPressed) {
    m_bPressed = false;
    setDown(false);
  }
  QAbstractButton::focusOutEvent(event);
}

void CxSkinButton::changeEvent(QEvent* event) {
  // Disabled under the mouse: the hover look returns only after the mouse left and came back.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) {
    m_bHover = false;
    if (m_bPressed) {
      m_bPressed = false;
      setDown(false);
    }
  }
  QAbstractButton::changeEvent(event);
}

void CxSkinButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  QRect caption = rect().adjusted(2, 0, -2, 0);
  // Skins are drawn unscaled from the top left; a picture that did not load leaves a flat
  // rectangle in the button colour.
  auto skin = [&](const QImage& image) {
    if (image.isNull())
      p.fillRect(rect(), pal.color(QPalette::Button));
    else
      p.drawImage(QPoint(0, 0), image);
  };
  const int flags = Qt::AlignCenter | Qt::TextSingleLine;
  p.setFont(font());
  if (!isEnabled()) {
    skin(m_bmpDisabled);
    // Engraved: a light copy, and the grey text one pixel left and up of it.
    QRect light = m_bChecked ? caption.translated(1, 1) : caption;
    // Unchecked, the light copy sits at the caption's place and the grey one at (-1, -1). Checked,
    // both move by one pixel, to (1, 1) and (0, 0).
    p.setPen(pal.color(QPalette::Light));
    p.drawText(light, flags, text());
    p.setPen(pal.color(QPalette::Disabled, QPalette::WindowText));
    p.drawText(light.translated(-1, -1), flags, text());
    return;
  }
  // Down or checked wins over hover, and the caption moves with the pressed look. Without a hover
  // picture the normal one stays.
  if (isDown() || m_bChecked) {
    skin(m_bmpPressed);
    caption.translate(1, 1);
  } else if (m_bHover && !m_bmpHover.isNull()) {
    skin(m_bmpHover);
  } else {
    skin(m_bmpNormal);
  }
  p.setPen(ColorFromRef(m_crText));
  p.drawText(caption, flags, text());
}
