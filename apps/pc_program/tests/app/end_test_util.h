// What the tests of the program's end with a window open share: the window of the program's
// list a child process is told to open, and the window classes on screen.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QWidget>

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "forms/google_form_dlg.h"
#include "main_dlg/main_dlg.h"
#include "main_dlg/program_windows.h"
#include "proc_files.h"

namespace zelnor_test {

// The child process opens this entry of the program's list.
inline constexpr char kWindowVar[] = "ZELNOR_APP_TEST_WINDOW";

inline const ProgramWindow* FindProgramWindow(const std::string& name) {
  for (const ProgramWindow& w : ProgramWindows())
    if (w.name == name) return &w;
  return nullptr;
}

// The classes of the windows on screen now: the windows shown, and the forms and pages they hold.
// Opens the window over the running main window, with what it needs that the program has not:
// the network the Google form asks for, said to it as the home form's watch says it.
inline void OpenProgramWindow(const ProgramWindow& window, CZelnorPCProgramDlg& wnd) {
  if (window.needs == ProgramWindow::Needs::Network) {
    if (CGoogleFormDlg* google = wnd.GoogleForm()) google->OnUmNetworkChanged(0, 1);
  }
  if (window.open) window.open(wnd);  // may run the window's loop until the end
}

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

// The processes `pid` started (the web engine's helpers, ...) and those they started.
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found = {pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& entry : Entries("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = static_cast<pid_t>(std::atol(entry.c_str()));
      const std::string stat = ReadAll("/proc/" + entry + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
      const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));  // ") S PPID"
      if (std::count(found.begin(), found.end(), parent) && !std::count(found.begin(), found.end(), p)) {
        found.push_back(p);
        grew = true;
      }
    }
  }
  found.erase(found.begin());
  return found;
}

// Whether any of them still runs (an ended one not yet reaped does not).
inline bool AnyRuns(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](pid_t p) {
    const char state = ProcState(p);
    return state != 0 && state != 'Z';
  });
}

}  // namespace zelnor_test

// The entry's name in a failure's report.
inline void PrintTo(const ProgramWindow& window, std::ostream* os) { *os << window.name; }
