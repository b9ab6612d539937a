// A tray icon that records what the main window asked of it (until the shared fake lands).
#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "tray/tray_icon.h"

namespace main_dlg_test {

class FakeTray : public TrayIcon {
 public:
  bool Add(const QIcon&, const QString& tip) override {
    calls.push_back("Add " + tip);
    return true;
  }
  bool Delete() override {
    calls.push_back("Delete");
    return true;
  }
  bool SetIcon(const QIcon&, int id) override {
    calls.push_back("SetIcon " + QString::number(id));
    return true;
  }
  bool SetToolTip(const QString& tip) override {
    calls.push_back("SetToolTip " + tip);
    return true;
  }
  bool ShowBalloon(const QString& title, const QString& text, int) override {
    calls.push_back("ShowBalloon " + title + " " + text);
    return true;
  }
  void SetContextMenu(QMenu*) override {}
  void SetCallback(std::function<void(unsigned)>) override {}

  std::vector<QString> calls;
};

}  // namespace main_dlg_test
