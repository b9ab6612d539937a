// The main window under test, in this process: its message map records what reaches it, and
// the fixture starts it as the program does (OnInitDialog) and ends it with CloseProgram and
// WM_DESTROY. The server's log is read back as text lines.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_log_reader.h"
#include "sysinfo/sysinfo.h"

namespace srv_test {

class RecordingDlg : public CVelmar_SrvDlg {
 public:
  explicit RecordingDlg(const SrvDlgTimings& timings = {}) : CVelmar_SrvDlg(timings) {}
  std::vector<UINT> mapped;  // every message that reached the message map, in order
  // The windows of later parts reached, in order ("option", "display", "info", "google",
  // "hidden", "disconnect", "exit"), and what their modal runs answer; the states told to the
  // Google dialog.
  std::vector<std::string> hooks;
  std::vector<int> loginStates;
  int popupAnswer = kPopupCancel;
  // The confirmations run as the program runs them (the popups' tests) instead of answering
  // popupAnswer.
  bool realConfirmations = false;
  // The program information dialog runs as the program runs it.
  bool realInfoDialog = false;
  bool googleVisible = false;
  BOOL extend2Offered = -1;

 protected:
  void ShowOptionWindow(BOOL extend2) override {
    extend2Offered = extend2;
    hooks.push_back("option");
  }
  int RunDisplayDialog() override {
    hooks.push_back("display");
    return popupAnswer;
  }
  void RunProgramInfoDialog() override {
    hooks.push_back("info");
    if (realInfoDialog) CVelmar_SrvDlg::RunProgramInfoDialog();
  }
  void ShowGoogleDialog() override { hooks.push_back("google"); }
  bool GoogleDialogVisible() const override { return googleVisible; }
  void OpenHiddenDlg() override { hooks.push_back("hidden"); }
  int RunDisconnectPopup() override {
    hooks.push_back("disconnect");
    return realConfirmations ? CVelmar_SrvDlg::RunDisconnectPopup() : popupAnswer;
  }
  int RunEndProgramPopup() override {
    hooks.push_back("exit");
    return realConfirmations ? CVelmar_SrvDlg::RunEndProgramPopup() : popupAnswer;
  }
  void PostGoogleLoginState(int state) override { loginStates.push_back(state); }

 protected:
  LRESULT OnMessageMap(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>& record) override {
    mapped.push_back(message);
    return CVelmar_SrvDlg::OnMessageMap(message, wParam, lParam, record);
  }
};

// The log's messages (its lines without their time stamps), in order.
inline std::vector<std::string> LogLines(const std::string& file = LogFileName()) {
  std::vector<std::string> lines = ReadLogLines(file);
  for (std::string& line : lines) line = MessageOf(line);
  return lines;
}

// Lines written from index `from` on that contain `part`.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part,
                                          size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) out.push_back(lines[i]);
  }
  return out;
}

// Index of the first line from `from` on that contains `part`; lines.size() when none.
inline size_t IndexOf(const std::vector<std::string>& lines, const std::string& part, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return lines.size();
}

// CloseProgram and WM_DESTROY, as the close request runs them; then the window goes.
template <class Dlg>
void EndServerWindow(std::unique_ptr<Dlg>& dlg) {
  if (!dlg) return;
  if (!dlg->m_fCloseProgram) dlg->CloseProgram();
  dlg->OnDestroy();
  dlg.reset();
  QCoreApplication::processEvents();
}

class ServerWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool logStarted = false;
    if (!logStarted) {
      const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
      InitLogFile(std::string(sandbox ? sandbox : "/tmp") + "/srvlog");
      logStarted = true;
    }
    zelnor::platform::SetSimComputerName("TESTPC");
  }

  // Each test reads the log from its own start on: a log grown by every earlier test of the
  // program made each look at it slower, and the waits on it with them.
  ServerWindow() {
    const std::string log = LogFileName();
    if (!log.empty()) ::truncate(log.c_str(), 0);
  }

  void StartWindow(const SrvDlgTimings& timings = {}) {
    dlg_ = std::make_unique<RecordingDlg>(timings);
    if (beforeInit_) beforeInit_(*dlg_);
    dlg_->OnInitDialog();
  }

  // CloseProgram and WM_DESTROY, as the close request runs them.
  void EndWindow() { EndServerWindow(dlg_); }

  void TearDown() override { EndWindow(); }

  std::unique_ptr<RecordingDlg> dlg_;
  // Runs on a new window before OnInitDialog (a fake tray, the start in the tray).
  std::function<void(RecordingDlg&)> beforeInit_;
};

}  // namespace srv_test
