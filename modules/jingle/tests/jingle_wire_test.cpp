// The session wire form: exact bytes of every action, round trips through text, and the
// input a peer must not get past the reader.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jingle_wire.h"
#include "xmpp_xml.h"

namespace zjingle {
namespace {

// The tablet initiates in these tests, so it is the sender of the IQs built below and the one the
// answers go back to.
constexpr const char* kTablet = "alice@localhost/tablet";
constexpr const char* kPc = "alice@localhost/zelnor";

// Component, generation, protocol and type keep their defaults from Candidate, and relAddr stays
// empty. The expected XML therefore shows the defaults written out and no rel-addr or rel-port.
Candidate Host() {
  Candidate c;
  c.foundation = "1";
  c.id = "h1";
  c.ip = "127.0.0.1";
  c.port = 40001;
  c.priority = 2130706431;
  return c;
}

// The candidate with a related address, which covers the optional pair of attributes that Host
// leaves out.
Candidate Reflexive() {
  Candidate c;
  c.foundation = "2";
  c.id = "s1";
  c.ip = "198.51.100.7";
  c.port = 61000;
  c.priority = 1694498815;
  c.type = "srflx";
  c.relAddr = "10.0.0.2";
  c.relPort = 40002;
  return c;
}

// The base of the accept, the transport-info and the edit cases. Values changed here must be
// changed in the XML constants below as well.
JingleMessage Initiate() {
  JingleMessage m;
  m.action = Action::SessionInitiate;
  m.sid = "a1b2c3";
  m.initiator = kTablet;
  m.description = "zelnor_tunnel:1:0";
  m.ufrag = "uF1";
  m.pwd = "pW1pW1pW1pW1pW1pW1pW1p";
  m.candidates = {Host(), Reflexive()};
  return m;
}

JingleMessage Accept() {
  JingleMessage m = Initiate();
  m.action = Action::SessionAccept;
  // The builder writes no initiator on an accept, so it would read back empty. Left set, it would
  // fail the round trip comparison.
  m.initiator.clear();
  m.responder = kPc;
  m.candidates = {Host()};
  return m;
}

JingleMessage TransportInfo() {
  JingleMessage m = Initiate();
  m.action = Action::TransportInfo;
  m.initiator.clear();
  // A transport-info carries no description, so the field is cleared for the same reason as the
  // initiator.
  m.description.clear();
  m.candidates = {Reflexive()};
  return m;
}

// Starts from a blank message instead of Initiate: the reader returns from a terminate before it
// looks at content, so the remaining fields come back as defaults.
JingleMessage Terminate(Reason reason) {
  JingleMessage m;
  m.action = Action::SessionTerminate;
  m.sid = "a1b2c3";
  m.reason = reason;
  return m;
}

// No xmlns here: the candidate shares the namespace of the transport around it, which declares it
// once. The attribute order is that of BuildTransport.
const std::string kHostXml =
    R"(<candidate component="1" foundation="1" generation="0" id="h1" ip="127.0.0.1" network="0" port="40001" )"
    R"(priority="2130706431" protocol="udp" type="host"/>)";
const std::string kReflexiveXml =
    R"(<candidate component="1" foundation="2" generation="0" id="s1" ip="198.51.100.7" network="0" port="61000" )"
    R"(priority="1694498815" protocol="udp" type="srflx" rel-addr="10.0.0.2" rel-port="40002"/>)";
// The id "q1" and both addresses must match the arguments that BuildsTheExactBytes passes to the
// builder.
const std::string kIqHead = R"(<iq type="set" from="alice@localhost/tablet" to="alice@localhost/zelnor" id="q1">)";
const std::string kTransportHead =
    R"(<transport xmlns="urn:xmpp:jingle:transports:ice-udp:1" ufrag="uF1" pwd="pW1pW1pW1pW1pW1pW1pW1p">)";
const std::string kDescription =
    R"(<description xmlns="http://www.google.com/talk/tunnel"><type>zelnor_tunnel:1:0</type></description>)";

// An empty reason gives a self-closing <jingle/>, as a terminate with Reason::None has no
// children. Otherwise the text is placed inside the element.
std::string TerminateXml(const std::string& reason) {
  const std::string head = R"(<jingle xmlns="urn:xmpp:jingle:1" action="session-terminate" sid="a1b2c3")";
  return kIqHead + (reason.empty() ? head + "/>" : head + ">" + reason + "</jingle>") + "</iq>";
}

// A message and its exact text. Both golden tests use the same pair, one from left to right and
// the other from right to left.
struct GoldenCase {
  const char* name;
  JingleMessage message;
  std::string xml;
};

// Covers the four actions, and for a terminate each value of Reason, None included.
std::vector<GoldenCase> GoldenCases() {
  return {
      {"Initiate", Initiate(),
       kIqHead +
           R"(<jingle xmlns="urn:xmpp:jingle:1" action="session-initiate" sid="a1b2c3" initiator="alice@localhost/tablet">)"
           R"(<content creator="initiator" name="tunnel">)" +
           kDescription + kTransportHead + kHostXml + kReflexiveXml + "</transport></content></jingle></iq>"},
      {"Accept", Accept(),
       kIqHead +
           R"(<jingle xmlns="urn:xmpp:jingle:1" action="session-accept" sid="a1b2c3" responder="alice@localhost/zelnor">)"
           R"(<content creator="initiator" name="tunnel">)" +
           kDescription + kTransportHead + kHostXml + "</transport></content></jingle></iq>"},
      {"TransportInfo", TransportInfo(),
       kIqHead + R"(<jingle xmlns="urn:xmpp:jingle:1" action="transport-info" sid="a1b2c3">)"
                 R"(<content creator="initiator" name="tunnel">)" +
           kTransportHead + kReflexiveXml + "</transport></content></jingle></iq>"},
      {"TerminateSuccess", Terminate(Reason::Success), TerminateXml("<reason><success/></reason>")},
      {"TerminateDecline", Terminate(Reason::Decline), TerminateXml("<reason><decline/></reason>")},
      {"TerminateGone", Terminate(Reason::Gone), TerminateXml("<reason><gone/></reason>")},
      {"TerminateFailedTransport", Terminate(Reason::FailedTransport),
       TerminateXml("<reason><failed-transport/></reason>")},
      {"TerminateGeneralError", Terminate(Reason::GeneralError), TerminateXml("<reason><general-error/></reason>")},
      {"TerminateNoReason", Terminate(Reason::None), TerminateXml("")},
  };
}

// Candidate has no equality operator, so the fields are compared one by one. A field added to the
// struct needs a line here, or the round trip won't notice that it got lost. EXPECT keeps going,
// so one run reports all the differences.
void ExpectSameCandidate(const Candidate& a, const Candidate& b) {
  EXPECT_EQ(a.foundation, b.foundation);
  EXPECT_EQ(a.component, b.component);
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.ip, b.ip);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.protocol, b.protocol);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.relAddr, b.relAddr);
  EXPECT_EQ(a.relPort, b.relPort);
}

