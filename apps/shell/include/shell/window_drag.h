// Dragging a captionless window by its body. A press only arms the drag: it starts once the
// pointer has gone the drag distance (QApplication::startDragDistance) with the left button
// still down, so a click never moves the window, even when its release comes before the window
// manager could have seen it. The window manager then moves a top-level window where it can;
// otherwise, and for a child, the widget follows the mouse until the left button goes up.
// Either way the window moves by the pointer's offset from the press. The widget hands its
// left press, moves and releases over. GUI thread only.
#pragma once

#include <QPoint>

class QMouseEvent;
class QWidget;

class WindowDrag {
 public:
  explicit WindowDrag(QWidget* widget) : widget_(widget) {}

  // The left button went down at `point` (the widget's coordinates): a drag may follow.
  void Start(QPoint point);
  // True when the move was the drag's: it started the drag or the widget followed it.
  bool Move(const QMouseEvent* event);
  // A release of the left button ends a drag, or the press that armed one.
  void Release(const QMouseEvent* event);

 private:
  enum class State { Idle, Pressed, ByWindowManager, ByHand };
  QWidget* widget_;
  State state_ = State::Idle;
  QPoint press_;  // in the widget
};
