// Start-up of the program against the fake core: what goes to the core and in which order,
// "-startup", the web addresses it asks (none by default), the missing string table, a core
// that does not start, a second start of this program in another process, and the standalone
// server started meanwhile; the program's end with each window of its list open (a child
// program ended by a signal, a log-off or a shutdown of the fake logind's session), and that
// list against the window classes of the program's sources. The program folder is a seam
// (SetModulePathOverride): the built program's folder ($ZELNOR_BIN_DIR, which holds string/)
// or an empty one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pc_program_app.h"
#include "fake_http_server_control.h"
#include "fake_logind.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "instance/instance.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "main_dlg/program_windows.h"
#include "end_test_util.h"
#include "net/net.h"
#include "scoped_env.h"
#include "shell/message_box.h"
#include "shell/single_instance.h"
#include "zelnor/utf16.h"

namespace fake = zelnor::testing::fakecore;
using zelnor_test::ScopedEnv;

namespace {

constexpr char kRoleVar[] = "ZELNOR_APP_TEST_ROLE";

QString BinDir() {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return QString::fromUtf8(bin ? bin : ".") + "/";
}

QString EmptyDir() {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  QString dir = QString::fromUtf8(sandbox ? sandbox : "/tmp") + "/no_strings/";
  QDir().mkpath(dir);
  return dir;
}

// The settings record of an empty registry as the core receives it.
std::vector<uint8_t> EmptyRegistryRecord() {
  std::vector<uint8_t> r(8 + 30, 0);
  for (uint8_t b : {0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}) r.push_back(b);
  return r;
}

std::vector<std::string> Names(const std::vector<fake::Call>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls) {
    names.push_back(c.name == "ZelnorLibUIRequest" ? c.name + "(" + std::to_string(c.requestType) + ")" : c.name);
  }
  return names;
}

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    SetMessageBoxHandler([this](const QString& text) {
      boxes_.push_back(text);
      return IDOK;
    });
    theApp.SetModulePathOverride(BinDir());
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    theApp.SetModulePathOverride({});
    zelnor::platform::net::SetSimConnected(false);
    fake::Reset();
  }
  // Runs InitInstance; `whileRunning` runs once the window's loop runs, then the program exits
  // unless it returned false (it then ends the program itself).
  BOOL Run(std::vector<std::string> args, std::function<bool(CZelnorPCProgramDlg&)> whileRunning = {}) {
    theApp.SetCommandLine(std::move(args));
    QTimer exitTimer;
    exitTimer.setSingleShot(true);
    QObject::connect(&exitTimer, &QTimer::timeout, [&] {
      CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
      if (!wnd) return;
      wasVisible_ = wnd->isVisible();
      if (!whileRunning || whileRunning(*wnd)) wnd->ExitProgram(TRUE);
    });
    exitTimer.start(0);
    return theApp.InitInstance();
  }

  std::vector<QString> boxes_;
  bool wasVisible_ = false;
};

struct ArgsCase {
  std::vector<std::string> args;
  bool trayOnly;
};

TEST_F(StartUp, PushesSettingsThenRegistersStartsAndPushesAgain) {
  const ArgsCase cases[] = {
      {{"zelnor_pc_program"}, false},
      {{"zelnor_pc_program", "-startup"}, true},
      {{"-startup"}, true},  // the program path counts as an argument too
      {{"zelnor_pc_program", "x", "-startup", "-startup"}, true},
      {{"zelnor_pc_program", "-Startup"}, false},
      {{"zelnor_pc_program", "--startup"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fake::Reset();
    zelnor_test::LogCapture log;
    EXPECT_FALSE(Run(c.args));
    const std::string out = log.Stop();

    std::vector<std::string> expected = {"ZelnorLibUIRequest(7)"};
    if (c.trayOnly) expected.push_back("ZelnorLibiDeviceDrvRefresh");
    // The option form's screen-mode page stores and pushes the stored mode as the window is made.
    for (const char* n : {"ZelnorLibUIRequest(7)", "ZelnorLibRegisterNotification", "ZelnorLibStartup",
                          "ZelnorLibUIRequest(7)"}) {
      expected.push_back(n);
    }
    const auto calls = fake::Calls();
    std::vector<std::string> names = Names(calls);
    ASSERT_GE(names.size(), expected.size()) << ::testing::PrintToString(names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + expected.size()), expected)
        << ::testing::PrintToString(names);
    for (const auto& call : fake::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING)) {
      EXPECT_EQ(call.record, EmptyRegistryRecord());
    }
    EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), 1u);
    EXPECT_EQ(fake::CallsOf("ZelnorLibiDeviceDrvRefresh").size(), c.trayOnly ? 1u : 0u);
    EXPECT_EQ(out.find("[CVelmar_SrvApp::InitInstance] Tray Mode (for startup arg).\n") != std::string::npos,
              c.trayOnly);
    EXPECT_EQ(wasVisible_, !c.trayOnly);
    EXPECT_NE(out.find("Zelnor UI Start >>>>"), std::string::npos);
    EXPECT_NE(out.find("Zelnor PC Program Version : " ZELNOR_TEST_PROGRAM_VERSION), std::string::npos);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(theApp.GetMainWnd(), nullptr);
  }
}