void ExpectSameMessage(const JingleMessage& a, const JingleMessage& b) {
  EXPECT_EQ(a.action, b.action);
  EXPECT_EQ(a.sid, b.sid);
  EXPECT_EQ(a.initiator, b.initiator);
  EXPECT_EQ(a.responder, b.responder);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.ufrag, b.ufrag);
  EXPECT_EQ(a.pwd, b.pwd);
  EXPECT_EQ(a.reason, b.reason);
  // Stops this function on a size mismatch, because the loop indexes both lists by the length of
  // the first.
  ASSERT_EQ(a.candidates.size(), b.candidates.size());
  for (size_t i = 0; i < a.candidates.size(); ++i) ExpectSameCandidate(a.candidates[i], b.candidates[i]);
}

// GoogleTest finds this by argument type and prints the case name in failures, not a dump of the
// struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Byte equality also pins what a comparison of trees could miss: attribute order, where xmlns is
// declared, and self-closing tags.
TEST_P(GoldenTest, BuildsTheExactBytes) {
  const GoldenCase& c = GetParam();
  EXPECT_EQ(BuildJingleIq(c.message, kTablet, kPc, "q1").ToString(), c.xml);
}

// Reads the hand-written XML, not the builder's output, so an error made alike in builder and
// reader can't cancel out.
TEST_P(GoldenTest, ReadsBackWhatWasWritten) {
  const GoldenCase& c = GetParam();
  zxmpp::Element parsed;
  std::string why;
  ASSERT_TRUE(zxmpp::ParseElement(c.xml, &parsed, &why)) << why;
  auto message = ParseJingleIq(parsed, &why);
  ASSERT_TRUE(message.has_value()) << why;
  ExpectSameMessage(*message, c.message);
}

// The case name becomes part of the test name, so it must be unique within the suite and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Actions, GoldenTest, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Edits of a well-formed session-initiate.
zxmpp::Element& JingleOf(zxmpp::Element& iq) { return *iq.Child("jingle", kNsJingle); }
// Dereferences without a check, so it works only while the content and transport are still in the
// tree. The reference points into iq, and edits through it change the message itself.
zxmpp::Element& TransportOf(zxmpp::Element& iq) {
  return *JingleOf(iq).Child("content", kNsJingle)->Child("transport", kNsIceUdp);
}
// This is the Host candidate, as Initiate lists it first; the reflexive one is children[1].
zxmpp::Element& FirstCandidate(zxmpp::Element& iq) { return TransportOf(iq).children.front(); }

