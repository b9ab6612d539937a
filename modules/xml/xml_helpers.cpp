/*
 * Turns results from the XML DOM layer into plain values and reads a registry override for a
 * document address. The two free node readers pass a failing HRESULT through after logging it. The
 * document wrapper needs CreateInstance first, since its load and child-list calls stop at an
 * unset m_pDoc, and a load before the children mean anything; its node accessors don't touch
 * m_pDoc at all. CheckXMLTest stands apart from the document: it takes raw registry bytes, decodes
 * and trims them as UTF-16 and hands out UTF-8.
 */
#include "xml_helpers.h"

#include <dbgout/dbgout.h>

#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "registry/registry.h"
#include "zelnor/utf16.h"

namespace zelnor::xml {

namespace {

constexpr char kTestKey[] = "SOFTWARE\\Zelnor Windows Server";
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegMultiSz = 7;
// The value was read into a zeroed buffer of 1024 UTF-16 units: 1023 and the terminator.
constexpr size_t kMaxTestValueUnits = 1023;

}  // namespace

HRESULT QVXMLGetNodeText(const XmlNode& node, std::string_view name, std::string* text) {
  XmlNode item;
  HRESULT hr = node.SelectSingleNode(name, &item);
  // Compared with S_OK, not tested with SUCCEEDED: S_FALSE is a success code, yet here it means no
  // match. On this path *text keeps what it held.
  if (hr != S_OK) {
    DbgOut(DBG_UI, DBG_ERR, "QVXMLGetNodeText", __LINE__, 0,
           L"[QVXMLGetNodeText]error: fail to selectSingleNode - %s", Utf8ToWide(name).c_str());
    return hr;
  }
  // Our nodes always have a text; get_text's failure has no counterpart.
  *text = item.Text();
  return S_OK;
}

HRESULT QVXMLGetNodeAttribute(const XmlNode& node, long position, std::string* value) {
  long count = 0;
  // The count itself is not used. The call makes a node without a usable attribute map fail here
  // with its own log line, apart from a position that is out of range.
  HRESULT hr = node.GetAttributeCount(&count);
  if (hr != S_OK) {
    DbgOut(DBG_UI, DBG_ERR, "QVXMLGetNodeAttribute", __LINE__, 0, L"[QVXMLGetNodeAttribute]error: fail to get nodemap.");
    return hr;
  }
  XmlNode attr;
  hr = node.GetAttribute(position, &attr);
  if (hr != S_OK) {
    DbgOut(DBG_UI, DBG_ERR, "QVXMLGetNodeAttribute", __LINE__, 0,
           L"[QVXMLGetNodeAttribute]error: fail to get attribute item.");
    return hr;
  }
  *value = attr.NodeValue();
  return S_OK;
}

HRESULT CXMLDomDocument::CreateInstance() { return CreateXmlDocument(&m_pDoc); }

bool CXMLDomDocument::LoadXMLFile(const std::string& path) {
  if (!m_pDoc) {
    DbgOut(DBG_UI, DBG_ERR, "CXMLDomDocument::LoadXMLFile", __LINE__, 0, L"exception : %s", L"Invalid pointer");
    return false;
  }
  try {
    bool successful = false;
    // && runs Load first, so the flag is read only after the call could set it. Both the result
    // and the flag must be good.
    return m_pDoc->Load(path, &successful) == S_OK && successful;
  } catch (const std::exception& e) {
    DbgOut(DBG_UI, DBG_ERR, "CXMLDomDocument::LoadXMLFile", __LINE__, 0, L"exception : %s",
           Utf8ToWide(e.what()).c_str());
    return false;
  }
}

bool CXMLDomDocument::LoadXMLBuffer(std::string_view bytes) {
  if (!m_pDoc) {
    DbgOut(DBG_UI, DBG_ERR, "CXMLDomDocument::LoadXMLBuffer", __LINE__, 0, L"exception : %s", L"Invalid pointer");
    return false;
  }
  bool successful = false;
  return m_pDoc->LoadXml(bytes, &successful) == S_OK && successful;
}

XmlNodeList CXMLDomDocument::GetChildNodesList() {
  if (!m_pDoc) {
    DbgOut(DBG_UI, DBG_ERR, "CXMLDomDocument::GetChildNodesList", __LINE__, 0,
           L"failed to get child nodes from xml file");
    return {};
  }
  // An empty document has an empty list, as MSXML's has.
  return m_pDoc->AsNode().ChildNodes();
}

XmlNodeList CXMLDomDocument::GetChildNodes(const XmlNode& node) { return node.ChildNodes(); }

XmlNode CXMLDomDocument::NextNode(XmlNodeList& list) { return list.NextNode(); }

std::string CXMLDomDocument::GetNodeName(const XmlNode& node) { return node.NodeName(); }

std::string CXMLDomDocument::GetNodeText(const XmlNode& node) { return node.Text(); }

long CXMLDomDocument::GetAttributeCount(const XmlNode& node) {
  long count = 0;
  // A failure becomes 0, so a caller's loop over the attributes simply doesn't run.
  return node.GetAttributeCount(&count) == S_OK ? count : 0;
}

std::string CXMLDomDocument::GetAttributeName(const XmlNode& node, long i) {
  XmlNode attr;
  return node.GetAttribute(i, &attr) == S_OK ? attr.NodeName() : std::string();
}

std::string CXMLDomDocument::GetAttributeValue(const XmlNode& node, long i) {
  XmlNode attr;
  // A missing attribute and an empty one look the same here; callers that care must compare i with
  // GetAttributeCount.
  return node.GetAttribute(i, &attr) == S_OK ? attr.Text() : std::string();
}

// *address is written only on the path that returns true, so a caller may pass its default address
// in and keep it on false.
bool CheckXMLTest(std::string* address, std::string_view valueName, const char* logFunction) {
  using platform::RegRoot;
  using platform::RegStatus;
  platform::Registry& registry = platform::GetRegistry();
  if (!registry.KeyExists(RegRoot::CurrentUser, kTestKey)) return false;
  platform::RegValue value;
  if (registry.GetValue(RegRoot::CurrentUser, kTestKey, valueName, &value) != RegStatus::Ok) return false;
  if (value.type != kRegSz && value.type != kRegMultiSz) return false;

  std::u16string units;
  units.reserve(value.data.size() / 2);
  // Units are little-endian: bytes 41 00 become 0x0041. The bound i + 1 drops an odd last byte, so
  // 5 bytes give two units, and empty data gives none.
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  // The terminators (one for REG_SZ, two for REG_MULTI_SZ) are not part of the value.
  size_t used = units.size();
  while (used > 0 && units[used - 1] == u'\0') --used;
  // Measured before the cut below, so a REG_MULTI_SZ counts with all its strings and the nulls
  // between them. 1023 units pass, 1024 don't.
  if (used > kMaxTestValueUnits) {
    DbgOut(DBG_UI, DBG_ERR, logFunction, __LINE__, 0,
           L"[Check_UpdateTest] test value is too long and is ignored. name : %s, length : %d",
           Utf8ToWide(valueName).c_str(), static_cast<int>(used));
    return false;
  }
  units.resize(used);
  // The first string of a REG_MULTI_SZ, all of a REG_SZ.
  size_t end = units.find(u'\0');
  // With the units a, 0, b, 0, 0 the trimming leaves a, 0, b and this cut leaves a. A value of
  // terminators alone has no units left and still returns true.
  if (end != std::u16string::npos) units.resize(end);
  zelnor::Utf16ToUtf8(units, address, false);  // a lone surrogate becomes U+FFFD
  DbgOut(DBG_UI, DBG_ERR, logFunction, __LINE__, 0, L"[Check_UpdateTest] m_TestUpdate_Path : %s",
         Utf8ToWide(*address).c_str());
  return true;
}

}  // namespace zelnor::xml
