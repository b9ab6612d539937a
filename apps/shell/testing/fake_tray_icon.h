// A recording TrayIcon for tests: every call with its arguments, the icon id set, the current
// tooltip, the balloons shown and the menu handed over. Tests raise mouse messages through
// Click(); RightClickAt() also opens the menu as the desktop's tray does.
#pragma once

#include "shell/tray_icon.h"

#include <QMenu>
#include <QPoint>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace zelnor_test {

class FakeTrayIcon : public TrayIcon {
 public:
  struct Call {
    std::string op;  // "Add", "Delete", "SetIcon", "SetToolTip", "ShowBalloon", "SetContextMenu"
    QString a;       // tooltip, or balloon title
    QString b;       // balloon text
    int n = 0;       // icon id, or balloon timeout
  };
  struct Balloon {
    QString title;
    QString text;
    int timeoutMs = 0;  // as the program asked
    int shownMs = 0;    // as the desktop's tray is asked to show it
  };

  // What the tray would answer to Add (false: no tray on this desktop).
  explicit FakeTrayIcon(bool addSucceeds = true) : addSucceeds_(addSucceeds) {}

  bool Add(const QIcon& icon, const QString& toolTip) override {
    calls.push_back({"Add", toolTip, {}, 0});
    addedIcon = icon;
    if (!addSucceeds_) return false;
    added = true;
    this->toolTip = toolTip;
    return true;
  }
  bool Delete() override {
    calls.push_back({"Delete", {}, {}, 0});
    const bool was = added;
    added = false;
    return was;
  }
  bool SetIcon(const QIcon& icon, int iconId) override {
    calls.push_back({"SetIcon", {}, {}, iconId});
    this->icon = icon;
    this->iconId = iconId;
    return added;
  }
  bool SetToolTip(const QString& toolTip) override {
    calls.push_back({"SetToolTip", toolTip, {}, 0});
    this->toolTip = toolTip;
    return added;
  }
  bool ShowBalloon(const QString& title, const QString& text, int timeoutMs) override {
    calls.push_back({"ShowBalloon", title, text, timeoutMs});
    balloons.push_back({title, text, timeoutMs, BalloonShowMs(timeoutMs)});
    return added;
  }
  void SetContextMenu(QMenu* menu) override {
    calls.push_back({"SetContextMenu", {}, {}, 0});
    this->menu = menu;
  }
  void SetCallback(std::function<void(unsigned)> callback) override {
    callback_ = std::move(callback);
  }

  // A mouse message as the shell would send it (WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, ...).
  bool Click(unsigned mouseMessage) {
    if (!callback_) return false;
    callback_(mouseMessage);
    return true;
  }
  bool HasCallback() const { return static_cast<bool>(callback_); }

  // A right click at the pointer `at`: the program hears it, then its menu opens there, as on
  // the desktop's tray.
  bool RightClickAt(const QPoint& at) {
    if (!Click(WM_RBUTTONDOWN)) return false;
    if (menu) OpenTrayMenu(menu, at);
    return true;
  }

  // Names of the calls in order ("Add", "SetIcon", ...).
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const auto& c : calls) ops.push_back(c.op);
    return ops;
  }

  std::vector<Call> calls;
  std::vector<Balloon> balloons;
  QIcon addedIcon;
  QIcon icon;
  int iconId = 0;
  QString toolTip;
  QMenu* menu = nullptr;
  bool added = false;

 private:
  bool addSucceeds_;
  std::function<void(unsigned)> callback_;
};

}  // namespace zelnor_test
