// The program update against the fake HTTP server: the version check and its answers (balloon,
// popups, retry), the Save-As choice and the folder it opens in, the download with its progress
// window, the watchdog, the answer without a length, the cancel, and the installer handed to the
// launcher, with a closing word, before the program ends. The launcher and the network state are
// the simulated ones.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "fake_http_server_control.h"
#include "fake_tray_icon.h"
#include "launcher/launcher.h"
#include "net/net.h"
#include "qt_wait.h"
#include "screenshot.h"
#include "registry/registry.h"
#include "srv_info_dialog.h"
#include "srv_popup_dlgs.h"
#include "srv_skin_button.h"
#include "srv_text_fit.h"
#include "srv_text_util.h"
#include "srv_window_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace launcher = zelnor::platform::launcher;
using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::RecordingDlg;
using srv_test::ServerWindow;
using srv_test::TextFits;
using zelnor::srv_update::ProgramVersion;
using zelnor::testing::FakeHttpServer;
using zelnor_test::FakeTrayIcon;

constexpr char kVersionPath[] = "/product/zelnor/binary/Zelnor_Srv_ver.xml";
constexpr int kWaitMs = 20000;

std::string Body(size_t size) {
  std::string body(size, '\0');
  uint32_t x = 777;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Text(const ProgramVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

// A version file naming `latest`, whose installer lies at `link`; a decoy entry of another
// version beside it.
std::string VersionFile(const ProgramVersion& latest, const std::string& link) {
  return "<?xml version=\"1.0\"?>\n<Zelnor><Product><Installer version=\"" + Text(latest) +
         "\"/></Product>\n<ver0.0.1><DownloadLink>http://127.0.0.1:1/decoy.exe</DownloadLink></ver0.0.1>\n<ver" +
         Text(latest) + "><Windows><DownloadLink> " + link + " </DownloadLink></Windows></ver" + Text(latest) +
         "></Zelnor>\n";
}

// The Save-As dialog as the test scripts it: the paths it was offered, and the path it answers
// (empty: cancelled).
struct ScriptedSaveAs : SrvSaveAsDialog {
  std::vector<QString>* offered;
  QString answer;
  ScriptedSaveAs(std::vector<QString>* o, QString a) : offered(o), answer(std::move(a)) {}
  bool GetSaveFileName(const QString& suggested, QString* path) override {
    offered->push_back(suggested);
    *path = answer;
    return !answer.isEmpty();
  }
};

class ServerUpdate : public ServerWindow {
 protected:
  static void SetUpTestSuite() {
    ServerWindow::SetUpTestSuite();
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(server_->ClearRoutes(), 0);
    setenv("ZELNOR_SERVER_UPDATE_URL", server_->Url(kVersionPath).c_str(), 1);
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    zelnor::platform::net::SetSimConnected(true);
    zelnor::platform::GetRegistry().DeleteValue(zelnor::platform::RegRoot::CurrentUser, kSrvOptionKey, "testupdate");
    dir_ = fs::path(std::getenv("ZELNOR_TEST_SANDBOX") ? std::getenv("ZELNOR_TEST_SANDBOX") : "/tmp") /
           ("update" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The user's download folder, as the desktop names it in user-dirs.dirs.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    savedConfigHome_ = config ? std::optional<std::string>(config) : std::nullopt;
    SetDownloadDir("\"" + (dir_ / "Herunterladen").string() + "\"");
    fs::create_directories(dir_ / "Herunterladen");
    requestsBefore_ = server_->Requests().value_or(std::vector<FakeHttpServer::Request>{}).size();
    beforeInit_ = [this](RecordingDlg& dlg) {
      auto tray = std::make_unique<FakeTrayIcon>();
      tray_ = tray.get();
      dlg.SetTrayIcon(std::move(tray));
    };
  }
  void TearDown() override {
    EndWindow();
    unsetenv("ZELNOR_SERVER_UPDATE_URL");
    if (savedConfigHome_) {
      setenv("XDG_CONFIG_HOME", savedConfigHome_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  // A user-dirs.dirs of the test's own whose XDG_DOWNLOAD_DIR is `value` (none when empty).
  void SetDownloadDir(const std::string& value) {
    const fs::path config = dir_ / "config";
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    fs::remove(config / "user-dirs.dirs");
    if (!value.empty()) std::ofstream(config / "user-dirs.dirs") << "# written by the test\nXDG_DOWNLOAD_DIR=" << value << "\n";
  }
  QString Downloads() const { return QString::fromStdString((dir_ / "Herunterladen").string()); }
  QString Offered(const ProgramVersion& v) const {
    return Downloads() + QStringLiteral("/Zelnor Windows Server Installer_%1.exe").arg(QString::fromStdString(Text(v)));
  }

  // The window as the program starts it; the start-up check (automatic update is on in a new
  // key) has run when this returns.
  void Start(std::chrono::milliseconds watchdog = zelnor::pc::CInstallerDownload::kWatchdogPeriod) {
    SrvDlgTimings timings;
    timings.downloadWatchdogPeriod = watchdog;
    StartWindow(timings);
    dlg_->SetSaveAsDialog(std::make_unique<ScriptedSaveAs>(&offered_, QString::fromStdString((dir_ / "chosen.exe").string())));
    QCoreApplication::processEvents();
  }
  ProgramVersion Running() const { return {dlg_->m_SrvVerMajor, dlg_->m_SrvVerMinor, dlg_->m_SrvVerBuild}; }
  ProgramVersion Newer() const { return {dlg_->m_SrvVerMajor, dlg_->m_SrvVerMinor, dlg_->m_SrvVerBuild + 1}; }
  void ServeVersionFile(const std::string& document) {
    ASSERT_EQ(server_->AddRoute({.path = kVersionPath, .body = document}), 0);
  }
  void ServeInstaller(FakeHttpServer::Route route) {
    route.path = "/dl/setup.exe";
    ASSERT_EQ(server_->AddRoute(route), 0);
  }
  // Every modal popup that opens from now on is answered with `button` once shown; its message
  // is recorded.
  void AnswerPopups(int button) {
    auto* poll = new QTimer(dlg_.get());
    QObject::connect(poll, &QTimer::timeout, poll, [this, button] {
      CSrvModalPopup* popup = dlg_->OpenModalPopup();
      // Popups live on the stack: a later one may take an earlier one's address.
      if (!popup || !popup->isVisible() || popup->property("answered").toBool()) return;
      popup->setProperty("answered", true);
      asked_.push_back(popup->Message()->text());
      popup->done(button);
    });
    poll->start(5);
  }
  int GetsOf(const std::string& path) {
    auto all = server_->Requests();
    if (!all) return -1;
    int n = 0;
    for (size_t i = requestsBefore_; i < all->size(); ++i) n += (*all)[i].method == "GET" && (*all)[i].target == path;
    return n;
  }
  // What the user saw of the progress window until `done` held.
  template <class Done>
  ::testing::AssertionResult WatchDownload(Done done) {
    const bool ended = QTest::qWaitFor(
        [&] {
          if (CVelmar_Srv_Popup_Progressbar* popup = dlg_->ProgressPopup()) {
            progressShown_ = progressShown_ || popup->isVisible();
            const int percent = popup->Bar()->value();
            if (percent >= 50 && maxPercent_ < 50) {
              popup->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv-update-progress.png")));
            }
            maxPercent_ = std::max(maxPercent_, percent);
          }
          return done();
        },
        kWaitMs);
    return ended ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the download did not end";
  }
  // A text as a popup shows it (its "\\n" made line breaks).
  QString T(SrvText key) const {
    return QString::fromStdU16String(ConvertLineBreaks(dlg_->Text(key).toStdU16String()));
  }
  // The last word before the program ends for the installer: where it went.
  QString ClosingWord(const fs::path& installer) const {
    return T(SrvText::T00246).arg(QString::fromStdString(installer.string()));
  }

  static FakeHttpServer* server_;
  static int counter_;
  fs::path dir_;
  size_t requestsBefore_ = 0;
  FakeTrayIcon* tray_ = nullptr;
  std::vector<QString> offered_;
  std::optional<std::string> savedConfigHome_;
  std::vector<QString> asked_;
  bool progressShown_ = false;
  int maxPercent_ = 0;
};
FakeHttpServer* ServerUpdate::server_ = nullptr;
int ServerUpdate::counter_ = 0;

// ---- The version check ----

TEST_F(ServerUpdate, VersionFileTable) {
  Start();
  const ProgramVersion run = Running();
  ASSERT_GT(run.minor + run.major, 0) << "the table needs a version above 0.0.x";
  const ProgramVersion newer = Newer();
  const ProgramVersion older{run.major, run.minor - (run.minor > 0 ? 1 : 0), run.minor > 0 ? 99 : 0};
  auto installer = [](const std::string& attributes) {
    return "<Zelnor><Product><Installer " + attributes + "/></Product></Zelnor>";
  };
  struct Case {
    const char* name;
    std::string document;
    int result;
    ProgramVersion latest;
  };
  const std::vector<Case> cases = {
      {"newer", installer("version=\"" + Text(newer) + "\""), 1, newer},
      {"equal", installer("version=\"" + Text(run) + "\""), 0, run},
      {"older", installer("version=\"" + Text(older) + "\""), 0, older},
      {"two parts", installer("version=\"2.1\""), 2 > run.major ? 1 : 0, {2, 1, 0}},
      {"first attribute whatever its name", installer("latest=\"" + Text(newer) + "\" version=\"0.0.0\""), 1, newer},
      {"deep and first of two", "<a><b><c><Installer v=\"3.4.5\"/></c></b><Installer v=\"0.0.0\"/></a>", 1, {3, 4, 5}},
      {"overlong numbers clamp", installer("v=\"99999999999999999999.x.-7\""), 1, {2147483647, 0, -7}},
      {"no Installer", "<Zelnor><Product version=\"9.9.9\"/></Zelnor>", -1, {}},
      {"Installer without attributes", installer(""), -1, {}},
      {"not well formed", "<Zelnor><Installer version=\"9.9.9\"></Zelnor>", -1, {}},
      {"empty document", "", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeVersionFile(c.document);
    dlg_->m_LatestVer = {-5, -5, -5};
    EXPECT_EQ(dlg_->Check_ProgramVer(), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(Text(dlg_->m_LatestVer), Text(c.latest));
    } else {
      EXPECT_EQ(Text(dlg_->m_LatestVer), "-5.-5.-5") << "a failed check keeps the last version";
    }
  }
  // An error page is never the document, however it reads.
  ASSERT_EQ(server_->AddRoute({.path = kVersionPath, .status = 404, .body = installer("v=\"9.9.9\"")}), 0);
  EXPECT_EQ(dlg_->Check_ProgramVer(), -1);
  // Without a network no request is made.
  ServeVersionFile(installer("v=\"9.9.9\""));
  const int gets = GetsOf(kVersionPath);
  zelnor::platform::net::SetSimConnected(false);
  EXPECT_EQ(dlg_->Check_ProgramVer(), -1);
  zelnor::platform::net::SetSimConnected(true);
  EXPECT_EQ(GetsOf(kVersionPath), gets);
  // No address: no request.
  setenv("ZELNOR_SERVER_UPDATE_URL", "", 1);
  EXPECT_EQ(dlg_->Check_ProgramVer(), -1);
  EXPECT_EQ(GetsOf(kVersionPath), gets);
  // The request names itself "Update".
  auto requests = server_->Requests();
  ASSERT_TRUE(requests && !requests->empty());
  EXPECT_EQ(requests->back().userAgent, "Update");
}

// "testupdate" (REG_MULTI_SZ) replaces the address; a value of another type is ignored.
TEST_F(ServerUpdate, TestUpdateValueReplacesTheAddress) {
  Start();
  ASSERT_EQ(server_->AddRoute({.path = "/test/ver.xml", .body = "<a><Installer v=\"7.7.7\"/></a>"}), 0);
  ServeVersionFile("<a><Installer v=\"1.2.3\"/></a>");
  auto set = [](uint32_t type, const std::u16string& text) {
    zelnor::platform::RegValue value{type, {}};
    for (char16_t u : text) {
      value.data.push_back(static_cast<uint8_t>(u));
      value.data.push_back(static_cast<uint8_t>(u >> 8));
    }
    zelnor::platform::GetRegistry().SetValue(zelnor::platform::RegRoot::CurrentUser, kSrvOptionKey, "testupdate",
                                             value);
  };
  const std::string url = server_->Url("/test/ver.xml");
  const std::u16string url16(url.begin(), url.end());
  set(zelnor::platform::kRegMultiSz, url16 + u'\0' + u"http://127.0.0.1:1/second" + u'\0' + u'\0');
  EXPECT_EQ(dlg_->Check_ProgramVer(), 1);
  EXPECT_EQ(Text(dlg_->m_LatestVer), "7.7.7");
  EXPECT_EQ(dlg_->m_TestUpdate_Path, url);
  set(zelnor::platform::kRegSz, url16 + u'\0');
  EXPECT_EQ(dlg_->Check_UpdateTest(), 0);
  EXPECT_EQ(dlg_->Check_ProgramVer(), 1);
  EXPECT_EQ(Text(dlg_->m_LatestVer), "1.2.3");
  EXPECT_FALSE(LinesWith(LogLines(), "[Check_UpdateTest]data type : 1, ulRet : 0.").empty());
}

// ---- The answers ----

// The information dialog's Update button checks the version file itself: a newer version closes
// the dialog and the window's offer follows; the same version leaves it open and the window's
// "up to date" follows; a failed check (a broken file, no network) leaves it open and the window
// asks to retry. With no update server configured nothing is asked and the user is told so.
TEST_F(ServerUpdate, InformationDialogsUpdateButtonClosesOnlyForANewerVersion) {
  Start();
  const std::string configured = server_->Url(kVersionPath);
  const struct {
    const char* name;
    std::function<std::string()> document;
    bool closes;
    SrvText followUp;
    std::string address;
    bool online;
  } cases[] = {
      {"newer", [this] { return VersionFile(Newer(), server_->Url("/dl/setup.exe")); }, true, SrvText::T00055,
       configured, true},
      {"same", [this] { return VersionFile(Running(), server_->Url("/dl/setup.exe")); }, false, SrvText::T00040,
       configured, true},
      {"broken", [] { return std::string("<a>"); }, false, SrvText::T00056, configured, true},
      {"offline", [this] { return VersionFile(Newer(), server_->Url("/dl/setup.exe")); }, false, SrvText::T00056,
       configured, false},
      {"no update address", [this] { return VersionFile(Newer(), server_->Url("/dl/setup.exe")); }, false,
       SrvText::T00245, "", true},
  };
  dlg_->realInfoDialog = true;
  AnswerPopups(kPopupCancel);
  for (const auto& c : cases) {
    ASSERT_EQ(server_->ClearRoutes(), 0);
    ServeVersionFile(c.document());
    setenv("ZELNOR_SERVER_UPDATE_URL", c.address.c_str(), 1);
    zelnor::platform::net::SetSimConnected(c.online);
    asked_.clear();
    bool closed = false;
    QTimer::singleShot(0, dlg_.get(), [&] {
      ASSERT_NE(dlg_->m_pProgramInfo, nullptr);
      QPointer<Velmar_Srv_ProgramInfo> info(dlg_->m_pProgramInfo);
      static_cast<QAbstractButton*>(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_BTN_UPDATE))->click();
      // The window's answer comes while the dialog still runs, unless the dialog ended.
      (void)QTest::qWaitFor([&] { return !asked_.empty() || !info || !info->isVisible(); }, kWaitMs);
      closed = !info || !info->isVisible();
      if (info && info->isVisible()) info->done(IDCANCEL);
    });
    dlg_->OnCommand(IDC_BNT_INFO);
    ASSERT_QT_WAIT(!asked_.empty(), kWaitMs);
    EXPECT_EQ(closed, c.closes) << c.name;
    EXPECT_EQ(asked_, std::vector<QString>{T(c.followUp)}) << c.name;
  }
  zelnor::platform::net::SetSimConnected(true);
}

// The start-up check with no update server configured: nothing shown, nothing asked.
TEST_F(ServerUpdate, SilentCheckWithoutAnAddressShowsNothing) {
  setenv("ZELNOR_SERVER_UPDATE_URL", "", 1);
  const size_t before = LogLines().size();
  Start();  // the start-up check has run
  ASSERT_NE(tray_, nullptr);
  EXPECT_EQ(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnCheckUpdate] no update address", before).size(), 1u);
  EXPECT_EQ(dlg_->OpenModalPopup(), nullptr);
  EXPECT_TRUE(tray_->balloons.empty());
  EXPECT_FALSE(dlg_->m_bSilentUpdateCheck);
}

// The start-up check is silent: up to date gives a balloon; a manual check the OK popup.
TEST_F(ServerUpdate, SilentCheckGivesABalloonAManualOneAPopup) {
  ASSERT_EQ(server_->AddRoute({.path = kVersionPath, .body = "<a><Installer v=\"0.0.0\"/></a>"}), 0);
  Start();
  ASSERT_NE(tray_, nullptr);
  ASSERT_FALSE(tray_->balloons.empty());
  EXPECT_EQ(tray_->balloons.back().text, dlg_->Text(SrvText::T00040));
  EXPECT_EQ(dlg_->OpenModalPopup(), nullptr);
  EXPECT_FALSE(dlg_->m_bSilentUpdateCheck);
  const size_t balloons = tray_->balloons.size();

  AnswerPopups(kPopupOk);
  dlg_->WindowProc(UM_SRV_CHECK_UPDATE, 0, 0);
  EXPECT_EQ(asked_, std::vector<QString>{T(SrvText::T00040)});
  EXPECT_EQ(tray_->balloons.size(), balloons);
}

// The offer and the retry question speak the user's language (pictures of each).
TEST_F(ServerUpdate, OfferAndRetryInEachLanguage) {
  Start();
  ServeVersionFile("<a><Installer v=\"999.0.0\"/></a>");  // no entry for that version: retry
  auto* poll = new QTimer(dlg_.get());
  std::string picture;
  QObject::connect(poll, &QTimer::timeout, poll, [&] {
    CSrvModalPopup* popup = dlg_->OpenModalPopup();
    if (!popup || !popup->isVisible() || popup->property("answered").toBool()) return;
    popup->setProperty("answered", true);
    asked_.push_back(popup->Message()->text());
    popup->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(picture + std::to_string(asked_.size()) + ".png")));
    popup->done(asked_.size() % 2 == 1 ? kPopupOk : kPopupCancel);  // the offer taken, the retry declined
  });
  poll->start(5);
  const std::pair<uint32_t, const char*> languages[] = {{1, "en"}, {0, "ko"}, {5, "ja"}};
  for (const auto& [code, name] : languages) {
    SCOPED_TRACE(name);
    dlg_->m_Opt_Language = code;
    dlg_->UpdateLanguageTexts();
    asked_.clear();
    picture = std::string("srv-update-") + name + "-";
    dlg_->WindowProc(UM_SRV_CHECK_UPDATE, 0, 0);
    ASSERT_QT_WAIT(asked_.size() == 2, kWaitMs);
    EXPECT_EQ(asked_, (std::vector<QString>{T(SrvText::T00055), T(SrvText::T00056)}));
  }
  EXPECT_NE(T(SrvText::T00055), QString());
  dlg_->m_Opt_Language = 1;
}

// A start-up check that offered an update (declined) or failed leaves no silence behind: the
// next manual check that fails asks the retry question.
TEST_F(ServerUpdate, FailingManualCheckAfterAnAutomaticOneAsksToRetry) {
  ASSERT_EQ(server_->AddRoute({.path = kVersionPath, .body = "<a><Installer v=\"999.0.0\"/></a>"}), 0);
  StartWindow();
  AnswerPopups(kPopupCancel);
  ASSERT_QT_WAIT(asked_.size() == 1, kWaitMs);
  EXPECT_EQ(asked_[0], T(SrvText::T00055));

  ASSERT_EQ(server_->ClearRoutes(), 0);
  dlg_->WindowProc(UM_SRV_CHECK_UPDATE, 0, 0);
  ASSERT_QT_WAIT(asked_.size() == 2, kWaitMs);
  EXPECT_EQ(asked_[1], T(SrvText::T00056));
}

TEST_F(ServerUpdate, SilentFailureShowsNothing) {
  Start();  // no version file on the server
  QTest::qWait(50);
  EXPECT_EQ(dlg_->OpenModalPopup(), nullptr);
  EXPECT_TRUE(tray_->balloons.empty() || tray_->balloons.back().text != dlg_->Text(SrvText::T00040));
  EXPECT_FALSE(LinesWith(LogLines(), "[CVelmar_SrvDlg::Check_ProgramVer] error: xml parsing fail.").empty());
}

// ---- The download ----

// The offer accepted: the link of the offered version's entry, saved where the user chose,
// byte for byte, with the progress shown; the launcher gets that file and the program ends
// without the exit question.
TEST_F(ServerUpdate, AcceptedOfferDownloadsHandsOverAndEnds) {
  Start();
  const std::string body = Body(400000);
  ServeInstaller({.body = body, .bytesPerSecond = 1000000});
  ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
  AnswerPopups(kPopupOk);
  dlg_->WindowProc(UM_SRV_CHECK_UPDATE, 0, 0);
  EXPECT_EQ(asked_, std::vector<QString>{T(SrvText::T00055)});
  ASSERT_EQ(offered_.size(), 1u);
  EXPECT_EQ(offered_[0], Offered(Newer()));
  EXPECT_TRUE(dlg_->m_bDownloading);
  ASSERT_TRUE(WatchDownload([&] { return dlg_->m_fCloseProgram != FALSE; }));
  EXPECT_TRUE(progressShown_);
  EXPECT_GT(maxPercent_, 1);
  const fs::path chosen = dir_ / "chosen.exe";
  ASSERT_EQ(asked_.size(), 2u) << "the offer, then the closing word";
  EXPECT_EQ(asked_[0], T(SrvText::T00055));
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{chosen.string()});
  EXPECT_TRUE(ReadFile(chosen) == body) << "the saved installer differs from the served one";
  EXPECT_TRUE(dlg_->m_bEndSession);
  EXPECT_EQ(std::count(dlg_->hooks.begin(), dlg_->hooks.end(), "exit"), 0);
  EXPECT_NE(std::find(dlg_->mapped.begin(), dlg_->mapped.end(), WM_ENDSESSION), dlg_->mapped.end());
  EXPECT_EQ(GetsOf("/dl/setup.exe"), 1);
}

// Where the Save-As dialog opens: the download folder the desktop names, else ~/Downloads,
// else the home folder; never the folder the program was started from.
TEST_F(ServerUpdate, SaveAsOpensInTheDownloadFolder) {
  const char* home = std::getenv("HOME");
  const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
  const fs::path fakeHome = dir_ / "home";
  setenv("HOME", fakeHome.c_str(), 1);
  const struct {
    const char* name;
    std::string userDirs;                // XDG_DOWNLOAD_DIR's value; empty: no user-dirs.dirs
    std::vector<std::string> folders;    // below the home folder
    std::string expected;                // below the home folder
  } cases[] = {
      {"the desktop's folder", "\"$HOME/Téléchargements\"", {"Téléchargements", "Downloads"}, "Téléchargements"},
      {"an absolute one", "\"" + (fakeHome / "abs").string() + "\"", {"abs"}, "abs"},
      {"named but missing", "\"$HOME/Gone\"", {"Downloads"}, ""},
      {"no user-dirs, ~/Downloads", "", {"Downloads"}, "Downloads"},
      {"no user-dirs, no ~/Downloads", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fakeHome);
    fs::create_directories(fakeHome);
    for (const std::string& folder : c.folders) fs::create_directories(fakeHome / folder);
    SetDownloadDir(c.userDirs);
    const fs::path want = c.expected.empty() ? fakeHome : fakeHome / c.expected;
    EXPECT_EQ(QDir(SrvDownloadFolder()).absolutePath(), QDir(QString::fromStdString(want.string())).absolutePath());
  }
  if (savedHome) {
    setenv("HOME", savedHome->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// The real Save-As dialog speaks the program's language (Qt's translations), opens in the
// download folder with the installer's name, and its Cancel ends everything quietly (pictures
// of each language).
TEST_F(ServerUpdate, SaveAsDialogInEachLanguage) {
  Start();
  ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
  ServeInstaller({.body = "installer"});
  const struct {
    uint32_t code;
    const char* tag;
    const char* title;
  } languages[] = {{1, "en", "Save As"}, {0, "ko", "다른 이름으로 저장"}, {5, "ja", "名前を付けて保存"}};
  for (const auto& l : languages) {
    SCOPED_TRACE(l.tag);
    dlg_->m_Opt_Language = l.code;
    dlg_->UpdateLanguageTexts();
    dlg_->SetSaveAsDialog(nullptr);  // the desktop's own
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      poll.stop();
      seen = true;
      EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(l.title));
      EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
      EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(Downloads()).absolutePath());
      const QStringList selected = dialog->selectedFiles();
      EXPECT_EQ(selected.value(0), Offered(Newer()));
      QTest::qWait(100);  // the folder's listing
      dialog->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(std::string("srv-update-saveas-") + l.tag + ".png")));
      dialog->reject();
    });
    poll.start(5);
    dlg_->m_LatestVer = Newer();
    dlg_->UpdateServer();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(dlg_->m_bDownloading);
    EXPECT_EQ(GetsOf("/dl/setup.exe"), 0);
  }
  dlg_->m_Opt_Language = 1;
  dlg_->UpdateLanguageTexts();
}

