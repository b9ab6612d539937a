/*
 * Fetches an XML document over HTTP, or takes one from memory, and walks it with a cursor,
 * m_pCurrentNode. ZelnorUpdateInfo puts the cursor on the top element, and Info, SelectOsVersion,
 * UpdateSummary and SelectChild each move it further down or empty it. The readers getNodeText,
 * GetVersion, GetLocation and GetSummaries empty the cursor as they read, so a second value needs
 * a new walk from ZelnorUpdateInfo. A failed step shows up as an empty string or list at the end
 * of the chain, while a failed load shows in m_bInit.
 */
#include "update_xml_parser.h"

#include <cstdlib>

#include "dbgout/dbgout.h"
#include "http/http.h"
#include "zelnor/utf16.h"

#ifndef ZELNOR_UPDATE_URL_DEFAULT
#define ZELNOR_UPDATE_URL_DEFAULT ""
#endif

using zelnor::Utf8ToWide;
using zelnor::xml::XmlNode;
using zelnor::xml::XmlNodeList;

std::string GetUpdateInfoURL() {
  const char* env = std::getenv("ZELNOR_UPDATE_URL");
  return env ? std::string(env) : std::string(ZELNOR_UPDATE_URL_DEFAULT);
}

// Writes the outputs only on success, so a caller's defaults survive a refusal. "6.1.7601" gives 6
// and 1 with the third part ignored, "6..1" gives the same pair, and "6" and "6." are refused for
// want of a second part.
bool IsNumericPair(const std::string& text, unsigned* major, unsigned* minor) {
  if (text.find('.') == std::string::npos) return false;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= text.size() && parts.size() < 2) {
    size_t dot = text.find('.', pos);
    if (dot == std::string::npos) dot = text.size();
    if (dot > pos) parts.push_back(text.substr(pos, dot - pos));
    // The last part ends at text.size(), which puts pos one past the size and so ends the loop.
    pos = dot + 1;
  }
  if (parts.size() < 2) return false;
  unsigned values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // A digit run too long for the number is no version either.
    if (parts[i].size() > 9) return false;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      // Nine digits reach at most 999999999, so this sum cannot overflow a 32-bit unsigned.
      values[i] = values[i] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  *major = values[0];
  *minor = values[1];
  return true;
}

// Nothing is thrown on failure: the object exists either way, and m_bInit tells whether a document
// was loaded.
CUpdateXmlParser::CUpdateXmlParser() {
  m_bInit = true;
  if (m_XmlDoc.CreateInstance() < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::CUpdateXmlParser", __LINE__, 1, L"InitMSXML error");
    m_bInit = false;
    return;
  }
  std::string address;
  if (!zelnor::xml::CheckXMLTest(&address, "testupdate", zelnor::xml::kUpdateParserCheckXMLTest)) {
    address = GetUpdateInfoURL();
  }
  if (!LoadXMLFile(address)) {
    DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::CUpdateXmlParser", __LINE__, 1, L"LoadXMLFile %s error",
           Utf8ToWide(address).c_str());
    m_bInit = false;
  }
}

CUpdateXmlParser::CUpdateXmlParser(std::string_view document) {
  m_bInit = m_XmlDoc.CreateInstance() >= 0 && m_XmlDoc.LoadXMLBuffer(document);
}

CUpdateXmlParser::~CUpdateXmlParser() = default;

// Called from the constructor, so the two time limits below bound how long making a parser may
// take: 5 seconds to connect, 15 in total.
bool CUpdateXmlParser::LoadXMLFile(const std::string& address) {
  if (address.empty()) return false;  // no address configured: no request
  namespace http = zelnor::platform::http;
  http::Options options;
  options.connectTimeout = std::chrono::milliseconds(5000);
  options.totalTimeout = std::chrono::milliseconds(15000);
  std::string body;
  const http::DocumentResult got = http::GetDocument(options, address, &body);
  if (!got.ok()) {
    DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::LoadXMLFile", __LINE__, 1, L"%hs: %hs, status %d", address.c_str(),
           http::ResultName(got.result), got.status);
    return false;
  }
  return m_XmlDoc.LoadXMLBuffer(body);
}

// Looks at direct children only and leaves the cursor where it is; the callers decide whether to
// move or empty it.
XmlNode CUpdateXmlParser::FindChild(const std::string& name) {
  if (!m_pCurrentNode) return {};
  XmlNodeList children = m_XmlDoc.GetChildNodes(m_pCurrentNode);
  for (XmlNode child = m_XmlDoc.NextNode(children); child; child = m_XmlDoc.NextNode(children)) {
    if (m_XmlDoc.GetNodeName(child) == name) return child;
  }
  return {};
}

CUpdateXmlParser& CUpdateXmlParser::ZelnorUpdateInfo() {
  // Starting again from the document makes this the one step that works whatever the previous
  // chain left behind.
  m_pCurrentNode = {};
  XmlNodeList children = m_XmlDoc.GetChildNodesList();
  for (XmlNode child = m_XmlDoc.NextNode(children); child; child = m_XmlDoc.NextNode(children)) {
    if (m_XmlDoc.GetNodeName(child) == "zelnor_update_info") {
      m_pCurrentNode = child;
      return *this;
    }
  }
  DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::ZelnorUpdateInfo", __LINE__, 1, L"failed to find zelnor_update_info");
  return *this;
}