// The addresses the program knows, and what the proxy receives at start when each is set.
struct Address {
  const char* variable;
  const char* address;
  const char* request;  // "METHOD target" as the proxy receives it; null: never fetched
};

// The program's web requests all go through libcurl, which sends them to the proxy the
// environment names: the fake server standing in for it logs every request, whatever its host.
// With none of the four addresses set, the build's defaults are in force: nothing is asked.
TEST_F(StartUp, AsksOnlyTheAddressesSetNoneByDefault) {
  const Address addresses[] = {
      {"ZELNOR_UPDATE_URL", "http://update.test/info.xml", "GET http://update.test/info.xml"},
      {"ZELNOR_NOTICE_URL", "http://notice.test/list.xml", "GET http://notice.test/list.xml"},
      {"ZELNOR_USAGE_URL", "http://usage.test/PCGA.html",
       "GET http://usage.test/PCGA.html?category=pc_program_version&pc_program_version=" ZELNOR_TEST_PROGRAM_VERSION},
      // The fall-back notice's link: opened on a click.
      {"ZELNOR_WEBSITE_URL", "http://web.test/", nullptr},
  };
  zelnor::testing::FakeHttpServer proxy;
  ASSERT_EQ(proxy.Start(), 0);
  const std::string proxyUrl = proxy.Url("");
  const ScopedEnv proxyEnv[] = {{"http_proxy", proxyUrl.c_str()}, {"https_proxy", proxyUrl.c_str()},
                                {"HTTPS_PROXY", proxyUrl.c_str()}, {"no_proxy", nullptr},
                                {"NO_PROXY", nullptr}};
  // Online (TearDown goes back offline), or the update and notice readers stop before their
  // addresses.
  zelnor::platform::net::SetSimConnected(true);
  const char* const kMarker = "http://marker.test/";
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "each address set" : "the build's defaults");
    std::optional<ScopedEnv> env[std::size(addresses)];
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(addresses); ++i) {
      env[i].emplace(addresses[i].variable, set ? addresses[i].address : nullptr);
      if (set && addresses[i].request) expected.push_back(addresses[i].request);
    }
    const auto before = proxy.Requests();
    ASSERT_TRUE(before);
    // The update and notice readers ask while the program starts. The usage pages go out one
    // after another on their own thread: once a marker sent after the start-up page has
    // arrived, that page would have too.
    bool markerArrived = false;
    EXPECT_FALSE(Run({"zelnor_pc_program", "-startup"}, [&](CZelnorPCProgramDlg& wnd) {
      wnd.m_explorerUsage.Navigate(QString::fromLatin1(kMarker));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a bound
      while (!markerArrived && std::chrono::steady_clock::now() < deadline) {
        const auto got = proxy.Requests();
        markerArrived = got && std::any_of(got->begin() + static_cast<std::ptrdiff_t>(before->size()), got->end(),
                                           [&](const auto& r) { return r.target == kMarker; });
        if (!markerArrived) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
    }));
    EXPECT_TRUE(markerArrived);
    const auto after = proxy.Requests();
    ASSERT_TRUE(after);
    std::vector<std::string> asked;
    for (size_t i = before->size(); i < after->size(); ++i) {
      const auto& r = (*after)[i];
      if (r.target != kMarker) asked.push_back(r.method + " " + r.target);
    }
    EXPECT_EQ(asked, expected);
  }
}

TEST_F(StartUp, WithoutStringTableTellsTheUserAndNeverStartsTheCore) {
  theApp.SetModulePathOverride(EmptyDir());
  zelnor_test::LogCapture log;
  EXPECT_FALSE(Run({"zelnor_pc_program", "-startup"}));
  const std::string out = log.Stop();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "The application configuration is incorrect. Reinstalling the application may fix the problem.");
  EXPECT_NE(out.find("Fail to make StringTable"), std::string::npos);
  EXPECT_TRUE(fake::Calls().empty()) << ::testing::PrintToString(Names(fake::Calls()));
}

TEST_F(StartUp, CoreThatDoesNotStartEndsTheProgramWithoutCleanup) {
  fake::SetResult("ZelnorLibStartup", -1);
  bool loopRan = false;
  EXPECT_FALSE(Run({"zelnor_pc_program"}, [&](CZelnorPCProgramDlg&) { return loopRan = true; }));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "The application configuration is incorrect. Restart Zelnor PC Program or reboot your PC.");
  EXPECT_FALSE(loopRan);
  EXPECT_EQ(fake::CallsOf("ZelnorLibStartup").size(), 1u);
  EXPECT_TRUE(fake::CallsOf("ZelnorLibCleanup").empty());
  EXPECT_EQ(theApp.GetMainWnd(), nullptr);
}

// A second start of this test program, run by the tests below in another process.
TEST(AppChild, SecondStart) {
  if (!std::getenv(kRoleVar)) GTEST_SKIP() << "only as the second process";
  DlSetDebugParam(DBG_ALL, DBG_VERB, DBG_NONE);
  theApp.SetModulePathOverride(BinDir());
  theApp.SetCommandLine({"zelnor_pc_program"});
  QTimer guard;  // had it become the first instance, it must still end
  QObject::connect(&guard, &QTimer::timeout, [] {
    std::fputs("SECOND BECAME FIRST\n", stderr);
    if (CZelnorPCProgramDlg* wnd = theApp.GetMainWnd()) wnd->ExitProgram(TRUE);
  });
  guard.start(0);
  EXPECT_FALSE(theApp.InitInstance());
  EXPECT_TRUE(fake::Calls().empty());
}

struct SecondRun {
  int exitCode = -1;
  std::string err;
};

void StartSecond(QProcess& process) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kRoleVar, "second");
  process.setProcessEnvironment(env);
  process.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AppChild.SecondStart"});
}

TEST_F(StartUp, SecondProcessShowsTheFirstWindowAndEnds) {
  QProcess second;
  bool secondDone = false;
  bool shown = false;
  QObject::connect(&second, &QProcess::finished, [&] { secondDone = true; });
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
    if (!wnd || !secondDone) return;
    shown = wnd->isVisible() && !wnd->m_bTrayOnly;
    if (shown) wnd->ExitProgram(TRUE);
  });
  QTimer deadline;  // a bound, not a measurement
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    ADD_FAILURE() << "the first window was not shown";
    if (CZelnorPCProgramDlg* wnd = theApp.GetMainWnd()) wnd->ExitProgram(TRUE);
  });
  zelnor_test::LogCapture log;
  // Tray-only, so only the second start can show it.
  EXPECT_FALSE(Run({"zelnor_pc_program", "-startup"}, [&](CZelnorPCProgramDlg& wnd) {
    EXPECT_FALSE(wnd.isVisible());
    StartSecond(second);
    poll.start();
    deadline.start(60000);
    return false;
  }));
  // The window was only let go once shown; with the loop ended, exit without asking.
  const std::string out = log.Stop();
  EXPECT_TRUE(shown) << out;
  EXPECT_NE(out.find("OnDuplicateExecution"), std::string::npos);
  ASSERT_TRUE(secondDone || second.waitForFinished(30000));
  const std::string secondErr = second.readAllStandardError().toStdString();
  EXPECT_EQ(second.exitCode(), 0) << secondErr;
  EXPECT_EQ(secondErr.find("SECOND BECAME FIRST"), std::string::npos) << secondErr;
  EXPECT_EQ(secondErr.find("pWndPrev is null"), std::string::npos) << secondErr;
}

