// The helpers' results and log lines, the update reader's document wrapper, and the registry
// override of the test addresses.
#include "xml_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "registry/registry.h"
#include "xml_test_util.h"

namespace {

using namespace std::string_literals;
using namespace zelnor::xml;
using zelnor::platform::GetRegistry;
using zelnor::platform::RegRoot;
using zelnor::platform::RegStatus;
using zelnor::platform::RegValue;
using zelnor_test::LogCapture;

// One language element whose name is Korean and whose code is the digit 0, so both non-ASCII text
// and a plain digit are read through the helper.
constexpr char kLanguages[] =
    "<zelnor_language_codes>\n"
    "  <language><code>0</code><name>한국어</name><eng>korean</eng></language>\n"
    "</zelnor_language_codes>\n";

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The returned node
// shares ownership of the tree, so it does not depend on doc staying loaded.
XmlNode FirstLanguage(XmlDocument& doc) {
  bool ok = false;
  EXPECT_EQ(doc.LoadXml(kLanguages, &ok), S_OK);
  XmlNode lang;
  EXPECT_EQ(doc.AsNode().SelectSingleNode("/zelnor_language_codes/language", &lang), S_OK);
  return lang;
}

// --- QVXMLGetNodeText

struct NodeTextCase {
  // Becomes the suffix of the generated test's name through the lambda below, so it must be unique
  // within the suite and made of letters, digits or underscores.
  const char* name;
  const char* child;
  bool nullNode;
  HRESULT result;
  const char* text;
  const char* log;  // "" when nothing is logged
};

class NodeTextTest : public ::testing::TestWithParam<NodeTextCase> {};

TEST_P(NodeTextTest, ResultTextAndLog) {
  const NodeTextCase& c = GetParam();
  XmlDocument doc;
  // In the null case doc is never loaded and the helper gets an empty node, the state in which
  // SelectSingleNode answers E_POINTER.
  XmlNode lang = c.nullNode ? XmlNode() : FirstLanguage(doc);
  // The starting value shows whether a failing call wrote to its output: failing rows expect
  // "untouched" back, not an empty string.
  std::string text = "untouched";
  // Started after the fixture is loaded, so the log holds what the helper wrote and nothing from
  // the setup.
  LogCapture capture;
  HRESULT hr = QVXMLGetNodeText(lang, c.child, &text);
  std::string log = capture.Stop();
  EXPECT_EQ(hr, c.result);
  EXPECT_EQ(text, c.text);
  // An empty expectation is the strict branch: the whole log must be empty. Otherwise the text is
  // searched for as a substring, so the rest of the line is free to differ.
  if (*c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("DBG_ERR"), std::string::npos) << log;
    // The expected messages have "]" right after the function name, so this search with ":" has to
    // be met by a separate part of the log line.
    EXPECT_NE(log.find("[QVXMLGetNodeText:"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log, "");
  }
}

// "a[[" is not valid XPath, hence E_FAIL rather than S_FALSE. NullNode asks for "code", which the
// fixture does have, so the empty node alone accounts for that failure.
INSTANTIATE_TEST_SUITE_P(
    Children, NodeTextTest,
    ::testing::Values(
        NodeTextCase{"Found", "name", false, S_OK, "한국어", ""},
        NodeTextCase{"FoundDigits", "code", false, S_OK, "0", ""},
        // Not found is S_FALSE: not an error code, but the caller must treat it as failure.
        NodeTextCase{"MissingChild", "iso639", false, S_FALSE, "untouched",
                     "[QVXMLGetNodeText]error: fail to selectSingleNode - iso639"},
        NodeTextCase{"BadPath", "a[[", false, E_FAIL, "untouched",
                     "[QVXMLGetNodeText]error: fail to selectSingleNode - a[["},
        NodeTextCase{"NullNode", "code", true, E_POINTER, "untouched",
                     "[QVXMLGetNodeText]error: fail to selectSingleNode - code"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- QVXMLGetNodeAttribute

struct AttributeCase {
  const char* name;
  long position;
  HRESULT result;  // < 0: any error
  const char* value;
  const char* log;
};

class NodeAttributeTest : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(NodeAttributeTest, OnAnElementWithTwoAttributes) {
  const AttributeCase& c = GetParam();
  XmlDocument doc;
  bool ok = false;
  // Positions follow document order: ver is 0 and locale is 1. The comma in "KR,JP" is part of one
  // value and must come back unsplit.
  ASSERT_EQ(doc.LoadXml("<VelmarNotice ver=\"1.0.0\" locale=\"KR,JP\"/>", &ok), S_OK);
  XmlNode root = doc.AsNode().FirstChild();
  std::string value = "untouched";
  LogCapture capture;
  HRESULT hr = QVXMLGetNodeAttribute(root, c.position, &value);
  std::string log = capture.Stop();
  // For a negative expectation the sign alone is compared, so the -1 in the Negative row also
  // accepts E_INVALIDARG. S_FALSE is 1, which is not negative, so PastTheLast takes the exact
  // comparison.
  if (c.result < 0) {
    EXPECT_LT(hr, 0);
  } else {
    EXPECT_EQ(hr, c.result);
  }
  EXPECT_EQ(value, c.value);
  if (*c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  } else {
    EXPECT_EQ(log, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, NodeAttributeTest,
    ::testing::Values(
        AttributeCase{"First", 0, S_OK, "1.0.0", ""}, AttributeCase{"Second", 1, S_OK, "KR,JP", ""},
        AttributeCase{"PastTheLast", 2, S_FALSE, "untouched",
                      "[QVXMLGetNodeAttribute]error: fail to get attribute item."},
        AttributeCase{"Negative", -1, -1, "untouched", "[QVXMLGetNodeAttribute]error: fail to get attribute item."}),
    [](const auto& info) { return std::string(info.param.name); });

// A text node and an empty node both lack attributes but fail differently in the DOM, with S_FALSE
// and E_POINTER. The test therefore asks for anything but S_OK, plus the same log line.
TEST(NodeAttribute, NodeWithoutAttributeMap) {
  XmlDocument doc;
  bool ok = false;
  ASSERT_EQ(doc.LoadXml("<a>text</a>", &ok), S_OK);
  std::string value = "untouched";
  for (XmlNode node : {doc.AsNode().FirstChild().FirstChild(), XmlNode()}) {
    // A new capture per pass makes both nodes produce the message themselves; one shared capture
    // would pass if just the first did.
    LogCapture capture;
    EXPECT_NE(QVXMLGetNodeAttribute(node, 0, &value), S_OK);
    std::string log = capture.Stop();
    EXPECT_NE(log.find("[QVXMLGetNodeAttribute]error: fail to get nodemap."), std::string::npos) << log;
  }
  EXPECT_EQ(value, "untouched");
}

// --- CXMLDomDocument, walked as the update reader walks it.

constexpr char kUpdateInfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<zelnor_update_info>\n"
    "  <info OSName=\"mac\"/>\n"
    "  <info lang=\"x\" OSName=\"windows\">\n"
    "    <xp version=\"5.1\"><version>1.0.0.0</version></xp>\n"
    "    <vista version=\"6.0\">\n"
    "      <version> 1.2.10.0 </version>\n"
    "      <location>http://example.invalid/setup.exe</location>\n"
    "    </vista>\n"
    "  </info>\n"
    "</zelnor_update_info>\n";

TEST(XmlDomDocument, WalkAsTheUpdateReader) {
  CXMLDomDocument doc;
  // Has to come before the load; LoadFailures below shows that loading without it fails.
  ASSERT_EQ(doc.CreateInstance(), S_OK);
  ASSERT_TRUE(doc.LoadXMLFile(xml_test::WriteSandboxFile("update.xml", kUpdateInfo)));

  XmlNodeList top = doc.GetChildNodesList();
  XmlNode root = doc.NextNode(top);
  ASSERT_EQ(doc.GetNodeName(root), "zelnor_update_info");
  // The list keeps a cursor, so this second call looks past the root. The XML declaration adds no
  // node, which leaves the root as the single entry.
  EXPECT_FALSE(doc.NextNode(top));

  XmlNodeList infos = doc.GetChildNodes(root);
  // The line break and indentation before the first info element are blank text and are skipped,
  // so the first step lands on the "mac" element.
  XmlNode info = doc.NextNode(infos);
  EXPECT_EQ(doc.GetAttributeCount(info), 1);
  EXPECT_EQ(doc.GetAttributeValue(info, 0), "mac");
  info = doc.NextNode(infos);
  ASSERT_EQ(doc.GetAttributeCount(info), 2);
  EXPECT_EQ(doc.GetAttributeName(info, 0), "lang");
  EXPECT_EQ(doc.GetAttributeName(info, 1), "OSName");
  EXPECT_EQ(doc.GetAttributeValue(info, 1), "windows");
  // Index 2 is one past the last of two attributes. Name and value both come back as empty
  // strings, so a reader cannot tell this from an empty attribute without checking the count.
  EXPECT_EQ(doc.GetAttributeName(info, 2), "");
  EXPECT_EQ(doc.GetAttributeValue(info, 2), "");
  EXPECT_FALSE(doc.NextNode(infos));

  std::vector<std::string> seen;
  XmlNodeList entries = doc.GetChildNodes(info);
  for (XmlNode e = doc.NextNode(entries); e; e = doc.NextNode(entries)) {
    // A new list for each entry starts with its cursor at the beginning, while the position in
    // entries is kept for the outer loop.
    XmlNodeList fields = doc.GetChildNodes(e);
    for (XmlNode f = doc.NextNode(fields); f; f = doc.NextNode(fields)) {
      seen.push_back(doc.GetAttributeValue(e, 0) + "/" + doc.GetNodeName(f) + "=" + doc.GetNodeText(f));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5.1/version=1.0.0.0", "6.0/version=1.2.10.0",
                                            "6.0/location=http://example.invalid/setup.exe"}));
  XmlNode version;
  // The path is relative to the root element. The "mac" info has no vista child, so the match
  // comes from the second info.
  ASSERT_EQ(root.SelectSingleNode("info/vista/version", &version), S_OK);
  XmlNodeList inner = doc.GetChildNodes(version);
  XmlNode text = doc.NextNode(inner);
  EXPECT_EQ(doc.GetNodeName(text), "#text");
  EXPECT_EQ(doc.GetAttributeCount(text), 0);
  // A text node and an empty node both give a list of length 0, so a caller can loop over the
  // result without checking the node first.
  EXPECT_EQ(doc.GetChildNodes(text).Length(), 0);
  EXPECT_EQ(doc.GetChildNodes(XmlNode()).Length(), 0);
}

TEST(XmlDomDocument, LoadFailures) {
  CXMLDomDocument doc;
  {
    // Never created: an ordinary failure, logged as the smart-pointer layer's error was.
    LogCapture capture;
    // The file is well-formed, so the missing CreateInstance call is what makes this load fail.
    EXPECT_FALSE(doc.LoadXMLFile(xml_test::WriteSandboxFile("fine.xml", "<a/>")));
    EXPECT_EQ(doc.GetChildNodesList().Length(), 0);
    std::string log = capture.Stop();
    EXPECT_NE(log.find("exception : Invalid pointer"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to get child nodes from xml file"), std::string::npos) << log;
  }
  ASSERT_EQ(doc.CreateInstance(), S_OK);
  // A missing file is a false success flag, not an error: still a failed load.
  EXPECT_FALSE(doc.LoadXMLFile(xml_test::SandboxPath("missing.xml")));
  // XmlDocument::Load opens its argument as a file path, so a URL is expected to fail like a
  // missing file.
  EXPECT_FALSE(doc.LoadXMLFile("http://127.0.0.1:9/update.xml"));
  EXPECT_FALSE(doc.LoadXMLBuffer("<a><b></a>"));
  EXPECT_EQ(doc.GetChildNodesList().Length(), 0);
  // Failed loads must not spoil the object: the same instance accepts a good document afterwards.
  EXPECT_TRUE(doc.LoadXMLBuffer(kUpdateInfo));
  EXPECT_EQ(doc.GetNodeName(doc.GetChildNodesList().NextNode()), "zelnor_update_info");
}

// --- CheckXMLTest

constexpr char kKey[] = "SOFTWARE\\Zelnor Windows Server";

// Writes the low byte first, two bytes per code unit: U+D55C becomes 5C D5. No terminator is
// added, so a row decides for itself whether its data ends in one.
std::vector<uint8_t> Utf16(const std::u16string& s) {
  std::vector<uint8_t> d;
  for (char16_t c : s) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return d;
}

struct RegistryCase {
  const char* name;
  uint32_t type;
  std::u16string data;  // stored as UTF-16LE, terminators included as given
  bool expected;
  // Compared when expected is true; in the other rows the output must still read "untouched".
  std::string address;
  const char* log;  // "" when nothing is logged
};

// The key is deleted before and after, so a value left by an earlier run or another row cannot
// decide the result. SetValue in the test body therefore has to succeed with no key present.
class CheckXMLTestTest : public ::testing::TestWithParam<RegistryCase> {
 protected:
  void SetUp() override { GetRegistry().DeleteKey(RegRoot::CurrentUser, kKey); }
  void TearDown() override { GetRegistry().DeleteKey(RegRoot::CurrentUser, kKey); }
};

TEST_P(CheckXMLTestTest, ReadsTheTestAddress) {
  const RegistryCase& c = GetParam();
  ASSERT_EQ(GetRegistry().SetValue(RegRoot::CurrentUser, kKey, "testupdate", RegValue{c.type, Utf16(c.data)}),
            RegStatus::Ok);
  std::string address = "untouched";
  LogCapture capture;
  EXPECT_EQ(CheckXMLTest(&address, "testupdate", kUpdateParserCheckXMLTest), c.expected);
  std::string log = capture.Stop();
  EXPECT_EQ(address, c.expected ? c.address : "untouched");
  if (*c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("[CUpdateXmlParser::CheckXMLTest:"), std::string::npos) << log;
    EXPECT_NE(log.find("DBG_ERR"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log, "");
  }
  // Another value name under the same key is missing.
  EXPECT_FALSE(CheckXMLTest(&address, "testnotice", kAppCheckXMLTest));
}

// The longest accepted length in UTF-16 units, terminator not counted. One more character, as in
// TooLong, makes 1024 and is refused.
const std::u16string k1023(1023, u'x');

// The s suffix keeps embedded and trailing NULs, which a plain literal would lose on conversion.
// DwordIgnored stores bytes 01 00 00 00. In TooLongMultiSz the first string is just "a", but the
// length covers the whole list: "a", its NUL and 1023 characters make 1025, with the closing NULs
// left out.
INSTANTIATE_TEST_SUITE_P(
    Values, CheckXMLTestTest,
    ::testing::Values(
        RegistryCase{"RegSz", 1, u"/srv/update.xml\0"s, true, "/srv/update.xml",
                     "[Check_UpdateTest] m_TestUpdate_Path : /srv/update.xml"},
        RegistryCase{"RegSzWithoutTerminator", 1, u"http://test/u.xml", true, "http://test/u.xml",
                     "[Check_UpdateTest] m_TestUpdate_Path : http://test/u.xml"},
        RegistryCase{"RegSzKorean", 1, u"C:\\테스트\\u.xml\0"s, true, "C:\\테스트\\u.xml",
                     "m_TestUpdate_Path : C:\\테스트\\u.xml"},
        RegistryCase{"MultiSzFirstString", 7, u"first.xml\0second.xml\0\0"s, true, "first.xml",
                     "m_TestUpdate_Path : first.xml"},
        RegistryCase{"ExpandSzIgnored", 2, u"%TEMP%\\u.xml\0"s, false, "", ""},
        RegistryCase{"DwordIgnored", 4, u"\x0001\x0000"s, false, "", ""},
        RegistryCase{"Longest", 1, k1023 + u'\0', true, std::string(1023, 'x'), "m_TestUpdate_Path : xxxx"},
        RegistryCase{"TooLong", 1, k1023 + u"y\0"s, false, "",
                     "[Check_UpdateTest] test value is too long and is ignored. name : testupdate, length : 1024"},
        RegistryCase{"TooLongMultiSz", 7, u"a\0"s + k1023 + u"\0\0"s, false, "", "length : 1025"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers two different absences, first no key and then a key without the value. One capture spans
// both calls, since neither may log.
TEST(CheckXMLTestMissing, NoKeyOrNoValue) {
  GetRegistry().DeleteKey(RegRoot::CurrentUser, kKey);
  std::string address = "untouched";
  LogCapture capture;
  EXPECT_FALSE(CheckXMLTest(&address, "testnotice", kAppCheckXMLTest));
  ASSERT_EQ(GetRegistry().CreateKey(RegRoot::CurrentUser, kKey), RegStatus::Ok);
  EXPECT_FALSE(CheckXMLTest(&address, "testnotice", kAppCheckXMLTest));
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_EQ(address, "untouched");
  // This test does not use the fixture, so it removes the key it created itself.
  GetRegistry().DeleteKey(RegRoot::CurrentUser, kKey);
}

}  // namespace
