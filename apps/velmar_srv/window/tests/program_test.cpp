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
#include <string>
#include <vector>

#include "dbgout/dbgout.h"
#include "instance/instance.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "srv_log_reader.h"
#include "srv_messages.h"
#include "srv_options.h"
#include "srv_program_end.h"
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

// Every window the program can open ends with it: a termination signal, and the session's
// log-off or the system's shutdown (every other window each), with the window open (and the
// windows it opens from beneath it), ends the program with status 0, leaves no process of it
// behind and takes its window socket away. The windows are the program's own list: a window it
// learns to open is tested with the others.
class ProgramEndWithAWindowOpen : public srv_test::ProgramEnd {};

TEST_P(ProgramEndWithAWindowOpen, EveryWindowEndsWithStatusZero) {
  EveryWindowEnds(GetParam(), Deal::kSessionEndsShared);
}

INSTANTIATE_TEST_SUITE_P(Windows, ProgramEndWithAWindowOpen,
                         ::testing::Values(srv_test::End::kSigterm, srv_test::End::kLogOff, srv_test::End::kShutdown),
                         srv_test::EndName);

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
