// The demo switch: with ZELNOR_PC_DEMO set to a folder, the program prints what the user sees
// change (start, the notices, the updater's offer and download, connected time, data used) on
// stdout as "ZELNOR_PC_DEMO: ..." lines and saves pictures of its windows there. Without it,
// nothing.
#pragma once

#include <QString>

class QWidget;

bool DemoEnabled();
void DemoLine(const QString& text);
// Saves `window` as <folder>/<name>.png and prints its path. fromScreen takes what the display
// shows where the window is, which includes web views (their pages are drawn apart from the
// widget).
void DemoScreenshot(QWidget* window, const QString& name, bool fromScreen = false);
