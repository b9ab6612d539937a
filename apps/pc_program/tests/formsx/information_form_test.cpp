// The information form: its layout, the update check (versions given directly and read from
// the fake update server), the software update, the log collection with a fake "grabber.exe"
// (a shell script beside the program that records its arguments), the language change and the
// customer centre, plus its screenshots.
#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/updater_dlg.h"
#include "display/display.h"
#include "fake_http_server_control.h"
#include "forms/information_form_dlg.h"
#include "forms/select_popup_dlg.h"
#include "forms_test_util.h"
#include "launcher/launcher.h"
#include "log_capture.h"
#include "net/net.h"
#include "proc_files.h"
#include "process/process.h"
#include "screenshot.h"
#include "skin/dialog_templates.h"
#include "sysinfo/sysinfo.h"

namespace {

using namespace forms_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace launcher = zelnor::platform::launcher;
namespace plat = zelnor::platform;
namespace proc = zelnor::platform::process;
using zelnor::testing::FakeHttpServer;

// Exercises the information form through clicks, a posted language message and direct OnTimer
// calls, so that hundreds of polls take no real time and only other processes are waited for. Each
// test gets a program folder of its own, where a shell script may play the log collector, and a
// launcher that records what it is asked to open. An announced version flows from theApp, or from
// the fake server's document, into UpdateVersionState, which sets the button and the saved status
// line; the button then leads to the updater and the program's exit. Most of the state touched
// here outlives a test, so the teardowns put it back.
constexpr char kLatest[] = "You can update lastest version.";

fs::path Sandbox() {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  // Made absolute because one test changes the working folder, after which a relative path would
  // point elsewhere.
  return fs::absolute(sandbox ? sandbox : ::testing::TempDir());
}

// The form's string table: the keys it shows and "T00254" with "[VERSION]" twice. Loading a
// table adds to what the process has loaded before; it never takes keys away.
void LoadInfoStringTable() {
  LoadKeyTable("info_string_table.xml",
               {"T00003", "T00004", "T00039", "T00207", "T00208", "T00209", "T00248", "T00280", "T00320"},
               TableRecord("T00254", "ko:[VERSION] is out ([VERSION])", "en:[VERSION] is out ([VERSION])"));
}

using zelnor_test::ProcState;
std::string ReadAll(const fs::path& path) { return zelnor_test::ReadAll(path.string()); }

// Waits for something another process does (never for one of our timers).
template <typename Cond>
bool Eventually(Cond cond) {
  // The wait sleeps without running the Qt event loop, so none of the form's timers can fire
  // meanwhile and the form stays as the test left it. The condition is tried once more after the
  // deadline, in case this thread was held up past it.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class InfoForm : public FormsTest {
 protected:
  // The versions, the string table, the program folder and the launcher are in place before the
  // form is created, so that it starts with known texts and paths.
  void SetUp() override {
    FormsTest::SetUp();
    cwd_ = fs::current_path();
    LoadInfoStringTable();
    theApp.m_strBinaryVersion = QStringLiteral("1.2.3.4");
    theApp.m_strServerVersion = QStringLiteral("0.0.0.0");
    // The program folder: GetModulePath is empty until InitInstance sets it, which tests do
    // not run; each test gets a folder of its own.
    folder_ = Sandbox() / ("prog" + std::to_string(counter_++));
    fs::create_directories(folder_);
    // Ends in a slash because file names are appended to it directly.
    theApp.m_strModulePath = QString::fromStdString(folder_.string() + "/");
    // The counter is static and outlives the form; without this the poll on which a collector is
    // given up would depend on the tests run before.
    CInformationFormDlg::s_nLogPollCount = 0;  // as in a program just started
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    form_ = std::make_unique<CInformationFormDlg>();
    ASSERT_TRUE(form_->CreateForm(IDD_INFORMATION_FORM, nullptr, QRect(0, 0, 542, 359)));
    form_->show();
  }
  void TearDown() override {
    // Collectors still ours (not reaped, so their pids are not reused) end with the test.
    std::vector<pid_t> running;
    // The pids are copied out while the form still exists, since its records go with it. form_ is
    // null when SetUp stopped before making it.
    if (form_) {
      running = form_->m_arrLeftCollectors;
      // Pid() is -1 when no collection is running, and such a value must not reach Kill.
      if (form_->m_procCollector.Pid() > 0) running.push_back(form_->m_procCollector.Pid());
    }
    for (pid_t pid : running) proc::Kill(pid);
    form_.reset();
    for (pid_t pid : running) {
      // A killed child stays a zombie until its parent reaps it, so reaping is repeated until
      // ProcState answers 0, meaning the process is gone.
      EXPECT_TRUE(Eventually([&] {
        proc::ReapLeftovers();
        return ProcState(pid) == 0;
      }));
    }
    theApp.m_strModulePath.clear();
    // Undoes the change of folder made by the NoProgramFolder case.
    fs::current_path(cwd_);
    FormsTest::TearDown();
  }

  // "<program folder>/grabber.exe": writes its arguments ($0 first) into argv.txt beside it,
  // then ends after exitMs, or (exitMs < 0) runs until it is killed.
  void WriteCollector(int exitMs) {
    const std::string dir = folder_.string();
    // The arguments go to argv.tmp, which is then renamed. A rename within one folder happens in
    // one step, so whoever sees argv.txt sees all of it.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + dir + "/argv.tmp'\nmv '" + dir +
                         "/argv.tmp' '" + dir + "/argv.txt'\n";
    if (exitMs < 0) {
      // exec puts sleep in the place of the shell, under the same pid. Killing the pid the form
      // knows therefore leaves no child behind.
      script += "exec sleep 100000\n";
    } else {
      char seconds[32];
      // Milliseconds become seconds with three decimals: 50 gives "0.050" and 1500 gives "1.500".
      std::snprintf(seconds, sizeof seconds, "%d.%03d", exitMs / 1000, exitMs % 1000);
      script += std::string("sleep ") + seconds + "\nexit 0\n";
    }
    // A file left from an earlier run would end the wait for this one too soon.
    fs::remove(folder_ / "argv.txt");
    { std::ofstream(folder_ / "grabber.exe") << script; }
    // The stream above was a temporary in its own block, so the script is closed by now; Linux
    // refuses to execute a file that is still open for writing.
    ASSERT_EQ(chmod((folder_ / "grabber.exe").c_str(), 0755), 0);
  }
  // One argument per line, the script's own path first. An argument with a line break in it would
  // come out as two.
  std::vector<std::string> RecordedArgv() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(folder_ / "argv.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Clicks Create log; the collector's pid (0 when none was started).
  pid_t StartCollection() {
    QTest::mouseClick(&form_->m_btnCreateLog, Qt::LeftButton);
    // Pid() is -1 when nothing was started; max turns that into the 0 the callers test for.
    return std::max<pid_t>(form_->m_procCollector.Pid(), 0);
  }
  QString Status() const { return form_->m_stcStatus.WindowText(); }
  // While a collection runs, the poll timer is active and the button is off, so a second collector
  // cannot be started by a click.
  void ExpectCollecting() {
    EXPECT_EQ(Status(), Ko("T00209"));
    EXPECT_FALSE(form_->m_btnCreateLog.isEnabled());
    EXPECT_TRUE(form_->TimerActive(kInfoLogPollTimer));
  }
  // After a run, the result stays until the restore timer puts the saved status back. The button
  // is free again at once, without waiting for that.
  void ExpectIdleWith(const char* key) {
    EXPECT_EQ(Status(), Ko(key));
    EXPECT_TRUE(form_->m_btnCreateLog.isEnabled());
    EXPECT_FALSE(form_->TimerActive(kInfoLogPollTimer));
    EXPECT_TRUE(form_->TimerActive(kInfoStatusRestoreTimer));
  }
  void OfferUpdate() {
    theApp.m_strServerVersion = QStringLiteral("1.2.10.0");
    form_->UpdateVersionState();
    ASSERT_TRUE(form_->m_btnSwUpdate.isEnabled());
  }

  fs::path folder_, cwd_;
  std::unique_ptr<CInformationFormDlg> form_;
  // Constructed before SetUp runs and destroyed after TearDown, so a main window exists for the
  // form's whole life.
  FakeMainWindow main_;
  // Static because the framework makes a new fixture object for each test. The fixtures derived
  // from this one share it, so no two tests in a run get the same folder.
  static inline int counter_ = 0;
};

// --- layout and texts ---

TEST_F(InfoForm, LayoutFollowsTheCardAndThePanel) {
  EXPECT_EQ(form_->size(), QSize(542, 359));
  // The card ends at 23 + 113 = 136, and 55 more gives the panel's top, 191.
  EXPECT_EQ(form_->m_imgCard.geometry(), QRect(22, 23, 493, 113));
  // The panel 55 below the card, the buttons and the status line from the panel.
  EXPECT_EQ(form_->m_imgPanel.geometry(), QRect(22, 191, 493, 71));
  // Counted from the panel's corner (22, 191), Update lies at +13, +9 and Create log at +176, +14.
  // The panel ends at 191 + 71 = 262, so the status line at 275 begins 13 below it.
  const std::pair<QWidget*, QRect> controls[] = {
      {&form_->m_stcProgram, QRect(178, 30, 320, 100)},
      {&form_->m_btnSwUpdate, QRect(35, 200, 154, 46)},
      {&form_->m_btnCreateLog, QRect(198, 205, 150, 36)},
      {&form_->m_btnCustomerCenter, QRect(357, 205, 150, 36)},
      {&form_->m_stcStatus, QRect(22, 275, 493, 40)},
  };
  for (const auto& [control, rect] : controls) {
    SCOPED_TRACE(zelnor::pc::GetDlgCtrlID(control));
    EXPECT_EQ(control->geometry(), rect);
    // The positions are relative to the parent, so they mean what the table says only if that
    // parent is the form itself.
    EXPECT_EQ(control->parentWidget(), form_.get());
    EXPECT_TRUE(control->isVisibleTo(form_.get()));
  }
  EXPECT_EQ(form_->m_stcProgram.WindowText(), "Zelnor PC Program\n1.2.3.4");
  EXPECT_EQ(form_->m_btnSwUpdate.text(), Ko("T00039"));
  EXPECT_EQ(form_->m_btnCreateLog.text(), Ko("T00207"));
  EXPECT_EQ(form_->m_btnCustomerCenter.text(), Ko("T00248"));
  // The line the form starts with. It does not come from the string table, and it stands until the
  // version check writes its own, which is empty when nothing is offered.
  EXPECT_EQ(Status(), kLatest);
}

// --- the update check ---

struct VersionCase {
  const char* name;
  const char* own;
  const char* announced;
  bool offered;
};

class UpdateCheck : public InfoForm, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(UpdateCheck, OffersOnlyANewerAnnouncedVersion) {
  const VersionCase& c = GetParam();
  theApp.m_strBinaryVersion = QString::fromLatin1(c.own);
  theApp.m_strServerVersion = QString::fromLatin1(c.announced);
  // Start from the other state, so that both the button and the text must change.
  form_->m_btnSwUpdate.setEnabled(!c.offered);
  form_->UpdateVersionState();
  EXPECT_EQ(form_->m_btnSwUpdate.isEnabled(), c.offered);
  // arg() replaces every %1, so one call fills both places.
  const QString want = c.offered ? QStringLiteral("ko:%1 is out (%1)").arg(QLatin1String(c.announced)) : QString();
  EXPECT_EQ(Status(), want);
  // The saved copy is what the restore timer shows after a log collection, so it has to follow
  // each check, also when the text is empty.
  EXPECT_EQ(form_->m_strSavedStatus, want);
}

// In NumbersNotText the third part decides, 10 against 3, although "10" sorts before "3" as text.
// In MajorFirst 2 against 1 settles it, whatever the nines after it. An empty announcement offers
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Versions, UpdateCheck,
    ::testing::Values(VersionCase{"NumbersNotText", "1.2.3.4", "1.2.10.0", true},
                      VersionCase{"Equal", "1.2.3.4", "1.2.3.4", false},
                      VersionCase{"NoneAnnounced", "1.2.3.4", "", false},
                      VersionCase{"Older", "1.2.3.4", "1.2.3.3", false},
                      VersionCase{"MajorFirst", "2.0.0.0", "1.9.9.9", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the log collection ---

TEST_F(InfoForm, CollectorGetsItsPathAndGrabThenTheResultAndTheSavedStatus) {
  OfferUpdate();
  const QString saved = Status();
  WriteCollector(50);
  const pid_t pid = StartCollection();
  ASSERT_GT(pid, 0);
  ExpectCollecting();
  ASSERT_TRUE(Eventually([&] { return fs::exists(folder_ / "argv.txt"); }));
  EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{(folder_ / "grabber.exe").string(), "-grab"}));

  // Z is a process that has ended but has not been reaped. Reading its state does not reap it, so
  // that is left for the form's poll below.
  ASSERT_TRUE(Eventually([&] { return ProcState(pid) == 'Z'; })) << "the fake never ended";
  form_->OnTimer(kInfoLogPollTimer);
  ExpectIdleWith("T00208");
  EXPECT_EQ(ProcState(pid), 0) << "the ended collector is reaped";
  // The reap timer is for collectors that were given up on; one that ended by itself was already
  // reaped by the poll.
  EXPECT_FALSE(form_->TimerActive(kInfoCollectorReapTimer));

  form_->OnTimer(kInfoStatusRestoreTimer);
  EXPECT_EQ(Status(), saved);
  EXPECT_FALSE(form_->TimerActive(kInfoStatusRestoreTimer));
}

TEST_F(InfoForm, CollectorThatNeverEndsIsGivenUpOnLeftRunningAndReapedOnceKilled) {
  OfferUpdate();
  const QString saved = Status();
  WriteCollector(-1);
  // The first run of the program gives up on its 362nd poll, every later one on its 361st:
  // the counter is set to 0 when a run ends and counted on after.
  for (int limit : {362, 361}) {
    SCOPED_TRACE(limit);
    const pid_t pid = StartCollection();
    ASSERT_GT(pid, 0);
    // Once the file exists the script has really started, so its state further down is that of a
    // running collector.
    ASSERT_TRUE(Eventually([&] { return fs::exists(folder_ / "argv.txt"); }));
    // Polls 1 to limit - 1 must leave the collection running. The first run counts up from 0 and
    // the next from 1, so 362 and 361 polls bring the counter to the same value.
    for (int poll = 1; poll < limit; ++poll) {
      form_->OnTimer(kInfoLogPollTimer);
      // FAIL leaves the test at the first wrong poll and names it, instead of reporting hundreds
      // of them.
      if (Status() != Ko("T00209")) FAIL() << "given up on poll " << poll;
    }
    ExpectCollecting();
    form_->OnTimer(kInfoLogPollTimer);
    ExpectIdleWith("T00280");
    // The process object is free for the next run. The pid has moved to the list of collectors
    // left behind, which the reap timer works through.
    EXPECT_EQ(form_->m_procCollector.Pid(), -1);

    // Still running, and watched until it has ended and been reaped.
    const char state = ProcState(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    ASSERT_TRUE(form_->TimerActive(kInfoCollectorReapTimer));
    // A tick while the process still runs must change nothing and must keep the timer going.
    form_->OnTimer(kInfoCollectorReapTimer);
    EXPECT_TRUE(form_->TimerActive(kInfoCollectorReapTimer));

    ASSERT_EQ(proc::Kill(pid), 0);
    ASSERT_TRUE(Eventually([&] { return ProcState(pid) == 'Z'; }));
    form_->OnTimer(kInfoCollectorReapTimer);
    EXPECT_EQ(ProcState(pid), 0) << "left a zombie";
    EXPECT_FALSE(form_->TimerActive(kInfoCollectorReapTimer));

    form_->OnTimer(kInfoStatusRestoreTimer);
    EXPECT_EQ(Status(), saved);
    // The second round waits for this file too, and the old one would satisfy it before the new
    // collector had started.
    fs::remove(folder_ / "argv.txt");
  }
}

struct StartFailure {
  const char* name;
  // Runs after the form is created and before the click. A plain function pointer is enough, since
  // the lambdas below capture nothing.
  void (*prepare)(const fs::path& folder);
};

class CollectorNotStarted : public InfoForm, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(CollectorNotStarted, FailsAtOnce) {
  OfferUpdate();
  const QString saved = Status();
  GetParam().prepare(folder_);
  zelnor_test::LogCapture capture(DBG_ERR);
  // The failure has to show within the click itself, so the idle state is checked with no poll in
  // between.
  EXPECT_EQ(StartCollection(), 0);
  const std::string log = capture.Stop();
  ExpectIdleWith("T00280");
  EXPECT_NE(log.find("log collector not started"), std::string::npos) << log;
  form_->OnTimer(kInfoStatusRestoreTimer);
  EXPECT_EQ(Status(), saved);
}

// Missing prepares nothing, as the test's new folder holds no collector. NotExecutable has the
// file but not the permission to run it.
INSTANTIATE_TEST_SUITE_P(
    Collector, CollectorNotStarted,
    ::testing::Values(StartFailure{"Missing", [](const fs::path&) {}},
                      StartFailure{"NotExecutable",
                                   [](const fs::path& folder) {
                                     std::ofstream(folder / "grabber.exe") << "#!/bin/sh\nexit 0\n";
                                     chmod((folder / "grabber.exe").c_str(), 0644);
                                   }},
                      // Never looked up relative to the folder we run in.
                      StartFailure{"NoProgramFolder",
                                   [](const fs::path& folder) {
                                     // This script could be started, and it lies in the current
                                     // folder. The start fails only because the program folder is
                                     // empty, which shows that the bare name is not tried.
                                     std::ofstream(folder / "grabber.exe") << "#!/bin/sh\nexit 0\n";
                                     chmod((folder / "grabber.exe").c_str(), 0755);
                                     fs::current_path(folder);
                                     theApp.m_strModulePath.clear();
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The display configuration reaches the log before collecting, from Windows 7 (6.1) on.
struct DumpCase {
  const char* version;
  bool dumped;
};

class DisplayDumpFirst : public InfoForm, public ::testing::WithParamInterface<DumpCase> {
 protected:
  // The profile and the display configuration belong to the process; 6.1 is put back so that later
  // tests do not run under this case's Windows version.
  void TearDown() override {
    plat::WinVersionProfile profile;
    ASSERT_TRUE(plat::ProfileForVersion("6.1", &profile));
    plat::SetSimProfile(profile);
    plat::ResetSimDisplayConfig();
    InfoForm::TearDown();
  }
};

TEST_P(DisplayDumpFirst, FromWindows7On) {
  plat::WinVersionProfile profile;
  ASSERT_TRUE(plat::ProfileForVersion(GetParam().version, &profile));
  plat::SetSimProfile(profile);
  plat::SetSimDisplayConfig(
      {plat::MakeSimPath(plat::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true), 0, 0)});
  zelnor_test::LogCapture capture;
  // There is no collector in the folder, so the start fails. The dump must appear in the log all
  // the same, which shows that it is written before the start is tried.
  StartCollection();
  const std::string log = capture.Stop();
  EXPECT_EQ(log.find("sourceInfo.adapterId") != std::string::npos, GetParam().dumped) << log;
  EXPECT_EQ(Status(), Ko("T00280"));  // no collector in the folder
}

// 6.0 lies just below the limit and 6.1 on it. 10.0 shows that the parts are compared as numbers,
// since as text it would sort before 6.1.
INSTANTIATE_TEST_SUITE_P(Versions, DisplayDumpFirst,
                         ::testing::Values(DumpCase{"6.0", false}, DumpCase{"6.1", true}, DumpCase{"10.0", true}),
                         [](const auto& info) {
                           std::string name = std::string("Windows") + info.param.version;
                           // Test names may not contain a dot, so "6.1" becomes "Windows61".
                           name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                           return name;
                         });

// --- language and the customer centre ---

TEST_F(InfoForm, LanguageChangePutsTheLatestVersionLineUntilShownAgain) {
  OfferUpdate();
  // The table is switched before the message is sent, because the form's handler only fetches its
  // texts again from the current language.
  ASSERT_TRUE(GetAppStringTable().SetLanguage(1));
  PostUmMessage(form_.get(), UM_CHANGE_LANGUAGE, 0, 0);
  QCoreApplication::sendPostedEvents(form_.get());
  EXPECT_EQ(Status(), kLatest);
  EXPECT_EQ(form_->m_btnSwUpdate.text(), En("T00039"));
  EXPECT_EQ(form_->m_btnCreateLog.text(), En("T00207"));
  EXPECT_EQ(form_->m_btnCustomerCenter.text(), En("T00248"));
  EXPECT_TRUE(form_->m_btnSwUpdate.isEnabled()) << "the offer stands";
  // The version line returns in the new language only when the version check runs again; the
  // change of language by itself leaves the general line.
  form_->UpdateVersionState();
  EXPECT_EQ(Status(), "en:1.2.10.0 is out (1.2.10.0)");
}

struct SupportCase {
  const char* name;
  unsigned language;  // 3 has no texts at all: every key answers "ERROR"
  bool inTable;
};

class CustomerCenter : public InfoForm, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(CustomerCenter, OpensTheTableAddressOrLogs) {
  ASSERT_TRUE(GetAppStringTable().SetLanguage(GetParam().language));
  zelnor_test::LogCapture capture;
  QTest::mouseClick(&form_->m_btnCustomerCenter, Qt::LeftButton);
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Clicked customer center button"), std::string::npos) << log;
  if (GetParam().inTable) {
    // The launcher must get the table's text unchanged, and once. With language 3 the lookup's
    // "ERROR" counts as no address and must not be opened.
    EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{Ko("T00320").toStdString()});
  } else {
    // This build has no address of its own (ZELNOR_SUPPORT_URL is empty).
    EXPECT_TRUE(launcher::SimOpened().empty());
    EXPECT_NE(log.find("no customer center address"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Address, CustomerCenter,
                         ::testing::Values(SupportCase{"FromTheStringTable", 0, true}, SupportCase{"NoneKnown", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- against the fake update server ---

class InfoFormServer : public InfoForm {
 protected:
  // One server serves the whole suite, so it is started once and each test sets its routes anew.
  static void SetUpTestSuite() {
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    InfoForm::SetUp();
    ASSERT_EQ(server_->ClearRoutes(), 0);
    setenv("ZELNOR_UPDATE_URL", server_->Url("/info.xml").c_str(), 1);
    // The document below has a single entry, for 6.0. The tests still get its version with 6.1 set
    // here, so the entry also serves a later Windows.
    theApp.m_osMajor = 6;
    theApp.m_osMinor = 1;
    plat::net::SetSimConnected(true);
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zelnor_update_info><info OSName=\"windows\">"
        "<os version=\"6.0\"><version>1.2.10.0</version><location>" +
        server_->Url("/dl/setup.exe") +
        "</location><update_summary><korean><summary>k</summary></korean><english><summary>e</summary>"
        "</english><japanese><summary>j</summary></japanese></update_summary></os></info></zelnor_update_info>\n";
    ASSERT_EQ(server_->AddRoute({.path = "/info.xml", .body = doc}), 0);
    // 20000 bytes of filler are enough for a download. They are not run, because the simulated
    // launcher just records the start.
    ASSERT_EQ(server_->AddRoute({.path = "/dl/setup.exe", .body = std::string(20000, 'z')}), 0);
    tmp_ = folder_ / "tmp";
    fs::create_directories(tmp_);
    // Sends temporary files into the test's own folder; TearDown removes the variable, as the
    // environment is shared with later tests.
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    unsetenv("ZELNOR_UPDATE_URL");
    plat::net::SetSimConnected(false);
    InfoForm::TearDown();
  }
  // The updater, when it is open as the modal window.
  static CUpdaterDlg* Updater() { return qobject_cast<CUpdaterDlg*>(QApplication::activeModalWidget()); }

  fs::path tmp_;
  static FakeHttpServer* server_;
};
FakeHttpServer* InfoFormServer::server_ = nullptr;

TEST_F(InfoFormServer, EachActivationReadsTheUpdateInformationAgain) {
  form_->OnFormActivate();
  EXPECT_EQ(theApp.GetServerVersion(), "1.2.10.0");
  EXPECT_TRUE(form_->m_btnSwUpdate.isEnabled());
  EXPECT_EQ(Status(), "ko:1.2.10.0 is out (1.2.10.0)");

  // Without a network the version read earlier must not live on: the offer goes and its line is
  // cleared.
  plat::net::SetSimConnected(false);
  form_->OnFormActivate();
  EXPECT_FALSE(form_->m_btnSwUpdate.isEnabled());
  EXPECT_EQ(Status(), "");
}

TEST_F(InfoFormServer, SoftwareUpdateRunsTheUpdaterOnlyWhenOffered) {
  form_->OnFormActivate();
  ASSERT_TRUE(form_->m_btnSwUpdate.isEnabled());
  // Cancel in the updater: the program goes on.
  bool shown = false;
  // Queued before the click, because the click opens the modal updater and returns only when that
  // closes; the updater's own loop runs this.
  QTimer::singleShot(0, [&] {
    CUpdaterDlg* updater = Updater();
    shown = updater != nullptr;
    if (updater) QTest::mouseClick(&updater->m_btnCancel, Qt::LeftButton);
  });
  QTest::mouseClick(&form_->m_btnSwUpdate, Qt::LeftButton);
  EXPECT_TRUE(shown);
  // Delivers anything the click may have posted. An exit request among it would show up as a
  // cleanup call on the next line.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibCleanup").empty());

  // No offer: a click (or a call) opens nothing.
  plat::net::SetSimConnected(false);
  form_->OnFormActivate();
  ASSERT_FALSE(form_->m_btnSwUpdate.isEnabled());
  shown = false;
  QTimer::singleShot(0, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // Closing an unexpected window lets the test fail on shown instead of hanging in that
      // window's loop.
      shown = true;
      modal->close();
    }
  });
  // Called directly because a disabled button swallows clicks; this way the handler's own check
  // for an offer is tested.
  form_->OnBnClickedButtonSwUpdate();
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown);
  EXPECT_TRUE(launcher::SimOpened().empty());
}

TEST_F(InfoFormServer, InstallerStartedEndsTheProgramWithoutAQuestion) {
  form_->OnFormActivate();
  ASSERT_TRUE(form_->m_btnSwUpdate.isEnabled());
  // The updater's OK once it shows (on a loaded machine it may open after the first turn of
  // the loop), then its closing word (where the installer lies) is answered.
  bool okClicked = false;
  QString closingWord;
  QTimer answer;
  // The click further down stays inside nested modal loops until the updater has finished, so
  // everything the user would do comes from this repeating timer, one step per tick.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (!okClicked) {
      CUpdaterDlg* updater = Updater();
      // Not there yet: the next tick, 10 ms later, looks again.
      if (!updater || !updater->isVisible()) return;
      okClicked = true;
      // Clicked outside this slot: the download's own loop must not hold this timer.
      QTimer::singleShot(0, updater, [updater] { QTest::mouseClick(&updater->m_btnOk, Qt::LeftButton); });
      return;
    }
    CSelectPopupDlg* popup = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* candidate = qobject_cast<CSelectPopupDlg*>(window);
      if (candidate && candidate->isVisible()) popup = candidate;
    }
    if (!popup) return;
    // Stopped before the popup is answered, so that no further tick can answer another window.
    answer.stop();
    closingWord = popup->m_sMessage;
    popup->OnBnClickedButtonOk();
  });
  answer.start(10);
  QTest::mouseClick(&form_->m_btnSwUpdate, Qt::LeftButton);
  ASSERT_EQ(launcher::SimOpened().size(), 1u) << "the installer was not started";
  EXPECT_FALSE(closingWord.isEmpty()) << "the closing word did not show";
  // The exit is only posted by the click, so the form's handler can return before the program is
  // taken down around it.
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibCleanup").empty()) << "not from inside the click";
  // The exit, once the click has returned: no question is asked.
  QTimer::singleShot(0, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ADD_FAILURE() << "a question was asked";
      modal->close();
    }
  });
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(fakecore::CallsOf("ZelnorLibCleanup").size(), 1u);
}

// --- screenshots ---

class InfoFormScreens : public InfoForm {};

TEST_F(InfoFormScreens, OfferedInEnglishAndCollectingInKorean) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QStringLiteral(ZELNOR_SHIPPED_STRING_TABLE)));
  struct Shot {
    const char* file;
    int language;
    bool collecting;
    const char* checklist;
  };
  const Shot shots[] = {
      {"information_form_en.png", 1, false,
       "The information form in English: the white card with \"Zelnor PC Program\" and 1.2.3.4 in grey, "
       "the lower panel with Update (enabled), Create log and Support, and below the panel "
       "\"A new version (1.2.10.0) is available.\"; nothing overlaps, every caption fits its button."},
      {"information_form_ko.png", 0, true,
       "The information form in Korean while a log is collected: 업데이트 enabled, 로그 생성 greyed, "
       "고객센터, and the line \"로그를 수집하고 있습니다. 잠시 기다려 주세요…\" whole below the panel."},
  };
  // Runs until it is killed, so the collection is still in progress when the Korean picture is
  // taken; TearDown ends it.
  WriteCollector(-1);
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.file);
    ASSERT_TRUE(GetAppStringTable().SetLanguage(shot.language));
    form_->UpdateTexts();
    // The order matters: the captions take the new language first, then the version check writes
    // its line in that language, and a collection, if wanted, replaces the line last.
    OfferUpdate();
    if (shot.collecting) ASSERT_GT(StartCollection(), 0);
    const QImage image = form_->grab().toImage();
    EXPECT_EQ(image.size(), QSize(542, 359));
    ASSERT_TRUE(image.save(QString::fromStdString(zelnor_test::ScreenshotPath(shot.file))));
    zelnor_test::WriteChecklist(shot.file, shot.checklist);
  }
}

}  // namespace
