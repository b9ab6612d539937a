// Update information against the fake HTTP server (and the "testupdate" value), and the
// updater dialog: asking, downloading, the retry question and cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "fake_http_server_control.h"
#include "forms/select_popup_dlg.h"
#include "launcher/launcher.h"
#include "log_capture.h"
#include "net/net.h"
#include "registry/registry.h"
#include "screenshot.h"
#include "update_xml_parser.h"
#include "xml_helpers.h"

namespace {

namespace fs = std::filesystem;
namespace launcher = zelnor::platform::launcher;
using zelnor::platform::GetRegistry;
using zelnor::platform::RegRoot;
using zelnor::platform::RegValue;
using zelnor::testing::FakeHttpServer;

// The fixture deletes this key before and after each test, because a "testupdate" value left
// behind would send later gathers to another address.
constexpr char kTestKey[] = "SOFTWARE\\Zelnor Windows Server";

struct Entry {
  std::string version;  // the "version" attribute
  std::string program;  // "version" text
  std::string location;
  // These three hold raw XML that goes inside the language's element, so a case can pass an empty
  // text or a different tag to leave a language without summaries.
  std::string korean = "<summary>k1</summary>";
  std::string english = "<summary>e1</summary><summary>e2</summary>";
  std::string japanese = "<summary>j1</summary>";
};

// Texts are joined in without escaping, so a value with an ampersand or an angle bracket would
// change the document's structure.
std::string Document(const std::vector<Entry>& entries, const std::string& osName = "windows") {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zelnor_update_info>\n";
  // The mac block stands first with a higher version, 9.9.9.9. A parser that took the first info
  // element without looking at OSName would report that one.
  doc += "  <info OSName=\"mac\"><os version=\"1.0\"><version>9.9.9.9</version><location>http://x/mac.pkg</location>"
         "</os></info>\n";
  // The extra attribute before OSName makes sure the attribute is found by its name and not by its
  // position.
  doc += "  <info kind=\"x\" OSName=\"" + osName + "\">\n";
  for (const Entry& e : entries) {
    doc += "    <os version=\"" + e.version + "\">\n      <version>" + e.program + "</version>\n      <location>" +
           e.location + "</location>\n      <update_summary>\n        <korean>" + e.korean + "</korean>\n" +
           "        <english>" + e.english + "</english>\n        <japanese>" + e.japanese + "</japanese>\n" +
           "      </update_summary>\n    </os>\n";
  }
  doc += "  </info>\n</zelnor_update_info>\n";
  return doc;
}

// The leading number is the index in m_arrUpdateSummary where that language's summaries land:
// korean at 0, english at 1, japanese at 2.
void SetLanguages() {
  theApp.m_arrLanguageCode = {{0, "한국어", "대한민국", "korean", "ko"},
                              {1, "English", "USA", "english", "en"},
                              {2, "日本語", "日本", "japanese", "ja"}};
}

// Each suite built on this fixture starts a server of its own, and the suite's tests share it.
// Routes, registry key, address and network state are set afresh for each test, while theApp is
// one global object whose other fields keep what the last test left.
class UpdateFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QStringLiteral(ZELNOR_SHIPPED_STRING_TABLE)));
    GetAppStringTable().SetLanguage(1);
  }
  static void TearDownTestSuite() {
    delete server_;
    // Suites derived from this fixture use the same static pointer one after another, so it must
    // not keep the address of a deleted server.
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(server_->ClearRoutes(), 0);
    GetRegistry().DeleteKey(RegRoot::CurrentUser, kTestKey);
    setenv("ZELNOR_UPDATE_URL", server_->Url("/info.xml").c_str(), 1);
    zelnor::platform::net::SetSimConnected(true);
    SetLanguages();
    // 6.1 is the running version unless a test sets another, so an entry for 6.0 is the one taken
    // and an entry for 6.1 is passed over.
    theApp.m_osMajor = 6;
    theApp.m_osMinor = 1;
    theApp.m_strInstallerLocation.clear();
    theApp.m_strDownloadText.clear();
  }
  void TearDown() override {
    GetRegistry().DeleteKey(RegRoot::CurrentUser, kTestKey);
    unsetenv("ZELNOR_UPDATE_URL");
  }
  // Counts requests whose target starts with the prefix, so "/info.xml" doesn't count
  // "/test/info.xml". Gives -1 when the request list can't be read. Callers compare two counts
  // instead of relying on a total, so earlier requests do no harm.
  int Gets(const std::string& prefix) {
    auto all = server_->Requests();
    if (!all) return -1;
    int n = 0;
    // With 0 as its start, rfind can match only at the beginning of the target.
    for (const auto& r : *all) n += r.target.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  static FakeHttpServer* server_;
};
FakeHttpServer* UpdateFixture::server_ = nullptr;

