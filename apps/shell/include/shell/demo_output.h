// The demo switch of both programs: with ZELNOR_PC_DEMO set to a folder, a program prints what
// the user sees change (the tray program: start, the notices, the updater's offer and download,
// connected time, data used; the server: its tray, its texts) on stdout as
// "ZELNOR_PC_DEMO: ..." lines and saves pictures of its windows there. Without it, nothing.
#pragma once

#include <QEvent>
#include <QString>

class QWidget;

bool DemoEnabled();
void DemoLine(const QString& text);
// Saves `window` as <folder>/<name>.png and prints its path. fromScreen takes what the display
// shows where the window is, which includes web views (their pages are drawn apart from the
// widget).
void DemoScreenshot(QWidget* window, const QString& name, bool fromScreen = false);
// Delivers the posted events of `type`, and those their receivers post in turn, until none is
// left; no other event is delivered meanwhile (no timer runs, no other message is handled).
void DeliverPostedEvents(QEvent::Type type);
// Every top-level window (or dialog) the program shows from now on is pictured at its class's
// first show, once painted, as <prefix><its class name, lower case>.png.
void DemoPictureFirstShows(const QString& prefix);