// The server's log (UTF-16LE lines) as text.
std::string ServerLog() {
  std::string folder;
  if (!DlGetLogFolder(&folder)) return {};
  QFile file(QString::fromStdString(folder + "/zelnor_log-0.txt"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return zelnor::Utf16ToUtf8(zelnor::Utf16FromLeBytes(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// The standalone server shares the name: started while this program runs, it ends without
// opening its own window, and this program runs on.
TEST_F(StartUp, TheServerStartedMeanwhileEnds) {
  QProcess server;
  bool serverDone = false;
  QObject::connect(&server, &QProcess::finished, [&] { serverDone = true; });
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
    if (wnd && serverDone) wnd->ExitProgram(TRUE);
  });
  QTimer deadline;  // a bound, not a measurement
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    ADD_FAILURE() << "the server did not end";
    if (CZelnorPCProgramDlg* wnd = theApp.GetMainWnd()) wnd->ExitProgram(TRUE);
  });
  const size_t logBefore = ServerLog().size();
  EXPECT_FALSE(Run({"zelnor_pc_program"}, [&](CZelnorPCProgramDlg&) {
    server.start(BinDir() + "zelnor_windows_server", {});
    poll.start();
    deadline.start(60000);
    return false;
  }));
  ASSERT_TRUE(serverDone || server.waitForFinished(30000));
  EXPECT_EQ(server.exitCode(), 0) << server.readAllStandardError().toStdString();
  const std::string log = ServerLog();
  const std::string thisRun = log.substr(std::min(logBefore, log.size()));
  EXPECT_NE(thisRun.find("info: another process is running, closing current instance"), std::string::npos) << thisRun;
  EXPECT_EQ(thisRun.find("[CVelmar_SrvDlg::OnInitDialog]"), std::string::npos) << thisRun;
}

// ---- The program's end with a window open ----

using Needs = ProgramWindow::Needs;
using zelnor_test::FindProgramWindow;
using zelnor_test::kWindowVar;

// The program in this process, run by the test below: it opens the window of the program's
// list it is told, says "OPEN" once that shows, and runs until a signal ends it.
TEST(AppChild, WindowOpenAtTheEnd) {
  const char* which = std::getenv(kWindowVar);
  if (!which) GTEST_SKIP() << "only as the program with a window open";
  const ProgramWindow* window = FindProgramWindow(which);
  ASSERT_NE(window, nullptr) << which;
  theApp.SetModulePathOverride(BinDir());
  theApp.SetCommandLine({"zelnor_pc_program"});
  // Online, so that the update document the test serves is read at start.
  if (window->needs == Needs::UpdateOffer) zelnor::platform::net::SetSimConnected(true);
  QTimer open;
  open.setSingleShot(true);
  QObject::connect(&open, &QTimer::timeout, [window] {
    CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
    if (!wnd) return;
    // A tablet connects: the core's notification as the window receives it.
    if (window->needs == Needs::Tablet) wnd->OnReceiveNoti_Initialize(0, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
    zelnor_test::OpenProgramWindow(*window, *wnd);
  });
  QTimer told;
  QObject::connect(&told, &QTimer::timeout, [&told, window] {
    if (!zelnor_test::Shows(*window)) return;
    told.stop();
    std::fputs("OPEN\n", stdout);
    std::fflush(stdout);
  });
  open.start(0);
  told.start(10);
  EXPECT_FALSE(theApp.InitInstance());
  EXPECT_EQ(theApp.ExitInstance(), 0);
  // Asked before the core starts, the program ends without starting it.
  const size_t started = window->needs == Needs::UpdateOffer ? 0u : 1u;
  EXPECT_EQ(fake::CallsOf("ZelnorLibStartup").size(), started);
  EXPECT_EQ(fake::CallsOf("ZelnorLibCleanup").size(), started);
}

// An update document that offers a version newer than any build's, to every Windows version
// above 0.0.
std::string NewerVersionDocument(const std::string& location) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zelnor_update_info><info OSName=\"windows\">"
         "<os version=\"0.0\"><version>99.0.0.0</version><location>" +
         location +
         "</location><update_summary><english><summary>newer</summary></english></update_summary></os>"
         "</info></zelnor_update_info>\n";
}

// How the program is ended: as a termination signal alone (kill, systemd stopping it), as a
// log-off (the session closes, then its processes get the signal), or as a shutdown (logind's
// PrepareForShutdown, which the running window follows by itself).
enum class Ending { Signal, LogOff, Shutdown };

struct EndCase {
  ProgramWindow window;
  Ending ending;
};

const char* EndingName(Ending e) {
  switch (e) {
    case Ending::Signal: return "Signal";
    case Ending::LogOff: return "LogOff";
    case Ending::Shutdown: return "Shutdown";
  }
  return "?";
}

// Every window of the program's list, each ended by the signal and by a log-off or a shutdown
// (every other window each, in the list's order): the end runs the same way whatever window is
// open once it reached the program, and each case costs a start of the program.
std::vector<EndCase> EndCases() {
  std::vector<EndCase> cases;
  const std::vector<ProgramWindow> windows = ProgramWindows();
  for (size_t i = 0; i < windows.size(); ++i) {
    cases.push_back({windows[i], Ending::Signal});
    cases.push_back({windows[i], i % 2 == 0 ? Ending::LogOff : Ending::Shutdown});
  }
  return cases;
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.window.name << "_" << EndingName(c.ending); }

class EndWithAWindowOpen : public ::testing::TestWithParam<EndCase> {
 protected:
  static void SetUpTestSuite() {
    update_ = new zelnor::testing::FakeHttpServer();
    ASSERT_EQ(update_->Start(), 0);
    ASSERT_EQ(update_->AddRoute({"/info.xml", 200, {}, NewerVersionDocument(update_->Url("/setup.exe"))}), 0);
    logind_ = new zelnor::testing::FakeLogind();
    ASSERT_EQ(logind_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete update_;
    update_ = nullptr;
    delete logind_;
    logind_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(update_, nullptr);
    ASSERT_NE(logind_, nullptr);
    ASSERT_EQ(logind_->SetSessionState("active"), 0);
  }
  static zelnor::testing::FakeHttpServer* update_;
  static zelnor::testing::FakeLogind* logind_;
};

zelnor::testing::FakeHttpServer* EndWithAWindowOpen::update_ = nullptr;
zelnor::testing::FakeLogind* EndWithAWindowOpen::logind_ = nullptr;

// The program ends in order with any window of the program's list open, however it is ended:
// status 0, the process gone, its window's socket removed. The sanitizers of this build report a
// use after free in the child as a failed status.
TEST_P(EndWithAWindowOpen, TheProgramEndsInOrder) {
  const ProgramWindow& window = GetParam().window;
  const Ending ending = GetParam().ending;
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kWindowVar, QString::fromStdString(window.name));
  // A lock and window name of its own: this process may hold the program's. Under the sandbox's
  // short runtime folder: a socket's path must fit 107 bytes.
  const char* runtimeBase = std::getenv("ZELNOR_RUNTIME_DIR");
  const QString runtime = QString::fromUtf8(runtimeBase ? runtimeBase : "/tmp") + QStringLiteral("/end_") +
                          QString::fromStdString(window.name);
  QDir().mkpath(runtime);
  env.insert("ZELNOR_RUNTIME_DIR", runtime);
  // The session and power events come from the fake logind.
  env.insert("ZELNOR_POWER", "real");
  env.insert("ZELNOR_POWER_BUS", QString::fromStdString(logind_->Address()));
  if (window.needs == Needs::UpdateOffer) env.insert("ZELNOR_UPDATE_URL", QString::fromStdString(update_->Url("/info.xml")));
  const QString socket = runtime + "/" + QString::fromLatin1(kInstanceName) + ".sock";
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::SeparateChannels);
  program.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=AppChild.WindowOpenAtTheEnd"});
  ASSERT_TRUE(program.waitForStarted(10000));
  std::string out;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        out += program.readAllStandardOutput().toStdString();
        return out.find("OPEN\n") != std::string::npos || program.state() == QProcess::NotRunning;
      },
      60000));
  ASSERT_NE(out.find("OPEN\n"), std::string::npos) << out << program.readAllStandardError().toStdString();
  // The window listens once its loop runs; the start-up question comes before.
  const bool windowUp = window.needs != Needs::UpdateOffer;
  EXPECT_EQ(QFileInfo::exists(socket), windowUp);
  const pid_t pid = static_cast<pid_t>(program.processId());
  const std::vector<pid_t> helpers = zelnor_test::Descendants(pid);
  switch (ending) {
    case Ending::Signal:
      ::kill(pid, SIGTERM);
      break;
    case Ending::LogOff:
      ASSERT_EQ(logind_->SetSessionState("closing"), 0);
      ::kill(pid, SIGTERM);
      break;
    case Ending::Shutdown:
      ASSERT_EQ(logind_->EmitPrepareForShutdown(true), 0);
      // Before its window the program does not follow the session yet: the shutdown's signal
      // ends it.
      if (!windowUp) ::kill(pid, SIGTERM);
      break;
  }
  // Meant to end within 2 s; the bound is generous for a loaded machine.
  const bool ended = program.waitForFinished(20000);
  if (!ended) program.kill();
  program.waitForFinished(5000);
  out += program.readAllStandardOutput().toStdString();
  EXPECT_TRUE(ended) << "still running with the window open";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0) << out << program.readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(socket)) << "the window's socket stayed behind";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !zelnor_test::AnyRuns(helpers); }, 20000))
      << "a process the program started runs on";
}

