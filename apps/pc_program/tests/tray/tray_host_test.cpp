// The tray program on the Xorg dummy display with a status-notifier host on its session bus
// (the fake host, speaking as Xfce's panel does): the menu the item exports in each language
// and while a tablet is connected, its Exit, the activation that brings back a window hidden in
// the tray (also after "-startup"), and the balloon as a notification under the program's name.
// The program runs against the fake core in a second process of this test program, which takes
// lines on its standard input and answers on its standard output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "app/pc_program_app.h"
#include "fake_tray_host.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/language_option_dlg.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "qt_wait.h"
#include "text/string_table.h"

namespace fakecore = zelnor::testing::fakecore;
using zelnor::testing::FakeTrayHost;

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

// One line of the test: LANGUAGE <code>, CONNECT <name>, DISCONNECT, STATE.
void Obey(const std::string& line) {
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
  } else if (line == "STATE") {
    Say(std::string("STATE visible=") + (wnd->isVisible() ? "1" : "0") + " trayonly=" +
        (wnd->m_bTrayOnly ? "1" : "0"));
  }
}

// The program, run by the tests below in another process: every question it asks is answered
// OK ("ASKED" on the output), and "ENDED" tells its end.
TEST(TrayHostChild, Program) {
  const char* role = std::getenv(kChildVar);
  if (!role) GTEST_SKIP() << "only as the program of the tests below";
  theApp.SetModulePathOverride(BinDir());
  std::vector<std::string> args{"zelnor_pc_program"};
  if (std::string(role) == "startup") args.push_back("-startup");
  theApp.SetCommandLine(args);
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

  // The program in another process; returns once its item is on the host.
  void Start(const char* role) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildVar, role);
    env.insert("DBUS_SESSION_BUS_ADDRESS", host_.Address());
    env.insert("ZELNOR_QT_DISPLAY", "xorg");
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

// The host's activation (all a click gives) shows a window hidden in the tray: hidden by the
// exit button, or never shown after a "-startup" start.
struct HiddenCase {
  const char* name;
  const char* role;
  bool hide;
};
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class PcTrayActivation : public PcOnStatusNotifierTray, public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(PcTrayActivation, ShowsTheHiddenWindow) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().role));
  if (GetParam().hide) {
    ASSERT_QT_WAIT(WindowShows(), 20000) << Output();
    Tell("HIDE");
  }
  ASSERT_QT_WAIT(!WindowShows(), 20000) << Output();
  ASSERT_TRUE(host_.Activate());
  ASSERT_QT_WAIT(WindowShows(), 20000) << Output();
}

INSTANTIATE_TEST_SUITE_P(Starts, PcTrayActivation,
                         ::testing::Values(HiddenCase{"HiddenToTheTray", "normal", true},
                                           HiddenCase{"StartedInTheTray", "startup", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A balloon is a notification from the program by its name, for 5 s at least; meanwhile the
// host shows the program's own icon, not Qt's information bulb.
TEST_F(PcOnStatusNotifierTray, BalloonIsTheProgramsNotification) {
  ASSERT_NO_FATAL_FAILURE(Start("normal"));
  Tell("HIDE");
  ASSERT_QT_WAIT(!host_.Notifications().isEmpty(), 20000);
  const QJsonObject note = host_.Notifications().first().toObject();
  EXPECT_EQ(note.value("app_name").toString(), "Zelnor PC Program");
  EXPECT_GE(note.value("expire_timeout").toInt(), 5000);
  EXPECT_NE(note.value("app_icon").toString(), "dialog-information");
  const QJsonObject item = host_.ItemProperties();
  EXPECT_NE(item.value("AttentionIconName").toString(), "dialog-information");
  EXPECT_FALSE(item.value("AttentionIconPixmap").toArray().isEmpty()) << "the program's icon";
}

}  // namespace
