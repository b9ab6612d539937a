// The XML side of XMPP: a small element tree for stanzas, its writer, and the incremental
// reader of an XMPP stream (Expat) that hands over each top-level stanza whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zxmpp {

inline constexpr const char* kNsClient = "jabber:client";
inline constexpr const char* kNsStream = "http://etherx.jabber.org/streams";

// One element with its namespace resolved. Attributes keep their names as written, minus the
// namespace declarations (xmlns, xmlns:p), which the writer derives again; an attribute in a
// namespace is keyed "URI|local". Text is the concatenated character data of this element.
struct Element {
  std::string name;  // local name
  std::string ns;    // namespace URI ("" when none)
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Element> children;
  std::string text;

  Element() = default;
  Element(std::string name_, std::string ns_) : name(std::move(name_)), ns(std::move(ns_)) {}

  // The attribute's value, "" when absent (use HasAttr to tell).
  const std::string& Attr(std::string_view key) const;
  bool HasAttr(std::string_view key) const;
  Element& SetAttr(std::string key, std::string value);  // replaces an attribute of that key
  // The first child of that name (and namespace, when ns is non-null); null when none.
  const Element* Child(std::string_view name, const char* ns = nullptr) const;
  Element* Child(std::string_view name, const char* ns = nullptr);
  Element& AddChild(Element child);  // returns the added child
  // A child "name" in this element's namespace holding text.
  Element& AddTextChild(std::string name, std::string text);

  // Serialised with every namespace declared where it first differs from the parent's
  // (parentNs: the namespace in force around it, e.g. "jabber:client" for a stanza).
  std::string ToString(std::string_view parentNs = kNsClient) const;
};

// Character data and attribute values: & < > " ' and CR escaped (the writer also escapes TAB
// and LF in attribute values). Invalid UTF-8 is not repaired here.
std::string XmlEscape(std::string_view text);

// Reads one XMPP stream in pieces. The stream header and its end are reported apart; every
// element directly under the stream root is built whole and handed to OnStanza. Errors (bad
// XML, a stanza over the size or depth limit, a DOCTYPE, an entity declaration) are reported
// once through OnError and the parser takes nothing more until Reset.
class StreamParser {
 public:
  struct Limits {
    size_t maxStanzaBytes = 1 << 20;  // bytes fed while one stanza is open
    int maxDepth = 64;
  };
  std::function<void(const Element& streamHeader)> OnStreamOpen;  // the root, no children
  std::function<void(Element&& stanza)> OnStanza;
  std::function<void()> OnStreamClose;
  std::function<void(const std::string& why)> OnError;

  explicit StreamParser(Limits limits);
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // False once an error was reported (also for the call that reported it).
  bool Feed(const uint8_t* data, size_t length);
  bool Feed(std::string_view text) { return Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  // A fresh stream (after STARTTLS and after SASL success). Called from a handler, it takes
  // effect when the handler returns and the rest of that Feed is dropped: bytes sent after
  // <proceed/> or <success/> belong to no stream of ours.
  void Reset();
  bool Failed() const;

 private:
  friend bool ParseElement(std::string_view xml, Element* out, std::string* why);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One document (a test's golden string, a file): the root element, or false.
bool ParseElement(std::string_view xml, Element* out, std::string* why = nullptr);

}  // namespace zxmpp
