// Dragging a captionless window by its body. The window manager moves a top-level window
// where it can (startSystemMove); otherwise, and for a child, the widget follows the mouse
// until the left button goes up. The widget hands its left press, moves and releases over.
// GUI thread only.
#pragma once

#include <QPoint>

class QMouseEvent;
class QWidget;

class WindowDrag {
 public:
  explicit WindowDrag(QWidget* widget) : widget_(widget) {}

  // The left button went down at `point` (the widget's coordinates): a drag starts.
  void Start(QPoint point);
  // True when the move was the drag's: the widget followed it.
  bool Move(const QMouseEvent* event);
  // A release of the left button ends a drag.
  void Release(const QMouseEvent* event);

 private:
  QWidget* widget_;
  bool manual_ = false;  // dragging by hand (no window manager to do it)
  QPoint offset_;
};
