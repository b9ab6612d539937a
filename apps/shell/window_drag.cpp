#include "shell/window_drag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

void WindowDrag::Start(QPoint point) {
  QWindow* handle = widget_->isWindow() ? widget_->windowHandle() : nullptr;
  if (!handle || !handle->startSystemMove()) {
    manual_ = true;  // no window manager to move it: follow the mouse ourselves
    offset_ = point;
  }
}

bool WindowDrag::Move(const QMouseEvent* event) {
  if (!manual_ || !(event->buttons() & Qt::LeftButton)) return false;
  widget_->move(widget_->pos() + event->position().toPoint() - offset_);
  return true;
}

void WindowDrag::Release(const QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) manual_ = false;
}
