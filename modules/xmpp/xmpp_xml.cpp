#include "xmpp_xml.h"

#include <expat.h>

#include <algorithm>
#include <vector>

namespace zxmpp {
namespace {

const std::string kEmpty;
constexpr char kNsSep = '|';  // Expat's "URI|local"; a local name never holds it
constexpr const char* kNsXml = "http://www.w3.org/XML/1998/namespace";
// Expat is fed in slices so that the stanza limit is checked between them.
constexpr size_t kSlice = 4096;

// Prefixes for attributes in a namespace; any other namespace gets a made-up one.
struct KnownPrefix {
  const char* uri;
  const char* prefix;
};
constexpr KnownPrefix kKnownPrefixes[] = {
    {"http://www.google.com/talk/protocol/auth", "auth"},
    {kNsStream, "stream"},
};

void SplitName(const XML_Char* expatName, std::string* ns, std::string* local) {
  std::string_view name(expatName);
  size_t at = name.rfind(kNsSep);
  if (at == std::string_view::npos) {
    ns->clear();
    local->assign(name);
  } else {
    ns->assign(name.substr(0, at));
    local->assign(name.substr(at + 1));
  }
}

}  // namespace

const std::string& Element::Attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return v;
  return kEmpty;
}

bool Element::HasAttr(std::string_view key) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == key; });
}

