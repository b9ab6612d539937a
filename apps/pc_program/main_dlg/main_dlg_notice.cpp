// Notices: the reader of the maker's notice list (application object) and the notice board of
// the main window, which picks the notices that apply today, to this version and in this
// country and hands them to the ticker.
#include <QAbstractButton>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/demo_output.h"
#include "app/pc_program_app.h"
#include "controls/notice_static.h"
#include "dbgout/dbgout.h"
#include "http/http.h"
#include "locale/locale.h"
#include "main_dlg/main_dlg.h"
#include "main_dlg/notice_rules.h"
#include "net/net.h"
#include "xml_helpers.h"

#ifndef ZELNOR_NOTICE_URL_DEFAULT
// A build may define its own address. At run time the ZELNOR_NOTICE_URL environment variable takes
// precedence over either.
#define ZELNOR_NOTICE_URL_DEFAULT ""
#endif
#ifndef ZELNOR_WEBSITE_URL_DEFAULT
#define ZELNOR_WEBSITE_URL_DEFAULT ""
#endif

namespace {

namespace xml = zelnor::xml;

// Only an unset variable selects the fallback. One that is set but empty is returned as an empty
// string.
std::string EnvOr(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  return env ? std::string(env) : std::string(fallback);
}

std::wstring W(const QString& s) { return s.toStdWString(); }

// The notice lists are indexed by language code; a code outside them indexes nothing.
bool ValidLanguageCode(int code) { return code >= 0 && code < CStringTable::kLanguageMaps; }

// The current language's notice i; null when the language or the index is out of range.
const CZelnorPCProgramApp::_NOTICE_BOARD* NoticeAt(int index) {
  const int code = theApp.m_UserSetting.m_UserSetting.Language;
  if (!ValidLanguageCode(code)) return nullptr;
  const auto& list = theApp.m_arrNoticeBoard[static_cast<size_t>(code)];
  // The sign is tested before the cast, as a negative index would turn into a huge unsigned one.
  // The pointer returned below points into the vector, so it must not be kept across
  // GatherNoticeXML, which clears and refills the lists.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(index)];
}

}  // namespace

