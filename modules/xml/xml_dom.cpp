// The DOM over libxml2 (see xml_dom.h for the MSXML behaviour it keeps).
#include "xml_dom.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

namespace zelnor::xml {

namespace detail {

// Owns one parsed tree. The document, its nodes and its lists share the holder through shared_ptr,
// and the tree is freed when the last of them goes. Nodes carry raw pointers into the tree, so a
// pointer must travel with its holder. Copying is deleted because two holders of one tree would
// free it twice.
struct DocHolder {
  explicit DocHolder(xmlDoc* d) : doc(d) {}
  ~DocHolder() { xmlFreeDoc(doc); }
  DocHolder(const DocHolder&) = delete;
  DocHolder& operator=(const DocHolder&) = delete;
  xmlDoc* const doc;
};

}  // namespace detail

namespace {

// No network, no DTD, no entity substitution (no XML_PARSE_NOENT, XML_PARSE_DTDLOAD or
// XML_PARSE_DTDVALID): external entities are then never loaded. Errors are our results, not
// lines on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Runs before every parse. XPath evaluation needs no call of its own, because a node can come only
// from a document that went through LoadXml.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void IgnoreError(void*, xmlError*) {}
void IgnoreGenericError(void*, const char*, ...) {}

// Some libxml2 errors (bad encodings, I/O) bypass the parser's options and go to the
// thread's generic handlers, which print to stderr: quiet them for one call, then restore.
class QuietLibxml {
 public:
  // The initialisers save the thread's current handlers before the body replaces them; in the
  // other order the destructor would restore the silent ones.
  QuietLibxml()
      : generic_(xmlGenericError), genericContext_(xmlGenericErrorContext),
        structured_(xmlStructuredError), structuredContext_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &IgnoreGenericError);
    xmlSetStructuredErrorFunc(nullptr, &IgnoreError);
  }
  ~QuietLibxml() {
    // A handler and its context are restored as a pair, since the old handler expects its own
    // context. The destructor does this on early returns and exceptions too.
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }
  QuietLibxml(const QuietLibxml&) = delete;
  QuietLibxml& operator=(const QuietLibxml&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* genericContext_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

// The four white space characters of XML, independent of locale. A no-break space is content: its
// UTF-8 bytes C2 A0 do not match and are not trimmed.
bool IsXmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s; ++s) {
    if (!IsXmlSpace(*s)) return false;
  }
  return true;
}

std::string Trim(std::string s) {
  size_t b = 0;
  while (b < s.size() && IsXmlSpace(static_cast<unsigned char>(s[b]))) ++b;
  // The check e > b keeps the ends from crossing. For two blanks b and e are both 2, and substr(2,
  // 0) gives an empty string.
  size_t e = s.size();
  while (e > b && IsXmlSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// What MSXML (without preserveWhiteSpace) and our readers count as a node.
bool IsVisible(const xmlNode* n) {
  // Both child and sibling walks use this test, so they agree on what exists. A CDATA section
  // counts even when blank. Comments, processing instructions, doctypes and entity references fall
  // to the default.
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_CDATA_SECTION_NODE:
      return true;
    case XML_TEXT_NODE:
      return !IsBlank(n->content);
    default:
      return false;
  }
}

// Attributes do have children in libxml2, the text pieces of their value, but are left out here so
// that a walk cannot step into them.
bool HasChildren(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE;
}

// The search includes n itself, so a caller that wants to move on passes n->next; passing the
// current visible node would return it again.
xmlNode* FirstVisible(xmlNode* n) {
  while (n != nullptr && !IsVisible(n)) n = n->next;
  return n;
}

void AppendContent(std::string* out, const xmlChar* s) {
  if (s != nullptr) out->append(reinterpret_cast<const char*>(s));
}

// An attribute's value from its text children; entity references stay unexpanded and add
// nothing.
std::string AttributeValue(const xmlNode* attr) {
  // With entity references kept, libxml2 stores a value as a list of pieces: x&ent;y has the text
  // nodes "x" and "y" around a reference, and gives "xy".
  std::string v;
  for (const xmlNode* c = attr->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE) AppendContent(&v, c->content);
  }
  return v;
}

// Text of the descendants of an element or the document, in document order, without
// following entity references. Each text node is trimmed (CDATA is taken as it stands), so
// the indentation of an element's children never reaches its text. Iterative: the depth is
// the document's.
std::string DescendantText(const xmlNode* top) {
  std::string text;
  const xmlNode* n = top->children;
  while (n != nullptr) {
    if (n->type == XML_TEXT_NODE) {
      std::string piece;
      AppendContent(&piece, n->content);
      // Pieces are joined without a separator: <a> x <b> y </b></a> gives "xy".
      text += Trim(std::move(piece));
    } else if (n->type == XML_CDATA_SECTION_NODE) {
      AppendContent(&text, n->content);
    }
    // Only elements are entered. The child of an entity reference belongs to the entity's
    // declaration, and climbing from there would not lead back to top.
    if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != top && n->next == nullptr) n = n->parent;
    // The climb stops at top before its next pointer is read, so siblings of top add nothing. For
    // b in <a><b>1</b><c>2</c></a> the result is "1".
    if (n == top) break;
    n = n->next;
  }
  return text;
}