// Before the program ends for the installer, its OK popup says where the installer went, in
// the user's language (pictures of each); a path too long for the popup is shortened in its
// middle. Its OK ends the program; so does the end of the session or a termination signal
// while it shows, which ends the popup with the program.
TEST_F(ServerUpdate, ClosingWordSaysWhereTheInstallerWentAndNeverHoldsTheEnd) {
  const char* runtime = std::getenv("ZELNOR_RUNTIME_DIR");
  const fs::path shortFolder = runtime ? fs::path(runtime) : fs::path("/tmp");
  const fs::path longFolder = dir_ / "a folder whose name is far too long for the popup" / "and-then-some-more";
  const struct {
    uint32_t code;
    const char* tag;
    fs::path folder;
    bool sessionEnds;  // else the user's OK
  } cases[] = {{1, "en", shortFolder, false},
               {0, "ko", shortFolder, true},
               {5, "ja", shortFolder, false},
               {5, "ja-long", longFolder, true},
               {1, "en-long", longFolder, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EndWindow();
    launcher::ClearSimOpened();
    // No version file while the new window starts: its start-up check stays silent.
    ASSERT_EQ(server_->ClearRoutes(), 0);
    Start();
    dlg_->m_Opt_Language = c.code;
    dlg_->UpdateLanguageTexts();
    ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
    ServeInstaller({.body = "installer"});
    fs::create_directories(c.folder);
    const fs::path chosen = c.folder / (std::string("Zelnor Installer ") + c.tag + ".exe");
    dlg_->SetSaveAsDialog(std::make_unique<ScriptedSaveAs>(&offered_, QString::fromStdString(chosen.string())));
    std::vector<QString> shown;
    bool handedOverBefore = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      CSrvModalPopup* popup = dlg_->OpenModalPopup();
      if (!popup || !popup->isVisible() || popup->property("answered").toBool()) return;
      popup->setProperty("answered", true);
      const QLabel& message = *popup->Message();
      shown.push_back(message.text());
      EXPECT_TRUE(TextFits(message));
      handedOverBefore = launcher::SimOpened() == std::vector<std::string>{chosen.string()};
      EXPECT_FALSE(dlg_->m_fCloseProgram) << "the program waits for the popup";
      popup->grab().save(
          QString::fromStdString(zelnor_test::ScreenshotPath(std::string("srv-update-closing-") + c.tag + ".png")));
      if (c.sessionEnds) {
        // As the termination signal's handler and the session's end do.
        dlg_->PostMessage(WM_ENDSESSION, 1, 0);
      } else {
        popup->OkButton()->click();
      }
    });
    poll.start(5);
    dlg_->m_LatestVer = Newer();
    dlg_->UpdateServer();
    ASSERT_QT_WAIT(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), WM_DESTROY) > 0, kWaitMs);
    QTest::qWait(50);
    ASSERT_EQ(shown.size(), 1u);
    if (c.folder == shortFolder) {
      EXPECT_EQ(shown[0], ClosingWord(chosen));
    } else {
      // Shortened: the text around it whole, the path's start and its end kept.
      const QStringList around = T(SrvText::T00246).split(QStringLiteral("%1"));
      ASSERT_EQ(around.size(), 2);
      EXPECT_TRUE(shown[0].startsWith(around[0] + dir_.root_path().c_str())) << shown[0].toStdString();
      EXPECT_TRUE(shown[0].endsWith(QStringLiteral(".exe") + around[1])) << shown[0].toStdString();
      EXPECT_TRUE(shown[0].contains(QChar(0x2026))) << shown[0].toStdString();
    }
    EXPECT_TRUE(handedOverBefore) << "the installer went to the desktop before the popup showed";
    EXPECT_TRUE(dlg_->m_fCloseProgram);
    EXPECT_TRUE(dlg_->m_bEndSession);
    EXPECT_EQ(dlg_->OpenModalPopup(), nullptr);
    EXPECT_EQ(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), WM_ENDSESSION), 1) << "one end, not two";
    EXPECT_EQ(std::count(dlg_->hooks.begin(), dlg_->hooks.end(), "exit"), 0);
  }
}

