// The DOM reads as the tray program's readers expect of MSXML: what counts as a node, texts,
// attributes by position, XPath from a node, loads that fail without an error, and no
// external entity ever fetched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xml_dom.h"
#include "xml_test_util.h"

namespace {

using namespace zelnor::xml;
using xml_test::Dump;
using xml_test::WriteSandboxFile;

// Uses EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. The
// document's first child is the root element even after a doctype or a comment, as neither counts
// as a node.
XmlNode LoadRoot(XmlDocument& doc, const std::string& text) {
  bool ok = false;
  EXPECT_EQ(doc.LoadXml(text, &ok), S_OK) << text;
  EXPECT_TRUE(ok);
  return doc.AsNode().FirstChild();
}

// --- The same document written compactly and indented with comments walks the same.

struct LayoutCase {
  const char* name;
  const char* compact;
  const char* indented;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Loads both layouts from files and compares their dumps, so blank text, comments, line ends or
// the stylesheet instruction turning up as nodes in the indented one would show as a difference.
TEST_P(LayoutTest, IndentedFileWalksLikeCompactOne) {
  const LayoutCase& c = GetParam();
  XmlDocument a, b;
  bool ok = false;
  // The case name goes into the file name, which keeps the files of the cases apart.
  ASSERT_EQ(a.Load(WriteSandboxFile(std::string(c.name) + "_compact.xml", c.compact), &ok), S_OK);
  ASSERT_TRUE(ok);
  ASSERT_EQ(b.Load(WriteSandboxFile(std::string(c.name) + "_indented.xml", c.indented), &ok), S_OK);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Dump(a.AsNode()), Dump(b.AsNode()));
}

// The first pair also has values with white space around them, such as T00002 on a line of its
// own, which must read like the tight ones. The second pair nests deeper and has a processing
// instruction before the root.
INSTANTIATE_TEST_SUITE_P(
    Files, LayoutTest,
    ::testing::Values(
        LayoutCase{"string_table",
                   "<data-set><record><ID>T00001</ID><korean>확인</korean><english>OK</english></record>"
                   "<record><ID>T00002</ID><english>Cancel</english></record></data-set>",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!-- texts of the tray program -->\n"
                   "<data-set>\n"
                   "\t<record>\n"
                   "\t\t<ID>T00001</ID>\n"
                   "\t\t<!-- the first button -->\n"
                   "\t\t<korean>확인</korean>\n"
                   "\t\t<english>OK</english>\n"
                   "\t</record>\r\n"
                   "\t<record>\n"
                   "\t\t<ID>\n\t\t\tT00002\n\t\t</ID>\n"
                   "\t\t<english> Cancel </english>\n"
                   "\t</record>\n"
                   "</data-set>\n"},
        LayoutCase{"update_info",
                   "<zelnor_update_info><info OSName=\"windows\"><entry version=\"6.0\">"
                   "<version>1.2.3.4</version><update_summary><english><summary>a</summary>"
                   "<summary>b</summary></english></update_summary></entry></info></zelnor_update_info>",
                   "<?xml version=\"1.0\"?>\n"
                   "<?xml-stylesheet href=\"x.css\"?>\n"
                   "<zelnor_update_info>\n"
                   "  <info OSName=\"windows\">\n"
                   "    <!-- Vista and later -->\n"
                   "    <entry version=\"6.0\">\n"
                   "      <version>1.2.3.4</version>\n"
                   "      <update_summary>\n"
                   "        <english>\n"
                   "          <summary>a</summary>\n"
                   "          <summary>b</summary>\n"
                   "        </english>\n"
                   "      </update_summary>\n"
                   "    </entry>\n"
                   "  </info>\n"
                   "</zelnor_update_info>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Children: blank text, comments and processing instructions are never nodes.

TEST(XmlDomChildren, OnlyElementsNonBlankTextAndCdataAreChildren) {
  XmlDocument doc;
  // Blank runs stand around the comment and the elements, and the last child is a CDATA section of
  // two spaces. Blank plain text is dropped while blank CDATA is kept, which makes four children.
  XmlNode root = LoadRoot(doc,
                          "<!DOCTYPE r>\n<r>\n  <!-- c -->\n  <a/>\n  <?pi x?>\n  text\n  <b/>"
                          "<![CDATA[  ]]></r>");
  std::vector<std::string> names;
  for (XmlNode c = root.FirstChild(); c; c = c.NextSibling()) names.push_back(c.NodeName());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "#text", "b", "#cdata-section"}));

  XmlNodeList list = root.ChildNodes();
  ASSERT_EQ(list.Length(), 4);
  // The list must give the same nodes in the same order as the sibling walk. It keeps a position
  // of its own, so the fifth call returns an empty node until Reset takes it back to the start.
  for (const std::string& name : names) EXPECT_EQ(list.NextNode().NodeName(), name);
  EXPECT_FALSE(list.NextNode());
  list.Reset();
  EXPECT_EQ(list.NextNode().NodeName(), "a");

  // The document's only child is its root element (no doctype, comment or declaration).
  XmlNodeList top = doc.AsNode().ChildNodes();
  ASSERT_EQ(top.Length(), 1);
  XmlNode first;
  EXPECT_EQ(top.Item(0, &first), S_OK);
  EXPECT_EQ(first.NodeName(), "r");
  // first still holds the root from the call above, so finding it empty afterwards proves that a
  // miss clears the output.
  EXPECT_EQ(top.Item(1, &first), S_FALSE);
  EXPECT_FALSE(first);
  EXPECT_EQ(top.Item(-1, &first), S_FALSE);
}

// --- A node's text is its descendant text, trimmed.

struct TextCase {
  const char* name;
  const char* xml;
  const char* expected;
};

class TextTest : public ::testing::TestWithParam<TextCase> {};

// Checks the text of the root alone; the cases differ in what lies beneath it.
TEST_P(TextTest, TextOfRoot) {
  XmlDocument doc;
  EXPECT_EQ(LoadRoot(doc, GetParam().xml).Text(), GetParam().expected);
}

// White space is trimmed from each piece of text and not just from the joined result: in
// IndentedDescendants the pieces around x and y give "xy" with nothing between them. Spaces inside
// a piece stay, as in "hello  world". D55C in hexadecimal is 54620 in decimal, so both character
// references give the same letter. The backslash case has two typed characters, a backslash and an
// n, which must not become a line break.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextTest,
    ::testing::Values(TextCase{"Trimmed", "<a> \n\t hello  world \r\n</a>", "hello  world"},
                      TextCase{"Empty", "<a/>", ""},
                      TextCase{"BlankOnly", "<a>  \n </a>", ""},
                      TextCase{"Descendants", "<a><b>x</b><c><d>y</d></c>z</a>", "xyz"},
                      TextCase{"IndentedDescendants", "<a>\n  <b>\n    x\n  </b>\n  <c> y </c>\n</a>", "xy"},
                      TextCase{"InnerSpacesKept", "<a><b> x  y </b></a>", "x  y"},
                      TextCase{"CommentsLeftOut", "<a>x<!-- no -->y<?pi no?></a>", "xy"},
                      TextCase{"Cdata", "<a><![CDATA[ <raw> & ]]></a>", "<raw> &"},
                      TextCase{"PredefinedAndCharacterReferences", "<a>&amp;&lt;&#xD55C;&#54620;</a>", "&<한한"},
                      TextCase{"Utf8", "<a>젤노르 テスト</a>", "젤노르 テスト"},
                      TextCase{"BackslashNKeptAsTyped", "<a>one\\ntwo</a>", "one\\ntwo"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- XPath from a node.

struct SelectCase {
  const char* name;
  const char* xpath;
  // S_OK for a node found, S_FALSE for a sound path that finds none, E_FAIL for an expression that
  // is malformed or yields no node set.
  HRESULT result;
  const char* found;  // Dump-style name(text) of the node found, "" for none
};

class SelectSingleNodeTest : public ::testing::TestWithParam<SelectCase> {};

// Holds a comment, blank text between the elements, two elements of the same name told apart by x,
// and a nested element, so that each path below has something to hit or miss.
constexpr char kSelectDoc[] =
    "<r>\n <!-- first --> <a x=\"1\">one</a>\n <b>two<c>three</c></b>\n <a x=\"2\">four</a>\n</r>";

TEST_P(SelectSingleNodeTest, FromTheRootElement) {
  const SelectCase& c = GetParam();
  XmlDocument doc;
  XmlNode root = LoadRoot(doc, kSelectDoc);
  XmlNode found;
  EXPECT_EQ(root.SelectSingleNode(c.xpath, &found), c.result);
  // A missing node is turned into "" first, so that cases without a match compare against an empty
  // string and not against "()".
  EXPECT_EQ(found ? found.NodeName() + "(" + found.Text() + ")" : "", c.found);
}

// Positions count from 1, so a[2] is the element with "four". comment() and text() do match things
// in the markup, but a comment and blank text are not nodes here, hence S_FALSE. count(a) is valid
// XPath but gives a number.
INSTANTIATE_TEST_SUITE_P(
    Paths, SelectSingleNodeTest,
    ::testing::Values(SelectCase{"ChildByName", "a", S_OK, "a(one)"},
                      SelectCase{"SecondOfName", "a[2]", S_OK, "a(four)"},
                      SelectCase{"Nested", "b/c", S_OK, "c(three)"},
                      SelectCase{"Absolute", "/r/b", S_OK, "b(twothree)"},
                      SelectCase{"Attribute", "a/@x", S_OK, "x(1)"},
                      SelectCase{"ByAttribute", "a[@x='2']", S_OK, "a(four)"},
                      SelectCase{"Missing", "zz", S_FALSE, ""},
                      SelectCase{"CaseSensitive", "A", S_FALSE, ""},
                      SelectCase{"CommentIsNoNode", "comment()", S_FALSE, ""},
                      SelectCase{"BlankTextIsNoNode", "text()", S_FALSE, ""},
                      SelectCase{"NotANodeSet", "count(a)", E_FAIL, ""},
                      SelectCase{"Malformed", "a[[", E_FAIL, ""},
                      SelectCase{"Empty", "", E_FAIL, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlDomSelect, SelectNodesAndRelativeContext) {
  XmlDocument doc;
  XmlNode root = LoadRoot(doc, kSelectDoc);
  XmlNodeList list;
  ASSERT_EQ(root.SelectNodes("a", &list), S_OK);
  ASSERT_EQ(list.Length(), 2);
  XmlNode second;
  EXPECT_EQ(list.Item(1, &second), S_OK);
  EXPECT_EQ(second.Text(), "four");
  // Relative to the second "a", not to the document.
  XmlNode attr;
  EXPECT_EQ(second.SelectSingleNode("@x", &attr), S_OK);
  EXPECT_EQ(attr.NodeValue(), "2");
  // The document does have a c, but under b; from the second a there is none.
  EXPECT_EQ(second.SelectSingleNode("c", &attr), S_FALSE);

  // Selecting a list without matches is S_OK with an empty list, where SelectSingleNode answers
  // S_FALSE. Callers have to check the length.
  ASSERT_EQ(root.SelectNodes("nothing", &list), S_OK);
  EXPECT_EQ(list.Length(), 0);
  EXPECT_FALSE(list.NextNode());
  EXPECT_EQ(root.SelectNodes("a[", &list), E_FAIL);

  // Selecting from an empty node reports E_POINTER, so a caller that skipped an emptiness check
  // gets an error code back.
  XmlNode empty;
  EXPECT_EQ(empty.SelectSingleNode("a", &attr), E_POINTER);
  EXPECT_EQ(empty.SelectNodes("a", &list), E_POINTER);
}

// --- Attributes by position.

TEST(XmlDomAttributes, ByPositionInDocumentOrder) {
  XmlDocument doc;
  // The names are not in alphabetical order, so a sorted attribute map would fail. The spaces in "
  // two " must survive, since attribute values are not trimmed the way Text is, while &amp; is
  // decoded.
  XmlNode root = LoadRoot(doc, "<e zeta=\"1\" alpha=\" two \" mid=\"a&amp;b\">t</e>");
  long count = 0;
  ASSERT_EQ(root.GetAttributeCount(&count), S_OK);
  ASSERT_EQ(count, 3);
  const char* names[] = {"zeta", "alpha", "mid"};
  const char* values[] = {"1", " two ", "a&b"};
  for (long i = 0; i < 3; ++i) {
    XmlNode a;
    ASSERT_EQ(root.GetAttribute(i, &a), S_OK) << i;
    EXPECT_EQ(a.NodeName(), names[i]);
    EXPECT_EQ(a.NodeValue(), values[i]);
  }
  XmlNode a;
  // One past the end is an ordinary miss, but a negative index is an invalid argument, unlike
  // Item(-1) on a list, which gives S_FALSE.
  EXPECT_EQ(root.GetAttribute(3, &a), S_FALSE);
  EXPECT_FALSE(a);
  EXPECT_EQ(root.GetAttribute(-1, &a), E_INVALIDARG);
  // A text node has no attribute map.
  XmlNode text = root.FirstChild();
  ASSERT_EQ(text.NodeName(), "#text");
  // count still holds 3 from the root, so the 0 checked next must have been written by this call.
  EXPECT_EQ(text.GetAttributeCount(&count), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(text.GetAttribute(0, &a), S_FALSE);
}

// --- Loading.

TEST(XmlDomLoad, FailedLoadsReportFalseWithoutError) {
  XmlDocument doc;
  // Starts as true, so the check below proves that a failed load writes false.
  bool ok = true;
  EXPECT_EQ(doc.Load(xml_test::SandboxPath("no_such_file.xml"), &ok), S_FALSE);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(doc.Loaded());

  ASSERT_EQ(doc.LoadXml("<a>x</a>", &ok), S_OK);
  // Taken before the failing loads and read again at the end, where it must still have its text.
  XmlNode kept = doc.AsNode().FirstChild();
  // A failed load empties the document; nodes taken before keep theirs.
  for (const char* bad : {"", "<a>", "<a></b>", "no xml", "<a/><b/>", "<a>&undefined;</a>"}) {
    // In turn: nothing at all, an unclosed element, a mismatched end tag, plain text, two roots
    // and an undeclared entity.
    EXPECT_EQ(doc.LoadXml(bad, &ok), S_FALSE) << bad;
    EXPECT_FALSE(ok) << bad;
    EXPECT_FALSE(doc.AsNode()) << bad;
  }
  EXPECT_EQ(doc.Load(WriteSandboxFile("broken.xml", "<a><b></a>"), &ok), S_FALSE);
  EXPECT_FALSE(ok);
  EXPECT_EQ(kept.Text(), "x");
}

// libxml2 prints errors to stderr unless told otherwise; here both parse errors and XPath errors
// have to stay silent.
TEST(XmlDomLoad, BadDocumentsWriteNothingToStderr) {
  // Bytes that are not UTF-8, a UTF-16 declaration followed by stray bytes, an unknown encoding,
  // bad nesting, and an external entity next to an undeclared one.
  const std::string bad[] = {"<a>\xFF\xFE</a>", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\xFF\xFF\xFF",
                             "<?xml version=\"1.0\" encoding=\"no-such\"?><a/>", "<a><b></a>",
                             "<!DOCTYPE a [<!ENTITY e SYSTEM \"/no/such\">]><a>&e;&f;</a>"};
  for (const std::string& text : bad) {
    XmlDocument doc;
    bool ok = false;
    ::testing::internal::CaptureStderr();
    // The result is ignored on purpose: whether a text loads is not the question here, only what
    // gets printed.
    doc.LoadXml(text, &ok);
    XmlNode found;
    // Adds a malformed XPath, so that the selection is covered by the same capture. On a document
    // that failed to load, the node is empty.
    doc.AsNode().SelectSingleNode("a[[", &found);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << text;
  }
}

TEST(XmlDomLoad, NodesOutliveTheirDocument) {
  XmlNode node;
  XmlNodeList list;
  {
    // The document is destroyed at the end of this block, so the reads after it work only if the
    // node and the list keep the tree alive themselves.
    XmlDocument doc;
    node = LoadRoot(doc, "<a><b>x</b><b>y</b></a>");
    ASSERT_EQ(node.SelectNodes("b", &list), S_OK);
  }
  EXPECT_EQ(node.Text(), "xy");
  EXPECT_EQ(list.NextNode().Text(), "x");
}

// A new document reports itself as not loaded and has an empty node, the same state a failed load
// leaves.
TEST(XmlDomLoad, CreateXmlDocumentGivesAnEmptyDocument) {
  std::unique_ptr<XmlDocument> doc;
  ASSERT_EQ(CreateXmlDocument(&doc), S_OK);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->Loaded());
  EXPECT_FALSE(doc->AsNode());
}

// --- Entities: never substituted, an external one never fetched.

// Counts every external entity libxml2 would load.
int g_loads = 0;
// Returning nullptr means that nothing is loaded even when the parser asks; the count alone shows
// that it did.
xmlParserInputPtr CountingLoader(const char*, const char*, xmlParserCtxtPtr) {
  ++g_loads;
  return nullptr;
}

// Swaps libxml2's external entity loader for the counting one during each test. The loader is
// global to the process, so it has to be put back for the tests that follow; TearDown runs even
// when an ASSERT ends the test early.
class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(&CountingLoader);
    // The counter outlives the fixture, so it is cleared for each test.
    g_loads = 0;
  }
  void TearDown() override { xmlSetExternalEntityLoader(previous_); }

  xmlExternalEntityLoader previous_ = nullptr;
};

TEST_F(EntityTest, FileEntityIsNeitherFetchedNorSubstituted) {
  std::string secret = WriteSandboxFile("secret.txt", "MARKER-7731");
  // One entity points to the file and one is internal. The internal one is used both in element
  // text and in an attribute, since a parser may treat the two places differently.
  std::string xml = "<!DOCTYPE r [<!ENTITY ext SYSTEM \"file://" + secret +
                    "\"><!ENTITY inner \"INNER-TEXT\">]>"
                    "<r a=\"&inner;\"><v>before &ext; after</v><w>&inner;</w></r>";
  // Loading from a file and from memory are both tried, because either could be set up with other
  // parser options.
  for (bool fromFile : {false, true}) {
    XmlDocument doc;
    bool ok = false;
    HRESULT hr = fromFile ? doc.Load(WriteSandboxFile("entity.xml", xml), &ok) : doc.LoadXml(xml, &ok);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(ok);
    XmlNode root = doc.AsNode().FirstChild();
    EXPECT_EQ(Dump(doc.AsNode()).find("MARKER"), std::string::npos) << Dump(doc.AsNode());
    XmlNode v;
    ASSERT_EQ(root.SelectSingleNode("v", &v), S_OK);
    // The reference splits the text into "before " and " after". Each piece is trimmed and the
    // reference adds nothing, which leaves "beforeafter".
    EXPECT_EQ(v.Text(), "beforeafter");
    XmlNode w;
    ASSERT_EQ(root.SelectSingleNode("w", &w), S_OK);
    EXPECT_EQ(w.Text(), "");
    XmlNode a;
    ASSERT_EQ(root.GetAttribute(0, &a), S_OK);
    // Asserts just that the replacement text is absent; what the attribute holds instead is left
    // open.
    EXPECT_EQ(a.NodeValue().find("INNER"), std::string::npos);
  }
  // Covers both passes of the loop, as the counter is not cleared between them.
  EXPECT_EQ(g_loads, 0);
}

TEST_F(EntityTest, HttpEntityAndExternalDtdAreNeverRequested) {
  // A listener of our own: a fetch would leave a connection waiting in its backlog.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks a free one, and getsockname below reads back which.
  // This way the test cannot collide with a port already in use.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Both the external DTD and the entity point to the listener, so fetching either would be
  // noticed.
  std::string xml = "<!DOCTYPE r SYSTEM \"" + base + "/r.dtd\" [<!ENTITY net SYSTEM \"" + base +
                    "/e.xml\">]><r><v>x&net;y</v></r>";
  XmlDocument doc;
  bool ok = false;
  ASSERT_EQ(doc.LoadXml(xml, &ok), S_OK);
  ASSERT_TRUE(ok);
  EXPECT_EQ(doc.AsNode().FirstChild().Text(), "xy");
  // Counts requests made through the loader; the poll below would also notice a connection made
  // some other way.
  EXPECT_EQ(g_loads, 0);

  // A listening socket becomes readable when a connection is waiting. The timeout can be 0 because
  // LoadXml has already returned, so a connection made during parsing would be in the queue by
  // now.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the parser connected to " << base;
  close(listener);
}

TEST(XmlDomEntities, NestedEntitiesDoNotExpand) {
  // Without substitution a "billion laughs" document is small and its text stays empty.
  std::string xml = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  // Each level refers ten times to the one before. Starting from ten letters, nine levels would
  // expand to 10 * 10^9, or ten billion characters, while the document itself stays tiny.
  for (int i = 0; i < 9; ++i) {
    std::string name = "l" + std::to_string(i);
    xml += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) xml += "&" + prev + ";";
    xml += "\">";
    prev = name;
  }
  xml += "]><r>&" + prev + ";</r>";
  XmlDocument doc;
  bool ok = false;
  doc.LoadXml(xml, &ok);
  // A parser that refuses such a document passes too; if it loads, the text must be empty.
  if (ok) {
    EXPECT_EQ(doc.AsNode().FirstChild().Text(), "");
  }
}

}  // namespace
