// The tray program on the Xorg dummy display with a status-notifier host on its session bus
// (the fake host, speaking as Xfce's panel does): the menu the item exports in each language
// and while a tablet is connected, its Exit, the activation that brings the window up from the
// tray (also after "-startup"), from minimised and from under another window (under xfwm4), and
// the balloon as a notification under the program's name with its icon.
// The program runs against the fake core in a second process of this test program, which takes
// lines on its standard input and answers on its standard output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "fake_tray_host.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/language_option_dlg.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "text/string_table.h"
#include "tray_activation.h"
#include "window_manager.h"

namespace fakecore = zelnor::testing::fakecore;
using zelnor::testing::FakeTrayHost;
namespace wm = zelnor::testing;

namespace {

constexpr char kChildVar[] = "ZELNOR_TRAY_HOST_CHILD";  // "normal" or "startup"
constexpr int32_t kClient = 7;

QString BinDir() {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return QString::fromUtf8(bin ? bin : ".") + "/";
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One line of the test: LANGUAGE <code>, CONNECT <name>, DISCONNECT, HIDE, MINIMISE, STATE;
// CANCEL UPDATE before the main window.
void Obey(const std::string& line) {
  if (line == "CANCEL UPDATE") {
    if (auto* updater = qobject_cast<CUpdaterDlg*>(QApplication::activeModalWidget())) updater->OnBnClickedCancel();
    return;
  }
  CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
  if (!wnd) return;
  if (line.rfind("LANGUAGE ", 0) == 0) {
    ChangeProgramLanguage(static_cast<uint8_t>(std::stoi(line.substr(9))));
  } else if (line.rfind("CONNECT ", 0) == 0) {
    fakecore::SetClientInfo(kClient, fakecore::MakeClientInfo(kClient, CLIENT_NETWORK_WIFI,
                                                              QString::fromStdString(line.substr(8)).toStdU16String()));
    fakecore::Raise(kClient, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
    fakecore::Raise(kClient, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  } else if (line == "DISCONNECT") {
    fakecore::Raise(kClient, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
  } else if (line == "HIDE") {
    wnd->OnBnClickedButtonExit();
  } else if (line == "MINIMISE") {
    wnd->OnBnClickedButtonMinimize();
  } else if (line == "STATE") {
    Say(std::string("STATE visible=") + (wnd->isVisible() ? "1" : "0") + " trayonly=" +
        (wnd->m_bTrayOnly ? "1" : "0"));
  }
}

// The program, run by the tests below in another process: every question it asks is answered
// OK ("ASKED" on the output), the start-up's update question is told with its X window and
// whether the main window exists ("UPDATER <id> main=0"), and "ENDED" tells its end.
TEST(TrayHostChild, Program) {
  const char* role = std::getenv(kChildVar);
  if (!role) GTEST_SKIP() << "only as the program of the tests below";
  theApp.SetModulePathOverride(BinDir());
  std::vector<std::string> args{"zelnor_pc_program"};
  if (std::string(role) == "startup") args.push_back("-startup");
  // Online, so that the update document the test names is read at start.
  if (std::string(role) == "update") zelnor::platform::net::SetSimConnected(true);
  theApp.SetCommandLine(args);
  QTimer updater;
  QObject::connect(&updater, &QTimer::timeout, [&updater] {
    auto* dlg = qobject_cast<CUpdaterDlg*>(QApplication::activeModalWidget());
    if (!dlg || !dlg->isVisible()) return;
    updater.stop();
    Say("UPDATER " + std::to_string(dlg->winId()) + " main=" + (theApp.GetMainWnd() ? "1" : "0"));
  });
  updater.start(50);
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup || !popup->isVisible()) return;
    Say("ASKED " + popup->m_sMessage.toStdString());
    popup->OnBnClickedButtonOk();
  });
  answer.start(50);
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[256];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Obey(line);
    }
  });
  theApp.InitInstance();
  theApp.ExitInstance();
  Say("ENDED");
}

class PcOnStatusNotifierTray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(BinDir() + "string/string_table.xml"));
    ASSERT_EQ(host_.Start(), 0);
  }
  void TearDown() override {
    if (program_.state() != QProcess::NotRunning) {
      program_.kill();
      program_.waitForFinished(10000);
    }
    host_.Stop();
  }

  // The program in another process, with `extra` in its environment; returns once its item is
  // on the host (when `waitForItem`).
  void Start(const char* role, const QProcessEnvironment& extra = {}, bool waitForItem = true) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extra);
    env.insert(kChildVar, role);
    env.insert("DBUS_SESSION_BUS_ADDRESS", host_.Address());
    env.insert("ZELNOR_QT_DISPLAY", "inherit");  // this program's, in $DISPLAY
    // On the X display the libraries the program unloads at its end (a GL driver's) leave
    // allocations LeakSanitizer cannot name, as in the notice tests on the dummy display.
    env.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0");
    // A lock and window name of its own: this process may hold the program's.
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    const QString runtime = QString::fromUtf8(sandbox ? sandbox : "/tmp") + "/tray_host_runtime";
    QDir().mkpath(runtime);
    env.insert("ZELNOR_RUNTIME_DIR", runtime);
    program_.setProcessEnvironment(env);
    program_.setProcessChannelMode(QProcess::SeparateChannels);
    program_.setReadChannel(QProcess::StandardOutput);
    program_.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TrayHostChild.Program"});
    ASSERT_TRUE(program_.waitForStarted(10000));
    if (!waitForItem) return;
    ASSERT_QT_WAIT(!host_.Items().isEmpty() || program_.state() == QProcess::NotRunning, 60000);
    ASSERT_FALSE(host_.Items().isEmpty()) << program_.readAllStandardError().toStdString();
  }

  void Tell(const std::string& line) {
    program_.write((line + "\n").c_str());
    program_.waitForBytesWritten(5000);
  }

  // The program's output so far (kept).
  const std::string& Output() {
    out_ += program_.readAllStandardOutput().toStdString();
    return out_;
  }
  bool Says(const std::string& text) { return Output().find(text) != std::string::npos; }
  bool WindowShows() {
    const size_t before = Output().size();
    Tell("STATE");
    const auto answered = [&] {
      const size_t at = Output().find("STATE ", before);
      return at != std::string::npos && Output().find('\n', at) != std::string::npos;
    };
    if (!QTest::qWaitFor(answered, 10000)) return false;
    return Output().compare(Output().find("STATE ", before), 15, "STATE visible=1") == 0;
  }

  QString T(const char* key) { return GetAppStringTable().GetString(QString::fromLatin1(key)); }

  // The menu of a program without a tablet, as the host labels it.
  QStringList IdleMenu() {
    QStringList labels;
    for (const char* key : {"T00008", "T00015", "T00016", "T00187", "T00017", "-", "T00048"}) {
      labels << (QLatin1String(key) == QLatin1String("-") ? QStringLiteral("-") : FakeTrayHost::Label(T(key)));
    }
    return labels;
  }

  FakeTrayHost host_;
  QProcess program_;
  std::string out_;
};

struct LanguageCase {
  const char* name;
  uint8_t code;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class PcTrayLanguages : public PcOnStatusNotifierTray, public ::testing::WithParamInterface<LanguageCase> {};

// The item exports a menu the host can show, titled with the program's name, with the
// program's entries in the language it takes (without the host asking again); the state
// entry is greyed.
TEST_P(PcTrayLanguages, ExportsItsMenuInTheLanguage) {
  ASSERT_NO_FATAL_FAILURE(Start("normal"));
  const QJsonObject item = host_.ItemProperties();
  EXPECT_EQ(item.value("Menu").toString(), "/MenuBar");
  EXPECT_EQ(item.value("Title").toString(), "Zelnor PC Program");
  Tell("LANGUAGE " + std::to_string(GetParam().code));
  GetAppStringTable().SetLanguage(GetParam().code);
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, /*ask=*/false) == IdleMenu(), 20000)
      << host_.MenuLabels(nullptr, false).join('|').toStdString();
  EXPECT_EQ(host_.MenuLabels(), IdleMenu());
  EXPECT_EQ(host_.DisabledLabels(), QStringList{T("T00008")});
}

INSTANTIATE_TEST_SUITE_P(Languages, PcTrayLanguages,
                         ::testing::Values(LanguageCase{"Korean", 0}, LanguageCase{"English", 1},
                                           LanguageCase{"Japanese", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tablet's connection shows in the menu without the host asking first, and goes with it.
TEST_F(PcOnStatusNotifierTray, MenuFollowsTheTabletWithoutBeingAsked) {
  ASSERT_NO_FATAL_FAILURE(Start("normal"));
  Tell("LANGUAGE 1");
  GetAppStringTable().SetLanguage(1);
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, false) == IdleMenu(), 20000);
  Tell("CONNECT Tab S9");
  QStringList connected = IdleMenu();
  connected[0] = "Tab S9";
  connected.insert(1, T("T00012"));
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, false) == connected, 20000)
      << host_.MenuLabels(nullptr, false).join('|').toStdString();
  EXPECT_EQ(host_.DisabledLabels(), QStringList{"Tab S9"});
  Tell("DISCONNECT");
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, false) == IdleMenu(), 20000)
      << host_.MenuLabels(nullptr, false).join('|').toStdString();
}

