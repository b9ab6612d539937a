// The program's end with each of its windows open, for the tests of the built program: the
// windows are the program's own list (its test control's), each opened as the user reaches it;
// then a termination signal, the session's log-off or the system's shutdown (a fake logind).
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_http_server_control.h"
#include "fake_logind.h"
#include "instance/instance.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "srv_program_fixture.h"

namespace srv_test {

enum class End { kSigterm, kLogOff, kShutdown };

inline void PrintTo(End end, std::ostream* os) {
  *os << (end == End::kSigterm ? "Sigterm" : end == End::kLogOff ? "LogOff" : "Shutdown");
}

inline std::string EndName(const ::testing::TestParamInfo<End>& info) {
  return info.param == End::kSigterm ? "Sigterm" : info.param == End::kLogOff ? "LogOff" : "Shutdown";
}

inline std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t comma = std::min(list.find(',', from), list.size());
    if (comma > from) parts.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return parts;
}

// The window of that class shows (a modal one is marked '*').
inline bool WindowShows(const std::string& className) {
  for (const std::string& shown : Split(AskServer("WINDOWS"))) {
    if (shown == className || shown == className + "*") return true;
  }
  return false;
}

// The processes below `pid`.
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile children(tasks.filePath(task) + QStringLiteral("/children"));
      if (!children.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& child : children.readAll().split(' ')) {
        if (child.trimmed().isEmpty()) continue;
        found.push_back(child.trimmed().toInt());
        todo.push_back(found.back());
      }
    }
  }
  return found;
}

// A process that still runs (an ended child not yet reaped by anyone counts as gone).
inline bool Runs(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const int close = line.lastIndexOf(')');
  return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

// Each window open in turn, the program started anew for each; every end with status 0, no
// process of the program left and its window socket gone.
class ProgramEnd : public ServerProgram, public ::testing::WithParamInterface<End> {
 protected:
  // The update server: the version file names an installer (of the version a failed check
  // leaves known) whose download trickles: its progress window stays open, and the stall
  // watchdog (10 s without a byte) never ends it on a loaded machine.
  static void SetUpTestSuite() {
    update_ = new zelnor::testing::FakeHttpServer();
    ASSERT_EQ(update_->Start(), 0);
    const std::string link = update_->Url("/dl/setup.exe");
    ASSERT_EQ(update_->AddRoute({.path = "/ver.xml",
                                 .body = "<?xml version=\"1.0\"?>\n<Zelnor><Product><Installer version=\"0.0.0\"/>"
                                         "</Product><ver0.0.0><Windows><DownloadLink>" +
                                         link + "</DownloadLink></Windows></ver0.0.0></Zelnor>\n"}),
              0);
    ASSERT_EQ(update_->AddRoute({.path = "/dl/setup.exe", .body = std::string(200000, 'x'), .bytesPerSecond = 500}), 0);
  }
  static void TearDownTestSuite() {
    delete update_;
    update_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(update_, nullptr);
    setenv("ZELNOR_SERVER_UPDATE_URL", update_->Url("/ver.xml").c_str(), 1);
  }
  void TearDown() override {
    logind_.Stop();
    ServerProgram::TearDown();
    unsetenv("ZELNOR_SERVER_UPDATE_URL");
  }

  // Before the program starts.
  virtual void BeforeStart() {}
  // After the program started, before the window opens.
  virtual void WhileRunning() {}
  // After the program ended.
  virtual void AfterEnd() {}

  // The program's list, asked once.
  std::vector<std::string> Windows() {
    static std::vector<std::string> windows;
    if (windows.empty()) {
      StartServer();
      windows = Split(AskServer("WINDOW LIST"));
      EndServer();
    }
    return windows;
  }

  // Which windows each end takes, in the list's order. The end runs the same way whatever
  // window is open once it reached the program; the windows are dealt out where a start costs
  // much: by the signal every window and by the session's and the system's end every other one
  // each (every window ends two ways), or each window once.
  enum class Deal { kSessionEndsShared, kEachOnce };

  static bool Takes(Deal deal, End end, size_t window) {
    if (deal == Deal::kEachOnce) return window % 3 == static_cast<size_t>(end);
    return end == End::kSigterm || window % 2 == (end == End::kLogOff ? 0u : 1u);
  }

  void EveryWindowEnds(End end, Deal deal) {
    const std::vector<std::string> windows = Windows();
    ASSERT_FALSE(windows.empty());
    for (size_t i = 0; i < windows.size(); ++i) {
      if (!Takes(deal, end, i)) continue;
      const std::string& window = windows[i];
      SCOPED_TRACE(window);
      EndWithOpen(window, end);
      if (server_.state() != QProcess::NotRunning) server_.kill();
      server_.waitForFinished(5000);
      logind_.Stop();
    }
  }

  // One window open, then the program's end.
  void EndWithOpen(const std::string& window, End end) {
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    if (end != End::kSigterm) {
      // The session and the system are the fake logind's.
      ASSERT_EQ(logind_.Start(), 0);
      setenv("ZELNOR_POWER", "real", 1);
      setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
      setenv("XDG_SESSION_ID", zelnor::testing::FakeLogind::SessionId(), 1);
    }
    StartServer();
    unsetenv("ZELNOR_POWER_BUS");
    setenv("ZELNOR_POWER", "sim", 1);
    if (end == End::kShutdown) ASSERT_QT_WAIT(logind_.InhibitorsHeld("shutdown") == 1, 20000);
    ASSERT_NO_FATAL_FAILURE(WhileRunning());
    ASSERT_EQ(AskServer("OPEN " + window), "OK");
    const std::string className = window.substr(0, window.find('/'));
    ASSERT_QT_WAIT(WindowShows(className), 20000) << AskServer("WINDOWS");
    const pid_t pid = static_cast<pid_t>(server_.processId());
    const std::vector<pid_t> children = Descendants(pid);

    switch (end) {
      case End::kSigterm:
        ::kill(pid, SIGTERM);
        break;
      case End::kLogOff:
        ASSERT_EQ(logind_.SetSessionState("closing"), 0);
        break;
      case End::kShutdown:
        ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
        break;
    }
    // Meant to end within 2 s; the bound is generous for a loaded machine.
    ASSERT_TRUE(server_.waitForFinished(20000)) << "still open: " << AskServer("WINDOWS");
    EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_.exitCode(), 0);
    for (pid_t child : children) EXPECT_FALSE(Runs(child)) << "process " << child << " left";
    const std::string socket = zelnor::platform::instance::InstancePath(kInstanceName, ".sock");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(socket))) << socket;
    AfterEnd();
  }

  zelnor::testing::FakeLogind logind_;
  static inline zelnor::testing::FakeHttpServer* update_ = nullptr;
};

}  // namespace srv_test