Element& Element::SetAttr(std::string key, std::string value) {
  for (auto& a : attrs) {
    if (a.first == key) {
      a.second = std::move(value);
      return *this;
    }
  }
  attrs.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Element* Element::Child(std::string_view childName, const char* childNs) const {
  for (const Element& c : children)
    if (c.name == childName && (!childNs || c.ns == childNs)) return &c;
  return nullptr;
}

Element* Element::Child(std::string_view childName, const char* childNs) {
  return const_cast<Element*>(static_cast<const Element*>(this)->Child(childName, childNs));
}

Element& Element::AddChild(Element child) {
  children.push_back(std::move(child));
  return children.back();
}

Element& Element::AddTextChild(std::string childName, std::string childText) {
  Element child(std::move(childName), ns);
  child.text = std::move(childText);
  return AddChild(std::move(child));
}

namespace {

// A reader turns a raw CR into LF, and TAB and LF inside an attribute value into spaces:
// written as references they survive the trip.
std::string Escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view text) { return Escape(text, false); }

namespace {

void Write(const Element& e, std::string_view parentNs, std::string* out) {
  *out += '<';
  *out += e.name;
  if (e.ns != parentNs) {
    *out += " xmlns=\"";
    *out += Escape(e.ns, true);
    *out += '"';
  }
  // Attributes in a namespace are written with a prefix, declared after the attributes.
  std::vector<std::pair<std::string, std::string>> declared;  // uri, prefix
  for (const auto& [key, value] : e.attrs) {
    size_t at = key.rfind(kNsSep);
    *out += ' ';
    if (at == std::string::npos) {
      *out += key;
    } else {
      std::string uri = key.substr(0, at);
      std::string prefix;
      if (uri == kNsXml) {
        prefix = "xml";
      } else {
        auto found = std::find_if(declared.begin(), declared.end(), [&](const auto& d) { return d.first == uri; });
        if (found != declared.end()) {
          prefix = found->second;
        } else {
          for (const KnownPrefix& k : kKnownPrefixes)
            if (uri == k.uri) prefix = k.prefix;
          if (prefix.empty()) prefix = "ns" + std::to_string(declared.size() + 1);
          declared.emplace_back(uri, prefix);
        }
      }
      *out += prefix;
      *out += ':';
      *out += key.substr(at + 1);
    }
    *out += "=\"";
    *out += Escape(value, true);
    *out += '"';
  }
  for (const auto& [uri, prefix] : declared) {
    *out += " xmlns:";
    *out += prefix;
    *out += "=\"";
    *out += Escape(uri, true);
    *out += '"';
  }
  if (e.text.empty() && e.children.empty()) {
    *out += "/>";
    return;
  }
  *out += '>';
  *out += XmlEscape(e.text);
  for (const Element& c : e.children) Write(c, e.ns, out);
  *out += "</";
  *out += e.name;
  *out += '>';
}

}  // namespace

std::string Element::ToString(std::string_view parentNs) const {
  std::string out;
  Write(*this, parentNs, &out);
  return out;
}

// Builds elements from Expat's events. In stream mode the root is the stream header and each
// child of it a stanza; in document mode the root itself is the one element.
struct StreamParser::Impl {
  StreamParser* owner;
  Limits limits;
  bool documentMode = false;
  XML_Parser parser = nullptr;
  std::vector<Element> stack;  // the open elements of the current stanza
  int depth = 0;               // open elements, the root included
  bool failed = false;
  bool inExpat = false;  // inside XML_Parse, so inside any of our handlers
  bool resetPending = false;
  uint64_t fed = 0;       // bytes handed to the current Expat parser
  uint64_t boundary = 0;  // where the last stanza (or the header) ended
  bool haveDocument = false;
  Element document;

  Impl(StreamParser* o, Limits l) : owner(o), limits(l) { Create(); }
  ~Impl() {
    if (parser) XML_ParserFree(parser);
  }

  void Create() {
    if (parser) XML_ParserFree(parser);
    parser = XML_ParserCreateNS("UTF-8", kNsSep);
    XML_SetUserData(parser, this);
#ifdef ZXMPP_HAVE_REPARSE_DEFERRAL
    // Every stanza is handed over as soon as its last byte is fed, never with the next feed.
    XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#endif
    XML_SetElementHandler(parser, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(parser, &Impl::OnText);
    // No DTDs at all: no entity expansion, no external fetches.
    XML_SetStartDoctypeDeclHandler(parser, &Impl::OnDoctype);
    XML_SetEntityDeclHandler(parser, &Impl::OnEntityDecl);
    XML_SetProcessingInstructionHandler(parser, &Impl::OnPi);
    stack.clear();
    depth = 0;
    fed = 0;
    boundary = 0;
    failed = false;
    resetPending = false;
  }

  void Fail(const std::string& why) {
    if (failed) return;
    failed = true;
    XML_StopParser(parser, XML_FALSE);
    if (owner && owner->OnError) owner->OnError(why);
  }

  uint64_t Position() const {
    XML_Index at = XML_GetCurrentByteIndex(parser);
    return at < 0 ? fed : static_cast<uint64_t>(at);
  }

  // The root's depth is 0; the element built whole starts at depth 1 (0 for a document).
  int StanzaDepth() const { return documentMode ? 0 : 1; }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed || self->resetPending) return;
    if (self->depth >= self->limits.maxDepth) {
      self->Fail("elements nested deeper than " + std::to_string(self->limits.maxDepth));
      return;
    }
    Element e;
    SplitName(name, &e.ns, &e.name);
    for (int i = 0; atts[i]; i += 2) e.attrs.emplace_back(atts[i], atts[i + 1]);
    const int d = self->depth++;
    if (d < self->StanzaDepth()) {
      // The stream header.
      if (e.name != "stream" || e.ns != kNsStream) {
        self->Fail("not an XMPP stream: <" + e.name + ">");
        return;
      }
      self->boundary = self->Position();
      if (self->owner && self->owner->OnStreamOpen) self->owner->OnStreamOpen(e);
      return;
    }
    self->stack.push_back(std::move(e));
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed || self->resetPending) return;
    const int d = --self->depth;
    if (d < self->StanzaDepth()) {
      if (self->owner && self->owner->OnStreamClose) self->owner->OnStreamClose();
      return;
    }
    Element done = std::move(self->stack.back());
    self->stack.pop_back();
    if (!self->stack.empty()) {
      self->stack.back().children.push_back(std::move(done));
      return;
    }
    self->boundary = self->Position();
    if (self->documentMode) {
      self->document = std::move(done);
      self->haveDocument = true;
      return;
    }
    if (self->owner && self->owner->OnStanza) self->owner->OnStanza(std::move(done));
  }

  static void XMLCALL OnText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed || self->resetPending || self->stack.empty()) return;  // whitespace between stanzas
    self->stack.back().text.append(s, static_cast<size_t>(len));
  }

  static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(data)->Fail("DOCTYPE refused");
  }
  static void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(data)->Fail("entity declaration refused");
  }
  static void XMLCALL OnPi(void* data, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(data)->Fail("processing instruction refused");
  }

  bool Feed(const uint8_t* data, size_t length, bool final) {
    if (failed) return false;
    size_t done = 0;
    do {
      if (fed - boundary > limits.maxStanzaBytes) {
        Fail("stanza over " + std::to_string(limits.maxStanzaBytes) + " bytes");
        return false;
      }
      const size_t n = std::min(kSlice, length - done);
      const bool last = final && done + n == length;
      fed += n;
      inExpat = true;
      XML_Status status = XML_Parse(parser, reinterpret_cast<const char*>(data + done), static_cast<int>(n), last);
      inExpat = false;
      done += n;
      if (resetPending) {
        // Reset asked from a callback: the rest of this input belonged to the old stream.
        Create();
        return true;
      }
      if (failed) return false;
      if (status != XML_STATUS_OK) {
        Fail(std::string("bad XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
             std::to_string(XML_GetCurrentLineNumber(parser)));
        return false;
      }
    } while (done < length);
    return true;
  }
};

StreamParser::StreamParser(Limits limits) : impl_(std::make_unique<Impl>(this, limits)) {}
StreamParser::StreamParser() : StreamParser(Limits{}) {}
StreamParser::~StreamParser() = default;

bool StreamParser::Feed(const uint8_t* data, size_t length) {
  if (length == 0) return !impl_->failed;
  return impl_->Feed(data, length, false);
}

void StreamParser::Reset() {
  if (impl_->inExpat) {
    // Expat must not be freed under its own callback: finish the reset when it returns.
    impl_->resetPending = true;
    XML_StopParser(impl_->parser, XML_FALSE);
    return;
  }
  impl_->Create();
}

bool StreamParser::Failed() const { return impl_->failed; }

bool ParseElement(std::string_view xml, Element* out, std::string* why) {
  std::string error;
  StreamParser reader;
  reader.OnError = [&](const std::string& w) { error = w; };
  StreamParser::Impl& impl = *reader.impl_;
  impl.documentMode = true;
  bool ok = impl.Feed(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), true);
  if (ok && !impl.haveDocument) {
    ok = false;
    error = "no element";
  }
  if (!ok) {
    if (why) *why = error;
    return false;
  }
  *out = std::move(impl.document);
  return true;
}

}  // namespace zxmpp
