// The built program end to end: zelnor_windows_server with its test control socket, and the
// simulated tablet in the server's profile, both in other processes. The tablet is admitted once
// by its code and once by the user's OK, which the control socket gives.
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
#include <string>

#include "dbgout/dbgout.h"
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

// Every window that runs its own loop ends with the program: a termination signal, the
// session's log-off or the system's shutdown, with one of them open, ends the program (status
// 0) and leaves no process behind.
enum class End { kSigterm, kLogOff, kShutdown };

struct OpenWindowCase {
  const char* name;
  // Opens the window; `tablet` is there for a case that needs one.
  std::function<void(QProcess& tablet)> open;
  const char* shows;  // in the answer to WINDOWS once it is open
  End end;
};

void PrintTo(const OpenWindowCase& c, std::ostream* os) { *os << c.name; }

bool WindowsShow(const std::string& part) { return AskServer("WINDOWS").find(part) != std::string::npos; }

void PostToServer(UINT message) {
  EXPECT_TRUE(zelnor::platform::instance::PostInstanceMessage(kInstanceName, kMainWindowTitle, message, 0, 0));
}

void OpenInformation(QProcess&) {
  EXPECT_EQ(AskServer("COMMAND 6"), "OK");
  ASSERT_QT_WAIT(WindowsShow("Velmar_Srv_ProgramInfo*"), 20000);
}

class ProgramEndWithAWindowOpen : public ServerProgram, public ::testing::WithParamInterface<OpenWindowCase> {
 protected:
  void TearDown() override {
    if (tablet_.state() != QProcess::NotRunning) tablet_.kill();
    tablet_.waitForFinished(5000);
    logind_.Stop();
    ServerProgram::TearDown();
  }
  QProcess tablet_;
  zelnor::testing::FakeLogind logind_;
};

TEST_P(ProgramEndWithAWindowOpen, EndsWithStatusZero) {
  const OpenWindowCase& c = GetParam();
  if (c.end != End::kSigterm) {
    // The session and the system are the fake logind's.
    ASSERT_EQ(logind_.Start(), 0);
    setenv("ZELNOR_POWER", "real", 1);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    setenv("XDG_SESSION_ID", zelnor::testing::FakeLogind::SessionId(), 1);
  }
  StartServer();
  unsetenv("ZELNOR_POWER_BUS");
  setenv("ZELNOR_POWER", "sim", 1);
  if (c.end == End::kShutdown) ASSERT_QT_WAIT(logind_.InhibitorsHeld("shutdown") == 1, 20000);
  c.open(tablet_);
  ASSERT_QT_WAIT(WindowsShow(c.shows), 20000) << AskServer("WINDOWS");

  switch (c.end) {
    case End::kSigterm:
      ::kill(static_cast<pid_t>(server_.processId()), SIGTERM);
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
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ProgramEndWithAWindowOpen,
    ::testing::Values(
        OpenWindowCase{"Information", OpenInformation, "Velmar_Srv_ProgramInfo*", End::kSigterm},
        OpenWindowCase{"MessagePopupOverInformation",
                       [](QProcess& tablet) {
                         OpenInformation(tablet);
                         EXPECT_EQ(AskServer("SHOW EXTEND2"), "OK");
                       },
                       "CDlgPopup*", End::kSigterm},
        OpenWindowCase{"ExitQuestion", [](QProcess&) { EXPECT_EQ(AskServer("COMMAND 32794"), "OK"); },
                       "CVelmar_Srv_PopupDlg_EndProgram*", End::kSigterm},
        OpenWindowCase{"UpdateQuestion", [](QProcess&) { PostToServer(UM_SRV_UPDATE_RETRY); },
                       "CVelmar_Srv_PopupDlg_Disconnect*", End::kSigterm},
        OpenWindowCase{"OkPopup", [](QProcess&) { EXPECT_EQ(AskServer("SHOW CLIENT_PROTOCOL"), "OK"); },
                       "Velmar_Srv_PopupDlg_OK*", End::kSigterm},
        OpenWindowCase{"DisplayArrangement", [](QProcess&) { EXPECT_EQ(AskServer("SHOW DISPLAYSET"), "OK"); },
                       "CDlgDisplaySet*", End::kSigterm},
        OpenWindowCase{"AdmissionQuestion",
                       [](QProcess& tablet) {
                         // A tablet without a code: the user is asked.
                         tablet.start(Bin("tablet_sim"), {"--profile", "srv", "--discover-to", "127.0.0.1", "--steps",
                                                          "discover,connect,certify,confirm,setdevice,start"});
                       },
                       "Velmar_Srv_PopupDlg_Choice*", End::kSigterm},
        OpenWindowCase{"InformationAtLogOff", OpenInformation, "Velmar_Srv_ProgramInfo*", End::kLogOff},
        OpenWindowCase{"ExitQuestionAtShutdown", [](QProcess&) { EXPECT_EQ(AskServer("COMMAND 32794"), "OK"); },
                       "CVelmar_Srv_PopupDlg_EndProgram*", End::kShutdown}),
    [](const auto& info) { return std::string(info.param.name); });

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
