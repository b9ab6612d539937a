#include "srv_edit_ex.h"

#include <QKeyEvent>

namespace {

bool IsEditKey(const QKeyEvent* key) {
  if ((key->modifiers() & Qt::ControlModifier) == 0) return false;
  switch (key->key()) {
    case Qt::Key_A:
    case Qt::Key_C:
    case Qt::Key_V:
    case Qt::Key_X:
    case Qt::Key_Z:
      return true;
    default:
      return false;
  }
}

}  // namespace

CEditEx::CEditEx(QWidget* parent) : QLineEdit(parent) {}

void CEditEx::SetPassword(bool password) { setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal); }

bool CEditEx::event(QEvent* event) {
  // A shortcut of the window on one of these keys would take it before the field sees it.
  if (event->type() == QEvent::ShortcutOverride && IsEditKey(static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  if (event->type() == QEvent::KeyPress && PreTranslateKey(static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QLineEdit::event(event);
}

bool CEditEx::PreTranslateKey(const QKeyEvent* key) {
  if (!IsEditKey(key)) return false;
  switch (key->key()) {
    case Qt::Key_A:
      selectAll();
      break;
    case Qt::Key_C:
      if (echoMode() == QLineEdit::Normal) copy();
      break;
    case Qt::Key_V:
      paste();
      break;
    case Qt::Key_X:
      // A password field's text stays as it is, selection and all.
      if (echoMode() == QLineEdit::Normal) cut();
      break;
    case Qt::Key_Z:
      undo();
      break;
    default:
      break;
  }
  return true;
}