CUpdateXmlParser& CUpdateXmlParser::Info(const std::string& name, const std::string& value) {
  if (!m_pCurrentNode) return *this;
  XmlNodeList children = m_XmlDoc.GetChildNodes(m_pCurrentNode);
  // Emptied before the search, so that a search without a match leaves the chain dead instead of
  // on the parent. The child list has to be taken first, as it comes from that node.
  m_pCurrentNode = {};
  for (XmlNode child = m_XmlDoc.NextNode(children); child; child = m_XmlDoc.NextNode(children)) {
    if (m_XmlDoc.GetNodeName(child) != "info") continue;
    const long count = m_XmlDoc.GetAttributeCount(child);
    for (long i = 0; i < count; ++i) {
      // Name and value must match on the same attribute, whichever position it has.
      if (m_XmlDoc.GetAttributeName(child, i) == name && m_XmlDoc.GetAttributeValue(child, i) == value) {
        m_pCurrentNode = child;
        return *this;
      }
    }
  }
  DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::Info", __LINE__, 1, L"failed to find info");
  return *this;
}

// Considers children of whatever element name that carry a version attribute, and keeps the
// highest pair among those passing the filter: of 5.1 and 6.0, the 6.0 entry wins in either order.
CUpdateXmlParser& CUpdateXmlParser::SelectOsVersion(unsigned major, unsigned minor) {
  if (!m_pCurrentNode) return *this;
  XmlNodeList children = m_XmlDoc.GetChildNodes(m_pCurrentNode);
  m_pCurrentNode = {};
  unsigned bestMajor = 0, bestMinor = 0;
  for (XmlNode child = m_XmlDoc.NextNode(children); child; child = m_XmlDoc.NextNode(children)) {
    const long count = m_XmlDoc.GetAttributeCount(child);
    for (long i = 0; i < count; ++i) {
      if (m_XmlDoc.GetAttributeName(child, i) != "version") continue;
      unsigned M = 0, m = 0;
      if (!IsNumericPair(m_XmlDoc.GetAttributeValue(child, i), &M, &m)) {
        // One malformed entry spoils the whole list.
        m_pCurrentNode = {};
        return *this;
      }
      const bool below = M < major || (M == major && m < minor);
      if (!below) continue;
      // With >= on the minor number, the later of two equal entries wins, and an entry of 0.0 can
      // still replace the starting values.
      if (M > bestMajor || (M == bestMajor && m >= bestMinor)) {
        m_pCurrentNode = child;
        bestMajor = M;
        bestMinor = m;
      }
    }
  }
  return *this;
}

std::string CUpdateXmlParser::getNodeText(const std::string& name) {
  XmlNode child = FindChild(name);
  // Remembered before the cursor is emptied, so a missing child is logged only if there was a node
  // to search; a chain that had already failed stays quiet here.
  const bool had = static_cast<bool>(m_pCurrentNode);
  m_pCurrentNode = {};
  if (!child) {
    if (had) {
      DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::getNodeText", __LINE__, 1, L"failed to find %s",
             Utf8ToWide(name).c_str());
    }
    return {};
  }
  return m_XmlDoc.GetNodeText(child);
}

std::string CUpdateXmlParser::GetVersion() {
  if (!m_pCurrentNode) return {};
  return getNodeText("version");
}

std::string CUpdateXmlParser::GetLocation() {
  if (!m_pCurrentNode) return {};
  return getNodeText("location");
}

CUpdateXmlParser& CUpdateXmlParser::UpdateSummary(const std::string& language) {
  if (!m_pCurrentNode) return *this;
  XmlNode summary = FindChild("update_summary");
  m_pCurrentNode = summary;
  if (!summary) {
    DbgOut(DBG_UI, DBG_ERR, "CUpdateXmlParser::UpdateSummary", __LINE__, 1, L"failed to find update_summary(%s)",
           Utf8ToWide(language).c_str());
    return *this;
  }
  // A missing language empties the cursor without a log line, and GetSummaries then returns an
  // empty list.
  return SelectChild(language);
}

CUpdateXmlParser& CUpdateXmlParser::SelectChild(const std::string& name) {
  if (!m_pCurrentNode) return *this;
  m_pCurrentNode = FindChild(name);
  return *this;
}

std::vector<std::string> CUpdateXmlParser::GetSummaries() {
  std::vector<std::string> out;
  if (!m_pCurrentNode) return out;
  // The node is kept in a local because the cursor is emptied before the children are read. Texts
  // come back in document order.
  XmlNode node = m_pCurrentNode;
  m_pCurrentNode = {};
  XmlNodeList children = m_XmlDoc.GetChildNodes(node);
  for (XmlNode child = m_XmlDoc.NextNode(children); child; child = m_XmlDoc.NextNode(children)) {
    if (m_XmlDoc.GetNodeName(child) == "summary") out.push_back(m_XmlDoc.GetNodeText(child));
  }
  return out;
}