// --- the version selection and the whole gather ---

struct GatherCase {
  // The case name becomes part of the test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  unsigned major, minor;
  std::vector<Entry> entries;
  bool result;
  const char* version;   // server version after the gather
  const char* location;  // "" when not stored
  const char* logLine;   // a line the log must hold ("" for none)
};

class GatherUpdate : public UpdateFixture, public ::testing::WithParamInterface<GatherCase> {};

// Runs the whole path from the HTTP request to the stored fields, since choosing an entry can be
// seen only through what GatherUpdateXML leaves in theApp.
TEST_P(GatherUpdate, SelectsTheEntryBelowTheRunningVersion) {
  const GatherCase& c = GetParam();
  ASSERT_EQ(server_->AddRoute({.path = "/info.xml", .body = Document(c.entries)}), 0);
  theApp.m_osMajor = c.major;
  theApp.m_osMinor = c.minor;
  // The capture ends before the checks, so the log holds only what the gather wrote.
  zelnor_test::LogCapture capture(DBG_ERR);
  const BOOL result = theApp.GatherUpdateXML();
  const std::string log = capture.Stop();
  EXPECT_EQ(result != FALSE, c.result);
  EXPECT_EQ(theApp.m_strServerVersion.toStdString(), c.version);
  // An empty location means it isn't compared, not that the stored text must be empty.
  if (*c.location) {
    EXPECT_EQ(theApp.m_strInstallerLocation.toStdString(), c.location);
  }
  if (*c.logLine) {
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }
}

// Version, program and file name share their digits, so a wrong pick shows at once which entry was
// taken.
const Entry k60{"6.0", "2.0.0.60", "http://h/dl/setup60.exe"};
const Entry k61{"6.1", "2.0.0.61", "http://h/dl/setup61.exe"};
const Entry k51{"5.1", "2.0.0.51", "http://h/dl/setup51.exe"};
const Entry k62{"6.2", "2.0.0.62", "http://h/dl/setup62.exe"};

