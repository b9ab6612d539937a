// The element writer (golden strings), the stream reader (whole stanzas whatever the feed
// sizes, limits, refused DTDs, restarts) and ParseElement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp_xml.h"

namespace zxmpp {
namespace {

constexpr const char* kGoogleAuth = "http://www.google.com/talk/protocol/auth";
// Leaves the root element open and makes jabber:client the default namespace, so text appended to
// it is read as stanzas, and a bare <presence/> lands in kNsClient.
constexpr const char* kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' id='s1' version='1.0'>";

// Nothing is inherited from a parent here: each nested call has to name its own namespace.
Element Make(std::string name, std::string ns, std::vector<std::pair<std::string, std::string>> attrs = {},
             std::string text = {}, std::vector<Element> children = {}) {
  Element e(std::move(name), std::move(ns));
  e.attrs = std::move(attrs);
  e.text = std::move(text);
  e.children = std::move(children);
  return e;
}

// One tree and its exact serialised form. parentNs is the default namespace taken to be in scope
// around the element; when the element has the same one, the golden text carries no xmlns.
struct WriteCase {
  const char* name;
  Element element;
  const char* parentNs;
  const char* golden;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ElementWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ElementWriter, WritesGoldenBytes) {
  const WriteCase& c = GetParam();
  // Byte equality also pins the order: xmlns first, then the attributes as stored, then
  // declarations for prefixes the writer had to add.
  EXPECT_EQ(c.element.ToString(c.parentNs), c.golden);
  // And reads back to the same tree.
  Element back;
  std::string why;
  ASSERT_TRUE(ParseElement(c.golden, &back, &why)) << why;
  EXPECT_EQ(back.attrs, c.element.attrs);
  EXPECT_EQ(back.text, c.element.text);
  // A golden text written inside its own namespace has no xmlns, so parsed alone its root loses
  // that namespace and could not serialise to the same bytes. Only the other rows can make the
  // full round trip.
  if (std::string(c.parentNs).empty() || c.element.ns != c.parentNs) {
    EXPECT_EQ(back.ToString(c.parentNs), c.golden);
  }
}

// Attributes in a namespace are keyed as "namespace|name". The Google namespace gets the prefix
// auth, xml:lang needs no declaration, and an unknown namespace gets ns1, shared by a and b. Tab,
// LF and CR in an attribute become character references, since XML parsers turn them into spaces
// there. In text only CR needs one, because line-end handling would reduce CR LF to LF: "x\r\ny"
// is written as x&#13;, a line feed and y.
INSTANTIATE_TEST_SUITE_P(
    Golden, ElementWriter,
    ::testing::Values(
        WriteCase{"EmptyStanzaInClientNamespace", Make("presence", kNsClient), kNsClient, "<presence/>"},
        WriteCase{"EscapesAttributesAndText",
                  Make("message", kNsClient, {{"to", "a@b/c&d\"'<>"}}, "",
                       {Make("body", kNsClient, {}, "<a> & \"q\" 's'")}),
                  kNsClient,
                  "<message to=\"a@b/c&amp;d&quot;&apos;&lt;&gt;\"><body>&lt;a&gt; &amp; &quot;q&quot; "
                  "&apos;s&apos;</body></message>"},
        WriteCase{"DeclaresNamespaceOnlyWhereItChanges",
                  Make("iq", kNsClient, {{"type", "get"}}, "",
                       {Make("query", "jabber:iq:roster", {}, "",
                             {Make("item", "jabber:iq:roster", {{"jid", "x@y"}}),
                              Make("group", kNsClient, {}, "g")})}),
                  kNsClient,
                  "<iq type=\"get\"><query xmlns=\"jabber:iq:roster\"><item jid=\"x@y\"/>"
                  "<group xmlns=\"jabber:client\">g</group></query></iq>"},
        WriteCase{"RootOutsideAnyNamespace",
                  Make("auth", "urn:ietf:params:xml:ns:xmpp-sasl", {{"mechanism", "PLAIN"}}, "AGEAYg=="), "",
                  "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AGEAYg==</auth>"},
        WriteCase{"GoogleTokenAuthForm",
                  Make("auth", "urn:ietf:params:xml:ns:xmpp-sasl",
                       {{"mechanism", "X-OAUTH2"}, {std::string(kGoogleAuth) + "|service", "oauth2"}}, "AGFAYgB0"),
                  kNsClient,
                  "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"X-OAUTH2\" auth:service=\"oauth2\" "
                  "xmlns:auth=\"http://www.google.com/talk/protocol/auth\">AGFAYgB0</auth>"},
        WriteCase{"WhitespaceSurvivesTheTrip", Make("m", kNsClient, {{"v", "a\tb\nc\rd"}}, "x\r\ny\tz"), kNsClient,
                  "<m v=\"a&#9;b&#10;c&#13;d\">x&#13;\ny\tz</m>"},
        WriteCase{"XmlLangAndUnknownAttributeNamespace",
                  Make("status", kNsClient,
                       {{"http://www.w3.org/XML/1998/namespace|lang", "de"}, {"urn:x|a", "1"}, {"urn:x|b", "2"}},
                       "Grüße & mehr"),
                  kNsClient,
                  "<status xml:lang=\"de\" ns1:a=\"1\" ns1:b=\"2\" xmlns:ns1=\"urn:x\">Grüße &amp; mehr</status>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementAccess, AttrChildAndSetAttr) {
  Element e = Make("presence", kNsClient, {{"from", "a@b/c"}}, "",
                   {Make("c", "http://jabber.org/protocol/caps", {{"node", "n"}}), Make("c", kNsClient)});
  EXPECT_EQ(e.Attr("from"), "a@b/c");
  // Attr gives an empty string for a missing attribute as well as for an empty one; HasAttr tells
  // the two apart.
  EXPECT_EQ(e.Attr("to"), "");
  EXPECT_FALSE(e.HasAttr("to"));
  // SetAttr replaces an existing value and returns the element for chaining. Here from is
  // overwritten and to is added, hence two attributes and not three.
  e.SetAttr("from", "x").SetAttr("to", "");
  EXPECT_EQ(e.Attr("from"), "x");
  EXPECT_TRUE(e.HasAttr("to"));
  EXPECT_EQ(e.attrs.size(), 2u);
  // Without a namespace argument the first child of that name wins, whatever its namespace: here
  // the caps one with node n. With a namespace, both have to match.
  ASSERT_NE(e.Child("c"), nullptr);
  EXPECT_EQ(e.Child("c")->Attr("node"), "n");
  ASSERT_NE(e.Child("c", kNsClient), nullptr);
  EXPECT_EQ(e.Child("c", kNsClient)->Attr("node"), "");
  EXPECT_EQ(e.Child("c", "urn:none"), nullptr);
  Element& status = e.AddTextChild("status", "hi");
  // The new child takes over its parent's namespace.
  EXPECT_EQ(status.ns, kNsClient);
  EXPECT_EQ(e.Child("status")->text, "hi");
}

// What a reader handed over, serialised, so that two runs compare as strings.
struct Collected {
  std::vector<std::string> headers, stanzas, errors;
  int closes = 0;

  // The handlers capture this, so the collector must stay where it is, and alive, for as long as
  // the parser is fed.
  void Attach(StreamParser& p) {
    p.OnStreamOpen = [this](const Element& h) {
      // The header is reported from the start tag alone, before anything inside the stream has
      // been read.
      EXPECT_TRUE(h.children.empty());
      headers.push_back(h.name + "|" + h.ns + "|" + h.Attr("id") + "|" + h.Attr("from"));
    };
    // An empty parent namespace forces the xmlns of the root into the text, so a stanza with the
    // wrong namespace compares as different.
    p.OnStanza = [this](Element&& s) { stanzas.push_back(s.ToString("")); };
    p.OnStreamClose = [this] { ++closes; };
    p.OnError = [this](const std::string& why) { errors.push_back(why); };
  }
};

// Four stanzas with white space between them. The message mixes an entity, a character reference
// and CDATA in one text, and has a prefixed attribute and nested children, so small feeds cut
// through each of these constructs.
const std::string kStream = std::string(kHeader) +
                            "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
                            "</stream:features>\n \n"
                            "<message from='a@b/c' to='d@e' xml:lang='en'><body>x &amp; y &#x263A; <![CDATA[<raw>]]> "
                            "z</body><x xmlns='urn:x' xmlns:p='urn:p' p:k='v'><deep><deeper/></deep></x></message>"
                            " <presence/><iq type='result' id='1'/></stream:stream>";

// The run that takes the stream in one piece is checked against literals first; the split runs
// then only have to equal it.
TEST(StreamReader, SameStanzasWhateverTheFeedSizes) {
  StreamParser whole;
  Collected one;
  one.Attach(whole);
  ASSERT_TRUE(whole.Feed(kStream));
  ASSERT_TRUE(one.errors.empty()) << one.errors[0];
  ASSERT_EQ(one.headers.size(), 1u);
  EXPECT_EQ(one.headers[0], "stream|http://etherx.jabber.org/streams|s1|localhost");
  ASSERT_EQ(one.stanzas.size(), 4u);
  // CDATA comes back as escaped text joined to its surroundings, and the prefix p becomes ns1:
  // prefixes are not kept, only the namespaces they stand for.
  EXPECT_EQ(one.stanzas[1],
            "<message xmlns=\"jabber:client\" from=\"a@b/c\" to=\"d@e\" xml:lang=\"en\"><body>x &amp; y \u263A "
            "&lt;raw&gt; z</body><x xmlns=\"urn:x\" ns1:k=\"v\" xmlns:ns1=\"urn:p\"><deep><deeper/></deep></x>"
            "</message>");
  EXPECT_EQ(one.closes, 1);

  // A step of 1 cuts inside each tag and reference, while 64 usually hands over several tokens at
  // once. substr shortens the last piece by itself.
  for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(64)}) {
    StreamParser split;
    Collected pieces;
    pieces.Attach(split);
    for (size_t at = 0; at < kStream.size(); at += step)
      ASSERT_TRUE(split.Feed(std::string_view(kStream).substr(at, step))) << "step " << step << " at " << at;
    EXPECT_EQ(pieces.headers, one.headers) << "step " << step;
    EXPECT_EQ(pieces.stanzas, one.stanzas) << "step " << step;
    EXPECT_EQ(pieces.closes, 1) << "step " << step;
  }
}

struct BadCase {
  const char* name;
  std::string input;
  size_t stanzasBefore;  // whole stanzas handed over before the fault
  // First the size limit in bytes for one stanza, then the nesting depth; {} keeps the parser's
  // defaults.
  StreamParser::Limits limits;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class StreamReaderRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(StreamReaderRefuses, ReportsOnceAndTakesNothingMore) {
  const BadCase& c = GetParam();
  // The whole input at once, then in pieces of 1 and 5 bytes: the stanzas delivered before the
  // fault must not depend on how the input was cut.
  for (size_t step : {c.input.size(), size_t(1), size_t(5)}) {
    StreamParser p(c.limits);
    Collected got;
    got.Attach(p);
    bool ok = true;
    // Stops at the first refused piece, so ok is false only if some Feed reported the fault.
    for (size_t at = 0; at < c.input.size() && ok; at += step) ok = p.Feed(std::string_view(c.input).substr(at, step));
    EXPECT_FALSE(ok) << "step " << step;
    EXPECT_TRUE(p.Failed());
    ASSERT_EQ(got.errors.size(), 1u) << "step " << step;
    EXPECT_EQ(got.stanzas.size(), c.stanzasBefore) << "step " << step << ": " << got.errors[0];
    // Even a well-formed stanza is refused after a fault, without a second error report.
    EXPECT_FALSE(p.Feed("<presence/>"));
    EXPECT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.stanzas.size(), c.stanzasBefore);
  }
}

// Nested(2) gives <a><a></a></a>, a single stanza two levels deep.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// With a depth limit of 8, Nested(3) is delivered and Nested(9) is the fault, hence one stanza
// before it. EndlessStartTag never closes its tag, so the size limit has to trip on pending input
// and not on a finished element. The entity rows cover a DTD, refused before any expansion, and
// &nbsp;, which is not among the entities XML predefines.
INSTANTIATE_TEST_SUITE_P(
    Faults, StreamReaderRefuses,
    ::testing::Values(
        BadCase{"Doctype", "<?xml version='1.0'?><!DOCTYPE stream:stream>" + std::string(kHeader), 0, {}},
        BadCase{"EntityExpansion",
                "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
                "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&b;",
                0,
                {}},
        BadCase{"ProcessingInstruction", std::string(kHeader) + "<presence/><?evil x?>", 1, {}},
        BadCase{"BrokenXml", std::string(kHeader) + "<presence/><message></iq>", 1, {}},
        BadCase{"UndefinedEntity", std::string(kHeader) + "<message>&nbsp;</message>", 0, {}},
        BadCase{"NotAStream", "<html><body/></html>", 0, {}},
        BadCase{"TooDeep", std::string(kHeader) + Nested(3) + Nested(9), 1, {1 << 20, 8}},
        BadCase{"StanzaTooBig", std::string(kHeader) + "<message><body>" + std::string(5000, 'x') + "</body></message>",
                0, {1024, 64}},
        BadCase{"EndlessStartTag", std::string(kHeader) + "<message a='" + std::string(100000, 'x'), 0, {4096, 64}},
        BadCase{"JunkAfterStream", std::string(kHeader) + "<presence/></stream:stream><presence/>", 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is per stanza: many small ones together may pass it.
TEST(StreamReader, LimitIsPerStanza) {
  StreamParser p({512, 16});
  Collected got;
  got.Attach(p);
  std::string input = kHeader;
  // At most 20 bytes each, but 3890 together, far above the limit of 512.
  for (int i = 0; i < 200; ++i) input += "<presence id='" + std::to_string(i) + "'/>";
  EXPECT_TRUE(p.Feed(input));
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.stanzas.size(), 200u);
}

// STARTTLS and SASL restart the stream: a Reset from inside a handler drops what followed in
// that input, and the next stream parses from its header.
TEST(StreamReader, ResetFromHandlerDropsTheRestOfThatInput) {
  StreamParser p;
  Collected got;
  got.Attach(p);
  // Replaces the handler set by Attach and records the bare name; headers and errors still go to
  // the collector.
  p.OnStanza = [&](Element&& s) {
    got.stanzas.push_back(s.name);
    if (s.name == "proceed") p.Reset();
  };
  // Had the tail been parsed, <injected/> would show up as a stanza and <<< as an error. Feed
  // still returns true, since dropping input after a Reset is no failure.
  EXPECT_TRUE(p.Feed(std::string(kHeader) + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><injected/><<<"));
  EXPECT_FALSE(p.Failed());
  EXPECT_TRUE(got.errors.empty());
  EXPECT_TRUE(p.Feed(std::string(kHeader) + "<features/>"));
  EXPECT_EQ(got.stanzas, (std::vector<std::string>{"proceed", "features"}));
  // The second header is reported like the first, so Reset has put the parser back to before the
  // root element.
  EXPECT_EQ(got.headers.size(), 2u);

  // Outside a handler, at once; also clears a failure.
  EXPECT_FALSE(p.Feed("<<<"));
  p.Reset();
  EXPECT_FALSE(p.Failed());
  EXPECT_TRUE(p.Feed(std::string(kHeader) + "<again/>"));
  EXPECT_EQ(got.stanzas.back(), "again");
}

TEST(ParseElementDocument, AcceptsOneElementOnly) {
  Element e;
  std::string why;
  ASSERT_TRUE(ParseElement("<iq xmlns='jabber:client' type='get'><query xmlns='q'/></iq>", &e, &why)) << why;
  EXPECT_EQ(e.name, "iq");
  EXPECT_EQ(e.ns, kNsClient);
  ASSERT_EQ(e.children.size(), 1u);
  EXPECT_EQ(e.children[0].ns, "q");
  // Empty or blank input, a second root, an unclosed element, trailing text, a DTD and an
  // undefined entity.
  for (const char* bad : {"", "   ", "<a/><b/>", "<a>", "<a/>junk", "<!DOCTYPE a><a/>", "<a>&x;</a>"}) {
    EXPECT_FALSE(ParseElement(bad, &e, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

}  // namespace
}  // namespace zxmpp
