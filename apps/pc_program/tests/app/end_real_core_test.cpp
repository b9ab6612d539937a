// The program's end with a window open, on the real core (libzelnor.so) in the test's own network
// namespace, while a simulated tablet extends the desktop of the Xorg dummy: for every window of
// the program's list, a termination signal ends the program with status 0, its window's socket
// goes, and so does the output the extend mode switched on. The helper service, input devices,
// power and USB are simulated; the display is the X server's.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/pc_program_app.h"
#include "end_test_util.h"
#include "main_dlg/main_dlg.h"
#include "main_dlg/program_windows.h"
#include "shell/single_instance.h"
#include "xorg_dummy.h"

namespace {

using Needs = ProgramWindow::Needs;
using zelnor_test::kWindowVar;

QString BinDir() {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return QString::fromUtf8(bin ? bin : ".") + "/";
}

// The program in this process, run by the test below: once its core runs it says "UP"; once a
// tablet is connected it opens the window it is told and says "OPEN" when that shows; a signal
// ends it.
TEST(AppChild, WindowOpenOverATablet) {
  const char* which = std::getenv(kWindowVar);
  if (!which) GTEST_SKIP() << "only as the program with a window open";
  const ProgramWindow* window = zelnor_test::FindProgramWindow(which);
  ASSERT_NE(window, nullptr) << which;
  theApp.SetModulePathOverride(BinDir());
  theApp.SetCommandLine({"zelnor_pc_program"});
  bool up = false, opened = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
    if (!wnd) return;
    if (!up) {
      up = true;
      std::fputs("UP\n", stdout);
      std::fflush(stdout);
    }
    if (!opened && theApp.m_ConnectedDeviceInfo.m_bConnected) {
      opened = true;
      zelnor_test::OpenProgramWindow(*window, *wnd);
    }
  });
  QTimer told;
  QObject::connect(&told, &QTimer::timeout, [&] {
    if (!opened || !zelnor_test::Shows(*window)) return;
    told.stop();
    std::fputs("OPEN\n", stdout);
    std::fflush(stdout);
  });
  poll.start(20);
  told.start(10);
  EXPECT_FALSE(theApp.InitInstance());
  EXPECT_EQ(theApp.ExitInstance(), 0);
}

// The monitors of the X screen, as xrandr lists them ("DUMMY0", ...).
std::vector<std::string> Monitors() {
  QProcess xrandr;
  xrandr.start(QStringLiteral("xrandr"), {QStringLiteral("--listmonitors")});
  if (!xrandr.waitForFinished(10000)) return {"xrandr did not answer"};
  std::vector<std::string> names;
  for (const QByteArray& line : xrandr.readAllStandardOutput().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 4 && fields[0].endsWith(':')) names.push_back(fields.last().toStdString());
  }
  return names;
}

// Runs a program of the build with these arguments; its exit status.
int RunTool(const QString& name, const QStringList& args) {
  QProcess tool;
  tool.start(BinDir() + name, args);
  if (!tool.waitForFinished(20000)) return -1;
  return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

class EndOverATablet : public zelnor::testing::XorgDummyTest, public ::testing::WithParamInterface<ProgramWindow> {
 protected:
  static void SetUpTestSuite() {
    XorgDummyTest::SetUpTestSuite();
    // Tablets are admitted with the code 1234; a tablet that asks for more room extends the
    // desktop (the extend mode, not the virtual display).
    const QString key = QStringLiteral("HKCU\\SOFTWARE\\Zelnor Windows Server");
    ASSERT_EQ(RunTool("zelnor_reg", {"set", key, "auto_connect", "dword", "1"}), 0);
    ASSERT_EQ(RunTool("zelnor_reg", {"set", key, "auto_code", "sz", "1234"}), 0);
    ASSERT_EQ(RunTool("zelnor_reg", {"set", key, "virtual_extend", "dword", "0"}), 0);
  }
  void TearDown() override {
    for (QProcess* p : {&tablet_, &program_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(10000);
    }
  }
  // Waits until the program has said `word`; false when it ended first.
  bool Said(const char* word) {
    (void)QTest::qWaitFor(
        [&] {
          out_ += program_.readAllStandardOutput().toStdString();
          return out_.find(word) != std::string::npos || program_.state() == QProcess::NotRunning;
        },
        90000);  // a bound, not a measurement
    return out_.find(word) != std::string::npos;
  }
  QProcess program_, tablet_;
  std::string out_;
};

TEST_P(EndOverATablet, TerminationSignalEndsTheProgramAndTheExtendedMonitorGoes) {
  const ProgramWindow& window = GetParam();
  const std::vector<std::string> before = Monitors();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kWindowVar, QString::fromStdString(window.name));
  const QString runtime = QString::fromUtf8(std::getenv("ZELNOR_RUNTIME_DIR"));
  const QString socket = runtime + "/" + QString::fromLatin1(kInstanceName) + ".sock";
  program_.setProcessEnvironment(env);
  program_.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AppChild.WindowOpenOverATablet"});
  ASSERT_TRUE(Said("UP\n")) << out_ << program_.readAllStandardError().toStdString();
  // Admitted by its code, the tablet extends the desktop, starts its stream and stays. Its wait
  // for each answer is a bound: on busy cores the extension's answer once took over 5 s.
  tablet_.setProcessChannelMode(QProcess::MergedChannels);
  tablet_.start(BinDir() + "tablet_sim", {"--server", "127.0.0.1", "--code", "1234", "--timeout", "30000", "--steps",
                                         "connect,certify,confirm,setdevice,srvinfo,extend:on,resolution,start,wait:600"});
  ASSERT_TRUE(Said("OPEN\n")) << out_ << program_.readAllStandardError().toStdString()
                              << tablet_.readAll().toStdString();
  const std::vector<std::string> extended = Monitors();
  ASSERT_EQ(extended.size(), before.size() + 1) << "the tablet did not extend the desktop: "
                                                << ::testing::PrintToString(extended) << "\n"
                                                << tablet_.readAll().toStdString();
  EXPECT_TRUE(QFileInfo::exists(socket));

  const std::vector<pid_t> helpers = zelnor_test::Descendants(static_cast<pid_t>(program_.processId()));
  ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
  // Meant to end within 2 s. The bound is generous for a loaded machine: with the web engine
  // loaded, the sanitized program's leak check at its exit alone took over 20 s on busy cores.
  const bool ended = program_.waitForFinished(60000);
  out_ += program_.readAllStandardOutput().toStdString();
  EXPECT_TRUE(ended) << "still running with the window open"
                     << (out_.find("[  PASSED  ]") != std::string::npos ? ", after its test had passed" : "");
  if (!ended) program_.kill();
  program_.waitForFinished(5000);
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0) << out_ << program_.readAllStandardOutput().toStdString()
                                    << program_.readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(socket)) << "the window's socket stayed behind";
  EXPECT_EQ(Monitors(), before) << "a monitor the program added stayed on the screen";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !zelnor_test::AnyRuns(helpers); }, 20000))
      << "a process the program started runs on";
}

// Every window the program opens over a running core (the start-up question comes before it).
std::vector<ProgramWindow> WindowsOverTheCore() {
  std::vector<ProgramWindow> windows;
  for (const ProgramWindow& w : ProgramWindows())
    if (w.needs != Needs::UpdateOffer) windows.push_back(w);
  return windows;
}

INSTANTIATE_TEST_SUITE_P(Windows, EndOverATablet, ::testing::ValuesIn(WindowsOverTheCore()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
