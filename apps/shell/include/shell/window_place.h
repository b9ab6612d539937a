// Keeping a window on the screen when it is placed beside or over another. Rectangles are
// window frames in desktop coordinates; an area is the part of one screen that windows may use
// (QScreen::availableGeometry: without panels and docks). GUI thread only.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// `wanted` moved as little as makes it lie inside `area`. A window wider or taller than the
// area keeps its left or top edge on the area's, so its title band and close button stay on
// the screen.
QRect FitInArea(const QRect& wanted, const QRect& area);

// A window of `size` beside `owner`, tops level: `gap` pixels right of it when that fits
// `area`, else `gap` pixels left of it when that fits, else whichever of the two needs the
// shorter move to fit (the right one on a tie), fitted.
QRect BesideInArea(const QRect& owner, const QSize& size, int gap, const QRect& area);

// A window of `size` centred on `over` (integer halves), fitted.
QRect CentredInArea(const QRect& over, const QSize& size, const QRect& area);

// `window`'s frame on the desktop. A window never shown has no frame around it yet (and Qt
// reports such a frame a pixel short).
QRect WindowFrame(const QWidget* window);

// The area of the screen that holds the middle of `window`'s frame; of the screen Qt gives the
// window when no screen holds it, of the primary screen for none.
QRect AvailableAreaOf(const QWidget* window);

// A window of `size` centred on `owner`'s frame, or beside it (BesideInArea), on `owner`'s
// screen.
QRect CentredOnWindow(const QWidget* owner, const QSize& size);
QRect BesideWindow(const QWidget* owner, const QSize& size, int gap);
