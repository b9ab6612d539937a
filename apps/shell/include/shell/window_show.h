// How the programs' windows show under a window manager. A window hidden to the tray comes
// back normal (never minimised, whatever the window manager left in its hints) and where the
// user left it; a popup or dialog belongs to its owner's window, so the window manager keeps it
// with that window, gives it no entry of its own in the window list and keeps the keyboard in a
// modal one. GUI thread only.
#pragma once

#include <QRect>

#include <optional>

class QWidget;

namespace zelnor::shell {

// What a top-level window keeps across a hide and the next show. The window calls Hiding and
// Showing from its setVisible, so every way it hides and shows passes here.
class WindowReturn {
 public:
  // The visible window is about to hide: its frame is remembered.
  void Hiding(const QWidget* window);
  // The hidden window is about to show: it shows normal, and a window that showed before goes
  // back to the frame it had (moved as little as keeps it on a screen when no screen holds its
  // middle any more). A dialog is not centred again.
  void Showing(QWidget* window);

 private:
  std::optional<QRect> frame_;
};

// Drops the minimised state of a hidden top-level window, also the initial iconic state the
// window manager's own minimise and restore left in the window's hints: it maps normal.
void ClearMinimised(QWidget* window);

// `popup` belongs to `owner`'s window: transient for it (the window manager keeps it above that
// window, raises it with it and lists it under it), with the owner's icon when it has none.
void SetOwnerWindow(QWidget* popup, const QWidget* owner);

// From here on a window of the program that the window manager restores from minimised (its
// entry in the window list clicked) also loses the iconic start the minimise left in its hints;
// false ends that (tests).
void KeepRestoredWindowsNormal(bool keep = true);

// From here on every dialog, tool window and message box of the program that shows without an
// owner of its own gets one: the innermost modal window open, else the program's active
// window, else `mainWindow`. The main window itself stays on its own. And a window blocked by a
// modal one that gets the keyboard (clicked, picked in the window list) hands it to that modal
// window.
void OwnDialogsBy(QWidget* mainWindow);

}  // namespace zelnor::shell
