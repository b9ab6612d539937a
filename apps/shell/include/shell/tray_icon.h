// The notification-area icon as the main window uses it (Shell_NotifyIconW): add, modify
// (icon, tooltip, balloon), delete, a context menu and the mouse messages back. The real one
// is a QSystemTrayIcon; tests use a recording fake. Texts arrive already cut (tooltip 127,
// balloon text 255, title 63 characters).
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

// The mouse messages the tray callback gets (lParam of the tray's notification message).
constexpr unsigned int WM_LBUTTONDOWN = 0x201;
constexpr unsigned int WM_LBUTTONDBLCLK = 0x203;
constexpr unsigned int WM_RBUTTONDOWN = 0x204;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // NIM_ADD / NIM_DELETE; true when the shell took it.
  virtual bool Add(const QIcon& icon, const QString& toolTip) = 0;
  virtual bool Delete() = 0;
  // NIM_MODIFY of icon and tooltip.
  virtual bool SetIcon(const QIcon& icon, int iconId) = 0;
  virtual bool SetToolTip(const QString& toolTip) = 0;
  // A balloon (NIF_INFO); empty title and text remove one still shown (where the desktop can).
  virtual bool ShowBalloon(const QString& title, const QString& text, int timeoutMs) = 0;
  // The menu shown on a right click; aboutToShow rebuilds it.
  virtual void SetContextMenu(QMenu* menu) = 0;
  // Mouse messages (WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN) go to this callback.
  virtual void SetCallback(std::function<void(unsigned mouseMessage)> callback) = 0;
};

// The desktop's tray (QSystemTrayIcon).
std::unique_ptr<TrayIcon> CreateSystemTrayIcon();
