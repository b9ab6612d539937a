// What the usbmuxd transport writes, byte for byte, and how it reads usbmuxd's property lists
// and its answers to Connect.
#include <gtest/gtest.h>

#include <string>

#include "zelnorcore_itunes.h"
#include "zelnorcore_usb.h"
#include "muxd_peer.h"

namespace {

using namespace muxd_test;

const std::string kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

class MuxdBytes : public MuxdFixture {};

// The bundle identifier is read out of the message itself and the expected text is built around
// it, so the rest of the text is compared character for character while the identifier may change.
TEST_F(MuxdBytes, ListenGoesOutAsTwelveLinesBehindItsHeader) {
  Peer& peer = StartPeer();
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  const Request listen = peer.Requests().at(0);

  // Line 6 carries the bundle identifier, whose length the header's length follows.
  const std::string open = "\t\t<string>", close = "</string>\n";
  const size_t at = listen.text.find("<key>BundleID</key>\n");
  ASSERT_NE(at, std::string::npos) << listen.text;
  const size_t idStart = listen.text.find(open, at) + open.size();
  const std::string bundle = listen.text.substr(idStart, listen.text.find(close, idStart) - idStart);
  ASSERT_FALSE(bundle.empty());
  EXPECT_NE(bundle.find('.'), std::string::npos) << "reverse-DNS: " << bundle;

  const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "\t\t" + kDoctype + "\n"
                               "\t\t<plist version=\"1.0\">\n"
                               "\t\t<dict>\n"
                               "\t\t<key>BundleID</key>\n"
                               "\t\t<string>" + bundle + "</string>\n"
                               "\t\t<key>ClientVersionString</key>\n"
                               "\t\t<string>test version 1.0</string>\n"
                               "\t\t<key>MessageType</key>\n"
                               "\t\t<string>Listen</string>\n"
                               "\t\t</dict>\n"
                               "\t\t</plist>\n";
  EXPECT_EQ(listen.text, expected);
  const uint8_t* h = listen.bytes.data();
  // The length field counts the 16 header bytes as well. The text without the identifier is 360
  // characters, and 360 + 16 = 376; an identifier of 20 characters would give 396.
  EXPECT_EQ(Le32(h), 376 + bundle.size());
  // After the length come three more little-endian 32-bit fields: version 1, message 8 for a
  // property list, and tag 0.
  EXPECT_EQ(Le32(h + 4), 1u);
  EXPECT_EQ(Le32(h + 8), 8u);
  EXPECT_EQ(Le32(h + 12), 0u);
}

// SetForwarding sends one Connect over a connection that is already open and returns 0 only after
// an answer that reports success, so the peer must be told its answer before the call.
TEST_F(MuxdBytes, ConnectForDevice7ToPort5110) {
  Peer& peer = StartPeer();
  peer.SetConnectNumber(0);
  ConnectionPtr record = ConnectedRecord();
  ASSERT_TRUE(record);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, "7", 5110), 0);

  ASSERT_EQ(peer.Requests().size(), 1u);
  const Request connect = peer.Requests().at(0);
  const Bytes header(connect.bytes.begin(), connect.bytes.begin() + 16);
  // 0x01CF is 463, the 447 bytes of text plus the 16 of this header. The other fields match those
  // of Listen.
  EXPECT_EQ(header, (Bytes{0xCF, 0x01, 0, 0, 0x01, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0}));
  // There are 371 characters before the device number and 76 from the one-digit number to the end.
  // A two-digit device number would add one here and in the header's length. This is an assertion
  // because substr(371) below throws on a shorter text.
  ASSERT_EQ(connect.text.size(), 447u);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           " \t" + kDoctype + "\n"
                           " \t<plist version=\"1.0\">\n"
                           " \t<dict>\n"
                           " \t<key>ClientVersionString</key>\n"
                           " \t<string>1</string>\n"
                           " \t<key>ProgName</key>\n"
                           " \t<string>zelnor_socket</string>\n"
                           " \t<key>MessageType</key>\n"
                           " \t<string>Connect</string>\n"
                           " \t<key>DeviceID</key>\n"
                           " \t<integer>";
  ASSERT_EQ(head.size(), 371u);
  EXPECT_EQ(connect.text.substr(0, 371), head);
  // From the device number on, the lines have no indentation. 62995 is port 5110 with its two
  // bytes swapped: 0x13F6 becomes 0xF613.
  EXPECT_EQ(connect.text.substr(371),
            "7</integer>\n<key>PortNumber</key>\n<integer>62995</integer>\n</dict>\n</plist>\n");
  // usbmuxd is given time to settle before the request. (The peer's accept may come late on a
  // loaded machine, so the pause is measured from the call.)
  EXPECT_GE(connect.received - asked, std::chrono::milliseconds(200));
}