// Tests absence, which differs from SetAttr with an empty value: NoSid and EmptySid cover one
// each. A key that isn't there is no error.
void RemoveAttr(zxmpp::Element& e, const std::string& key) {
  std::erase_if(e.attrs, [&](const auto& a) { return a.first == key; });
}

// Replaces the candidates, so total is the final count and not the number added to the existing
// two.
void AddCandidates(zxmpp::Element& iq, int total) {
  zxmpp::Element& transport = TransportOf(iq);
  // Must be a copy: clear() below destroys the element a reference would point to.
  const zxmpp::Element first = transport.children.front();
  transport.children.clear();
  for (int i = 0; i < total; ++i) {
    zxmpp::Element c = first;
    // The copies differ in their id alone. The reader doesn't compare candidates with each other,
    // so the count is what decides.
    c.SetAttr("id", "c" + std::to_string(i));
    transport.AddChild(std::move(c));
  }
}

// One change to a valid initiate and whether the reader should still take it. With a single edit,
// a refusal can be traced to that edit.
struct EditCase {
  const char* name;
  std::function<void(zxmpp::Element&)> edit;
  bool accepted;
};

// The longest text the reader takes and the first length it refuses, for both sides of kMaxText.
const std::string k1023(1023, 'x');
const std::string k1024(1024, 'x');

std::vector<EditCase> EditCases() {
  // Limits are tested from both sides where it matters: port 65535 passes and 65536 fails.
  // PortHuge has 20 digits and stops at the length check, while 4294967296 has ten, gets past it
  // and fails on the range. RelPortNonNumeric edits children[1], because the first candidate has
  // no rel-addr and its rel-port would be ignored.
  return {
      {"NoSid", [](auto& iq) { RemoveAttr(JingleOf(iq), "sid"); }, false},
      {"EmptySid", [](auto& iq) { JingleOf(iq).SetAttr("sid", ""); }, false},
      {"UnknownAction", [](auto& iq) { JingleOf(iq).SetAttr("action", "content-add"); }, false},
      {"NoAction", [](auto& iq) { RemoveAttr(JingleOf(iq), "action"); }, false},
      {"NotASet", [](auto& iq) { iq.SetAttr("type", "get"); }, false},
      {"NoContent", [](auto& iq) { JingleOf(iq).children.clear(); }, false},
      {"NoTransport",
       [](auto& iq) {
         auto& content = *JingleOf(iq).Child("content", kNsJingle);
         // Leaves the description in place, so the missing transport is the sole cause of the
         // refusal.
         std::erase_if(content.children, [](const auto& e) { return e.name == "transport"; });
       },
       false},
      {"NoDescriptionOnInitiate",
       [](auto& iq) {
         // Absence of the description is an error on an initiate alone; an accept or
         // transport-info without one is still read.
         auto& content = *JingleOf(iq).Child("content", kNsJingle);
         std::erase_if(content.children, [](const auto& e) { return e.name == "description"; });
       },
       false},
      {"PortZero", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "0"); }, false},
      {"PortAbove65535", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "65536"); }, false},
      {"PortHuge", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "99999999999999999999"); }, false},
      {"PortMax", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "65535"); }, true},
      {"PortNonNumeric", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "80x"); }, false},
      {"PortSigned", [](auto& iq) { FirstCandidate(iq).SetAttr("port", "+80"); }, false},
      {"PortBlank", [](auto& iq) { FirstCandidate(iq).SetAttr("port", " 80"); }, false},
      {"PortMissing", [](auto& iq) { RemoveAttr(FirstCandidate(iq), "port"); }, false},
      {"PriorityNegative", [](auto& iq) { FirstCandidate(iq).SetAttr("priority", "-1"); }, false},
      {"PriorityOver32Bits", [](auto& iq) { FirstCandidate(iq).SetAttr("priority", "4294967296"); }, false},
      {"ComponentNonNumeric", [](auto& iq) { FirstCandidate(iq).SetAttr("component", "one"); }, false},
      {"ComponentZero", [](auto& iq) { FirstCandidate(iq).SetAttr("component", "0"); }, false},
      {"GenerationNonNumeric", [](auto& iq) { FirstCandidate(iq).SetAttr("generation", "g"); }, false},
      {"RelPortNonNumeric", [](auto& iq) { TransportOf(iq).children[1].SetAttr("rel-port", "x"); }, false},
      {"UnknownType", [](auto& iq) { FirstCandidate(iq).SetAttr("type", "local"); }, false},
      {"NoIp", [](auto& iq) { RemoveAttr(FirstCandidate(iq), "ip"); }, false},
      {"ThirtyTwoCandidates", [](auto& iq) { AddCandidates(iq, 32); }, true},
      {"ThirtyThreeCandidates", [](auto& iq) { AddCandidates(iq, 33); }, false},
      {"Ufrag1023", [](auto& iq) { TransportOf(iq).SetAttr("ufrag", k1023); }, true},
      {"Ufrag1024", [](auto& iq) { TransportOf(iq).SetAttr("ufrag", k1024); }, false},
      {"Pwd1024", [](auto& iq) { TransportOf(iq).SetAttr("pwd", k1024); }, false},
      {"Ip1024", [](auto& iq) { FirstCandidate(iq).SetAttr("ip", k1024); }, false},
      {"Foundation1023", [](auto& iq) { FirstCandidate(iq).SetAttr("foundation", k1023); }, true},
      {"Foundation1024", [](auto& iq) { FirstCandidate(iq).SetAttr("foundation", k1024); }, false},
      {"Sid1024", [](auto& iq) { JingleOf(iq).SetAttr("sid", k1024); }, false},
  };
}

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditTest : public ::testing::TestWithParam<EditCase> {};