// The installer's address comes from "//ver2.0.15//DownloadLink", whatever lies around it;
// the Save-As dialog offers the version's name, and cancelling it ends everything quietly.
TEST_F(ServerUpdate, DownloadLinkOfTheVersionAndCancelledSaveAs) {
  Start();
  ServeVersionFile(
      "<Zelnor><Installer v=\"2.0.15\"/><ver2.0.1><DownloadLink>http://127.0.0.1:1/a.exe</DownloadLink></ver2.0.1>"
      "<ver2.0.15><Win><DownloadLink>" + server_->Url("/dl/setup.exe") + "</DownloadLink></Win></ver2.0.15></Zelnor>");
  ServeInstaller({.body = "installer"});
  AnswerPopups(kPopupCancel);
  // A version without an entry: no Save-As, the retry question.
  dlg_->m_LatestVer = {2, 0, 16};
  dlg_->UpdateServer();
  ASSERT_QT_WAIT(asked_.size() == 1, kWaitMs);
  EXPECT_EQ(asked_[0], T(SrvText::T00056));
  EXPECT_TRUE(offered_.empty());
  EXPECT_FALSE(dlg_->m_bDownloading);

  dlg_->SetSaveAsDialog(std::make_unique<ScriptedSaveAs>(&offered_, QString()));
  dlg_->m_LatestVer = {2, 0, 15};
  dlg_->UpdateServer();
  EXPECT_EQ(offered_, std::vector<QString>{Offered({2, 0, 15})});
  EXPECT_FALSE(dlg_->m_bDownloading);
  EXPECT_EQ(dlg_->ProgressPopup(), nullptr);
  EXPECT_FALSE(dlg_->DownloadRunning());
  EXPECT_EQ(GetsOf("/dl/setup.exe"), 0);
  EXPECT_FALSE(LinesWith(LogLines(), "[DownLoad_Thread] download canceled").empty());

  // Accepted this time: that link is the one fetched. The program information dialog, open
  // meanwhile (a modal dialog stands in for it), ends with OK before the program does.
  dlg_->SetSaveAsDialog(std::make_unique<ScriptedSaveAs>(&offered_, QString::fromStdString((dir_ / "b.exe").string())));
  dlg_->UpdateServer();
  QDialog info(dlg_.get());
  QTimer::singleShot(kWaitMs, &info, [&info] { info.done(kPopupCancel); });
  dlg_->m_bProgramInfoOpen = TRUE;
  EXPECT_EQ(info.exec(), kPopupOk);
  dlg_->m_bProgramInfoOpen = FALSE;
  ASSERT_TRUE(WatchDownload([&] { return dlg_->m_fCloseProgram != FALSE; }));
  EXPECT_EQ(GetsOf("/dl/setup.exe"), 1);
  EXPECT_EQ(ReadFile(dir_ / "b.exe"), "installer");
}

