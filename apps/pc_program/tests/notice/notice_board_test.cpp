// The notice reader against the fake HTTP server and the notice board it feeds, with today,
// the program's version and the PC's country injected: which notices reach the ticker for
// each date, version and country range, the documents that are refused, and the fall-back.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "app/pc_program_app.h"
#include "controls/notice_static.h"
#include "fake_http_server_control.h"
#include "launcher/launcher.h"
#include "locale/locale.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "registry/registry.h"
#include "shell/message_box.h"

namespace plocale = zelnor::platform::locale;
namespace launcher = zelnor::platform::launcher;
using namespace zelnor::platform;  // registry

namespace {

constexpr char kPath[] = "/product/zelnor/notice/pc_program/notice_msg.xml";
// SetUp exports this as ZELNOR_WEBSITE_URL, and the fall-back notice must carry it as its link.
constexpr char kWebsite[] = "https://web.example/";
// One number serves twice: as the string table's language and as the code in m_UserSetting that
// picks the notice board.
constexpr int kEnglish = 1;

// A notice element of the English board.
std::string Notice(const std::string& version, const std::string& date, const std::string& content,
                   const std::string& type = "notice", const std::string& link = "") {
  // Keep the order version, date, type. The failure cases below use made-up attribute names (a, b,
  // c) and still expect the reader to get as far as the missing link, so it is the position that
  // counts, not the name.
  return "<Notice version=\"" + version + "\" date=\"" + date + "\" type=\"" + type + "\"><NoticeLink>" + link +
         "</NoticeLink><NoticeContent>" + content + "</NoticeContent></Notice>";
}

// Puts otherBoards ahead of the English board, so a test with an extra board also checks that
// reading goes on past it. The default format 1.0.0 is the accepted one; 1.0.1 is refused.
std::string Document(const std::string& locales, const std::string& englishNotices,
                     const std::string& format = "1.0.0", const std::string& otherBoards = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VelmarNotice version=\"" + format + "\" locale=\"" +
         locales + "\">\n" + otherBoards + "<NoticeBoard language=\"en\">\n" + englishNotices +
         "\n</NoticeBoard>\n</VelmarNotice>\n";
}

// Both ranges are open upwards and start below the versions and dates used in these tests, so
// whether the notice shows depends on its type, the country list and the board's language alone.
std::string Any(const std::string& content, const std::string& type = "notice") {
  return Notice("0.0.0~", "2000-01-01~", content, type);
}

// Runs the real path from an HTTP GET through GatherNoticeXML and BuildNoticeBoard to the ticker's
// entries. The reader keeps its results in the global theApp, so SetUp and TearDown must put that
// state, the registry key and the server's routes back, or one test would feed the next.
class NoticeBoard : public ::testing::Test {
 protected:
  // One server lives for the whole suite. Its routes therefore outlast a test, and SetUp clears
  // them before the next one adds its own.
  static void SetUpTestSuite() {
    server_ = new zelnor::testing::FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    ASSERT_TRUE(theApp.m_StringTable.InitStringTable(QString::fromUtf8(bin ? bin : ".") +
                                                     "/string/string_table.xml"));
    // The cases change m_UserSetting's language but not the string table's, so the fall-back text
    // stays the English one throughout, even in the cases for language 0, 150 or 200.
    theApp.m_StringTable.SetLanguage(kEnglish);
    setenv("ZELNOR_NOTICE_URL", server_->Url(kPath).c_str(), 1);
    setenv("ZELNOR_WEBSITE_URL", kWebsite, 1);
    zelnor::platform::net::SetSimConnected(true);
    // With the simulated launcher a clicked link is recorded instead of opened. The record is
    // cleared here because the link test compares it as a whole.
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    plocale::SetSimCountry("KR");
    plocale::SetSimToday({2015, 3, 15});
    theApp.m_strBinaryVersion = QStringLiteral("1.2.3.0");
    // The reader turns a board's language attribute into a code through this list. Japanese is
    // left out on purpose of the count here: the demo test has to add "ja" itself, and "xx" is
    // never present, which makes it the unknown language.
    theApp.m_arrLanguageCode = {
        {0, QStringLiteral("한국어"), QStringLiteral("Korea"), QStringLiteral("korean"), QStringLiteral("ko")},
        {kEnglish, QStringLiteral("English"), QStringLiteral("USA"), QStringLiteral("english"), QStringLiteral("en")},
        // A language list may carry a code the notice lists do not have.
        {150, QStringLiteral("Far"), QStringLiteral("Far"), QStringLiteral("far"), QStringLiteral("zz")},
    };
    theApp.m_UserSetting.m_UserSetting.Language = kEnglish;
    // A testnotice value left under this key would replace the address set above, and the tests
    // would read some other document.
    GetRegistry().DeleteKey(RegRoot::CurrentUser, "SOFTWARE\\Zelnor Windows Server");
    server_->ClearRoutes();
    // The dialog is constructed but Create() is not called: BuildNoticeBoard and the ticker work
    // on the bare object, so no started core or shown window is needed here.
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
  }
  void TearDown() override {
    dlg_.reset();
    // The gathered notices live in theApp and not in the dialog, so destroying the dialog does not
    // remove them.
    for (auto& list : theApp.m_arrNoticeBoard) list.clear();
    theApp.m_strNoticeLocale.clear();
    GetRegistry().DeleteKey(RegRoot::CurrentUser, "SOFTWARE\\Zelnor Windows Server");
  }
  // The table loops call this again for the same path without clearing the routes, so they rely on
  // the newest route being the one that answers.
  void Serve(const std::string& body, int status = 200) {
    zelnor::testing::FakeHttpServer::Route route;
    route.path = kPath;
    route.status = status;
    route.headers = {"Content-Type: text/xml"};
    route.body = body;
    // A failed ASSERT in a helper returns from the helper only; the calling test still goes on to
    // its Build().
    ASSERT_EQ(server_->AddRoute(route), 0);
  }
  // Gathers and builds; the texts on the ticker.
  std::vector<std::string> Build() {
    gathered_ = theApp.GatherNoticeXML();
    // Empties the ticker first, so that in a loop over cases the returned texts come from this
    // build alone.
    dlg_->m_pNoticeStatic->RemoveAllNotices();
    dlg_->BuildNoticeBoard();
    std::vector<std::string> texts;
    for (const auto& entry : dlg_->m_pNoticeStatic->Entries()) texts.push_back(entry->m_strText.toStdString());
    return texts;
  }
  std::string Fallback() const { return theApp.m_StringTable.GetString(QStringLiteral("T00279")).toStdString(); }
  // Counts the requests for kPath since the server's log began, so callers compare a count from
  // before with one from after. If the log cannot be read the count is 0.
  size_t Gets() {
    size_t n = 0;
    for (const auto& r : server_->Requests().value_or(std::vector<zelnor::testing::FakeHttpServer::Request>{})) {
      if (r.target == kPath) ++n;
    }
    return n;
  }