// Works on the element tree without going through text, so the verdict is the reader's own and not
// the XML parser's.
TEST_P(EditTest, AcceptsOrRejects) {
  // Built anew for each case, so edits can't add up.
  zxmpp::Element iq = BuildJingleIq(Initiate(), kTablet, kPc, "q1");
  GetParam().edit(iq);
  std::string why;
  auto message = ParseJingleIq(iq, &why);
  EXPECT_EQ(message.has_value(), GetParam().accepted) << why;
  // A refusal must also say why; the wording itself is not pinned.
  if (!GetParam().accepted) {
    EXPECT_FALSE(why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Initiate, EditTest, ::testing::ValuesIn(EditCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is 16 + 1500 = 1516 bytes, beyond the 1023 that bound other fields. The reader hands it
// over uncut, and refusing it is left to TunnelDescriptionIndex.
TEST(JingleWireTest, LongDescriptionIsReturnedWhole) {
  JingleMessage m = Initiate();
  m.description = "zelnor_tunnel:1:" + std::string(1500, '7');
  auto parsed = ParseJingleIq(BuildJingleIq(m, kTablet, kPc, "q1"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->description, m.description);
}

// "timeout" has no row in the reason table. It must come out as GeneralError, not as None, which
// would look like a terminate without a reason.
TEST(JingleWireTest, UnknownTerminateReasonIsAFailure) {
  zxmpp::Element iq;
  ASSERT_TRUE(zxmpp::ParseElement(TerminateXml("<reason><timeout/></reason>"), &iq));
  auto parsed = ParseJingleIq(iq);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->reason, Reason::GeneralError);
}

// The request went from tablet to PC, so the answers swap the addresses and keep id "q7". The two
// error cases cover both values of the error type: "cancel" for item-not-found and "modify" for
// bad-request.
TEST(JingleWireTest, IqAnswersGoBackToTheSender) {
  zxmpp::Element request = BuildJingleIq(Initiate(), kTablet, kPc, "q7");
  EXPECT_EQ(BuildIqResult(request, kPc).ToString(),
            R"(<iq type="result" from="alice@localhost/zelnor" to="alice@localhost/tablet" id="q7"/>)");
  EXPECT_EQ(BuildIqError(request, kPc, "item-not-found").ToString(),
            R"(<iq type="error" from="alice@localhost/zelnor" to="alice@localhost/tablet" id="q7">)"
            R"(<error type="cancel"><item-not-found xmlns="urn:ietf:params:xml:ns:xmpp-stanzas"/></error></iq>)");
  EXPECT_EQ(BuildIqError(request, kPc, "bad-request").ToString(),
            R"(<iq type="error" from="alice@localhost/zelnor" to="alice@localhost/tablet" id="q7">)"
            R"(<error type="modify"><bad-request xmlns="urn:ietf:params:xml:ns:xmpp-stanzas"/></error></iq>)");
}

TEST(JingleWireTest, TextIsEscaped) {
  JingleMessage m = Initiate();
  m.description = "a<b&\"c'";
  // Also shows that an initiate with no candidates is accepted.
  m.candidates.clear();
  const std::string xml = BuildJingleIq(m, kTablet, kPc, "q1").ToString();
  // Looks no further than the ampersand: quotes may be written plain or escaped inside text, and
  // the round trip below checks that they survive either way.
  EXPECT_NE(xml.find("<type>a&lt;b&amp;"), std::string::npos) << xml;
  zxmpp::Element parsed;
  ASSERT_TRUE(zxmpp::ParseElement(xml, &parsed));
  auto back = ParseJingleIq(parsed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->description, m.description);
}

}  // namespace
}  // namespace zjingle
