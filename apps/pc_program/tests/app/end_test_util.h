// What the tests of the program's end with a window open share: the window of the program's
// list a child process is told to open, and the window classes on screen.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QWidget>

#include <set>
#include <string>
#include <typeinfo>

#include "main_dlg/program_windows.h"

namespace zelnor_test {

// The child process opens this entry of the program's list.
inline constexpr char kWindowVar[] = "ZELNOR_APP_TEST_WINDOW";

inline const ProgramWindow* FindProgramWindow(const std::string& name) {
  for (const ProgramWindow& w : ProgramWindows())
    if (w.name == name) return &w;
  return nullptr;
}

// The classes of the windows on screen now: the windows shown, and the forms and pages they hold.
inline std::set<std::string> ShownWindowClasses() {
  std::set<std::string> shown;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->isVisible() && (qobject_cast<QDialog*>(w) || qobject_cast<QMenu*>(w))) {
      shown.insert(WindowClassName(typeid(*w)));
    }
  }
  return shown;
}

// Whether every window of the entry shows.
inline bool Shows(const ProgramWindow& window) {
  const std::set<std::string> shown = ShownWindowClasses();
  for (const std::string& c : window.classNames)
    if (!shown.count(c)) return false;
  return true;
}

}  // namespace zelnor_test

// The entry's name in a failure's report.
inline void PrintTo(const ProgramWindow& window, std::ostream* os) { *os << window.name; }
