// The application object: one program per session (a second start shows the running window
// and ends), the start hidden in the tray, and the close request another program posts.
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "dbgout/dbgout.h"
#include "instance/instance.h"
#include "qt_wait.h"
#include "srv_app.h"
#include "srv_window_fixture.h"

namespace {

namespace inst = zelnor::platform::instance;

QString ServerProgram() {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return QString::fromUtf8(bin ? bin : ".") + QStringLiteral("/zelnor_windows_server");
}

// Runs theApp with the arguments; `whileRunning` runs once the window's loop runs and must end
// the program by the close request.
void RunApp(std::vector<std::string> args, const std::function<void()>& whileRunning) {
  theApp.SetCommandLine(std::move(args));
  QTimer::singleShot(0, whileRunning);
  EXPECT_EQ(theApp.InitInstance(), 0);
  EXPECT_EQ(theApp.MainWnd(), nullptr);
}

bool PostClose(WPARAM wParam = kCloseRequestWParam, LPARAM lParam = kCloseRequestLParam) {
  return inst::PostInstanceMessage(kInstanceName, kMainWindowTitle, UM_SRV_CLOSE_REQUEST, wParam, lParam);
}

class ServerApp : public srv_test::ServerWindow {};

// Milliseconds since midnight of a log line's stamp "[YYYY-MM-DD hh:mm:ss:mmm]"; -1 without one.
long long StampMs(const std::string& line) {
  int y, mo, d, h, mi, sec, ms;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d:%d]", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return -1;
  return ((h * 60LL + mi) * 60 + sec) * 1000 + ms;
}

// The last raw log line containing `part`, or "".
std::string LastRawLine(const std::string& part) {
  const std::vector<std::string> lines = srv_test::ReadLogLines(LogFileName());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find(part) != std::string::npos) return *it;
  }
  return {};
}

TEST_F(ServerApp, SecondStartShowsTheRunningWindowAndEndsWithinASecond) {
  qint64 secondTook = -1;
  int secondExit = -1;
  bool hiddenBefore = false, shownAfter = false;
  RunApp({"zelnor_windows_server", "-startup"}, [&] {
    CVelmar_SrvDlg* wnd = theApp.MainWnd();
    ASSERT_NE(wnd, nullptr);
    hiddenBefore = !wnd->isVisible();
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(ServerProgram(), {});
    if (second.waitForFinished(30000)) {
      secondExit = second.exitCode();
      // From the second's first log line to its end of the start: what the program itself
      // takes, without the loading of a sanitized binary on a busy machine.
      const long long began = StampMs(LastRawLine("[CVelmar_SrvApp::InitInstance] log dir:"));
      const long long ended = StampMs(LastRawLine("info: another process is running, closing current instance"));
      if (began >= 0 && ended >= began) secondTook = ended - began;
    }
    shownAfter = QTest::qWaitFor([wnd] { return wnd->isVisible(); }, 5000);
    EXPECT_TRUE(PostClose());
  });
  EXPECT_TRUE(hiddenBefore);
  EXPECT_TRUE(shownAfter);
  EXPECT_EQ(secondExit, 0);
  EXPECT_GE(secondTook, 0);
  EXPECT_LT(secondTook, 1000);
  // The first ended by the close request: CloseProgram ran.
  EXPECT_FALSE(srv_test::LinesWith(srv_test::LogLines(), "[CVelmar_SrvDlg::CloseProgram] <==").empty());
}

// Another program holds the name (the tray program, say) and shows no window: the server ends
// at once and says why in its log.
TEST_F(ServerApp, EndsWhenAnotherProgramHoldsTheName) {
  inst::NamedMutex other;
  const inst::MutexResult held = other.Create(kInstanceName);  // or this process's theApp holds it
  ASSERT_NE(held, inst::MutexResult::Failed);
  std::string folder;
  ASSERT_TRUE(DlGetLogFolder(&folder));
  const std::string log = folder + "/zelnor_log-0.txt";
  const size_t before = srv_test::LogLines(log).size();
  QProcess second;
  second.start(ServerProgram(), {});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0);
  std::vector<std::string> lines = srv_test::LogLines(log);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
  EXPECT_FALSE(srv_test::LinesWith(lines, "info: another process is running, closing current instance").empty());
  EXPECT_TRUE(srv_test::LinesWith(lines, "[CVelmar_SrvDlg::OnInitDialog]").empty());
}

struct TrayStartCase {
  const char* name;
  std::vector<std::string> args;
  bool hidden;
};

class TrayStart : public ServerApp, public ::testing::WithParamInterface<TrayStartCase> {};

// Only the exact "-startup" starts hidden in the tray.
TEST_P(TrayStart, OnlyTheExactArgumentStartsHidden) {
  bool visible = false;
  RunApp(GetParam().args, [&] {
    visible = theApp.MainWnd()->isVisible();
    EXPECT_TRUE(PostClose());
  });
  EXPECT_EQ(visible, !GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, TrayStart,
    ::testing::Values(TrayStartCase{"None", {"zelnor_windows_server"}, false},
                      TrayStartCase{"Startup", {"zelnor_windows_server", "-startup"}, true},
                      TrayStartCase{"StartupAmongOthers", {"zelnor_windows_server", "-x", "-startup"}, true},
                      TrayStartCase{"OtherCase", {"zelnor_windows_server", "-Startup"}, false},
                      TrayStartCase{"TwoDashes", {"zelnor_windows_server", "--startup"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