// Unlike IsVisible this also admits attributes and the document, which XPath can select. Reading
// type is valid for a namespace node too, because xmlNs keeps its type at the same position.
bool Selectable(const xmlNode* n) {
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_DOCUMENT_NODE:
      return true;
    case XML_TEXT_NODE:
      return !IsBlank(n->content);
    default:  // comments, PIs, namespace nodes (which are not xmlNode at all)
      return false;
  }
}

HRESULT Evaluate(xmlDoc* doc, xmlNode* context, std::string_view xpath, std::vector<xmlNode*>* found) {
  found->clear();
  // The expression is passed on as a C string, so an embedded NUL would cut it short and evaluate
  // a different path.
  if (xpath.find('\0') != std::string_view::npos) return E_INVALIDARG;
  std::string expr(xpath);
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc),
                                                                        &xmlXPathFreeContext);
  if (!ctx) return E_OUTOFMEMORY;
  // Relative paths start at this node, while paths beginning with "/" start at the document that
  // owns it.
  ctx->node = context;
  ctx->error = &IgnoreError;
  QuietLibxml quiet;
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx.get()), &xmlXPathFreeObject);
  // A valid expression can still give no nodes: count(a) yields a number and is reported as
  // E_FAIL.
  if (!result || result->type != XPATH_NODESET) return E_FAIL;
  // An empty result may have a null node set. That is still S_OK with nothing found;
  // SelectSingleNode is what turns it into S_FALSE.
  if (xmlNodeSet* set = result->nodesetval) {
    for (int i = 0; i < set->nodeNr; ++i) {
      if (Selectable(set->nodeTab[i])) found->push_back(set->nodeTab[i]);
    }
  }
  return S_OK;
}

}  // namespace

std::string XmlNode::NodeName() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_DOCUMENT_NODE:
      return "#document";
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      std::string name;
      // The name keeps its prefix, as in "x:item". An element in a default namespace has a
      // namespace without a prefix and gives the bare name.
      if (node_->ns != nullptr && node_->ns->prefix != nullptr) {
        AppendContent(&name, node_->ns->prefix);
        name += ':';
      }
      AppendContent(&name, node_->name);
      return name;
    }
    default:
      return {};
  }
}

std::string XmlNode::Text() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
      // The outer trim still matters after the per-node one, because CDATA is added untrimmed:
      // <a><![CDATA[ x ]]></a> gives "x".
      return Trim(DescendantText(node_));
    case XML_ATTRIBUTE_NODE:
      return Trim(AttributeValue(node_));
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: {
      std::string s;
      AppendContent(&s, node_->content);
      return Trim(std::move(s));
    }
    default:
      return {};
  }
}

std::string XmlNode::NodeValue() const {
  if (node_ == nullptr) return {};
  // Must be decided before content is read: an attribute is really an xmlAttr, which has no
  // content field and keeps its value in its children.
  if (node_->type == XML_ATTRIBUTE_NODE) return AttributeValue(node_);
  std::string s;
  if (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE) AppendContent(&s, node_->content);
  return s;
}

bool XmlNode::IsElement() const { return node_ != nullptr && node_->type == XML_ELEMENT_NODE; }

XmlNode XmlNode::FirstChild() const {
  if (node_ == nullptr || !HasChildren(node_)) return {};
  xmlNode* c = FirstVisible(node_->children);
  return c ? XmlNode(doc_, c) : XmlNode();
}

XmlNode XmlNode::NextSibling() const {
  // Attributes and the document are not visible, so they have no sibling here. Without this check
  // an attribute would step to the next attribute.
  if (node_ == nullptr || !IsVisible(node_)) return {};
  xmlNode* s = FirstVisible(node_->next);
  return s ? XmlNode(doc_, s) : XmlNode();
}

XmlNodeList XmlNode::ChildNodes() const {
  XmlNodeList list;
  // The list stores raw node pointers, so it needs its own share of the tree to outlive the node
  // it came from.
  list.doc_ = doc_;
  if (node_ == nullptr || !HasChildren(node_)) return list;
  for (xmlNode* c = FirstVisible(node_->children); c != nullptr; c = FirstVisible(c->next)) {
    list.nodes_.push_back(c);
  }
  return list;
}

// out must not be the node the call is made on, because it is cleared before node_ is read.
HRESULT XmlNode::SelectSingleNode(std::string_view xpath, XmlNode* out) const {
  *out = XmlNode();
  // Comes before the use of doc_, which is null in an empty node.
  if (node_ == nullptr) return E_POINTER;
  std::vector<xmlNode*> found;
  HRESULT hr = Evaluate(doc_->doc, node_, xpath, &found);
  if (hr != S_OK) return hr;
  if (found.empty()) return S_FALSE;
  *out = XmlNode(doc_, found.front());
  return S_OK;
}