// ConnectText builds the text without a connection, so no peer is started. The port is written in
// decimal after its bytes are swapped: 5112 is 0x13F8, swapped 0xF813, which is 63507.
TEST(MuxdConnectText, PortGoesOutInNetworkByteOrder) {
  const struct {
    int32_t port;
    const char* written;
  } cases[] = {{5110, "62995"}, {5112, "63507"}, {5113, "63763"}, {5116, "64531"}};
  for (const auto& c : cases) {
    const std::string text = ZelnorCore_iTunes_ConnectText("12", c.port);
    EXPECT_NE(text.find(std::string("12</integer>\n<key>PortNumber</key>\n<integer>") + c.written + "</integer>\n</dict>\n"),
              std::string::npos)
        << c.port;
  }
}

// ---- replies to Connect ---------------------------------------------------------------------

class MuxdConnectReply : public MuxdFixture {};

// Each case gives the peer an answer and SetForwarding a fresh connection. Success needs a whole
// Result message whose Number is 0 or absent; another number, another kind of message or an
// unacceptable length gives -1.
TEST_F(MuxdConnectReply, TunnelOnlyOnSuccess) {
  const Bytes ok = Result(0);
  // reply holds the pieces the peer sends in turn, closeAfter whether it then hangs up. The
  // 5000-byte case pads a successful Result with spaces after the plist, which leaves the XML
  // valid, so the size causes the refusal. The 10-byte case claims less than the 16 bytes of its
  // own header. The case in pieces cuts at 7, inside the header, and at 30, inside the body, so
  // the reader has to collect both parts.
  const struct {
    const char* name;
    std::vector<Bytes> reply;
    int expected;
    bool closeAfter = false;
  } cases[] = {
      {"Number 0", {Result(0)}, 0},
      {"Number 3 (refused)", {Result(3)}, -1},
      {"Number 2 (unknown device)", {Result(2)}, -1},
      {"no Number counts as success", {Result(std::nullopt)}, 0},
      {"message 1 record", {Concat({Message(1, "", 0, 20), Bytes{3, 0, 0, 0}})}, -1},
      {"not a Result", {Attached(7)}, -1},
      {"length 5000", {Message(8, Plist(ResultLines(0)) + std::string(5000 - 16 - Plist(ResultLines(0)).size(), ' '))}, -1},
      {"length 10", {Bytes{10, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}}, -1},
      {"header and body in pieces", {Bytes(ok.begin(), ok.begin() + 7), Bytes(ok.begin() + 7, ok.begin() + 30),
                                     Bytes(ok.begin() + 30, ok.end())}, 0},
      {"half a header, then closed", {Bytes(ok.begin(), ok.begin() + 8)}, -1, true},
      {"closed without a word", {}, -1, true},
  };
  Peer& peer = StartPeer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SetConnectReply(c.reply, c.closeAfter);
    ConnectionPtr record = ConnectedRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, "7", 5110), c.expected);
  }
  // One Connect per case: a refused or broken answer is not retried within the call.
  EXPECT_EQ(peer.Connects(), int(std::size(cases)));
}

TEST_F(MuxdConnectReply, HalfAHeaderThenSilenceFailsAfterFiveSeconds) {
  Peer& peer = StartPeer();
  const Bytes ok = Result(0);
  peer.SetConnectReply(std::vector<Bytes>{Bytes(ok.begin(), ok.begin() + 8)});
  ConnectionPtr record = ConnectedRecord();
  ASSERT_TRUE(record);
  // The peer keeps the connection open: the read gives up on its own.
  const auto start = Clock::now();
  EXPECT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, "7", 5110), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(MuxdConnectReply, NoReplyFailsAfterFiveSeconds) {
  Peer& peer = StartPeer();
  peer.SetConnectReply(std::nullopt);
  ConnectionPtr record = ConnectedRecord();
  ASSERT_TRUE(record);
  const auto start = Clock::now();
  EXPECT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, "7", 5110), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(MuxdConnectReply, ClosedServiceConnectionFails) {
  Peer& peer = StartPeer();
  ConnectionPtr record = ConnectedRecord();
  ASSERT_TRUE(record);
  // The peer stops after the record was connected, so the failure comes from using a dead
  // connection and not from opening one.
  peer.Stop();
  EXPECT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, "7", 5110), -1);
}

// The device number goes into the XML as text, so it is checked before anything is sent. The
// second value would close the integer element and add a key of its own; the last is larger than
// 32 bits can hold. The peer must see no Connect for these, nor for the empty and negative ones.
TEST_F(MuxdConnectReply, DeviceIdMustBeANumber) {
  Peer& peer = StartPeer();
  peer.SetConnectNumber(0);
  for (const char* id : {"", "7</integer><key>x</key><integer>1", "-1", "12345678901"}) {
    ConnectionPtr record = ConnectedRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(ZelnorCore_iTunes_SetForwarding(nullptr, record, id, 5110), -1) << id;
  }
  EXPECT_EQ(peer.Connects(), 0);
}