// Exit from the host's menu asks as on Windows; OK ends the program.
TEST_F(PcOnStatusNotifierTray, ExitFromTheHostsMenuAsksAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Start("normal"));
  Tell("LANGUAGE 1");
  GetAppStringTable().SetLanguage(1);
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, false) == IdleMenu(), 20000);
  ASSERT_TRUE(host_.Click(FakeTrayHost::Label(T("T00048"))));
  ASSERT_QT_WAIT(Says("ASKED " + T("T00049").toStdString()), 20000) << Output();
  ASSERT_QT_WAIT(Says("ENDED"), 30000) << Output();
  ASSERT_TRUE(program_.waitForFinished(30000));
  EXPECT_EQ(program_.exitCode(), 0) << program_.readAllStandardError().toStdString();
}

// The host's activation brings the window up from any state (tray_activation.h).
class PcTrayActivation : public PcOnStatusNotifierTray, public ::testing::WithParamInterface<wm::ActivationCase> {
 protected:
  static void SetUpTestSuite() { wm::WindowManager::Start(); }
  void SetUp() override {
    ASSERT_TRUE(wm::WindowManager::Running()) << "xfwm4 is not running";
    PcOnStatusNotifierTray::SetUp();
  }
};

TEST_P(PcTrayActivation, BringsTheWindowUp) {
  const wm::BeforeActivation before = GetParam().before;
  ASSERT_NO_FATAL_FAILURE(Start(before == wm::BeforeActivation::StartedInTheTray ? "startup" : "normal"));
  wm::CheckActivationBringsTheWindowUp(before, kMainWindowTitle, host_,
                                       {[&] { Tell("HIDE"); }, [&] { Tell("MINIMISE"); },
                                        [&] { return WindowShows(); }, [&] { return Output(); }});
  if (HasFatalFailure()) return;
  // The tray-only start is over: the window shows from now on.
  EXPECT_TRUE(Says("trayonly=0")) << Output();
}

INSTANTIATE_TEST_SUITE_P(Before, PcTrayActivation, wm::ActivationCases(),
                         [](const auto& info) { return std::string(info.param.name); });

// The update question at start shows before the main window exists, on its own in the window
// list and Alt+Tab: with the program's icon there. The program goes on once it is cancelled.
TEST_F(PcOnStatusNotifierTray, UpdateQuestionBeforeTheMainWindowHasTheProgramsIcon) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const QString document = QString::fromUtf8(sandbox ? sandbox : "/tmp") + "/tray_host_update.xml";
  QFile file(document);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zelnor_update_info><info OSName=\"windows\">"
             "<os version=\"0.0\"><version>99.0.0.0</version><location>http://update.test/setup.exe</location>"
             "<update_summary><english><summary>newer</summary></english></update_summary></os></info>"
             "</zelnor_update_info>\n");
  file.close();
  QProcessEnvironment extra;
  extra.insert("ZELNOR_UPDATE_URL", document);
  ASSERT_NO_FATAL_FAILURE(Start("update", extra, /*waitForItem=*/false));
  ASSERT_QT_WAIT(Says("UPDATER ") || program_.state() == QProcess::NotRunning, 60000) << Output();
  const std::string told = Output().substr(Output().find("UPDATER "));
  ASSERT_NE(told.find('\n'), std::string::npos);
  const uint64_t window = std::stoull(told.substr(8));
  EXPECT_EQ(told.substr(0, told.find('\n')).substr(told.find(" main=")), " main=0");
  EXPECT_FALSE(wm::NetWmIconSizes(window).empty()) << "no icon on the update question";
  Tell("CANCEL UPDATE");
  ASSERT_QT_WAIT(!host_.Items().isEmpty(), 60000) << "no main window after the update question";
}

// A balloon is a notification from the program by its name, for 5 s at least, with the
// program's icon as its image; meanwhile the host shows the program's own icon, not Qt's
// information bulb.
TEST_F(PcOnStatusNotifierTray, BalloonIsTheProgramsNotification) {
  ASSERT_NO_FATAL_FAILURE(Start("normal"));
  Tell("HIDE");
  ASSERT_QT_WAIT(!host_.Notifications().isEmpty(), 20000);
  const QJsonObject note = host_.Notifications().first().toObject();
  EXPECT_EQ(note.value("app_name").toString(), "Zelnor PC Program");
  EXPECT_GE(note.value("expire_timeout").toInt(), 5000);
  EXPECT_NE(note.value("app_icon").toString(), "dialog-information");
  EXPECT_FALSE(FakeTrayHost::NotificationImage(note).isEmpty())
      << "no icon; hints: " << note.value("hints").toObject().keys().join(',').toStdString();
  // What the host shows for the item meanwhile: its icon, or while it asks for attention that icon.
  const QJsonObject item = host_.ItemProperties();
  if (item.value("Status").toString() == "NeedsAttention") {
    EXPECT_NE(item.value("AttentionIconName").toString(), "dialog-information");
    EXPECT_FALSE(item.value("AttentionIconPixmap").toArray().isEmpty()) << "the program's icon";
  } else {
    EXPECT_FALSE(item.value("IconPixmap").toArray().isEmpty()) << "the program's icon";
  }
}

}  // namespace
