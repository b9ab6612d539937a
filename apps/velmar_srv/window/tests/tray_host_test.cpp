// The built server on the Xorg dummy display with a status-notifier host on its session bus
// (the fake host, speaking as Xfce's panel does): the menu the item exports in each language
// and while a tablet is connected, its Exit, the activation that brings the window up from the
// tray, from minimised and from under another window (under xfwm4), and the balloon as a
// notification under the program's name with its icon. And on an XEmbed tray
// (the fake tray; the bus's watcher has no host): the right click's menu while a window of the
// program's own holds the main one.
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScreen>
#include <QWidget>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_tray_host.h"
#include "fake_xembed_tray.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "srv_options.h"
#include "srv_program_fixture.h"
#include "srv_string_table.h"
#include "tray_activation.h"
#include "window_manager.h"

namespace {

using srv_test::AskServer;
using srv_test::Bin;
using zelnor::testing::FakeTrayHost;
namespace wm = zelnor::testing;

constexpr UINT kHideCommand = 1061;
constexpr UINT kMinimiseCommand = 1060;

// What the host shows for the item: its icon, or while it asks for attention that icon.
bool ShowsTheProgramsIcon(const QJsonObject& item) {
  if (item.value("Status").toString() == "NeedsAttention") {
    return item.value("AttentionIconName").toString() != "dialog-information" &&
           !item.value("AttentionIconPixmap").toArray().isEmpty();
  }
  return !item.value("IconPixmap").toArray().isEmpty();
}

bool MainWindowShows() {
  const std::string windows = AskServer("WINDOWS");
  return windows.find("CVelmar_SrvDlg") != std::string::npos;
}

class ServerOnStatusNotifierTray : public srv_test::ServerProgram {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Start(), 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", host_.Address().toUtf8().constData(), 1);
  }
  void TearDown() override {
    if (tablet_.state() != QProcess::NotRunning) tablet_.kill();
    tablet_.waitForFinished(5000);
    ServerProgram::TearDown();
    host_.Stop();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The server in `language`, with these arguments; returns once its item is on the host.
  void Start(uint32_t language, const QStringList& args = {}) {
    SrvOptionMembers options;
    ASSERT_TRUE(options.CheckReg_Option());
    options.m_Opt_Language = language;
    options.m_Opt_CertType = 1;
    std::memcpy(options.m_szAutoCode, u"4321", 10);
    ASSERT_TRUE(options.SetReg_Option());
    texts_ = LoadStringTable(Bin("").toStdString(), language);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZELNOR_SRV_TEST_CONTROL", QString::fromStdString(srv_test::ControlPath()));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedChannels);
    server_.start(Bin("zelnor_windows_server"), args);
    ASSERT_TRUE(server_.waitForStarted(10000));
    ASSERT_QT_WAIT(srv_test::StateHas("listening=1"), 20000);
    ASSERT_QT_WAIT(!host_.Items().isEmpty(), 20000) << "the item never registered with the host";
  }

  QString T(SrvText key) const { return QString::fromStdU16String(texts_[key]); }

  // The menu of the idle server as the host labels it.
  QStringList IdleMenu() const {
    return {T(SrvText::T00008),
            FakeTrayHost::Label(T(SrvText::T00015) + "(&O)"),
            FakeTrayHost::Label(T(SrvText::T00016) + "(&L)"),
            FakeTrayHost::Label(T(SrvText::T00017) + "(&I)"),
            "-",
            FakeTrayHost::Label(T(SrvText::T00048) + "(&X)")};
  }

  FakeTrayHost host_;
  SrvStringTable texts_;
  QProcess tablet_;
};

struct LanguageCase {
  const char* name;
  uint32_t language;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class ServerTrayLanguages : public ServerOnStatusNotifierTray, public ::testing::WithParamInterface<LanguageCase> {};

// The item exports a menu the host can show, titled with the program's name, with the
// program's entries in its language; the state entry is greyed.
TEST_P(ServerTrayLanguages, ExportsItsMenuInItsLanguage) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().language));
  const QJsonObject item = host_.ItemProperties();
  EXPECT_EQ(item.value("Menu").toString(), "/MenuBar");
  EXPECT_EQ(item.value("Title").toString(), "Zelnor Windows Server");
  QString error;
  EXPECT_EQ(host_.MenuLabels(&error), IdleMenu()) << error.toStdString();
  EXPECT_EQ(host_.DisabledLabels(), QStringList{T(SrvText::T00008)});
}