// Loads the notice list over HTTP and sorts its entries by language code into m_arrNoticeBoard.
// The lists are cleared first, so a failure before the board loop leaves them empty. A failure
// inside the loop returns FALSE but keeps the notices appended until then.
BOOL CZelnorPCProgramApp::GatherNoticeXML() {
  constexpr const char* kFn = "CZelnorPCProgramApp::GatherNoticeXML";
  for (auto& list : m_arrNoticeBoard) list.clear();

  std::unique_ptr<xml::XmlDocument> doc;
  if (xml::CreateXmlDocument(&doc) != xml::S_OK || !doc) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: CreateInstance fail.\n");
    return FALSE;
  }
  if (!zelnor::platform::net::InternetGetConnectedState()) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: Network Disconnect.");
    return FALSE;
  }
  std::string address;
  // The configured address is looked up only when the test check returns false; otherwise the one
  // in address is used.
  if (!xml::CheckXMLTest(&address, "testnotice", xml::kAppCheckXMLTest)) {
    address = EnvOr("ZELNOR_NOTICE_URL", ZELNOR_NOTICE_URL_DEFAULT);
  }
  bool loaded = false;
  if (!address.empty()) {
    namespace http = zelnor::platform::http;
    http::Options options;
    // The caller waits for the download, so its time is bounded: 3 s to connect and 10 s in all.
    // The body may have at most 1 MiB (1048576 bytes).
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.totalTimeout = std::chrono::milliseconds(10000);
    options.maxBodyBytes = 1024 * 1024;
    std::string body;
    // An error page is not the list, even when it parses.
    const http::DocumentResult got = http::GetDocument(options, address, &body);
    DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"notice list %hs: %hs, status %d", address.c_str(),
           http::ResultName(got.result), got.status);
    // An empty address, a failed download and a body that does not parse all leave loaded false
    // and share the error exit below.
    if (got.ok()) doc->LoadXml(body, &loaded);
  }
  if (!loaded) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"error: xml parsing fail.");
    return FALSE;
  }

  xml::XmlNode root;
  if (doc->AsNode().SelectSingleNode("/VelmarNotice", &root) != xml::S_OK || !root) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: selectSingleNode(/VelmarNotice)");
    return FALSE;
  }
  std::string value;
  // Attributes are fetched by position, not by name: on the root, 0 is the version and 1 the
  // locale list. Their order in the XML therefore matters.
  if (xml::QVXMLGetNodeAttribute(root, 0, &value) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: get xml version");
    return FALSE;
  }
  // The version is compared as text, so "1.0" or "1.0.1" is refused as well.
  if (value != "1.0.0") {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: not support xml version %hs",
           value.c_str());
    return FALSE;
  }
  if (xml::QVXMLGetNodeAttribute(root, 1, &value) != xml::S_OK) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherNoticeXML]error: get xml locale");
    return FALSE;
  }
  // One country list serves the whole document. GetNoticeLocale splits it at the commas.
  m_strNoticeLocale = QString::fromStdString(value);

  xml::XmlNode board;
  if (doc->AsNode().SelectSingleNode("/VelmarNotice/NoticeBoard", &board) != xml::S_OK || !board) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherUpdateXML]error: selectSingleNode");
    return FALSE;
  }
  // Walks from the first NoticeBoard through the siblings after it without looking at their names,
  // so each node reached here must have a first attribute or the load fails.
  for (; board; board = board.NextSibling()) {
    std::string language;
    if (xml::QVXMLGetNodeAttribute(board, 0, &language) != xml::S_OK) {
      DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherUpdateXML]error: fail to get attribute value.");
      return FALSE;
    }
    const int code = FindLanguageCodeByIso639(m_arrLanguageCode, QString::fromStdString(language));
    // A language outside the table skips just its own board, while a missing attribute or child
    // text ends the whole load.
    if (!ValidLanguageCode(code)) continue;
    for (xml::XmlNode item = board.FirstChild(); item; item = item.NextSibling()) {
      std::string attrs[3];
      for (int i = 0; i < 3; ++i) {
        if (xml::QVXMLGetNodeAttribute(item, i, &attrs[i]) != xml::S_OK) {
          DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherUpdateXML]error: fail to get attribute value.");
          return FALSE;
        }
      }
      std::string link, content;
      if (xml::QVXMLGetNodeText(item, "NoticeLink", &link) != xml::S_OK) {
        DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherUpdateXML]error: fail to get link.");
        return FALSE;
      }
      if (xml::QVXMLGetNodeText(item, "NoticeContent", &content) != xml::S_OK) {
        DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"[GatherUpdateXML]error: fail to get content.");
        return FALSE;
      }
      // The braces fill _NOTICE_BOARD by position: three attributes in document order, then link
      // and content. Reordering the fields of that type would mix up the values without a compile
      // error, as all five are strings.
      m_arrNoticeBoard[static_cast<size_t>(code)].push_back(
          {QString::fromStdString(attrs[0]), QString::fromStdString(attrs[1]), QString::fromStdString(attrs[2]),
           QString::fromStdString(link), QString::fromStdString(content)});
    }
  }
  return TRUE;
}

// Reads the lists as they stand, so GatherNoticeXML has to run first. If it failed or nothing
// applies, the fall-back notice is shown.
void CZelnorPCProgramDlg::BuildNoticeBoard() {
  int count = 0;
  const int code = theApp.m_UserSetting.m_UserSetting.Language;
  if (ValidLanguageCode(code)) {
    const auto& list = theApp.m_arrNoticeBoard[static_cast<size_t>(code)];
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
      // The tests take the index, not the notice, and those that need the notice look it up again
      // through NoticeAt. They stop at the first that fails, so an out-of-date notice leaves no
      // version lines in the trace.
      if (GetNoticeDate(i) && GetNoticeVersion(i) && GetNoticeLocale(i) && GetNoticeType(i) &&
          !list[static_cast<size_t>(i)].content.isEmpty()) {
        const auto& notice = list[static_cast<size_t>(i)];
        m_pNoticeStatic->AddNotice(notice.content, notice.link, notice.type);
        DemoLine(QStringLiteral("notice (") + notice.type + QStringLiteral("): ") + notice.content);
        ++count;
      }
    }
  }
  // The fall-back bypasses the filters; its type "Notice" would not pass GetNoticeType, which
  // compares case-sensitively with "notice".
  if (count == 0) {
    m_pNoticeStatic->AddNotice(theApp.m_StringTable.GetString(QStringLiteral("T00279")),
                               QString::fromStdString(EnvOr("ZELNOR_WEBSITE_URL", ZELNOR_WEBSITE_URL_DEFAULT)),
                               QStringLiteral("Notice"));
    DemoLine(QStringLiteral("notice: none to show, the fall-back notice instead"));
    count = 1;
  }
  // Stepping on makes sense from two notices up; the fall-back alone leaves the button disabled.
  m_btnNextNotice.setEnabled(count > 1);
  if (count > 0) m_pNoticeStatic->StartNotice();
  m_pNoticeStatic->setGeometry(20, 412, 660, 20);
}

bool CZelnorPCProgramDlg::GetNoticeType(int index) {
  const auto* notice = NoticeAt(index);
  return notice && (notice->type == QLatin1String("notice") || notice->type == QLatin1String("event"));
}

bool CZelnorPCProgramDlg::GetNoticeDate(int index) {
  constexpr const char* kFn = "CZelnorPCProgramDlg::GetNoticeDate";
  const auto* notice = NoticeAt(index);
  if (!notice) return false;
  const zelnor::platform::locale::Date date = zelnor::platform::locale::Today();
  // Packs the date into one number whose numeric order is calendar order: 7 March 2024 gives
  // 20240000 + 300 + 7 = 20240307.
  const int64_t today = int64_t{date.year} * 10000 + date.month * 100 + date.day;
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"today : %lld", static_cast<long long>(today));
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"xml date : %s", W(notice->date).c_str());
  const std::optional<zelnor::pc::NoticeRange> range = zelnor::pc::ParseNoticeDateRange(notice->date.toStdString());
  // A date text that cannot be parsed hides the notice instead of showing it without limit.
  if (!range) return false;
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L" '~' State : %d", range->tildeState);
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"XML day : %lld", static_cast<long long>(range->values[0]));
  if (range->values.size() >= 2) {
    DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"XML end day : %lld", static_cast<long long>(range->values[1]));
  }
  return zelnor::pc::NoticeRangeHolds(*range, today);
}

bool CZelnorPCProgramDlg::GetNoticeVersion(int index) {
  constexpr const char* kFn = "CZelnorPCProgramDlg::GetNoticeVersion";
  const auto* notice = NoticeAt(index);
  if (!notice) return false;
  // The program's own version: its first three numbers, combined as the notice's are.
  std::vector<std::string> parts;
  for (const QString& part : theApp.GetBinaryVersion().split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    parts.push_back(part.toStdString());
  }
  while (parts.size() < 3) parts.push_back("0");
  const std::optional<int64_t> program = zelnor::pc::CombineNoticeVersion(parts[0], parts[1], parts[2]);
  if (!program) return false;
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Calculated binary version : %lld", static_cast<long long>(*program));
  const std::optional<zelnor::pc::NoticeRange> range =
      zelnor::pc::ParseNoticeVersionRange(notice->version.toStdString());
  if (!range) return false;
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Calculated XML version : %lld", static_cast<long long>(range->values[0]));
  if (range->values.size() >= 2) {
    DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Calculated XML end version : %lld",
           static_cast<long long>(range->values[1]));
  }
  return zelnor::pc::NoticeRangeHolds(*range, *program);
}

// The index is ignored because the country list belongs to the whole document, so the answer is
// the same for each notice.
bool CZelnorPCProgramDlg::GetNoticeLocale(int) {
  const QString country = QString::fromStdString(zelnor::platform::locale::SystemCountry());
  const QStringList entries = theApp.m_strNoticeLocale.split(QLatin1Char(','), Qt::SkipEmptyParts);
  // Only the first ten non-empty entries count; an eleventh country is not looked at.
  for (int i = 0; i < entries.size() && i < 10; ++i) {
    // Entries are compared exactly and not trimmed, so the list has to be written without spaces:
    // "KR,US" matches US, "KR, US" does not. An unknown system country matches nothing.
    if (!country.isEmpty() && entries[i] == country) return true;
  }
  return false;
}