INSTANTIATE_TEST_SUITE_P(Windows, EndWithAWindowOpen, ::testing::ValuesIn(EndCases()), [](const auto& info) {
  return info.param.window.name + "_" + EndingName(info.param.ending);
});

// The window classes of the program's sources (outside tests/): every class derived,
// directly or through another, from QDialog, QMessageBox or QMenu, less those only derived from.
std::set<std::string> WindowClassesOfTheSources() {
  std::map<std::string, std::string> baseOf;
  const QRegularExpression declaration(QStringLiteral(R"(class\s+(\w+)\s*(?:final\s*)?:\s*public\s+([\w:]+))"));
  QDirIterator it(QStringLiteral(ZELNOR_PC_PROGRAM_SOURCE_DIR), {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (QDir(QStringLiteral(ZELNOR_PC_PROGRAM_SOURCE_DIR)).relativeFilePath(path).startsWith(QStringLiteral("tests/")))
      continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = declaration.globalMatch(text); m.hasNext();) {
      const auto match = m.next();
      baseOf[match.captured(1).toStdString()] = match.captured(2).toStdString();
    }
  }
  std::set<std::string> windows = {"QDialog", "QMessageBox", "QMenu"};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [cls, base] : baseOf)
      if (windows.count(base) && windows.insert(cls).second) grew = true;
  }
  std::set<std::string> result;
  for (const std::string& cls : windows) {
    const bool isBase = std::any_of(baseOf.begin(), baseOf.end(),
                                    [&](const auto& entry) { return entry.second == cls && windows.count(entry.first); });
    if (!isBase && baseOf.count(cls)) result.insert(cls);
  }
  return result;
}