// ---- property lists -------------------------------------------------------------------------

struct ReaderCase {
  const char* name;
  std::string payload;
  // Expected return of GetDeviceListFromxml; status and info are compared only if it is true. In
  // the same way result is what GetResultFromxml returns, and number counts only with it.
  bool report;
  int status;
  USBInfo info;
  bool result;
  long number;
};

// Both readers run over every payload, so a device report must not pass for a Result, nor a Result
// for a report.
TEST(MuxdReaders, DeviceReportsAndResults) {
  const std::string compactAttached =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>Attached</string>"
      "<key>DeviceID</key><integer>9</integer></dict></plist>";
  // The entity would expand to Attached. Both readers must refuse the text for its internal
  // subset, although its DeviceID and Number are well formed.
  const std::string entity =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"Attached\">]>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>MessageType</key>\n\t<string>&a;</string>\n\t<key>DeviceID</key>\n\t<integer>9</integer>\n"
      "\t<key>Number</key>\n\t<integer>0</integer>\n</dict>\n</plist>\n";
  const std::string resultMislabelled = Plist("\t<key>MessageType</key>\n\t<string>Result</string>\n");
  const ReaderCase cases[] = {
      {"Attached with Properties", Plist(AttachedLines(7, "00008030-ABC")), true, 1,
       {"7", "4776", "00008030-ABC", "336592896"}, false, 0},
      {"Detached", Plist(DetachedLines(7)), true, 2, {"7", "", "", ""}, false, 0},
      {"Attached, no whitespace between elements", compactAttached, true, 1, {"9", "", "", ""}, false, 0},
      {"Result with Number 0", Plist(ResultLines(0)), false, 0, {}, true, 0},
      {"Result with Number 3", Plist(ResultLines(3)), false, 0, {}, true, 3},
      {"Result without Number", resultMislabelled, false, 0, {}, true, 0},
      {"Number in hexadecimal", Plist("\t<key>MessageType</key>\n\t<string>Result</string>\n"
                                      "\t<key>Number</key>\n\t<integer>0x10</integer>\n"),
       false, 0, {}, true, 16},
      {"other MessageType", Plist("\t<key>MessageType</key>\n\t<string>Paired</string>\n"), false, 0, {}, false, 0},
      // The last MessageType counts; the dispatcher ignores status 0.
      {"Attached, then another MessageType", Plist(AttachedLines(7) + "\t<key>MessageType</key>\n\t<string>Paired</string>\n"),
       true, 0, {"7", "4776", "SERIAL", "336592896"}, false, 0},
      {"internal DOCTYPE subset refused", entity, false, 0, {}, false, 0},
      {"not XML", "hello, tablet", false, 0, {}, false, 0},
      {"truncated", Plist(AttachedLines(7)).substr(0, 200), false, 0, {}, false, 0},
      {"key without value", Plist("\t<key>MessageType</key>\n"), false, 0, {}, false, 0},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const uint8_t*>(c.payload.data());
    int status = -1;
    // Filled with values no case expects, so a field the reader leaves untouched shows up: a key
    // missing from the report must give an empty string.
    USBInfo info{"x", "x", "x", "x"};
    EXPECT_EQ(GetDeviceListFromxml(p, c.payload.size(), &status, &info), c.report);
    if (c.report) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(info.USBDeviceID, c.info.USBDeviceID);
      EXPECT_EQ(info.ProductID, c.info.ProductID);
      EXPECT_EQ(info.SerialNumber, c.info.SerialNumber);
      EXPECT_EQ(info.LocationID, c.info.LocationID);
    }
    // A Result without Number must set this to 0; left at -1, the comparison would fail.
    long number = -1;
    EXPECT_EQ(GetResultFromxml(p, c.payload.size(), &number), c.result);
    if (c.result) {
      EXPECT_EQ(number, c.number);
    }
  }
}

TEST(MuxdReaders, PayloadNeedNotEndInZero) {
  // The reader takes the given size, not a terminating zero: what follows is not read.
  const std::string text = Plist(DetachedLines(4));
  // The added text opens a tag that never closes, so reading beyond text.size() would make the XML
  // malformed and the reader return false.
  std::string padded = text + "<garbage that must not be read";
  int status = 0;
  USBInfo info;
  EXPECT_TRUE(GetDeviceListFromxml(reinterpret_cast<const uint8_t*>(padded.data()), text.size(), &status, &info));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(info.USBDeviceID, "4");
}

}  // namespace