// The entry taken is the highest one strictly below the running version, compared as numbers: for
// 10.0 that is 6.2, though as text "10.0" sorts before "6.2". Between equal versions the later
// entry wins. A version that can't be read fails the whole gather, even after a usable 6.0, and
// leaves 0.0.0.0. Empty parts are dropped, so "..5..0" reads as 5.0. A missing location or missing
// English summaries fail later, when the server version is already stored.
INSTANTIATE_TEST_SUITE_P(
    Entries, GatherUpdate,
    ::testing::Values(
        GatherCase{"EqualVersionNeverUsed", 6, 1, {k60, k61}, true, "2.0.0.60", "http://h/dl/setup60.exe", ""},
        GatherCase{"HighestBelow", 6, 1, {k51, k60}, true, "2.0.0.60", "http://h/dl/setup60.exe", ""},
        GatherCase{"OrderDoesNotMatter", 6, 1, {k60, k51}, true, "2.0.0.60", "", ""},
        GatherCase{"NumbersNotText", 10, 0, {k62, k60}, true, "2.0.0.62", "http://h/dl/setup62.exe", ""},
        GatherCase{"SameVersionLaterWins", 6, 1,
                   {k60, Entry{"6.0", "2.0.0.99", "http://h/dl/later.exe"}}, true, "2.0.0.99",
                   "http://h/dl/later.exe", ""},
        GatherCase{"NotNumericAfterValid", 6, 1, {k60, Entry{"6.x", "3.0.0.0", "http://h/x.exe"}}, false,
                   "0.0.0.0", "", "failed to get Version string."},
        GatherCase{"NoDotAfterValid", 6, 1, {k60, Entry{"6", "3.0.0.0", "http://h/x.exe"}}, false, "0.0.0.0", "",
                   "failed to get Version string."},
        GatherCase{"DigitRunTooLong", 6, 1, {k60, Entry{"99999999999999.0", "3.0.0.0", "http://h/x.exe"}}, false,
                   "0.0.0.0", "", "failed to get Version string."},
        GatherCase{"OnlyTheRunningVersion", 6, 1, {k61}, false, "0.0.0.0", "", "failed to get Version string."},
        GatherCase{"EmptyPartsSkipped", 6, 1, {Entry{"..5..0", "2.0.0.50", "http://h/dl/a.exe"}}, true, "2.0.0.50",
                   "", ""},
        GatherCase{"NoLocation", 6, 1, {Entry{"6.0", "2.0.0.60", ""}}, false, "2.0.0.60", "",
                   "failed to get Location string."},
        GatherCase{"EnglishWithoutSummaries", 6, 1,
                   {Entry{"6.0", "2.0.0.60", "http://h/dl/a.exe", "<summary>k1</summary>", ""}}, false, "2.0.0.60",
                   "http://h/dl/a.exe", "failed to get english Update Summaries."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFixture, SummariesGoToTheirLanguageCodes) {
  ASSERT_EQ(server_->AddRoute({.path = "/info.xml", .body = Document({k60})}), 0);
  ASSERT_TRUE(theApp.GatherUpdateXML());
  EXPECT_EQ(theApp.m_arrUpdateSummary[0], std::vector<QString>{"k1"});
  EXPECT_EQ(theApp.m_arrUpdateSummary[1], (std::vector<QString>{"e1", "e2"}));
  EXPECT_EQ(theApp.m_arrUpdateSummary[2], std::vector<QString>{"j1"});
  EXPECT_EQ(theApp.m_strDownloadText, "setup60.exe");
  // A second gather starts over: nothing is appended twice.
  ASSERT_TRUE(theApp.GatherUpdateXML());
  EXPECT_EQ(theApp.m_arrUpdateSummary[1].size(), 2u);
}

TEST_F(UpdateFixture, FailedEnglishKeepsTheKoreanSummaries) {
  ASSERT_EQ(server_->AddRoute({.path = "/info.xml",
                               .body = Document({Entry{"6.0", "2.0.0.60", "http://h/dl/a.exe",
                                                       "<summary>k1</summary>", "<other>x</other>"}})}),
            0);
  // The english element is there but holds no summary element, which counts as a failure. Korean
  // was read before it, and what was read stays.
  EXPECT_FALSE(theApp.GatherUpdateXML());
  EXPECT_EQ(theApp.m_arrUpdateSummary[0], std::vector<QString>{"k1"});
  EXPECT_TRUE(theApp.m_arrUpdateSummary[1].empty());
}

TEST_F(UpdateFixture, LanguageCodesOutsideTheArraysIndexNothing) {
  ASSERT_EQ(server_->AddRoute({.path = "/info.xml", .body = Document({k60})}), 0);
  // 250 lies past the end of the summary array and -7 before its start, so using either as an
  // index would touch memory outside it.
  theApp.m_arrLanguageCode = {{0, "한국어", "", "korean", "ko"},
                              {250, "English", "", "english", "en"},
                              {-7, "日本語", "", "japanese", "ja"}};
  EXPECT_TRUE(theApp.GatherUpdateXML());  // languages the list lacks still count as read
  EXPECT_EQ(theApp.m_arrUpdateSummary[0], std::vector<QString>{"k1"});
  // Every slot after korean's must be empty, which also rules out that 250 or -7 was clamped or
  // wrapped onto a valid index.
  for (size_t i = 1; i < theApp.m_arrUpdateSummary.size(); ++i) EXPECT_TRUE(theApp.m_arrUpdateSummary[i].empty());
}

struct LoadCase {
  const char* name;
  // Runs after the fixture's SetUp, so it can undo a part of it, such as the connection or the
  // address.
  std::function<void(FakeHttpServer&)> setUp;
  const char* logLine;
  int requests;  // GETs of /info.xml
};

class GatherLoad : public UpdateFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(GatherLoad, FailsWithItsLine) {
  const LoadCase& c = GetParam();
  // Taken before the case's setup, so the difference further down counts only the requests of this
  // gather.
  const int before = Gets("/info.xml");
  c.setUp(*server_);
  zelnor_test::LogCapture capture(DBG_ERR);
  EXPECT_FALSE(theApp.GatherUpdateXML());
  const std::string log = capture.Stop();
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  // The fixture doesn't reset the server version, so after a test that read one this holds only
  // because the gather itself starts from 0.0.0.0.
  EXPECT_EQ(theApp.m_strServerVersion, "0.0.0.0");
  EXPECT_EQ(Gets("/info.xml") - before, c.requests);
}

// The empty address and the broken document end in the same log line, so only the request count, 0
// against 1, tells them apart. The 404 answer carries a valid document, which shows that the
// status decides and not the body. "Windows" against "windows" shows that OSName is compared with
// its letter case.
INSTANTIATE_TEST_SUITE_P(
    Loads, GatherLoad,
    ::testing::Values(
        LoadCase{"NoNetworkNoRequest", [](FakeHttpServer&) { zelnor::platform::net::SetSimConnected(false); },
                 "[GatherUpdateXML]error: Network Disconnect.", 0},
        LoadCase{"EmptyAddressNoRequest", [](FakeHttpServer&) { setenv("ZELNOR_UPDATE_URL", "", 1); },
                 "UpdateXmlParser is not initialized properly.", 0},
        LoadCase{"NotFound",
                 [](FakeHttpServer& s) { s.AddRoute({.path = "/info.xml", .status = 404, .body = Document({k60})}); },
                 "LoadXMLFile", 1},
        LoadCase{"NotWellFormed", [](FakeHttpServer& s) { s.AddRoute({.path = "/info.xml", .body = "<zelnor_update_info>"}); },
                 "UpdateXmlParser is not initialized properly.", 1},
        LoadCase{"WrongRoot",
                 [](FakeHttpServer& s) { s.AddRoute({.path = "/info.xml", .body = "<update_info><info OSName=\"windows\"/></update_info>"}); },
                 "failed to find zelnor_update_info", 1},
        LoadCase{"NoWindowsInfo",
                 [](FakeHttpServer& s) { s.AddRoute({.path = "/info.xml", .body = Document({k60}, "Windows")}); },
                 "failed to find info", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores the address as the registry keeps a string: UTF-16 with the low byte first and a closing
// null, so "/" becomes the bytes 2F 00. Each char is widened by itself, which is right for ASCII
// addresses only.
void SetTestUpdate(const std::string& address) {
  std::u16string units(address.begin(), address.end());
  units.push_back(u'\0');
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  // Type 1 is REG_SZ, a plain string value.
  ASSERT_EQ(GetRegistry().SetValue(RegRoot::CurrentUser, kTestKey, "testupdate", RegValue{1, bytes}),
            zelnor::platform::RegStatus::Ok);
}

TEST_F(UpdateFixture, TestUpdateValueAtTheFakeServer) {
  ASSERT_EQ(server_->AddRoute({.path = "/info.xml", .body = Document({k51})}), 0);
  ASSERT_EQ(server_->AddRoute({.path = "/test/info.xml", .body = Document({k60})}), 0);
  SetTestUpdate(server_->Url("/test/info.xml"));
  const int before = Gets("/info.xml");
  ASSERT_TRUE(theApp.GatherUpdateXML());
  EXPECT_EQ(theApp.m_strServerVersion, "2.0.0.60");
  // The normal address must not be asked at all while the value is set; the request to
  // /test/info.xml doesn't start with this prefix and so isn't counted.
  EXPECT_EQ(Gets("/info.xml"), before);
}

TEST_F(UpdateFixture, TestUpdateValueNamesALocalFile) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const fs::path file = fs::path(sandbox ? sandbox : "/tmp") / "local_update.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // gather opens it.
  std::ofstream(file) << Document({k62});
  SetTestUpdate(file.string());
  // The file's only entry is for 6.2, which is below 10.0 but not below the fixture's 6.1.
  theApp.m_osMajor = 10;
  theApp.m_osMinor = 0;
  ASSERT_TRUE(theApp.GatherUpdateXML());
  EXPECT_EQ(theApp.m_strServerVersion, "2.0.0.62");
}

TEST(UpdateOffer, NumbersNotText) {
  // The third parts decide, 9 against 10. As text "9" would sort after "10" and no update would be
  // offered.
  EXPECT_TRUE(ShouldOfferUpdate("1.2.9.9", "1.2.10.0", 1));
  EXPECT_EQ(ParseVersionQuad("1.2"), (VersionQuad{1, 2, 0, 0}));
  // Missing parts count as 0, so these two versions are equal, and an equal version is not
  // offered.
  EXPECT_FALSE(ShouldOfferUpdate("1.2.0.0", "1.2", 1));
  EXPECT_FALSE(ShouldOfferUpdate("1.0.0.0", "0.0.0.0", 1));
}

// --- the dialog ---

class UpdaterDialog : public UpdateFixture {
 protected:
  // The base SetUp comes first, since it prepares the server and the application fields this one
  // then adds to.
  void SetUp() override {
    UpdateFixture::SetUp();
    // The counter gives each test its own folder, so a file left by one test can't be taken for
    // another's download.
    base_ = fs::path(std::getenv("ZELNOR_TEST_SANDBOX") ? std::getenv("ZELNOR_TEST_SANDBOX") : "/tmp") /
            ("upd" + std::to_string(counter_++));
    fs::create_directories(base_);
    setenv("TMPDIR", base_.c_str(), 1);
    // The path the dialog is expected to download into, below TMPDIR and with the user's ID in its
    // name. The tests check its contents, so a change to the naming there must be made here too.
    folder_ = base_ / ("zelnor-update-" + std::to_string(getuid()));
    // The simulated launcher records what it is asked to open, so no installer is started.
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    // Summaries gathered by earlier tests are still in the global object and would show up in the
    // dialog.
    for (auto& s : theApp.m_arrUpdateSummary) s.clear();
    theApp.m_arrUpdateSummary[1] = {"- Faster start", "- Fewer crashes"};
    theApp.m_UserSetting.m_UserSetting.Language = 1;
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    UpdateFixture::TearDown();
  }
  // Calls `step` every 20 ms while the dialog runs until it returns true.
  static void Every(std::function<bool()> step) {
    // The timer has no parent and frees itself once the step returns true. Steps hold references
    // to locals of the test, so a step must reach true before those locals go out of scope.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
      if (!step()) return;
      timer->stop();
      timer->deleteLater();
    });
    timer->start(20);
  }
  // Null when no modal window is open, and also while the updater dialog itself is the active one,
  // because the cast accepts select popups only.
  static CSelectPopupDlg* Popup() { return qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget()); }

  fs::path base_, folder_;
  static inline int counter_ = 0;
};

TEST_F(UpdaterDialog, AskingLayoutAndTexts) {
  CUpdaterDlg dlg;
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(dlg.size(), QSize(421, 328));
  EXPECT_EQ(dlg.m_btnOk.geometry(), QRect(25, 276, 183, 36));
  EXPECT_EQ(dlg.m_btnCancel.geometry(), QRect(221, 276, 183, 36));
  EXPECT_EQ(dlg.m_stcQuestion.geometry(), QRect(26, 53, 377, 39));
  EXPECT_EQ(dlg.m_editSummary.geometry(), QRect(26, 106, 377, 160));
  // isVisibleTo asks whether the bar would show along with its dialog, so the answer doesn't
  // depend on the dialog being on the screen.
  EXPECT_FALSE(dlg.m_progressDownload.isVisibleTo(&dlg));
  EXPECT_EQ(dlg.m_btnOk.text(), AppString("T00003"));
  EXPECT_EQ(dlg.m_btnCancel.text(), AppString("T00004"));
  EXPECT_EQ(dlg.m_stcQuestion.WindowText(), AppString("T00055"));
  EXPECT_TRUE(dlg.m_editSummary.toPlainText().contains("Faster start"));
  EXPECT_TRUE(dlg.m_editSummary.toPlainText().contains("Fewer crashes"));
  EXPECT_EQ(dlg.m_nDragBandHeight, 37);
  // The program's name on the band, right of its tile: white letters on the dark band.
  EXPECT_EQ(dlg.windowTitle().toStdString(), "Zelnor PC Program");
  // Starts at x 40 to leave out the tile; the remaining width is 421 - 40 = 381, and 37 is the
  // height of the drag band.
  const QImage band = dlg.grab(QRect(40, 0, 381, 37)).toImage();
  // Counts bright pixels instead of comparing a picture, so the check holds whatever font draws
  // the title.
  int white = 0;
  for (int y = 0; y < band.height(); ++y)
    for (int x = 0; x < band.width(); ++x) white += qGray(band.pixel(x, y)) > 200 ? 1 : 0;
  EXPECT_GT(white, 100) << "no title on the band";
  dlg.DestroyWindow();
}

TEST_F(UpdaterDialog, LanguageOutsideTheArraysShowsNoSummary) {
  // 99 is the last index whose summary shows, 100 the first one past it, and 255 the largest value
  // the one-byte setting can hold.
  for (int language : {99, 100, 200, 255}) {
    SCOPED_TRACE(language);
    theApp.m_arrUpdateSummary[99] = {"ninety-nine"};
    theApp.m_UserSetting.m_UserSetting.Language = static_cast<uint8_t>(language);
    CUpdaterDlg dlg;
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.m_editSummary.toPlainText().contains("ninety-nine"), language == 99);
    dlg.DestroyWindow();
  }
}