  static zelnor::testing::FakeHttpServer* server_;
  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  bool gathered_ = false;
};
zelnor::testing::FakeHttpServer* NoticeBoard::server_ = nullptr;

// One row of the table: a document plus the PC it is read on. A notice shows when the date,
// version, country, type and language all fit, and most rows vary one of these and keep the others
// fitting.
struct BoardCase {
  const char* name;
  std::string document;
  plocale::Date today;
  const char* version;  // the program's own
  const char* country;
  // Wider than the setting it goes into, which is a uint8_t, so values must stay within 0 to 255.
  // 150 and 200 fit there but lie outside the notice lists.
  int language;
  std::vector<std::string> shown;  // empty: the fall-back alone
};

// Both ends of a range belong to it: 2015-03-01~2015-03-31 shows on 1 and 31 March, not on 28
// February or 1 April. A range that cannot be read drops its notice, whereas a wrong format
// version refuses the whole document.
TEST_F(NoticeBoard, ShowsTheNoticesThatApplyElseTheFallBack) {
  const std::string kr = "KR";
  // Versions are compared as one 64-bit number in which the major part weighs 100,000,000. Major
  // 92233720368 gives 9,223,372,036,800,000,000, just under the signed limit of
  // 9,223,372,036,854,775,807, and one more would pass it. The fourth part takes no part: 1.2.3
  // matches a program at 1.2.3.9. Country entries are compared untrimmed, so " JP" is not JP, and
  // the first ten count.
  const BoardCase cases[] = {
      // Dates: exact, from, up to, both ends.
      {"exact day", Document(kr, Notice("0.0.0~", "2015-03-01", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {"A"}},
      {"exact, next day", Document(kr, Notice("0.0.0~", "2015-03-01", "A")), {2015, 3, 2}, "1.2.3.0", "KR", 1, {}},
      {"exact, day before", Document(kr, Notice("0.0.0~", "2015-03-01", "A")), {2015, 2, 28}, "1.2.3.0", "KR", 1, {}},
      {"from, first day", Document(kr, Notice("0.0.0~", "2015-03-01~", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {"A"}},
      {"from, a year on", Document(kr, Notice("0.0.0~", "2015-03-01~", "A")), {2016, 1, 1}, "1.2.3.0", "KR", 1, {"A"}},
      {"from, day before", Document(kr, Notice("0.0.0~", "2015-03-01~", "A")), {2015, 2, 28}, "1.2.3.0", "KR", 1, {}},
      {"up to, last day", Document(kr, Notice("0.0.0~", "~2015-03-01", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {"A"}},
      {"up to, earlier", Document(kr, Notice("0.0.0~", "~2015-03-01", "A")), {2014, 12, 31}, "1.2.3.0", "KR", 1, {"A"}},
      {"up to, day after", Document(kr, Notice("0.0.0~", "~2015-03-01", "A")), {2015, 3, 2}, "1.2.3.0", "KR", 1, {}},
      {"March, 1st", Document(kr, Notice("0.0.0~", "2015-03-01~2015-03-31", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {"A"}},
      {"March, 31st", Document(kr, Notice("0.0.0~", "2015-03-01~2015-03-31", "A")), {2015, 3, 31}, "1.2.3.0", "KR", 1, {"A"}},
      {"March, Feb 28", Document(kr, Notice("0.0.0~", "2015-03-01~2015-03-31", "A")), {2015, 2, 28}, "1.2.3.0", "KR", 1, {}},
      {"March, Apr 1", Document(kr, Notice("0.0.0~", "2015-03-01~2015-03-31", "A")), {2015, 4, 1}, "1.2.3.0", "KR", 1, {}},
      {"doubled separators", Document(kr, Notice("1..2..3", "2015--03--01~~", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {"A"}},
      // Versions.
      {"up to 1.2.3, at 1.2.3", Document(kr, Notice("~1.2.3", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"A"}},
      {"up to 1.2.3, at 1.2.4", Document(kr, Notice("~1.2.3", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.4.0", "KR", 1, {}},
      {"exact version", Document(kr, Notice("1.2.3", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.9", "KR", 1, {"A"}},
      {"from 1.3.0", Document(kr, Notice("1.3.0~", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"between", Document(kr, Notice("1.0.0~2.0.0", "2000-01-01~", "A")), {2015, 3, 15}, "2.0.0.0", "KR", 1, {"A"}},
      {"two-number version", Document(kr, Notice("1.2", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"slashed date", Document(kr, Notice("0.0.0~", "2015/03/01", "A")), {2015, 3, 1}, "1.2.3.0", "KR", 1, {}},
      // Past 32 bits: major 25 is 2,500,000,000.
      {"25.0.0 exact", Document(kr, Notice("25.0.0", "2000-01-01~", "A")), {2015, 3, 15}, "25.0.0.0", "KR", 1, {"A"}},
      {"up to 24.9.9 at 25", Document(kr, Notice("~24.9.9", "2000-01-01~", "A")), {2015, 3, 15}, "25.0.0.0", "KR", 1, {}},
      {"from 22 at 25", Document(kr, Notice("22.0.0~", "2000-01-01~", "A")), {2015, 3, 15}, "25.0.1.0", "KR", 1, {"A"}},
      {"from 25.0.2 at 25.0.1", Document(kr, Notice("25.0.2~", "2000-01-01~", "A")), {2015, 3, 15}, "25.0.1.0", "KR", 1, {}},
      // A 12-digit part: fits 64 bits, or does not and the notice is dropped.
      {"12-digit major end", Document(kr, Notice("0.0.0~999999999999.0.0", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"largest major that fits", Document(kr, Notice("0.0.0~92233720368.0.0", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"A"}},
      {"12-digit build", Document(kr, Notice("1.2.0~1.2.999999999999", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"A"}},
      {"30-digit part", Document(kr, Notice("0.0.0~1.0.999999999999999999999999999999", "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      // Ranges of many thousands of characters from the network are no ranges (and no crash).
      {"100,000-digit version", Document(kr, Notice("1.2." + std::string(100000, '3'), "2000-01-01~", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"100,000-digit date", Document(kr, Notice("0.0.0~", "2000-01-" + std::string(100000, '1'), "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"huge year", Document(kr, Notice("0.0.0~", "2000-01-01~99999999999999999999-01-01", "A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      // Countries.
      {"KR,JP on a Japanese PC", Document("KR,JP", Any("A")), {2015, 3, 15}, "1.2.3.0", "JP", 1, {"A"}},
      {"without the PC's country", Document("KR,JP", Any("A")), {2015, 3, 15}, "1.2.3.0", "US", 1, {}},
      {"space after the comma", Document("KR, JP", Any("A")), {2015, 3, 15}, "1.2.3.0", "JP", 1, {}},
      {"tenth entry counts", Document("A1,A2,A3,A4,A5,A6,A7,A8,A9,JP,US", Any("A")), {2015, 3, 15}, "1.2.3.0", "JP", 1, {"A"}},
      {"eleventh does not", Document("A1,A2,A3,A4,A5,A6,A7,A8,A9,A10,JP", Any("A")), {2015, 3, 15}, "1.2.3.0", "JP", 1, {}},
      {"empty parts skipped", Document(",,KR", Any("A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"A"}},
      {"empty list", Document("", Any("A")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"no country on the PC", Document("KR", Any("A")), {2015, 3, 15}, "1.2.3.0", "", 1, {}},
      // Types and contents; order kept.
      {"types", Document(kr, Any("N", "notice") + Any("E", "event") + Any("I", "info") + Any("C", "Notice")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"N", "E"}},
      {"empty content", Document(kr, Any("") + Any("B")), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"B"}},
      // Languages: the board of the user's language; codes outside the lists index nothing.
      {"Korean board", Document(kr, Any("en"), "1.0.0", "<NoticeBoard language=\"ko\">" + Any("ko") + "</NoticeBoard>"), {2015, 3, 15}, "1.2.3.0", "KR", 0, {"ko"}},
      {"language 200", Document(kr, Any("en")), {2015, 3, 15}, "1.2.3.0", "KR", 200, {}},
      {"language 150 of the list", Document(kr, Any("en"), "1.0.0", "<NoticeBoard language=\"zz\">" + Any("zz") + "</NoticeBoard>"), {2015, 3, 15}, "1.2.3.0", "KR", 150, {}},
      {"unknown board language", Document(kr, Any("en"), "1.0.0", "<NoticeBoard language=\"xx\">" + Any("xx") + "</NoticeBoard>"), {2015, 3, 15}, "1.2.3.0", "KR", 1, {"en"}},
      // Refused documents.
      {"format 1.0.1", Document(kr, Any("A"), "1.0.1"), {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
      {"not XML", "<VelmarNotice", {2015, 3, 15}, "1.2.3.0", "KR", 1, {}},
  };
  // theApp is not cleared between rows, so order matters: the refused documents come right after a
  // row that showed "en". Their expected fall-back also proves that a failed gather leaves no
  // notices of the previous document behind.
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.document);
    plocale::SetSimToday(c.today);
    plocale::SetSimCountry(c.country);
    theApp.m_strBinaryVersion = QString::fromLatin1(c.version);
    theApp.m_UserSetting.m_UserSetting.Language = static_cast<uint8_t>(c.language);
    const std::vector<std::string> texts = Build();
    // An empty list in the row stands for the fall-back, because the ticker is never left without
    // an entry.
    const std::vector<std::string> expected = c.shown.empty() ? std::vector<std::string>{Fallback()} : c.shown;
    EXPECT_EQ(texts, expected);
    // The button has a use only with a second notice to go to: {"N", "E"} enables it, a lone
    // notice or the fall-back disables it.
    EXPECT_EQ(dlg_->m_btnNextNotice.isEnabled(), expected.size() > 1);
    EXPECT_EQ(dlg_->m_pNoticeStatic->geometry(), QRect(20, 412, 660, 20));
    // Right after a build just the first entry is on the strip, also when two were added; the
    // second comes in by scrolling.
    EXPECT_EQ(dlg_->m_pNoticeStatic->VisibleList(), std::vector<int>{0});
  }
}

// The board exists but holds no notices, so this is the fall-back of a readable document, not of a
// failure.
TEST_F(NoticeBoard, TheFallBackLinksTheWebSiteWithTypeNotice) {
  Serve(Document("KR", ""));
  ASSERT_EQ(Build(), std::vector<std::string>{Fallback()});
  const CTextFrame& entry = *dlg_->m_pNoticeStatic->Entries()[0];
  EXPECT_EQ(entry.m_strLink.toStdString(), kWebsite);
  // The capital N differs from the "notice" of the documents. The reader drops a notice typed
  // "Notice", as the types row shows, but the fall-back does not pass through the reader.
  EXPECT_EQ(entry.m_strType.toStdString(), "Notice");
  EXPECT_EQ(NoticeStatic::IconIdForType(entry.m_strType), 228u);
  EXPECT_EQ(dlg_->m_pNoticeStatic->Step(), 0);  // alone: it stands still
}

// Each row breaks one step of the reading, in the network, the address, the answer or the
// document's structure, and names the log line of that step. In the last three rows a single bad
// notice makes the whole gather fail.
TEST_F(NoticeBoard, FailuresLogTheirLineAndLeaveTheFallBack) {
  const struct {
    const char* name;
    std::string document;
    int status;
    bool connected;
    const char* url;  // null: the server's
    // Looked for as a part of the captured log, so other lines around it do no harm.
    const char* line;
    // The GETs this row may cause. 0 shows that the reader gave up before asking the server; 1
    // shows that it asked once and did not try again after the failure.
    size_t gets;
  } cases[] = {
      {"format 1.0.1", Document("KR", Any("A"), "1.0.1"), 200, true, nullptr,
       "[GatherNoticeXML]error: not support xml version 1.0.1", 1},
      {"no network", Document("KR", Any("A")), 200, false, nullptr, "[GatherNoticeXML]error: Network Disconnect.", 0},
      {"no address", Document("KR", Any("A")), 200, true, "", "error: xml parsing fail.", 0},
      {"not found, even with a list as its page", Document("KR", Any("A")), 404, true, nullptr,
       "error: xml parsing fail.", 1},
      {"other root", "<Other a=\"1.0.0\" b=\"KR\"/>", 200, true, nullptr,
       "[GatherNoticeXML]error: selectSingleNode(/VelmarNotice)", 1},
      {"no boards", "<VelmarNotice v=\"1.0.0\" l=\"KR\"/>", 200, true, nullptr,
       "[GatherUpdateXML]error: selectSingleNode", 1},
      {"no locale attribute", "<VelmarNotice v=\"1.0.0\"><NoticeBoard language=\"en\"/></VelmarNotice>", 200, true,
       nullptr, "[GatherNoticeXML]error: get xml locale", 1},
      {"notice without type", Document("KR", "<Notice a=\"0.0.0~\" b=\"2000-01-01~\"><NoticeLink/><NoticeContent>A</NoticeContent></Notice>"),
       200, true, nullptr, "[GatherUpdateXML]error: fail to get attribute value.", 1},
      {"notice without link", Document("KR", "<Notice a=\"0.0.0~\" b=\"2000-01-01~\" c=\"notice\"><NoticeContent>A</NoticeContent></Notice>"),
       200, true, nullptr, "[GatherUpdateXML]error: fail to get link.", 1},
      {"notice without content", Document("KR", "<Notice a=\"0.0.0~\" b=\"2000-01-01~\" c=\"notice\"><NoticeLink/></Notice>"),
       200, true, nullptr, "[GatherUpdateXML]error: fail to get content.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.document, c.status);
    zelnor::platform::net::SetSimConnected(c.connected);
    if (c.url) setenv("ZELNOR_NOTICE_URL", c.url, 1);
    // Earlier rows have already left requests in the server's log, so the row is judged by the
    // difference.
    const size_t before = Gets();
    zelnor_test::LogCapture capture;
    const std::vector<std::string> texts = Build();
    const std::string log = capture.Stop();
    EXPECT_FALSE(gathered_);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(texts, std::vector<std::string>{Fallback()});
    EXPECT_EQ(Gets() - before, c.gets);
    // Undoes the row's changes. Without this the rows after "no network" would fail for lack of a
    // connection and never reach the step they are meant to break.
    zelnor::platform::net::SetSimConnected(true);
    setenv("ZELNOR_NOTICE_URL", server_->Url(kPath).c_str(), 1);
  }
}

// Unlike the faults above, a language missing from the list is no error: the gather succeeds and
// logs nothing. The unknown board stands before the English one, so stopping at it would lose
// "en".
TEST_F(NoticeBoard, UnknownBoardLanguageIsSkippedSilently) {
  Serve(Document("KR", Any("en"), "1.0.0", "<NoticeBoard language=\"xx\">" + Any("xx") + "</NoticeBoard>"));
  zelnor_test::LogCapture capture;
  EXPECT_EQ(Build(), std::vector<std::string>{"en"});
  const std::string log = capture.Stop();
  EXPECT_TRUE(gathered_);
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// Both addresses serve a valid document with different text, so the text on the ticker tells which
// one was read. The registry value must win although ZELNOR_NOTICE_URL is set as well.
TEST_F(NoticeBoard, TheRegistryTestValueReplacesTheAddress) {
  const std::string other = "/other/notice.xml";
  zelnor::testing::FakeHttpServer::Route route;
  route.path = other;
  route.body = Document("KR", Any("from the test address"));
  ASSERT_EQ(server_->AddRoute(route), 0);
  Serve(Document("KR", Any("built-in")));
  const std::string url = server_->Url(other);
  std::vector<uint8_t> data;
  // Builds the string as the registry stores it: UTF-16 with the low byte first and a closing null
  // character. "h" becomes 0x68 0x00. Adding a plain zero byte is right only because the URL is
  // ASCII.
  for (char ch : url + std::string(1, '\0')) {
    data.push_back(static_cast<uint8_t>(ch));
    data.push_back(0);
  }
  ASSERT_EQ(GetRegistry().SetValue(RegRoot::CurrentUser, "SOFTWARE\\Zelnor Windows Server", "testnotice",
                                   RegValue{kRegSz, data}),
            RegStatus::Ok);
  EXPECT_EQ(Build(), std::vector<std::string>{"from the test address"});
}

// Both links are really clicked and the launcher's record is compared as a whole, so the file link
// has to be missing from it and the web link has to be there exactly once.
TEST_F(NoticeBoard, OnlyWebLinksOpenOnAClick) {
  Serve(Document("KR", Notice("0.0.0~", "2000-01-01~", "local", "notice", "file:///etc/passwd") +
                           Notice("0.0.0~", "2000-01-01~", "web", "event", "https://example.com/event")));
  ASSERT_EQ(Build(), (std::vector<std::string>{"local", "web"}));
  NoticeStatic& ticker = *dlg_->m_pNoticeStatic;
  // From here the scrolling is driven by the OnScrollTick calls below, so the positions do not
  // depend on how fast the test runs.
  ticker.SetManualTimers(true);
  EXPECT_TRUE(dlg_->m_btnNextNotice.isEnabled());
  for (int step = 0; step < 2; ++step) {
    // Let the leftmost entry reach its pause, hover it and click.
    for (int i = 0; i < 1000 && ticker.ScrollTimerActive(); ++i) ticker.OnScrollTick();
    const int entry = ticker.VisibleList().front();
    const int x = ticker.Entries()[static_cast<size_t>(entry)]->m_arrX.front();
    ticker.OnMouseMoveAt(QPoint(x + 2, 8));
    // Makes sure the click lands on the entry. Otherwise a missed click would look the same as a
    // link that was refused.
    ASSERT_EQ(ticker.HoveredIndex(), entry);
    ticker.OnStnClicked();
    ticker.OnMouseLeave();
    // Moves on to the second notice, so the first round clicks "local" and the second "web".
    dlg_->OnBnClickedButtonNextNotice();
  }
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{"https://example.com/event"});
}

// The document the demo serves: both notices of each language show in the usual countries.
TEST_F(NoticeBoard, TheDemoDocumentScrollsTwoNoticesPerLanguage) {
  // The path comes from the build as a macro. The test reads the demo's own file, so an edit there
  // that breaks a language or a country range shows up here.
  std::ifstream file(ZELNOR_DEMO_NOTICE_FILE);
  ASSERT_TRUE(file) << ZELNOR_DEMO_NOTICE_FILE;
  std::stringstream text;
  text << file.rdbuf();
  Serve(text.str());
  plocale::SetSimToday({2026, 12, 14});
  // SetUp's list has no Japanese, and without this entry the "ja" board would be skipped as
  // unknown. SetUp assigns the list anew, so the addition does not reach other tests.
  theApp.m_arrLanguageCode.push_back(
      {2, QStringLiteral("日本語"), QStringLiteral("日本"), QStringLiteral("japanese"), QStringLiteral("ja")});
  for (const char* country : {"KR", "US", "JP", "GB", "DE"}) {
    for (int language : {0, 1, 2}) {
      SCOPED_TRACE(std::string(country) + " " + std::to_string(language));
      plocale::SetSimCountry(country);
      theApp.m_UserSetting.m_UserSetting.Language = static_cast<uint8_t>(language);
      const std::vector<std::string> texts = Build();
      // Has to end the test on failure, because entries 0 and 1 are indexed below. Two entries
      // also rule out the fall-back, which stands alone.
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_NE(texts[0], Fallback());
      EXPECT_TRUE(dlg_->m_btnNextNotice.isEnabled());
      EXPECT_EQ(dlg_->m_pNoticeStatic->Entries()[0]->m_strType, QStringLiteral("notice"));
      EXPECT_EQ(dlg_->m_pNoticeStatic->Entries()[1]->m_strType, QStringLiteral("event"));
    }
  }
}

}  // namespace
