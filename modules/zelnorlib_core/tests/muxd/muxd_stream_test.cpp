// The listening connection's stream: reports reassembled from whatever pieces usbmuxd's bytes
// arrive in, garbage and impossible lengths skipped, every complete report handled in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_log.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_usb.h"
#include "muxd_peer.h"

namespace {

using namespace muxd_test;

// The defaulted comparison lets EXPECT_EQ compare whole vectors of these; payload is the message
// without its 16-byte header.
struct Delivered {
  uint32_t message;
  std::string payload;
  bool operator==(const Delivered&) const = default;
};

// Feeds the stream in pieces of the given sizes (the last repeated), collecting what comes out.
std::vector<Delivered> Feed(const Bytes& stream, std::vector<size_t> pieces, int* result = nullptr,
                            size_t capacity = 1048576) {
  boost::circular_buffer<uint8_t> ring(capacity);
  std::vector<Delivered> out;
  size_t at = 0, i = 0;
  while (at < stream.size()) {
    // The index stops at the last entry: {20, 1 << 20} gives 20 bytes first and then the rest, {1}
    // a byte at a time. pieces must not be empty.
    const size_t n = std::min(stream.size() - at, pieces[std::min(i++, pieces.size() - 1)]);
    const int r = ZelnorCore_iTunes_MuxdStreamFeed(ring, stream.data() + at, n, [&](const uint8_t* p, size_t size, uint32_t m) {
      out.push_back({m, std::string(reinterpret_cast<const char*>(p), size)});
    });
    // Holds what the last call returned. A negative value ends the feeding, so later pieces are
    // not tried.
    if (result) *result = r;
    if (r < 0) break;
    at += n;
  }
  return out;
}

std::string Body(const Bytes& message) { return std::string(message.begin() + 16, message.end()); }

// A bare header claiming any length; a body follows only if the test appends one.
Bytes Header(uint32_t length, uint32_t message) { return Message(message, "", 0, length); }

TEST(MuxdStream, ReportsComeOutWholeAndInOrder) {
  const Bytes a = Attached(1), b = Attached(2), d = Detached(1), result = Result(0);
  // The length is true here, 16 + 24 = 40, so the message number 9 and the filler body are what
  // set it apart from a report.
  const Bytes garbage = Concat({Header(40, 9), Bytes(24, 'x')});
  const std::vector<Delivered> three = {{8, Body(a)}, {8, Body(b)}, {8, Body(d)}};
  const struct {
    const char* name;
    Bytes stream;
    std::vector<size_t> pieces;
    std::vector<Delivered> expected;
  } cases[] = {
      {"one report, one read", a, {1 << 20}, {{8, Body(a)}}},
      {"split report", a, {20, 1 << 20}, {{8, Body(a)}}},
      {"split inside the header", a, {7, 1 << 20}, {{8, Body(a)}}},
      {"three in one read", Concat({a, b, d}), {1 << 20}, three},
      {"three, a byte at a time", Concat({a, b, d}), {1}, three},
      {"the Listen Result passes like any message", Concat({result, a}), {1 << 20}, {{8, Body(result)}, {8, Body(a)}}},
      {"garbage in front", Concat({garbage, a}), {1 << 20}, {{8, Body(a)}}},
      {"garbage, a byte at a time", Concat({garbage, a, garbage, b}), {1}, {{8, Body(a)}, {8, Body(b)}}},
      {"length 0", Concat({Header(0, 8), a}), {1 << 20}, {{8, Body(a)}}},
      {"length 8", Concat({Header(8, 8), a}), {1 << 20}, {{8, Body(a)}}},
      {"length 2,000,000", Concat({Header(2000000, 8), a}), {1 << 20}, {{8, Body(a)}}},
      {"length 2,000,000 then a split report", Concat({Header(2000000, 8), a, b}), {3, 50}, {{8, Body(a)}, {8, Body(b)}}},
      {"a result record without a list", Concat({Message(1, std::string("\3\0\0\0", 4)), a}), {1 << 20},
       {{1, std::string("\3\0\0\0", 4)}, {8, Body(a)}}},
      {"a header alone", Header(16, 8), {1 << 20}, {{8, ""}}},
      {"a partial report stays", Bytes(a.begin(), a.end() - 1), {1 << 20}, {}},
  };
  // Feed makes a new ring for each case, so a partial report cannot reach the next one. The result
  // is 0 throughout: skipped bytes and an unfinished report are not errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    EXPECT_EQ(Feed(c.stream, c.pieces, &result), c.expected);
    EXPECT_EQ(result, 0);
  }
}

TEST(MuxdStream, LargestMessageFitsTheRing) {
  // With its header this message is exactly 1048576 bytes, the capacity Feed uses by default. The
  // header below claims one byte more and must be skipped.
  const std::string body(1048576 - 16, 'p');
  const Bytes big = Message(8, body);
  const Bytes tooBig = Header(1048577, 8);
  const Bytes a = Attached(3);
  // A partial report in the ring while the largest message arrives in 64 KiB reads.
  const auto out = Feed(Concat({tooBig, a, big, a}), {100, 65536});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload, Body(a));
  EXPECT_EQ(out[1].payload.size(), body.size());
  EXPECT_EQ(out[2].payload, Body(a));
}

TEST(MuxdStream, BytesThatCannotBeKeptAreAnError) {
  int result = 0;
  // A ring smaller than a report can never hold it: the caller treats this as a read error.
  Feed(Attached(1), {1 << 20}, &result, 64);
  EXPECT_EQ(result, -1);
}

// ---- the same through the listening connection ---------------------------------------------

class MuxdListening : public MuxdFixture {};

TEST_F(MuxdListening, ReportsInAnyPiecesAreHandled) {
  Peer& peer = StartPeer();
  // Marked before the core starts, so lines logged by earlier tests are not counted.
  core_log::Mark log;
  ASSERT_EQ(ZelnorCore_USB_PrepareAppleDevice(), 0);
  ASSERT_TRUE(peer.WaitListens(1));
  // The Result that answers Listen is no device report.
  ASSERT_TRUE(log.WaitFor("GetDeviceListFromxml failed"));

  const Bytes a = Attached(11), b = Attached(12);
  ASSERT_TRUE(peer.Push(Bytes(a.begin(), a.begin() + 40)));
  // The socket could join two writes into one read. Waiting until the core has logged the 40
  // bytes, a header and 24 bytes of body, makes the rest arrive separately.
  ASSERT_TRUE(core_test::Eventually([&] { return log.Has("========= Receive ituens data. size : 40 ========="); }));
  EXPECT_EQ(log.Count("iOS Device Attached."), 0u);
  ASSERT_TRUE(peer.Push(Concat({Bytes(a.begin() + 40, a.end()), Header(0, 8), Header(40, 9), Bytes(24, 'x'), b,
                               Detached(13)})));
  // The Detached report is last in the second write, so its line shows that everything before it
  // has been handled and the counts below are final.
  ASSERT_TRUE(log.WaitFor("iOS Device Detached."));
  EXPECT_EQ(log.Count("iOS Device Attached."), 2u);
  const std::string since = log.Since();
  // The id alone would also match inside Properties; followed by MessageType it matches only the
  // top level of an Attached report.
  const size_t first = since.find("<integer>11</integer>\n\t<key>MessageType</key>\n\t<string>Attached");
  const size_t second = since.find("<integer>12</integer>\n\t<key>MessageType</key>\n\t<string>Attached");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

}  // namespace
