// A small DOM over libxml2 that reads documents the way the tray program's readers were
// written against MSXML:
//  - no network (XML_PARSE_NONET), no DTD loading, no entity substitution: an external entity
//    is never fetched, and an entity reference contributes no text;
//  - blank text nodes, comments, processing instructions and the doctype are never nodes, so
//    indented files walk like compact ones; the children of a node are its elements, its
//    non-blank text and its CDATA sections;
//  - a node's text is the text of all its descendants, each text node trimmed, and the whole
//    trimmed at both ends;
//  - attributes are addressed by position, in document order.
// Results are COM-style: S_OK, S_FALSE for "not found", negative for errors.
//
// Nodes and lists hold the document they came from, so they stay valid after the document
// object is reloaded or destroyed. Objects are not thread-safe; one thread uses a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace zelnor::xml {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

namespace detail {
struct DocHolder;
}

class XmlNodeList;

// One node (element, text, CDATA, attribute or the document itself); empty when default-built.
class XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }

  // "#document", "#text", "#cdata-section", or the element's or attribute's name.
  std::string NodeName() const;
  // Descendant text (each text node trimmed), trimmed; an attribute's text is its value,
  // trimmed.
  std::string Text() const;
  // An attribute's or text node's value as stored (not trimmed); empty for other nodes.
  std::string NodeValue() const;
  bool IsElement() const;

  XmlNode FirstChild() const;
  XmlNode NextSibling() const;
  XmlNodeList ChildNodes() const;

  // XPath relative to this node (absolute paths start at the document). S_OK with the first
  // match in document order, S_FALSE and an empty node when nothing matches, E_FAIL for an
  // expression that is not valid or gives no node set, E_POINTER on an empty node.
  HRESULT SelectSingleNode(std::string_view xpath, XmlNode* out) const;
  // S_OK with every match (possibly none); errors as above.
  HRESULT SelectNodes(std::string_view xpath, XmlNodeList* out) const;

  // Attributes: S_FALSE (and no map) for a node that is not an element.
  HRESULT GetAttributeCount(long* count) const;
  // S_OK with attribute `index` as a node; S_FALSE past the last one; E_INVALIDARG below 0.
  HRESULT GetAttribute(long index, XmlNode* out) const;

  bool operator==(const XmlNode& other) const { return node_ == other.node_; }

 private:
  friend class XmlDocument;
  friend class XmlNodeList;
  XmlNode(std::shared_ptr<detail::DocHolder> doc, _xmlNode* node) : doc_(std::move(doc)), node_(node) {}

  std::shared_ptr<detail::DocHolder> doc_;
  _xmlNode* node_ = nullptr;
};

// A node list with an iteration cursor, as childNodes and selectNodes give it.
class XmlNodeList {
 public:
  XmlNodeList() = default;
  long Length() const { return static_cast<long>(nodes_.size()); }
  // S_OK with item i; S_FALSE and an empty node outside the list.
  HRESULT Item(long i, XmlNode* out) const;
  // The node at the cursor, then the cursor moves on; empty at the end.
  XmlNode NextNode();
  void Reset() { cursor_ = 0; }

 private:
  friend class XmlNode;
  std::shared_ptr<detail::DocHolder> doc_;
  std::vector<_xmlNode*> nodes_;
  size_t cursor_ = 0;
};

// The document. Empty until a load succeeds; a failed load leaves it empty.
class XmlDocument {
 public:
  XmlDocument() = default;
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // S_OK with *successful true when the file was read and is well-formed; S_FALSE with
  // *successful false when it is missing, unreadable or not well-formed (as MSXML's load).
  HRESULT Load(const std::string& path, bool* successful);
  // The same for bytes already in memory (documents fetched over HTTP).
  HRESULT LoadXml(std::string_view bytes, bool* successful);

  bool Loaded() const { return doc_ != nullptr; }
  // The document node: parent of the root element, context of absolute XPaths. Empty while
  // nothing is loaded.
  XmlNode AsNode() const;

 private:
  HRESULT Adopt(_xmlDoc* doc, bool* successful);

  std::shared_ptr<detail::DocHolder> doc_;
};

// MSXML's CreateInstance: a new, empty document. E_OUTOFMEMORY leaves *out empty.
HRESULT CreateXmlDocument(std::unique_ptr<XmlDocument>* out);

}  // namespace zelnor::xml
