// The main window under test, in this process: its message map records what reaches it, and
// the fixture starts it as the program does (OnInitDialog) and ends it with CloseProgram and
// WM_DESTROY. The server's log is read back as text lines.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "srv_dlg.h"
#include "srv_log.h"
#include "sysinfo/sysinfo.h"

namespace srv_test {

class RecordingDlg : public CVelmar_SrvDlg {
 public:
  explicit RecordingDlg(const SrvDlgTimings& timings = {}) : CVelmar_SrvDlg(timings) {}
  std::vector<UINT> mapped;  // every message that reached the message map, in order

 protected:
  LRESULT OnMessageMap(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>& record) override {
    mapped.push_back(message);
    return CVelmar_SrvDlg::OnMessageMap(message, wParam, lParam, record);
  }
};

// The log's lines (UTF-16LE, CR LF) as UTF-8, time stamps cut off.
inline std::vector<std::string> LogLines(const std::string& file = LogFileName()) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data()),
                                          static_cast<qsizetype>(bytes.size() / 2));
  std::vector<std::string> lines;
  for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
    const qsizetype stamp = line.indexOf(QLatin1Char(']'));
    lines.push_back(line.mid(stamp + 1).toStdString());
  }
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

  void StartWindow(const SrvDlgTimings& timings = {}) {
    dlg_ = std::make_unique<RecordingDlg>(timings);
    dlg_->OnInitDialog();
  }

  // CloseProgram and WM_DESTROY, as the close request runs them.
  void EndWindow() {
    if (!dlg_) return;
    if (!dlg_->m_fCloseProgram) dlg_->CloseProgram();
    dlg_->OnDestroy();
    dlg_.reset();
    QCoreApplication::processEvents();
  }

  void TearDown() override { EndWindow(); }

  std::unique_ptr<RecordingDlg> dlg_;
};

}  // namespace srv_test
