/*
 * Shows a modal warning box, unless a handler is set, which then takes the text and supplies the
 * result.
 */
#include "shell/message_box.h"

#include <QApplication>
#include <QMessageBox>

#include <utility>

namespace {

MessageBoxHandler& Handler() {
  static MessageBoxHandler handler;
  return handler;
}

}  // namespace

int AfxMessageBox(const QString& text) {
  if (Handler()) return Handler()(text);
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok);
  box.exec();
  return 1;  // IDOK
}

// An empty handler brings the real box back.
void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }
