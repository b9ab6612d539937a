// The tray program's XML documents: the string table and language list beside the program,
// and the update information and notice list from the web server, which are outside bytes;
// and the standalone server's version file from the update server.
// Whatever they hold, reading them as the readers do must not crash, and the helpers must
// keep their promises (trimmed texts, attributes by position, children walks and lists alike).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "main_dlg/notice_rules.h"
#include "srv_version_file.h"
#include "update_xml_parser.h"
#include "xml_dom.h"
#include "xml_helpers.h"

namespace {

using namespace zelnor::xml;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckTrimmed(const std::string& s) {
  CHECK(s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back())));
}

void CheckAttributes(const XmlNode& node) {
  long count = 0;
  HRESULT hr = node.GetAttributeCount(&count);
  CHECK(hr == S_OK || hr == S_FALSE);
  CHECK(count >= 0);
  for (long i = 0; i <= count; ++i) {
    std::string value;
    HRESULT got = QVXMLGetNodeAttribute(node, i, &value);
    CHECK((got == S_OK) == (hr == S_OK && i < count));
  }
}

// Every node a children walk reaches, the way the language list and the notice boards are
// walked; the list form (update reader) must give the same nodes.
void Walk(const XmlNode& top) {
  std::vector<XmlNode> stack{top};
  while (!stack.empty()) {
    XmlNode node = stack.back();
    stack.pop_back();
    (void)node.NodeName();
    CheckTrimmed(node.Text());
    CheckAttributes(node);
    XmlNodeList list = node.ChildNodes();
    long walked = 0;
    for (XmlNode c = node.FirstChild(); c; c = c.NextSibling()) {
      XmlNode listed = list.NextNode();
      CHECK(listed == c);
      stack.push_back(c);
      ++walked;
    }
    CHECK(walked == list.Length());
    CHECK(!list.NextNode());
  }
}

void ReadStringTable(const XmlNode& doc) {
  XmlNodeList records;
  if (doc.SelectNodes("/data-set/record", &records) != S_OK) return;
  for (long i = 0; i < records.Length(); ++i) {
    XmlNode record;
    CHECK(records.Item(i, &record) == S_OK);
    for (const char* column : {"ID", "korean", "english", "japanese"}) {
      XmlNode child;
      HRESULT hr = record.SelectSingleNode(column, &child);
      CHECK((hr == S_OK) == static_cast<bool>(child));
      if (child) CheckTrimmed(child.Text());
    }
  }
}

void ReadLanguageList(const XmlNode& doc) {
  XmlNode root;
  if (doc.SelectSingleNode("/zelnor_language_codes", &root) != S_OK) return;
  for (XmlNode entry = root.FirstChild(); entry; entry = entry.NextSibling()) {
    for (const char* field : {"code", "name", "nationality", "eng", "iso639"}) {
      std::string text;
      if (QVXMLGetNodeText(entry, field, &text) != S_OK) break;
      CheckTrimmed(text);
    }
  }
}

void ReadNotices(const XmlNode& doc) {
  XmlNode board;
  if (doc.SelectSingleNode("/VelmarNotice/NoticeBoard", &board) != S_OK) return;
  for (; board; board = board.NextSibling()) {
    std::string value;
    QVXMLGetNodeAttribute(board, 0, &value);
    for (XmlNode notice = board.FirstChild(); notice; notice = notice.NextSibling()) {
      std::string ranges[2];
      for (long i = 0; i < 3; ++i) QVXMLGetNodeAttribute(notice, i, i < 2 ? &ranges[i] : &value);
      QVXMLGetNodeText(notice, "NoticeLink", &value);
      QVXMLGetNodeText(notice, "NoticeContent", &value);
      // The board's tests of a notice: its version range, then its date range.
      for (int i = 0; i < 2; ++i) {
        const auto range = i == 0 ? zelnor::pc::ParseNoticeVersionRange(ranges[0])
                                  : zelnor::pc::ParseNoticeDateRange(ranges[1]);
        if (!range) continue;
        CHECK(range->values.size() == 1 || range->values.size() == 2);
        CHECK(range->tildeState >= 0 && range->tildeState <= 2);
        (void)zelnor::pc::NoticeRangeHolds(*range, i == 0 ? 100020003 : 20150315);
      }
    }
  }
}

// The update reader's chains, as the gather runs them for two Windows versions.
void ReadUpdateAsTheProgramDoes(std::string_view bytes) {
  CUpdateXmlParser parser(bytes);
  if (!parser.m_bInit) return;
  for (const auto& [major, minor] : {std::pair<unsigned, unsigned>{6, 1}, {10, 0}}) {
    (void)parser.ZelnorUpdateInfo().Info("OSName", "windows").SelectOsVersion(major, minor).GetVersion();
    CHECK(!parser.m_pCurrentNode);
    (void)parser.ZelnorUpdateInfo().Info("OSName", "windows").SelectOsVersion(major, minor).GetLocation();
    CHECK(!parser.m_pCurrentNode);
    for (const char* language : {"korean", "english", "japanese"}) {
      for (const std::string& line : parser.ZelnorUpdateInfo()
                                         .Info("OSName", "windows")
                                         .SelectOsVersion(major, minor)
                                         .UpdateSummary(language)
                                         .GetSummaries()) {
        CheckTrimmed(line);
      }
      CHECK(!parser.m_pCurrentNode);
    }
  }
}

void ReadUpdateInfo(std::string_view bytes) {
  CXMLDomDocument doc;
  if (doc.CreateInstance() != S_OK || !doc.LoadXMLBuffer(bytes)) return;
  XmlNodeList top = doc.GetChildNodesList();
  for (XmlNode n = doc.NextNode(top); n; n = doc.NextNode(top)) {
    XmlNodeList children = doc.GetChildNodes(n);
    for (XmlNode c = doc.NextNode(children); c; c = doc.NextNode(children)) {
      long count = doc.GetAttributeCount(c);
      for (long i = 0; i <= count; ++i) {
        std::string name = doc.GetAttributeName(c, i);
        CHECK(i < count || name.empty());
        (void)doc.GetAttributeValue(c, i);
      }
      (void)doc.GetNodeName(c);
      (void)doc.GetNodeText(c);
    }
  }
}

// The standalone server's check and download, as it reads the file: the version, then the
// entry of that version (and of its neighbours).
void ReadServerVersionFile(std::string_view bytes) {
  using namespace zelnor::srv_update;
  ProgramVersion latest;
  const VersionFileError error = ReadLatestVersion(bytes, &latest);
  if (error != VersionFileError::kNone) return;
  (void)CompareProgramVersion(latest, ProgramVersion{2, 0, 15});
  CHECK(!DefaultInstallerFileName(latest).empty());
  for (int build : {latest.build, 0}) {
    ProgramVersion v = latest;
    v.build = build;
    std::string link;
    if (ReadDownloadLink(bytes, v, &link)) CheckTrimmed(link);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (SilenceLog(), true);
  (void)silenced;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  XmlDocument doc;
  bool ok = false;
  HRESULT hr = doc.LoadXml(bytes, &ok);
  CHECK((hr == S_OK) == ok);
  CHECK(ok == doc.Loaded());
  if (ok) {
    XmlNode node = doc.AsNode();
    Walk(node);
    ReadStringTable(node);
    ReadLanguageList(node);
    ReadNotices(node);
  }
  ReadUpdateInfo(bytes);
  ReadUpdateAsTheProgramDoes(bytes);
  ReadServerVersionFile(bytes);
  return 0;
}