// The table above runs the program's own list of windows: a window class of the program that
// the list does not open would be left out of it.
TEST(ProgramWindowList, OpensEveryWindowClassOfTheProgram) {
  const std::set<std::string> classes = WindowClassesOfTheSources();
  // The reading of the sources itself: the main window and the popups are among them.
  ASSERT_TRUE(classes.count("CZelnorPCProgramDlg") && classes.count("CSelectPopupDlg"))
      << ::testing::PrintToString(classes);
  std::set<std::string> listed, names;
  for (const ProgramWindow& w : ProgramWindows()) {
    EXPECT_TRUE(names.insert(w.name).second) << "two entries named " << w.name;
    listed.insert(w.classNames.begin(), w.classNames.end());
  }
  for (const std::string& cls : classes) EXPECT_TRUE(listed.count(cls)) << cls << " is opened by no entry";
}

TEST_F(StartUp, SecondProcessWithoutAListeningWindowJustEnds) {
  // This process holds the lock (its own, or the one an earlier start here kept) and serves no
  // window.
  zelnor::platform::instance::NamedMutex mutex;
  mutex.Create(kInstanceName);
  QProcess second;
  StartSecond(second);
  ASSERT_TRUE(second.waitForFinished(60000));
  const std::string secondErr = second.readAllStandardError().toStdString();
  EXPECT_EQ(second.exitCode(), 0) << secondErr;
  EXPECT_NE(secondErr.find("pWndPrev is null. already started application"), std::string::npos) << secondErr;
  EXPECT_EQ(secondErr.find("SECOND BECAME FIRST"), std::string::npos) << secondErr;
}

}  // namespace
