// The tray program's XML helpers: the two node readers, the document wrapper of the update
// reader and the registry override of the update and notice addresses. Every failure is a
// result plus a line in the debug log (DBG_UI, level 1); nothing is shown to the user.
// Null nodes and a document that was never created are ordinary failures here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xml_dom.h"

namespace zelnor::xml {

// Text of the first node that the relative XPath `name` selects from `node`. S_OK with the
// text; any other result (S_FALSE when nothing matches) is a failure and is logged.
HRESULT QVXMLGetNodeText(const XmlNode& node, std::string_view name, std::string* text);

// Value of the attribute at `position` (0-based, document order) of `node`. S_OK with the
// value; S_FALSE past the last attribute; logged on every failure.
HRESULT QVXMLGetNodeAttribute(const XmlNode& node, long position, std::string* value);

// The update reader's document.
class CXMLDomDocument {
 public:
  CXMLDomDocument() = default;
  CXMLDomDocument(const CXMLDomDocument&) = delete;
  CXMLDomDocument& operator=(const CXMLDomDocument&) = delete;

  HRESULT CreateInstance();
  // True when the file was read and is well-formed.
  bool LoadXMLFile(const std::string& path);
  // The same for a document fetched over HTTP.
  bool LoadXMLBuffer(std::string_view bytes);

  // The document's children (its root element); empty and logged without a document.
  XmlNodeList GetChildNodesList();
  XmlNodeList GetChildNodes(const XmlNode& node);
  XmlNode NextNode(XmlNodeList& list);
  std::string GetNodeName(const XmlNode& node);
  std::string GetNodeText(const XmlNode& node);
  // 0 when the node has no attributes (or is not an element).
  long GetAttributeCount(const XmlNode& node);
  // Empty when there is no attribute i.
  std::string GetAttributeName(const XmlNode& node, long i);
  std::string GetAttributeValue(const XmlNode& node, long i);

 private:
  std::unique_ptr<XmlDocument> m_pDoc;
};

// Log names of the two callers of CheckXMLTest.
inline constexpr char kAppCheckXMLTest[] = "CZelnorPCProgramApp::CheckXMLTest";
inline constexpr char kUpdateParserCheckXMLTest[] = "CUpdateXmlParser::CheckXMLTest";

// The tester's override of a document address: the value `valueName` ("testupdate",
// "testnotice") under HKEY_CURRENT_USER "SOFTWARE\Zelnor Windows Server". True with the text
// (UTF-8; the first string of a REG_MULTI_SZ) when the value is REG_SZ or REG_MULTI_SZ and
// fits 1023 UTF-16 units; any other type, a missing key or value, or a longer value gives
// false. `logFunction` is the caller's name in the log.
bool CheckXMLTest(std::string* address, std::string_view valueName, const char* logFunction);

}  // namespace zelnor::xml
