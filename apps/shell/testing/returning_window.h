// A top-level window that hides and shows as the programs' main windows do: its setVisible
// hands every show and hide to a WindowReturn. Base is QWidget (the server) or QDialog (the
// tray program). For the tests of apps/shell.
#pragma once

#include <QWidget>

#include "shell/window_show.h"

template <class Base>
class ReturningWindow : public Base {
 public:
  using Base::Base;
  void setVisible(bool visible) override {
    if (visible) {
      return_.Showing(this);
    } else {
      return_.Hiding(this);
    }
    Base::setVisible(visible);
  }

 private:
  zelnor::shell::WindowReturn return_;
};
