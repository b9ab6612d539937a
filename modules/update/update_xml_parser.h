// Reader of the maker's update-information document ("zelnor_update_info"): which release is
// newest for this Windows version, where its installer lies and what changed, per language.
// Every navigation step returns the parser, so steps chain; a step after a failed one does
// nothing. Each value is read by a fresh chain, since reading one leaves the current node
// empty. GUI thread only; the document is fetched while the parser is made. Qt-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xml_helpers.h"

// The update document's address: $ZELNOR_UPDATE_URL when set, else the build's default;
// empty means no request.
std::string GetUpdateInfoURL();

class CUpdateXmlParser {
 public:
  CUpdateXmlParser();
  // A document already at hand (tests, the fuzz target): read as the fetched one is.
  explicit CUpdateXmlParser(std::string_view document);
  ~CUpdateXmlParser();
  CUpdateXmlParser(const CUpdateXmlParser&) = delete;
  CUpdateXmlParser& operator=(const CUpdateXmlParser&) = delete;

  CUpdateXmlParser& ZelnorUpdateInfo();
  CUpdateXmlParser& Info(const std::string& name, const std::string& value);
  CUpdateXmlParser& SelectOsVersion(unsigned major, unsigned minor);
  std::string GetVersion();
  std::string GetLocation();
  CUpdateXmlParser& UpdateSummary(const std::string& language);
  CUpdateXmlParser& SelectChild(const std::string& name);
  std::vector<std::string> GetSummaries();
  std::string getNodeText(const std::string& name);

  bool m_bInit = false;
  zelnor::xml::CXMLDomDocument m_XmlDoc;
  zelnor::xml::XmlNode m_pCurrentNode;

 private:
  bool LoadXMLFile(const std::string& address);
  // The first child of the current node named `name`; empty when none.
  zelnor::xml::XmlNode FindChild(const std::string& name);
};

// "M.m" with both of its first two parts ("." splits, empty parts skipped) made of 0-9 only.
bool IsNumericPair(const std::string& text, unsigned* major, unsigned* minor);