// Downloads that fail: each deletes the partial file, closes the progress window and asks
// the retry question; nothing reaches the launcher.
TEST_F(ServerUpdate, FailedDownloadsAskToRetry) {
  struct Case {
    const char* name;
    FakeHttpServer::Route route;
  };
  const std::vector<Case> cases = {
      // The watchdog (injected: 1.5 s) sees no data for a whole period.
      {"stall", {.body = Body(200000), .stallAfter = 30000}},
      // No Content-Length: the first block, then the failure.
      {"no length", {.body = Body(200000), .chunked = true}},
      {"error page", {.status = 404, .body = "gone"}},
      // Content-Length 0: an empty installer is no installer.
      {"empty", {.body = ""}},
  };
  Start(std::chrono::milliseconds(1500));
  ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
  AnswerPopups(kPopupCancel);
  const fs::path chosen = dir_ / "chosen.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeInstaller(c.route);
    asked_.clear();
    dlg_->m_LatestVer = Newer();
    dlg_->UpdateServer();
    ASSERT_TRUE(WatchDownload([&] { return !asked_.empty(); }));
    EXPECT_EQ(asked_, std::vector<QString>{T(SrvText::T00056)});
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_FALSE(dlg_->m_bDownloading);
    EXPECT_EQ(dlg_->ProgressPopup(), nullptr);
    EXPECT_FALSE(dlg_->DownloadRunning());
    EXPECT_TRUE(launcher::SimOpened().empty());
  }
  EXPECT_TRUE(progressShown_);
  EXPECT_FALSE(dlg_->m_fCloseProgram);
  EXPECT_EQ(LinesWith(LogLines(), "[DownLoad_Thread] ERROR : DownLoad Fail.").size(), cases.size());
}

