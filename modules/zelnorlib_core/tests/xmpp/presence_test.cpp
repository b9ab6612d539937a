// The PC's presence stanza, byte for byte, and the reader of a tablet's presence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xmpp_xml.h"
#include "xmpp_presence.h"

namespace {

// Pins both directions of the presence format. Writer tests fill a buzz::Status through PcStatus,
// pass it to PresenceWrite with a fixed time and compare the XML text; reader tests describe a
// stanza with PresenceIn, build the element tree and check the Status that PresenceParse fills.
// The caps node and its comma-separated "ext" value carry the product data in both. Because the
// node's host can come from an environment variable, the fixture clears that variable around every
// test.
constexpr const char* kCapsNs = "http://jabber.org/protocol/caps";
constexpr const char* kOurNode = "http://www.zelnor.com/xmpp/client/caps";
constexpr std::time_t kStamp = 1704164645;  // 2024-01-02 03:04:05 UTC

class PresenceEnv : public ::testing::Test {
 protected:
  // Cleared before as well as after, so a value from the calling shell cannot change the node the
  // golden text expects.
  void SetUp() override { unsetenv("ZELNOR_XMPP_CAPS_HOST"); }
  void TearDown() override { unsetenv("ZELNOR_XMPP_CAPS_HOST"); }
};

// A status with everything set that the caps element needs. Tests change one field of it, so a
// difference in the output comes from that field.
buzz::Status PcStatus(const std::string& name) {
  buzz::Status s;
  s.available = true;
  s.show = buzz::Status::SHOW_ONLINE;
  s.know_capabilities = true;
  s.fileshare_capability = true;
  s.product_number = 1;
  // These follow product_number in "ext", so number 1 and these bytes are written as
  // "1,2,1,0,6,1,8".
  const uint8_t bytes[6] = {2, 1, 0, 6, 1, 8};
  std::copy(bytes, bytes + 6, s.product_bytes);
  s.product_text = name;
  return s;
}

// The writer -----------------------------------------------------------------------------

using PresenceWriter = PresenceEnv;

TEST_F(PresenceWriter, PcPresenceGolden) {
  // The whole string is compared, so attribute order, the empty "ver" and the self-closed empty
  // status are all fixed. The stamp has no dashes in the date but colons in the time.
  EXPECT_EQ(zxmpp::PresenceWrite(PcStatus("DESK-PC"), kStamp),
            "<presence><status/><priority>0</priority>"
            "<c xmlns=\"http://jabber.org/protocol/caps\" node=\"http://www.zelnor.com/xmpp/client/caps\" ver=\"\" "
            "ext=\"zelnor,1,2,1,0,6,1,8,DESK-PC\"/>"
            "<x xmlns=\"jabber:x:delay\" stamp=\"20240102T03:04:05\"/></presence>");
}

TEST_F(PresenceWriter, NameEscapedAndKeptWhole) {
  // An ampersand, a quote and a non-ASCII letter survive; a control byte and a broken UTF-8
  // sequence would make the server end the stream, so they are dropped.
  const std::string xml = zxmpp::PresenceWrite(PcStatus("R&D \"Büro\"\x01\xC3"), kStamp);
  // The input ends in byte 0x01 and a lone 0xC3, a lead byte with nothing after it; both vanish
  // and the closing quote follows directly. The letter inside the name stays as its two bytes C3
  // BC.
  EXPECT_NE(xml.find("ext=\"zelnor,1,2,1,0,6,1,8,R&amp;D &quot;B\xC3\xBCro&quot;\"/>"), std::string::npos) << xml;
}

TEST_F(PresenceWriter, CapsHostFromEnvironment) {
  // Only the host part of the node is replaced; scheme and path stay. The fixture removes the
  // variable again, even if a check fails.
  setenv("ZELNOR_XMPP_CAPS_HOST", "caps.example.org", 1);
  EXPECT_EQ(zxmpp::PresenceCapsNode(), "http://caps.example.org/xmpp/client/caps");
  EXPECT_NE(zxmpp::PresenceWrite(PcStatus("X"), kStamp).find("node=\"http://caps.example.org/xmpp/client/caps\""),
            std::string::npos);
}

TEST_F(PresenceWriter, UnavailableIsBare) {
  buzz::Status s = PcStatus("X");
  // Show, caps flags and product data are still set, and none of them may be written.
  s.available = false;
  EXPECT_EQ(zxmpp::PresenceWrite(s, kStamp), "<presence type=\"unavailable\"/>");
}

TEST_F(PresenceWriter, NoCapsWithoutBothFlags) {
  buzz::Status s = PcStatus("X");
  // know_capabilities stays true, which shows that one flag alone is not enough for the caps
  // element.
  s.fileshare_capability = false;
  EXPECT_EQ(zxmpp::PresenceWrite(s, kStamp).find("<c "), std::string::npos);
}

struct ShowCase {
  const char* name;
  buzz::Status::Show show;
  const char* element;  // "" for none
};

class PresenceShow : public PresenceEnv, public ::testing::WithParamInterface<ShowCase> {};

// Only the start of the stanza is compared, up to the priority. For Xa that is
// "<presence><show>xa</show><status>busy &lt;now&gt;</status><priority>0</priority>", so the show
// element, when there is one, comes before the status, and the status text is escaped.
TEST_P(PresenceShow, WrittenFirst) {
  buzz::Status s = PcStatus("X");
  s.show = GetParam().show;
  s.status = "busy <now>";
  const std::string xml = zxmpp::PresenceWrite(s, kStamp);
  const std::string expected =
      std::string("<presence>") + GetParam().element + "<status>busy &lt;now&gt;</status><priority>0</priority>";
  EXPECT_EQ(xml.substr(0, expected.size()), expected);
}

// Online and Offline write no show element: with available set, SHOW_OFFLINE looks the same as
// online on the wire. SHOW_NONE is written as "away", so it does not survive a round trip.
INSTANTIATE_TEST_SUITE_P(Shows, PresenceShow,
                         ::testing::Values(ShowCase{"Online", buzz::Status::SHOW_ONLINE, ""},
                                           ShowCase{"Offline", buzz::Status::SHOW_OFFLINE, ""},
                                           ShowCase{"Xa", buzz::Status::SHOW_XA, "<show>xa</show>"},
                                           ShowCase{"Dnd", buzz::Status::SHOW_DND, "<show>dnd</show>"},
                                           ShowCase{"Chat", buzz::Status::SHOW_CHAT, "<show>chat</show>"},
                                           ShowCase{"Away", buzz::Status::SHOW_AWAY, "<show>away</show>"},
                                           ShowCase{"None", buzz::Status::SHOW_NONE, "<show>away</show>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader -----------------------------------------------------------------------------

zxmpp::Element Text(const char* name, const std::string& text) {
  zxmpp::Element e(name, "jabber:client");
  e.text = text;
  return e;
}

// A tablet's presence as the stream reader hands it over.
struct PresenceIn {
  const char* type = nullptr;
  const char* show = nullptr;
  std::string status;
  const char* priority = nullptr;
  const char* node = kOurNode;  // null: no caps element
  std::string ext;
  const char* stamp = nullptr;

  zxmpp::Element Build() const {
    zxmpp::Element p("presence", "jabber:client");
    p.attrs.push_back({"from", "alice@localhost/tablet"});
    if (type) p.attrs.push_back({"type", type});
    if (show) p.children.push_back(Text("show", show));
    if (!status.empty()) p.children.push_back(Text("status", status));
    if (priority) p.children.push_back(Text("priority", priority));
    if (node) {
      zxmpp::Element c("c", kCapsNs);
      // "ver" is fixed here, and the Fields test expects this same "1.0" whenever caps are
      // recognised.
      c.attrs = {{"node", node}, {"ver", "1.0"}, {"ext", ext}};
      p.children.push_back(c);
    }
    if (stamp) {
      zxmpp::Element x("x", "jabber:x:delay");
      x.attrs.push_back({"stamp", stamp});
      p.children.push_back(x);
    }
    return p;
  }
};

// The defaults describe an online tablet with recognised caps and no product data. A short byte
// list is filled up with zeros.
struct Expected {
  bool available = true;
  buzz::Status::Show show = buzz::Status::SHOW_ONLINE;
  // Stands for three results at once: both capability flags, and whether version is "1.0" or
  // empty.
  bool caps = true;
  int32_t number = 0;
  std::array<int, 6> bytes{};
  std::string text;
};

struct ParseCase {
  const char* name;
  PresenceIn in;
  Expected want;
};

class PresenceParse : public PresenceEnv, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(PresenceParse, Fields) {
  const ParseCase& c = GetParam();
  buzz::Status s;
  // Cases such as NoCaps expect 0, so a number left over from an earlier presence would show up as
  // 77.
  s.product_number = 77;  // must be reset
  ASSERT_TRUE(zxmpp::PresenceParse(c.in.Build(), &s));
  // Expected in every case, including Unavailable: the sender is recorded whatever else is
  // ignored.
  EXPECT_EQ(s.jid, "alice@localhost/tablet");
  EXPECT_EQ(s.available, c.want.available);
  EXPECT_EQ(s.show, c.want.show);
  EXPECT_EQ(s.know_capabilities, c.want.caps);
  EXPECT_EQ(s.fileshare_capability, c.want.caps);
  EXPECT_EQ(s.version, c.want.caps ? "1.0" : "");
  EXPECT_EQ(s.product_number, c.want.number);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.product_bytes[i], c.want.bytes[i]) << "byte " << i;
  EXPECT_EQ(s.product_text, c.want.text);
}

PresenceIn Ext(std::string ext) {
  PresenceIn in;
  in.ext = std::move(ext);
  return in;
}
// Carries the same "ext" as kPc, so the expected result differs from kPc in the show value alone.
PresenceIn WithShow(const char* show) {
  PresenceIn in = Ext("zelnor,1,2,1,0,6,1,8,PC");
  in.show = show;
  return in;
}
const Expected kPc{true, buzz::Status::SHOW_ONLINE, true, 1, {2, 1, 0, 6, 1, 8}, "PC"};
Expected PcWithShow(buzz::Status::Show show) {
  Expected e = kPc;
  e.show = show;
  return e;
}

// "ext" is split at commas and empty pieces are skipped, so in NonNumericIsZero the pieces after
// "zelnor" are one, 2x, 1, 0, six, 1, 8, PC. The number is 0 and the bytes are 0,1,0,0,1,8; "2x"
// counts as 0, not 2. Bytes keep their low eight bits: 300 gives 44, 256 gives 0, -1 gives 255.
// The product number is clamped to the 32-bit range instead. Missing pieces leave zeros and an
// empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresenceParse,
    ::testing::Values(
        ParseCase{"Plain", Ext("zelnor,1,2,1,0,6,1,8,PC"), kPc},
        ParseCase{"DoubledCommas", Ext(",,zelnor,,1,2,,1,0,6,1,,,8,PC,"), kPc},
        ParseCase{"MorePiecesIgnored", Ext("zelnor,1,2,1,0,6,1,8,PC,9,10,eleven"), kPc},
        ParseCase{"CommaInTextCutsIt", Ext("zelnor,1,2,1,0,6,1,8,Alice,s PC"),
                  {true, buzz::Status::SHOW_ONLINE, true, 1, {2, 1, 0, 6, 1, 8}, "Alice"}},
        ParseCase{"ByteKeepsLow8Bits", Ext("zelnor,1,300,256,-1,6,1,8,PC"),
                  {true, buzz::Status::SHOW_ONLINE, true, 1, {44, 0, 255, 6, 1, 8}, "PC"}},
        ParseCase{"NonNumericIsZero", Ext("zelnor,one,2x,,1,0,six,1,8,PC"),
                  {true, buzz::Status::SHOW_ONLINE, true, 0, {0, 1, 0, 0, 1, 8}, "PC"}},
        ParseCase{"OutOfRangeClamped", Ext("zelnor,99999999999,2,1,0,6,1,8,PC"),
                  {true, buzz::Status::SHOW_ONLINE, true, 2147483647, {2, 1, 0, 6, 1, 8}, "PC"}},
        ParseCase{"NegativeOutOfRangeClamped", Ext("zelnor,-99999999999,2,1,0,6,1,8,PC"),
                  {true, buzz::Status::SHOW_ONLINE, true, INT32_MIN, {2, 1, 0, 6, 1, 8}, "PC"}},
        ParseCase{"ShortExtension", Ext("zelnor,5,2"), {true, buzz::Status::SHOW_ONLINE, true, 5, {2}, ""}},
        ParseCase{"EmptyExtension", Ext(""), {true, buzz::Status::SHOW_ONLINE, true, 0, {}, ""}},
        ParseCase{"ForeignNodeLeavesFieldsUnset",
                  [] {
                    PresenceIn in = Ext("zelnor,1,2,1,0,6,1,8,PC");
                    // Our node with a longer path: the node must match as a whole, since a prefix
                    // match would accept this one.
                    in.node = "http://www.zelnor.com/xmpp/client/caps/other";
                    return in;
                  }(),
                  {true, buzz::Status::SHOW_ONLINE, false, 0, {}, ""}},
        ParseCase{"NoCaps",
                  [] {
                    PresenceIn in;
                    in.node = nullptr;
                    return in;
                  }(),
                  {true, buzz::Status::SHOW_ONLINE, false, 0, {}, ""}},
        ParseCase{"Unavailable",
                  [] {
                    // Show and a valid "ext" are supplied on purpose. An unavailable presence must
                    // ignore both and end with SHOW_NONE and no caps.
                    PresenceIn in = WithShow("chat");
                    in.type = "unavailable";
                    return in;
                  }(),
                  {false, buzz::Status::SHOW_NONE, false, 0, {}, ""}},
        ParseCase{"ShowAway", WithShow("away"), PcWithShow(buzz::Status::SHOW_AWAY)},
        ParseCase{"ShowXa", WithShow("xa"), PcWithShow(buzz::Status::SHOW_XA)},
        ParseCase{"ShowDnd", WithShow("dnd"), PcWithShow(buzz::Status::SHOW_DND)},
        ParseCase{"ShowChat", WithShow("chat"), PcWithShow(buzz::Status::SHOW_CHAT)},
        ParseCase{"ShowUnknownIsOnline", WithShow("sleeping"), PcWithShow(buzz::Status::SHOW_ONLINE)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceEnv, StatusCutAtCharacterBoundary) {
  // 400 bytes whose byte 300 is the second byte of a two-byte letter.
  std::string status(135, 'a');
  // The letters take 264 bytes from offset 135, so each starts at an odd offset. One covers 299
  // and 300, and a plain cut after 300 bytes would keep half of it; the parser has to step back to
  // 299.
  for (int i = 0; i < 132; ++i) status += "\xC3\xA9";
  status += 'b';
  ASSERT_EQ(status.size(), 400u);
  PresenceIn in;
  in.status = status;
  buzz::Status s;
  ASSERT_TRUE(zxmpp::PresenceParse(in.Build(), &s));
  EXPECT_EQ(s.status.size(), 299u);
  EXPECT_EQ(s.status, status.substr(0, 299));
}

TEST_F(PresenceEnv, PriorityAndStamp) {
  struct Case {
    const char* priority;
    int32_t want;
  };
  // Negative values are kept, text that is no number or is empty gives 0, and a value too large
  // for 32 bits is clamped to its maximum.
  for (const Case& c : {Case{"5", 5}, Case{"-3", -3}, Case{"x1", 0}, Case{"", 0}, Case{"99999999999", 2147483647}}) {
    PresenceIn in;
    in.priority = c.priority;
    in.stamp = "20240102T03:04:05";
    buzz::Status s;
    ASSERT_TRUE(zxmpp::PresenceParse(in.Build(), &s));
    EXPECT_EQ(s.priority, c.want) << c.priority;
    // The stamp is kept as the text received, not converted to a time.
    EXPECT_EQ(s.sent_time, "20240102T03:04:05");
  }
}

TEST_F(PresenceEnv, OtherStanzasAreNotPresence) {
  // The stanza is otherwise a normal presence with our caps node, so the type alone causes the
  // refusal. Of the types tested in this file, just a missing one and "unavailable" are accepted.
  for (const char* type : {"subscribe", "error", "probe"}) {
    PresenceIn in;
    in.type = type;
    buzz::Status s;
    EXPECT_FALSE(zxmpp::PresenceParse(in.Build(), &s)) << type;
  }
  buzz::Status s;
  // Here the element name decides, as this stanza has no type at all.
  EXPECT_FALSE(zxmpp::PresenceParse(zxmpp::Element("message", "jabber:client"), &s));
}

}  // namespace