HRESULT XmlNode::SelectNodes(std::string_view xpath, XmlNodeList* out) const {
  *out = XmlNodeList();
  if (node_ == nullptr) return E_POINTER;
  // Evaluate fills the list's vector directly with raw pointers, so the share of the tree is set
  // here. Assigning a new list above also put the cursor back to 0.
  out->doc_ = doc_;
  return Evaluate(doc_->doc, node_, xpath, &out->nodes_);
}

HRESULT XmlNode::GetAttributeCount(long* count) const {
  *count = 0;
  if (node_ == nullptr) return E_POINTER;
  // The properties field is meaningful for elements alone; the document node is a cast xmlDoc with
  // other data at that place.
  if (node_->type != XML_ELEMENT_NODE) return S_FALSE;
  // Namespace declarations such as xmlns="..." are kept in a separate list by libxml2 and are not
  // counted.
  for (xmlAttr* a = node_->properties; a != nullptr; a = a->next) ++*count;
  return S_OK;
}

HRESULT XmlNode::GetAttribute(long index, XmlNode* out) const {
  *out = XmlNode();
  if (node_ == nullptr) return E_POINTER;
  if (index < 0) return E_INVALIDARG;
  if (node_->type != XML_ELEMENT_NODE) return S_FALSE;
  xmlAttr* a = node_->properties;
  // Walks from the first attribute on each call. With two attributes and index 2, a becomes null
  // after two steps and the result is S_FALSE.
  for (long i = 0; a != nullptr && i < index; ++i) a = a->next;
  if (a == nullptr) return S_FALSE;
  *out = XmlNode(doc_, reinterpret_cast<xmlNode*>(a));
  return S_OK;
}

HRESULT XmlNodeList::Item(long i, XmlNode* out) const {
  *out = XmlNode();
  // A negative index is S_FALSE here, whereas GetAttribute answers E_INVALIDARG.
  if (i < 0 || static_cast<size_t>(i) >= nodes_.size()) return S_FALSE;
  *out = XmlNode(doc_, nodes_[static_cast<size_t>(i)]);
  return S_OK;
}

XmlNode XmlNodeList::NextNode() {
  // The cursor stops at the end, so further calls keep returning an empty node until Reset.
  if (cursor_ >= nodes_.size()) return {};
  return XmlNode(doc_, nodes_[cursor_++]);
}

XmlDocument::~XmlDocument() = default;

// Takes ownership of doc whatever the outcome. The previous tree is let go first, so a failed load
// leaves the document empty instead of showing old content.
HRESULT XmlDocument::Adopt(xmlDoc* doc, bool* successful) {
  doc_.reset();
  *successful = false;
  if (doc == nullptr) return S_FALSE;
  try {
    doc_ = std::make_shared<detail::DocHolder>(doc);
  } catch (const std::bad_alloc&) {
    // No holder took the tree when the allocation failed, so it has to be freed here.
    xmlFreeDoc(doc);
    return E_OUTOFMEMORY;
  }
  *successful = true;
  return S_OK;
}

HRESULT XmlDocument::Load(const std::string& path, bool* successful) {
  // Read here rather than through libxml2's I/O: a path is a path, never a URL or an archive.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    doc_.reset();
    *successful = false;
    return S_FALSE;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    doc_.reset();
    *successful = false;
    return S_FALSE;
  }
  return LoadXml(bytes, successful);
}

HRESULT XmlDocument::LoadXml(std::string_view bytes, bool* successful) {
  InitLibxml();
  // xmlReadMemory takes the size as an int. A larger input goes through Adopt with null, so it
  // clears the document and gives S_FALSE like malformed input.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Adopt(nullptr, successful);
  QuietLibxml quiet;
  // No encoding is passed, so the parser takes it from the byte order mark or the XML declaration.
  // Recovery is not enabled, so input that is not well-formed gives null.
  xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kParseOptions);
  return Adopt(doc, successful);
}

XmlNode XmlDocument::AsNode() const {
  // Before a successful load this is an empty node, on which the XPath and attribute calls return
  // E_POINTER.
  if (!doc_) return {};
  // xmlDoc begins with the fields of xmlNode; libxml2 itself passes documents as nodes.
  return XmlNode(doc_, reinterpret_cast<xmlNode*>(doc_->doc));
}

// Turns a failed allocation into a result code, so callers test an HRESULT instead of catching
// bad_alloc.
HRESULT CreateXmlDocument(std::unique_ptr<XmlDocument>* out) {
  try {
    *out = std::make_unique<XmlDocument>();
  } catch (const std::bad_alloc&) {
    out->reset();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace zelnor::xml