// The progress window's Cancel: the download stops, its file goes, nothing is asked.
TEST_F(ServerUpdate, CancelFromTheProgressWindow) {
  Start();
  ServeInstaller({.body = Body(2000000), .bytesPerSecond = 200000});
  ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
  AnswerPopups(kPopupCancel);
  dlg_->m_LatestVer = Newer();
  dlg_->UpdateServer();
  ASSERT_TRUE(WatchDownload([&] { return maxPercent_ > 1; }));
  ASSERT_NE(dlg_->ProgressPopup(), nullptr);
  QTest::mouseClick(dlg_->ProgressPopup()->CancelButton(), Qt::LeftButton);
  ASSERT_QT_WAIT(!dlg_->m_bDownloading && dlg_->ProgressPopup() == nullptr, kWaitMs);
  EXPECT_FALSE(dlg_->DownloadRunning());
  EXPECT_FALSE(fs::exists(dir_ / "chosen.exe"));
  QTest::qWait(50);
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(launcher::SimOpened().empty());
  EXPECT_FALSE(dlg_->m_fCloseProgram);
}

// The program ends during a download: its threads are joined and the partial file goes.
TEST_F(ServerUpdate, ProgramEndDuringADownload) {
  Start();
  ServeInstaller({.body = Body(2000000), .bytesPerSecond = 200000});
  ServeVersionFile(VersionFile(Newer(), server_->Url("/dl/setup.exe")));
  dlg_->m_LatestVer = Newer();
  dlg_->UpdateServer();
  ASSERT_TRUE(WatchDownload([&] { return maxPercent_ > 1; }));
  EndWindow();
  EXPECT_FALSE(fs::exists(dir_ / "chosen.exe"));
  EXPECT_TRUE(launcher::SimOpened().empty());
}

}  // namespace
