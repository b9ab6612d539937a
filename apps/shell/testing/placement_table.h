// What the two programs' placement tests share: three offscreen screens side by side
// (screens.json: "small" 800x600, "laptop" 1280x800 lower by 100 pixels, "wide" 1920x1080),
// the places of the main window on them, and the checks of a window's frame against a screen.
#pragma once

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zelnor_test {

inline QScreen* ScreenNamed(const char* name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == QLatin1String(name)) return screen;
  }
  return nullptr;
}

// (x,y wxh)
inline std::string RectText(const QRect& r) {
  std::ostringstream os;
  os << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
  return os.str();
}

// `frame` inside `area`; along a side where it is the longer, starting where the area starts.
inline ::testing::AssertionResult OnArea(const QRect& frame, const QRect& area) {
  const auto fits = [](int start, int length, int low, int room) {
    return length > room ? start == low : start >= low && start + length <= low + room;
  };
  if (fits(frame.x(), frame.width(), area.x(), area.width()) &&
      fits(frame.y(), frame.height(), area.y(), area.height())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "frame " << RectText(frame) << " is off the area " << RectText(area);
}

// A window of `size` centred on `over` (integer halves).
inline QRect CentredOn(const QRect& over, const QSize& size) {
  return QRect(over.x() + (over.width() - size.width()) / 2, over.y() + (over.height() - size.height()) / 2,
               size.width(), size.height());
}

// Where the main window goes on `screen`: -1 at the left (top) edge, 0 in the middle, 1 at the
// right (bottom) edge; `past` pixels beyond the edges it touches.
struct PlacementCase {
  std::string name;
  const char* screen;
  int h;
  int v;
  int past;
};
inline void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

// The main window's top-left corner for `c` on `area`, the main window being `size`.
inline QPoint MainWindowPlace(const PlacementCase& c, const QRect& area, const QSize& size) {
  const auto along = [&](int where, int low, int room, int length) {
    return where < 0 ? low - c.past : where > 0 ? low + room - length + c.past : low + (room - length) / 2;
  };
  return {along(c.h, area.x(), area.width(), size.width()), along(c.v, area.y(), area.height(), size.height())};
}

// Each edge, corner and the middle of the small and the laptop screen, and each corner `past`
// pixels beyond it (the main window's middle still on the screen); then the wide screen's left
// and right edges, where a window beside the main window has room on one side only.
inline std::vector<PlacementCase> PlacementCases(int past) {
  std::vector<PlacementCase> cases;
  const char* const across[] = {"Left", "", "Right"};
  const char* const down[] = {"Top", "", "Bottom"};
  for (const char* screen : {"small", "laptop"}) {
    for (int v = -1; v <= 1; ++v) {
      for (int h = -1; h <= 1; ++h) {
        std::string where = std::string(down[v + 1]) + across[h + 1];
        cases.push_back({std::string(screen) + "_" + (where.empty() ? "Middle" : where), screen, h, v, 0});
        if (h != 0 && v != 0) cases.push_back({std::string(screen) + "_" + where + "Past", screen, h, v, past});
      }
    }
  }
  cases.push_back({"wide_Left", "wide", -1, 0, 0});
  cases.push_back({"wide_Right", "wide", 1, 0, 0});
  return cases;
}

}  // namespace zelnor_test