// The whole download: the launcher gets the installer, the closing word says where it lies (in
// the user's language, a path too long for one line as its folder and its name), and its OK
// ends the dialog with OK (pictures of each language).
TEST_F(UpdaterDialog, WholeDownloadTellsWhereAndEndsWithOk) {
  // The size only has to be enough for a real transfer; the content is never looked at.
  ASSERT_EQ(server_->AddRoute({.path = "/dl/setup.exe", .body = std::string(50000, 'z')}), 0);
  theApp.m_strInstallerLocation = QString::fromStdString(server_->Url("/dl/setup.exe"));
  const char* runtime = std::getenv("ZELNOR_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  // The first three cases use the short runtime folder, so the path fits on one line in each
  // language. The last two lengthen the folder: first so that the name has to move to its own
  // line, then so far that the folder alone no longer fits.
  const struct {
    unsigned language;
    const char* tag;
    fs::path tmp;
    bool split;  // too long for one line: its folder and its name on a line each
  } cases[] = {{1, "en", runtime, false},
               {0, "ko", runtime, false},
               {2, "ja", runtime, false},
               {1, "en-split", fs::path(runtime) / "a-longer-temp", true},
               {1, "en-elided", base_ / "a-folder-name-that-takes-a-whole-line-by-itself", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    GetAppStringTable().SetLanguage(c.language);
    fs::create_directories(c.tmp);
    setenv("TMPDIR", c.tmp.c_str(), 1);
    launcher::ClearSimOpened();
    // Worked out for each case and not taken from folder_, because TMPDIR changes in the loop.
    const fs::path installer = c.tmp / ("zelnor-update-" + std::to_string(getuid())) / "setup.exe";
    CUpdaterDlg dlg;
    bool sawDownloading = false;
    // DoModal blocks, so the click is queued here and runs once the dialog's loop turns. The state
    // is read right after the click, before the loop can deliver any of the download.
    QTimer::singleShot(0, [&] {
      QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton);
      sawDownloading = !dlg.m_btnOk.isVisible() && !dlg.m_stcQuestion.isVisible() &&
                       dlg.m_progressDownload.isVisible() && dlg.m_btnCancel.text() == AppString("T00002") &&
                       dlg.m_btnCancel.x() == 125;
    });
    QString word;
    bool handedOverBefore = false;
    int widest = 0;
    Every([&] {
      CSelectPopupDlg* popup = Popup();
      if (!popup || !popup->isVisible()) return false;
      word = popup->m_sMessage;
      // Read while the popup is still open, which proves the order: the installer is handed over
      // first and the message comes second.
      handedOverBefore = launcher::SimOpened() == std::vector<std::string>{installer.string()};
      const QFontMetrics metrics(popup->m_stcMessage.m_fontCaption);
      // Each line is measured by itself in the popup's own font, because a split message is as
      // wide as its longest line and not as its whole text.
      for (const QString& line : word.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
      EXPECT_TRUE(popup->m_btnOk.isVisible());
      EXPECT_FALSE(popup->m_btnCancel.isVisible());
      popup->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(std::string("updater-closing-") + c.tag + ".png")));
      // Without this the popup would stay open and DoModal below would never return.
      popup->OnBnClickedButtonOk();
      return true;
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(sawDownloading);
    EXPECT_TRUE(handedOverBefore) << "the installer went to the desktop before the popup showed";
    EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{installer.string()});
    const QString path = QString::fromStdString(installer.string());
    // The slash stays with the folder, so a split message ends its first line with "/" and starts
    // the next with the bare file name.
    const QString folder = QString::fromStdString(installer.parent_path().string()) + QLatin1Char('/');
    if (!c.split) {
      EXPECT_EQ(word, AppString("T00246").arg(path));
    } else if (c.tmp.string().size() < 60) {
      EXPECT_EQ(word, AppString("T00246").arg(folder + QLatin1Char('\n') + "setup.exe"));
    } else {
      // The folder shortened in its middle; its start, its end and the name kept.
      const QStringList around = AppString("T00246").split(QStringLiteral("%1"));
      // Two pieces mean the text has exactly one place for the path; the checks below compare what
      // stands on either side of it.
      ASSERT_EQ(around.size(), 2);
      EXPECT_TRUE(word.startsWith(around[0] + folder.left(4))) << word.toStdString();
      EXPECT_TRUE(word.endsWith(QStringLiteral("/\nsetup.exe") + around[1])) << word.toStdString();
      // U+2026 is the ellipsis that stands for the part cut out of the folder.
      EXPECT_TRUE(word.contains(QChar(0x2026))) << word.toStdString();
    }
    // Holds for every case, whole, split or shortened: no line may be wider than the updater's
    // question label.
    EXPECT_LE(widest, dlg.m_stcQuestion.width()) << word.toStdString();
  }
  // The string table is global, and the tests after this one expect English.
  GetAppStringTable().SetLanguage(1);
}

// The program's end while the closing word shows (the session's end, a termination signal: the
// application quits its running loop, as ExitProgram does) ends the popup, the dialog and the
// program's loop; the installer has gone to the desktop.
TEST_F(UpdaterDialog, ProgramEndWhileTheClosingWordShows) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/setup.exe", .body = std::string(5000, 'z')}), 0);
  theApp.m_strInstallerLocation = QString::fromStdString(server_->Url("/dl/setup.exe"));
  CUpdaterDlg dlg;
  bool shown = false;
  bool returned = false;
  // The popup is never answered here; quitting is the only thing that can end it.
  Every([&] {
    CSelectPopupDlg* popup = Popup();
    if (!popup || !popup->isVisible()) return false;
    shown = true;
    QCoreApplication::quit();
    return true;
  });
  // As from the information form: the dialog runs inside the program's loop.
  QTimer::singleShot(0, [&] {
    // Queued before DoModal starts, so it fires inside the dialog's own loop, when the button can
    // be clicked.
    QTimer::singleShot(0, [&] { QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton); });
    dlg.DoModal();
    returned = true;
  });
  // Returns only when the quit has ended the program's loop. The dialog runs inside a callback of
  // that loop, so the popup and the dialog have to unwind first.
  QCoreApplication::exec();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(returned);
  EXPECT_EQ(Popup(), nullptr);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{(folder_ / "setup.exe").string()});
}

