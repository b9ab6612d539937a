/*
 * Works out window positions that stay on a screen: rectangle arithmetic first, then wrappers that
 * feed it a widget's frame and its screen's available area. Placements go through FitSpan one axis
 * at a time, which may shift a rectangle but leaves its size alone.
 */
#include "shell/window_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

namespace {

// The start of a span of `length` in [low, low + room) nearest to `start`; `low` when it is
// longer than the room.
int FitSpan(int start, int length, int low, int room) {
  // With low 0 and room 100, a span of 30 at 90 moves back to 70.
  if (length >= room || start < low) return low;
  return start + length > low + room ? low + room - length : start;
}

}  // namespace

QRect FitInArea(const QRect& wanted, const QRect& area) {
  return QRect(FitSpan(wanted.x(), wanted.width(), area.x(), area.width()),
               FitSpan(wanted.y(), wanted.height(), area.y(), area.height()), wanted.width(), wanted.height());
}

QRect BesideInArea(const QRect& owner, const QSize& size, int gap, const QRect& area) {
  const QRect right(owner.x() + owner.width() + gap, owner.y(), size.width(), size.height());
  const QRect left(owner.x() - gap - size.width(), owner.y(), size.width(), size.height());
  const QRect rightFitted = FitInArea(right, area);
  const QRect leftFitted = FitInArea(left, area);
  // A side that fitting leaves in place is taken as is, the right one first.
  if (rightFitted == right) return right;
  if (leftFitted == left) return left;
  const auto moved = [](const QRect& from, const QRect& to) {
    return std::abs(to.x() - from.x()) + std::abs(to.y() - from.y());
  };
  // Otherwise the smaller shift wins, the right on a tie; the result may overlap the owner.
  return moved(left, leftFitted) < moved(right, rightFitted) ? leftFitted : rightFitted;
}

QRect CentredInArea(const QRect& over, const QSize& size, const QRect& area) {
  return FitInArea(QRect(over.x() + (over.width() - size.width()) / 2,
                         over.y() + (over.height() - size.height()) / 2, size.width(), size.height()),
                   area);
}

QRect WindowFrame(const QWidget* window) {
  return window->testAttribute(Qt::WA_WState_Created) ? window->frameGeometry() : window->geometry();
}

QRect AvailableAreaOf(const QWidget* window) {
  QScreen* screen = nullptr;
  if (window) {
    // Null when the centre lies on no screen, hence the fallbacks.
    screen = QGuiApplication::screenAt(WindowFrame(window).center());
    if (!screen) screen = window->screen();
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Without a screen the empty area makes FitSpan place everything at 0, 0.
  return screen ? screen->availableGeometry() : QRect();
}

QRect CentredOnWindow(const QWidget* owner, const QSize& size) {
  // `owner` must not be null: WindowFrame reads it unchecked.
  return CentredInArea(WindowFrame(owner), size, AvailableAreaOf(owner));
}

QRect BesideWindow(const QWidget* owner, const QSize& size, int gap) {
  return BesideInArea(WindowFrame(owner), size, gap, AvailableAreaOf(owner));
}
