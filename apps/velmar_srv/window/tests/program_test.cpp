// The built program end to end: zelnor_windows_server with its test control socket, and the
// simulated tablet in the server's profile, both in other processes. The tablet is admitted once
// by its code and once by the user's OK, which the control socket gives.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dbgout/dbgout.h"
#include "fake_http_server_control.h"
#include "fake_logind.h"
#include "instance/instance.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "srv_log_reader.h"
#include "srv_messages.h"
#include "srv_options.h"
#include "srv_program_fixture.h"

namespace {

using srv_test::AskServer;
using srv_test::Bin;
using srv_test::ServerProgram;
using srv_test::StateHas;

TEST_F(ServerProgram, TabletAdmittedByCodeStartsAndCancels) {
  ASSERT_NO_FATAL_FAILURE(StoreConnectionCode4321());
  StartServer();
  int exit = -1;
  const std::string out = RunTablet(
      {"--code", "4321", "--steps", "discover,connect,certify,confirm,setdevice,keepalives:3,srvinfo,start,cancel"},
      &exit);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_NE(out.find("TESTPC"), std::string::npos) << out;
  EXPECT_NE(out.find("key-changed"), std::string::npos) << out;
  // The server took every connection back and listens for the next tablet.
  ASSERT_QT_WAIT(StateHas("connected=0") && StateHas("listening=1") && StateHas("open=00000"), 5000);
}

// The tablet hears the PC: sound on before START, then packets that decode to the simulated
// output's tones (440 Hz left, 1000 Hz right); sound off and cancel leave no sound thread.
TEST_F(ServerProgram, TabletHearsTheSimulatedOutput) {
  ASSERT_NO_FATAL_FAILURE(StoreConnectionCode4321());
  StartServer();
  int exit = -1;
  const std::string out = RunTablet({"--code", "4321", "--steps",
                                     "discover,connect,certify,confirm,setdevice,srvinfo,sound:on,start,sounds:20,"
                                     "sound:off,cancel"},
                                    &exit);
  EXPECT_EQ(exit, 0) << out;
  const size_t at = out.find("tablet_sim: sound: ");
  ASSERT_NE(at, std::string::npos) << out;
  double left = 0, right = 0;
  unsigned rejected = 1, rate = 0;
  const char* line = out.c_str() + at;
  ASSERT_EQ(std::sscanf(std::strstr(line, "rejected="), "rejected=%u", &rejected), 1);
  ASSERT_EQ(std::sscanf(std::strstr(line, "rate="), "rate=%u", &rate), 1);
  ASSERT_EQ(std::sscanf(std::strstr(line, "left_hz="), "left_hz=%lf right_hz=%lf", &left, &right), 2) << line;
  EXPECT_EQ(rejected, 0u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_NEAR(left, 440.0, 10.0);
  EXPECT_NEAR(right, 1000.0, 10.0);
  ASSERT_QT_WAIT(StateHas("connected=0") && StateHas("listening=1"), 5000);
  EXPECT_TRUE(StateHas("threads=000")) << AskServer("STATE");
}

// A termination signal ends the program in order, as the close request does.
TEST_F(ServerProgram, TerminationSignalRunsCloseProgram) {
  StartServer();
  ::kill(static_cast<pid_t>(server_.processId()), SIGTERM);
  ASSERT_TRUE(server_.waitForFinished(20000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
  std::string folder;
  ASSERT_TRUE(DlGetLogFolder(&folder));
  const std::vector<std::string> lines = srv_test::ReadLogLines(folder + "/zelnor_log-0.txt");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[CVelmar_SrvDlg::StopNXVdrProc] Procedure stopped") != std::string::npos;
  }));
}

// Every window the program can open ends with it: a termination signal, the session's log-off
// or the system's shutdown, with the window open (and the windows it opens from beneath it),
// ends the program with status 0, leaves no process of it behind and takes its window socket
// away. The windows are the program's own list (its test control's): a window it learns to open
// is tested with the others.
enum class End { kSigterm, kLogOff, kShutdown };

void PrintTo(End end, std::ostream* os) {
  *os << (end == End::kSigterm ? "Sigterm" : end == End::kLogOff ? "LogOff" : "Shutdown");
}

std::vector<std::string> Split(const std::string& list) {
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
bool WindowShows(const std::string& className) {
  for (const std::string& shown : Split(AskServer("WINDOWS"))) {
    if (shown == className || shown == className + "*") return true;
  }
  return false;
}

// The processes below `pid`, children first.
std::vector<pid_t> Descendants(pid_t pid) {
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
bool Runs(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  const int close = line.lastIndexOf(')');
  return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

class ProgramEndWithAWindowOpen : public ServerProgram, public ::testing::WithParamInterface<End> {
 protected:
  // The update server: the version file names an installer (of the version a failed check
  // leaves known) whose download stalls, so its progress window stays open.
  static void SetUpTestSuite() {
    update_ = new zelnor::testing::FakeHttpServer();
    ASSERT_EQ(update_->Start(), 0);
    const std::string link = update_->Url("/dl/setup.exe");
    ASSERT_EQ(update_->AddRoute({.path = "/ver.xml",
                                 .body = "<?xml version=\"1.0\"?>\n<Zelnor><Product><Installer version=\"0.0.0\"/>"
                                         "</Product><ver0.0.0><Windows><DownloadLink>" +
                                         link + "</DownloadLink></Windows></ver0.0.0></Zelnor>\n"}),
              0);
    ASSERT_EQ(update_->AddRoute({.path = "/dl/setup.exe", .body = std::string(200000, 'x'), .stallAfter = 1000}), 0);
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

  // One window open, then the program's end.
  void EndWithOpen(const std::string& window, End end) {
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
  }

  zelnor::testing::FakeLogind logind_;
  static zelnor::testing::FakeHttpServer* update_;
};

zelnor::testing::FakeHttpServer* ProgramEndWithAWindowOpen::update_ = nullptr;

TEST_P(ProgramEndWithAWindowOpen, EveryWindowEndsWithStatusZero) {
  const std::vector<std::string> windows = Windows();
  ASSERT_FALSE(windows.empty());
  for (const std::string& window : windows) {
    SCOPED_TRACE(window);
    EndWithOpen(window, GetParam());
    if (server_.state() != QProcess::NotRunning) server_.kill();
    server_.waitForFinished(5000);
    logind_.Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ProgramEndWithAWindowOpen,
                         ::testing::Values(End::kSigterm, End::kLogOff, End::kShutdown),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// The admission question of a tablet that connected: the question's loop runs while the
// program ends, the connection with it.
TEST_F(ServerProgram, TerminationSignalWithTheAdmissionQuestionOpen) {
  StartServer();
  QProcess tablet;
  tablet.start(Bin("tablet_sim"), {"--profile", "srv", "--discover-to", "127.0.0.1", "--steps",
                                   "discover,connect,certify,confirm,setdevice,start"});
  ASSERT_QT_WAIT(StateHas("question=1"), 20000) << AskServer("WINDOWS");
  ::kill(static_cast<pid_t>(server_.processId()), SIGTERM);
  ASSERT_TRUE(server_.waitForFinished(20000)) << "still open: " << AskServer("WINDOWS");
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
  if (tablet.state() != QProcess::NotRunning) tablet.kill();
  tablet.waitForFinished(5000);
}

TEST_F(ServerProgram, PassiveAdmissionWaitsForTheUsersAnswer) {
  StartServer();
  bool answered = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!answered && StateHas("question=1")) answered = AskServer("ANSWER OK") == "OK";
  });
  poll.start(20);
  int exit = -1;
  const std::string out = RunTablet({"--steps", "discover,connect,certify,confirm,setdevice,start"}, &exit);
  poll.stop();
  EXPECT_TRUE(answered);
  EXPECT_EQ(exit, 0) << out;
  EXPECT_EQ(AskServer("ANSWER OK"), "NO");  // nothing open any more
}

}  // namespace