TEST_F(UpdaterDialog, ChunkedAsksToRetryAtOnceAndCancelCloses) {
  // A chunked answer has no Content-Length, so the size isn't known when the download starts.
  ASSERT_EQ(server_->AddRoute({.path = "/dl/c.exe", .body = std::string(5000, 'c'), .chunked = true}), 0);
  theApp.m_strInstallerLocation = QString::fromStdString(server_->Url("/dl/c.exe"));
  // With an hour on the watchdog, the retry question can only come from the answer itself.
  CUpdaterDlg dlg(nullptr, std::chrono::hours(1));  // no watchdog in play
  QString question;
  QTimer::singleShot(0, [&] { QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton); });
  Every([&] {
    CSelectPopupDlg* popup = Popup();
    if (!popup) return false;
    question = popup->m_sMessage;
    popup->OnBnClickedButtonCancel();
    return true;
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(question, AppString("T00056"));
  EXPECT_TRUE(launcher::SimOpened().empty());
  // Either the folder was never made or nothing was left in it; both are fine, a partial file is
  // not.
  EXPECT_TRUE(!fs::exists(folder_) || fs::is_empty(folder_));
}

TEST_F(UpdaterDialog, RetryStartsAgainFromZero) {
  const std::string body(80000, 'r');
  // The server stops after 40000 of 80000 bytes, so the bar gets about halfway and then stands
  // still until the watchdog's 300 ms run out.
  ASSERT_EQ(server_->AddRoute({.path = "/dl/r.exe", .body = body, .stallAfter = 40000}), 0);
  theApp.m_strInstallerLocation = QString::fromStdString(server_->Url("/dl/r.exe"));
  CUpdaterDlg dlg(nullptr, std::chrono::milliseconds(300));
  std::vector<int> values;  // every value the bar took
  // The signal comes only when the value changes, so the list is the bar's path: rising, back to 0
  // at the retry, then up to 100.
  QObject::connect(&dlg.m_progressDownload, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
  size_t atRetry = 0;
  int getsAtRetry = 0;
  QTimer::singleShot(0, [&] { QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton); });
  bool retried = false;
  Every([&] {
    CSelectPopupDlg* popup = Popup();
    if (!popup) return false;
    // Any message other than the retry question means the download is through, so the step closes
    // it and stops.
    if (popup->m_sMessage != AppString("T00056")) {
      popup->OnBnClickedButtonOk();  // the closing word
      return true;
    }
    // Asked to retry. On busy cores the watchdog's short period may also run out before a
    // download's first bytes came: such a download is tried again as it stands, and the stall
    // the test means is the one after the first half came.
    const bool halfCame = !values.empty() && *std::max_element(values.begin(), values.end()) > 0;
    // The complete answer replaces the stalling one once, and only after progress was seen.
    // Swapping it earlier would let the first download finish, with no stall to retry from.
    if (!retried && halfCame) {
      retried = true;
      atRetry = values.size();
      getsAtRetry = Gets("/dl/r.exe");
      server_->AddRoute({.path = "/dl/r.exe", .body = body});
    }
    // OK means try again. The step returns false because another popup is still to come, either a
    // further question or the closing word.
    popup->OnBnClickedButtonOk();
    return false;
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  ASSERT_TRUE(retried);
  ASSERT_GT(atRetry, 0u);
  // Makes sure a value was recorded after the retry, since values[atRetry] is read below.
  ASSERT_LT(atRetry, values.size());
  EXPECT_GT(*std::max_element(values.begin(), values.begin() + static_cast<long>(atRetry)), 0);
  // Below 100 shows that the first download really was cut short and didn't finish before the
  // question.
  EXPECT_LT(*std::max_element(values.begin(), values.begin() + static_cast<long>(atRetry)), 100);
  EXPECT_EQ(values[atRetry], 0) << "the second download starts from 0";
  EXPECT_EQ(values.back(), 100);
  // Greater and not exactly one more, because a slow machine may need further retries.
  EXPECT_GT(Gets("/dl/r.exe"), getsAtRetry) << "the retry asks for the file again";
  EXPECT_EQ(launcher::SimOpened().size(), 1u);
}

TEST_F(UpdaterDialog, CancelWhileDownloadingIsSilent) {
  // The stall keeps the download open, so the cancel is sure to meet it unfinished.
  ASSERT_EQ(server_->AddRoute({.path = "/dl/s.exe", .body = std::string(80000, 's'), .stallAfter = 40000}), 0);
  theApp.m_strInstallerLocation = QString::fromStdString(server_->Url("/dl/s.exe"));
  CUpdaterDlg dlg(nullptr, std::chrono::hours(1));
  bool popupSeen = false;
  QTimer::singleShot(0, [&] { QTest::mouseClick(&dlg.m_btnOk, Qt::LeftButton); });
  Every([&] {
    popupSeen = popupSeen || Popup() != nullptr;
    // Waits for visible progress, so that a part of the file has arrived before the cancel and
    // there is something to clean up.
    if (dlg.m_progressDownload.value() <= 0) return false;
    QTest::mouseClick(&dlg.m_btnCancel, Qt::LeftButton);
    return true;
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  // Delivers events still queued when the dialog closed, so that late work of the cancelled
  // download runs before the checks.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(popupSeen);
  // The partly received file must be gone, so that it can't later be taken for a finished
  // installer.
  EXPECT_FALSE(fs::exists(folder_ / "s.exe"));
  EXPECT_TRUE(launcher::SimOpened().empty());
}

}  // namespace
