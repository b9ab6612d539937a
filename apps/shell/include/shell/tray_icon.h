// The notification-area icon as the main window uses it (Shell_NotifyIconW): add, modify
// (icon, tooltip, balloon), delete, a context menu and the mouse messages back. The real one
// is a QSystemTrayIcon; tests use a recording fake. Texts arrive already cut (tooltip 127,
// balloon text 255, title 63 characters).
#pragma once

#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QDBusConnection;
class QMenu;
class QWidget;

// The mouse messages the tray callback gets (lParam of the tray's notification message).
// A status-notifier host turns every click into one activation (a double click into two): the
// shell reports each as WM_LBUTTONDBLCLK, whose handling brings the window up whatever state it
// had (hidden in the tray, minimised, covered).
constexpr unsigned int WM_LBUTTONDOWN = 0x201;
constexpr unsigned int WM_LBUTTONDBLCLK = 0x203;
constexpr unsigned int WM_RBUTTONDOWN = 0x204;

// Windows shows a balloon for several seconds whatever time-out the program asks for (it is a
// hint); desktops take it literally, so a balloon never goes before this.
inline constexpr int kMinBalloonShowMs = 5000;
constexpr int BalloonShowMs(int timeoutMs) { return timeoutMs < kMinBalloonShowMs ? kMinBalloonShowMs : timeoutMs; }

// Closes `window` once it has been on the screen for `shownMs` (counted from its first
// exposure, on a precise timer); while the pointer rests on it, it stays until the pointer
// leaves. Qt's own balloon on an XEmbed tray starts its coarse close timer before it shows: it
// went up to 5 % early and by the time it took to appear, so the shell closes it with this.
void CloseOnceShownFor(QWidget* window, int shownMs);

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // NIM_ADD / NIM_DELETE; true when the shell took it.
  virtual bool Add(const QIcon& icon, const QString& toolTip) = 0;
  virtual bool Delete() = 0;
  // NIM_MODIFY of icon and tooltip.
  virtual bool SetIcon(const QIcon& icon, int iconId) = 0;
  virtual bool SetToolTip(const QString& toolTip) = 0;
  // A balloon (NIF_INFO) shown for BalloonShowMs(timeoutMs); empty title and text remove one
  // still shown (where the desktop can).
  virtual bool ShowBalloon(const QString& title, const QString& text, int timeoutMs) = 0;
  // The menu a right click opens (null: none). On an XEmbed tray the callback's WM_RBUTTONDOWN
  // runs first, so the program builds the menu (or takes it away) for that click; then it opens
  // at the pointer with OpenTrayMenu. A status-notifier host shows the exported menu (an empty
  // one for null) whenever it likes without telling the program first, so there the program
  // keeps it current at every change of what it shows. The menu is not the shell's.
  virtual void SetContextMenu(QMenu* menu) = 0;
  // Mouse messages (WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN) go to this callback.
  virtual void SetCallback(std::function<void(unsigned mouseMessage)> callback) = 0;
};

// The desktop's tray (QSystemTrayIcon). Qt takes the status-notifier road when the session bus
// has a watcher with a registered host as the first tray icon is made, else the XEmbed one; the
// item's title and the notifications' sender are the application's name.
std::unique_ptr<TrayIcon> CreateSystemTrayIcon();

// The check Qt makes for that road: `bus` has org.kde.StatusNotifierWatcher and it says a host
// is registered.
bool StatusNotifierHostRegistered(const QDBusConnection& bus);

// Where a tray menu of `size` opens for a right click at `at`, as Windows tracks it
// right-aligned: ending just left of the pointer, its top at the pointer's row or, without room
// below, ending just above it; where the area has no room left of the pointer, starting just
// right of it; then kept whole in `area` (FitInArea).
QRect TrayMenuRect(const QPoint& at, const QSize& size, const QRect& area);

// Opens `menu` at `at` with TrayMenuRect, with the size its entries give it now, inside the
// available area of the screen under `at`.
void OpenTrayMenu(QMenu* menu, const QPoint& at);
