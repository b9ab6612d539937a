// Reassembly of the control connection's messages: whatever the chunks, every message is
// taken whole, in order, and the queue stays in step with the tablet.
#include <gtest/gtest.h>

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "zelnorcore_usb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The length is written low byte first at offset 6 and is also the real size of the body, so a
// message takes length + 10 bytes. The body starts as 0xEE filler, then port and type overwrite as
// much of it as exists: with length 4 only the port is there, with length 0 neither is.
Bytes Message(uint32_t length, uint32_t port = 5112, uint32_t type = 2) {
  Bytes m = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00};
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(length >> (8 * i)));
  Bytes body(length, 0xEE);
  for (int i = 0; i < 4 && i < static_cast<int>(length); ++i) body[i] = static_cast<uint8_t>(port >> (8 * i));
  for (int i = 0; i < 4 && i + 4 < static_cast<int>(length); ++i) body[i + 4] = static_cast<uint8_t>(type >> (8 * i));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the reader makes of the bytes fed in chunks: "R port/type" per request, "S" per short
// message, "X" when the connection must close; the bytes left behind.
struct Outcome {
  std::string events;
  size_t left = 0;
};

// An empty chunk list means reads as large as the queue. Otherwise the index stops at the last
// entry, which then serves for the rest of the input: {3} reads three bytes each time, {5, 13}
// reads 5 and then 13.
Outcome Feed(const Bytes& bytes, std::vector<size_t> chunks) {
  boost::circular_buffer<uint8_t> queue(ZELNOR_USBC_BUFFER_SIZE);
  Outcome out;
  size_t at = 0;
  if (chunks.empty()) chunks.push_back(ZELNOR_USBC_BUFFER_SIZE);
  // Each read asks for no more than the queue's free room, as the connection's reads do.
  for (size_t i = 0; at < bytes.size(); i = std::min(i + 1, chunks.size() - 1)) {
    // A full circular buffer overwrites its oldest bytes on insert, so the free room has to bound
    // the read or unread bytes would be lost.
    const size_t n = std::min({chunks[i], bytes.size() - at, queue.reserve()});
    queue.insert(queue.end(), bytes.begin() + at, bytes.begin() + at + n);
    at += n;
    // One read can complete several messages, so the queue is drained until the reader answers 0.
    // A short message (-2) does not end the loop, because a whole request may stand right behind
    // it.
    for (;;) {
      USBC_CON_INFO info;
      uint32_t length = 0;
      const int taken = ZelnorCore_USB_TakeControlMessage(queue, &info, &length);
      if (taken == 0) break;
      if (taken == 1) out.events += "R" + std::to_string(info.port) + "/" + std::to_string(info.type) + " ";
      if (taken == -2) out.events += "S ";
      if (taken == -1) {
        out.events += "X ";
        out.left = queue.size();
        return out;
      }
    }
  }
  out.left = queue.size();
  return out;
}

TEST(UsbcControl, MessagesAreTakenWholeWhateverTheChunks) {
  // Checks the helper against literal bytes before the cases rely on it: 5112 is 0x13F8 and goes
  // out as F8 13 00 00.
  const Bytes request = Message(8, 5112, 2);
  ASSERT_EQ(request, (Bytes{0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x13, 0x00, 0x00, 0x02,
                            0x00, 0x00, 0x00}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<size_t> chunks;
    std::string events;
    size_t left;
  };
  // The size limit counts the 10 header bytes. A length of ZELNOR_USBC_BUFFER_SIZE - 10 fills the
  // queue exactly and is taken; one more could never fit, so the first read of 100 bytes already
  // closes and all 100 stay behind.
  const Case cases[] = {
      {"one request", request, {}, "R5112/2 ", 0},
      {"two requests in one read", Cat({request, Message(8, 5113, 3)}), {}, "R5112/2 R5113/3 ", 0},
      {"5 then 13 bytes", request, {5, 13}, "R5112/2 ", 0},
      {"byte by byte", Cat({request, Message(8, 5116, 6)}), std::vector<size_t>(36, 1), "R5112/2 R5116/6 ", 0},
      {"header only so far", Bytes(request.begin(), request.begin() + 10), {}, "", 10},
      {"header and half the body", Bytes(request.begin(), request.begin() + 14), {3}, "", 14},
      {"length 0 is dropped, the next is read", Cat({Message(0), request}), {}, "S R5112/2 ", 0},
      {"length 4 is dropped whole", Cat({Message(4), request}), {7, 100}, "S R5112/2 ", 0},
      {"length 12 uses its first 8 bytes", Cat({Message(12, 5115, 5), request}), {}, "R5115/5 R5112/2 ", 0},
      {"the largest length still fits", Cat({Message(ZELNOR_USBC_BUFFER_SIZE - 10, 5113, 3), request}),
       {}, "R5113/3 R5112/2 ", 0},
      {"one byte more closes", Message(ZELNOR_USBC_BUFFER_SIZE - 9), {100}, "X ", 100},
  };
  for (const Case& c : cases) {
    const Outcome out = Feed(c.bytes, c.chunks);
    EXPECT_EQ(out.events, c.events) << c.name;
    EXPECT_EQ(out.left, c.left) << c.name;
  }
}

// The request in front is still delivered. The refusal needs only the header, none of the
// announced body, and leaves those ten bytes in the queue.
TEST(UsbcControl, AHugeLengthClosesAtItsHeader) {
  Bytes head = {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x80, 0x84, 0x1E, 0x00};  // 2,000,000
  const Outcome out = Feed(Cat({Message(8, 5112, 2), head}), {});
  EXPECT_EQ(out.events, "R5112/2 X ");
  EXPECT_EQ(out.left, 10u);
}

}  // namespace