INSTANTIATE_TEST_SUITE_P(Languages, ServerTrayLanguages,
                         ::testing::Values(LanguageCase{"Korean", VELMAR_LANGUAGE_KOREAN},
                                           LanguageCase{"English", VELMAR_LANGUAGE_ENGLISH},
                                           LanguageCase{"Japanese", VELMAR_LANGUAGE_JAPANESE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tablet's connection shows in the menu without the host asking first, and goes with it.
TEST_F(ServerOnStatusNotifierTray, MenuFollowsTheTabletWithoutBeingAsked) {
  ASSERT_NO_FATAL_FAILURE(Start(VELMAR_LANGUAGE_ENGLISH));
  ASSERT_EQ(host_.MenuLabels(), IdleMenu());
  tablet_.setProcessChannelMode(QProcess::ForwardedChannels);
  tablet_.start(Bin("tablet_sim"), {"--profile", "srv", "--discover-to", "127.0.0.1", "--name", "Tab S9", "--code",
                                    "4321", "--steps", "discover,connect,certify,confirm,setdevice,srvinfo,wait:120"});
  QStringList connected = IdleMenu();
  connected[0] = T(SrvText::T00047) + " Tab S9";
  connected.insert(1, T(SrvText::T00012));
  ASSERT_QT_WAIT(host_.MenuLabels(/*error=*/nullptr, /*ask=*/false) == connected, 30000)
      << host_.MenuLabels(nullptr, false).join('|').toStdString();
  EXPECT_EQ(host_.DisabledLabels(), QStringList{connected[0]});
  tablet_.kill();
  ASSERT_QT_WAIT(host_.MenuLabels(nullptr, false) == IdleMenu(), 30000)
      << host_.MenuLabels(nullptr, false).join('|').toStdString();
}

// Exit from the host's menu asks as on Windows; OK ends the program.
TEST_F(ServerOnStatusNotifierTray, ExitFromTheHostsMenuAsksAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Start(VELMAR_LANGUAGE_ENGLISH));
  ASSERT_TRUE(host_.Click(FakeTrayHost::Label(T(SrvText::T00048) + "(&X)")));
  ASSERT_QT_WAIT(AskServer("WINDOWS").find("CVelmar_Srv_PopupDlg_EndProgram*") != std::string::npos, 20000)
      << AskServer("WINDOWS");
  EXPECT_EQ(AskServer("ANSWER OK"), "OK");
  ASSERT_TRUE(server_.waitForFinished(20000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0);
}

// The host's activation brings the window up from any state (tray_activation.h).
class ServerTrayActivation : public ServerOnStatusNotifierTray,
                             public ::testing::WithParamInterface<wm::ActivationCase> {
 protected:
  static void SetUpTestSuite() { wm::WindowManager::Start(); }
  void SetUp() override {
    ASSERT_TRUE(wm::WindowManager::Running()) << "xfwm4 is not running";
    ServerOnStatusNotifierTray::SetUp();
  }
};

TEST_P(ServerTrayActivation, BringsTheWindowUp) {
  const wm::BeforeActivation before = GetParam().before;
  ASSERT_NO_FATAL_FAILURE(Start(VELMAR_LANGUAGE_ENGLISH, before == wm::BeforeActivation::StartedInTheTray
                                                             ? QStringList{"-startup"}
                                                             : QStringList{}));
  const auto command = [&](int id) { ASSERT_EQ(AskServer("COMMAND " + std::to_string(id)), "OK"); };
  wm::CheckActivationBringsTheWindowUp(before, kMainWindowTitle, host_,
                                       {[&] { command(kHideCommand); }, [&] { command(kMinimiseCommand); },
                                        [&] { return MainWindowShows(); }, [&] { return AskServer("WINDOWS"); }});
}

INSTANTIATE_TEST_SUITE_P(Before, ServerTrayActivation, wm::ActivationCases(),
                         [](const auto& info) { return std::string(info.param.name); });

// A balloon is a notification from the program by its name, for 5 s at least, with the
// program's icon as its image; meanwhile the host shows the program's own icon, not Qt's
// information bulb.
TEST_F(ServerOnStatusNotifierTray, BalloonIsTheProgramsNotification) {
  ASSERT_NO_FATAL_FAILURE(Start(VELMAR_LANGUAGE_ENGLISH));
  ASSERT_QT_WAIT(MainWindowShows(), 20000);
  ASSERT_EQ(AskServer("COMMAND " + std::to_string(kHideCommand)), "OK");
  ASSERT_QT_WAIT(!host_.Notifications().isEmpty(), 20000);
  const QJsonObject note = host_.Notifications().first().toObject();
  EXPECT_EQ(note.value("app_name").toString(), "Zelnor Windows Server");
  EXPECT_EQ(note.value("summary").toString(), T(SrvText::T00020));
  EXPECT_GE(note.value("expire_timeout").toInt(), 5000);
  EXPECT_NE(note.value("app_icon").toString(), "dialog-information");
  EXPECT_FALSE(FakeTrayHost::NotificationImage(note).isEmpty())
      << "no icon; hints: " << note.value("hints").toObject().keys().join(',').toStdString();
  EXPECT_TRUE(ShowsTheProgramsIcon(host_.ItemProperties()));
}

// On an XEmbed tray the right click opens the menu, also while a window of the program's own
// keeps the main one from the user: the option window, or a modal one (the information dialog,
// which Qt lets block the tray icon's window too).
struct OpenCase {
  const char* name;
  const char* command;  // opens the window (none: nothing open)
  const char* shows;    // in the answer to WINDOWS once it is open
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class ServerOnXEmbedTray : public srv_test::ServerProgram, public ::testing::WithParamInterface<OpenCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Start(/*withHost=*/false), 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", host_.Address().toUtf8().constData(), 1);
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(tray_.Start(display), 0);
  }
  void TearDown() override {
    ServerProgram::TearDown();
    tray_.Stop();
    host_.Stop();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  FakeTrayHost host_;
  zelnor::testing::FakeXEmbedTray tray_;
};

TEST_P(ServerOnXEmbedTray, RightClickOpensTheMenu) {
  StartServer();
  ASSERT_QT_WAIT(tray_.Docked(), 20000) << "the icon never docked";
  EXPECT_TRUE(host_.Items().isEmpty()) << "the XEmbed road, not the host's";
  if (GetParam().command) {
    ASSERT_EQ(AskServer(GetParam().command), "OK");
    ASSERT_QT_WAIT(AskServer("WINDOWS").find(GetParam().shows) != std::string::npos, 20000) << AskServer("WINDOWS");
  }
  ASSERT_TRUE(tray_.Click(3));
  ASSERT_QT_WAIT(AskServer("WINDOWS").find("QMenu") != std::string::npos, 20000) << AskServer("WINDOWS");
}

INSTANTIATE_TEST_SUITE_P(Open, ServerOnXEmbedTray,
                         ::testing::Values(OpenCase{"Nothing", nullptr, nullptr},
                                           OpenCase{"OptionWindow", "COMMAND 4", "CDlgOptMain"},
                                           OpenCase{"InformationDialog", "COMMAND 6", "Velmar_Srv_ProgramInfo*"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
