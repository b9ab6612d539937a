// The main window of the information and engineering dialogs' tests: the recording window,
// but with the real program information dialog and the real engineering dialog.
#pragma once

#include <QCoreApplication>

#include "srv_window_fixture.h"

namespace srv_test {

class InfoDialogsDlg : public RecordingDlg {
 public:
  explicit InfoDialogsDlg(const SrvDlgTimings& timings) : RecordingDlg(timings) {}

 protected:
  void RunProgramInfoDialog() override {
    hooks.push_back("info");
    CVelmar_SrvDlg::RunProgramInfoDialog();
  }
  void OpenHiddenDlg() override {
    hooks.push_back("hidden");
    CVelmar_SrvDlg::OpenHiddenDlg();
  }
};

class InfoTestWindow : public ServerWindow {
 protected:
  // Short periods: the statistics round, no pause in the sound restart.
  static SrvDlgTimings Timings() {
    SrvDlgTimings timings;
    timings.hiddenDlgStatPeriod = std::chrono::milliseconds(5);
    // Long enough that a rate shown stays up while a loaded machine's GUI thread gets to it
    // (two refreshes handled in one pass would hide it).
    timings.hiddenDlgRateWindow = std::chrono::milliseconds(400);
    timings.hiddenDlgSoundPause = std::chrono::milliseconds(0);
    return timings;
  }
  void Start() {
    dlg_ = std::make_unique<InfoDialogsDlg>(Timings());
    dlg_->OnInitDialog();
  }
};

}  // namespace srv_test
