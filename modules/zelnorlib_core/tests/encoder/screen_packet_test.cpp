// Screen packets over real loopback connections: the header bytes of both kinds, which tablets
// are skipped, a tablet whose write fails, and header and frame staying together on a
// connection that other packets share.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_display.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_google.h"
#include "zelnorcore_io.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_send.h"

// Declared by hand so that the skip test can preset a tablet's queue count. The signature has to
// match the definition exactly, or the test no longer links.
void ZelnorCore_Client_SetClientQueueCount(const ClientPtr& client, int32_t count);

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The tunnel's stream writes, recorded.
struct StreamWrite {
  ConnectionPtr connection;
  Bytes bytes;
};
// Guards streamWrites, which the StreamWrite replacement fills during a send and the fixture
// clears before a test.
std::mutex streamWritesMutex;
std::vector<StreamWrite> streamWrites;

}  // namespace

// Stands at global scope, between the two unnamed namespaces, so that the core's own calls link to
// it. The bytes are copied because the record outlives the caller's buffer, and returning the full
// length reports a complete write.
int ZelnorCore_Google_StreamWrite(const ClientPtr&, const ConnectionPtr& connection, const uint8_t* data,
                                  size_t length) {
  std::lock_guard<std::mutex> lock(streamWritesMutex);
  streamWrites.push_back({connection, Bytes(data, data + length)});
  return static_cast<int>(length);
}

namespace {

// A frame of known bytes. The step of 7 is odd, so the pattern repeats only after 256 bytes: byte
// 0 is 3, byte 36 is 255, byte 37 wraps to 6. A frame shifted by a few bytes therefore fails the
// comparison.
Bytes Frame(size_t size) {
  Bytes frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
  return frame;
}

void Append(Bytes& to, std::initializer_list<uint8_t> bytes) { to.insert(to.end(), bytes); }
// Lowest byte first, by shifts, so the expected bytes do not depend on the host's byte order: 1000
// (0x3E8) becomes E8 03 00 00.
void AppendU32(Bytes& to, uint32_t v) {
  Append(to, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)});
}

// The packet as the tablet must see it, written out by hand.
Bytes ExpectedScreenPacket(bool screenEx, uint32_t width, uint32_t height, const Bytes& frame) {
  // Both kinds begin with the same four bytes, then two bytes for the kind and a 32-bit length.
  // The plain header is 10 bytes and leaves width and height out; the extended one is 38.
  const auto n = static_cast<uint32_t>(frame.size());
  Bytes wire;
  Append(wire, {0x01, 0x02, 0x02, 0x00});
  if (!screenEx) {
    Append(wire, {0x00, 0x00});
    AppendU32(wire, n);
  } else {
    Append(wire, {0x08, 0x00});
    // The length covers what follows it: width 4, height 4, 16 zero bytes and the frame size 4
    // make 28, plus the frame. For a 1000-byte frame it is 1028, while the last header field still
    // says 1000.
    AppendU32(wire, n + 28);
    AppendU32(wire, width);
    AppendU32(wire, height);
    wire.insert(wire.end(), 16, 0);
    AppendU32(wire, n);
  }
  wire.insert(wire.end(), frame.begin(), frame.end());
  return wire;
}

// Fixture with a display, an io_context run on its own thread, and helpers that make loopback
// connections and put tablets into the global client list. Tests send through display_ and read
// what arrives at the other end of the connection.
class ScreenPacket : public ::testing::Test {
 protected:
  // The two ends of one loopback connection: the core sends through writer, and the test reads as
  // the tablet through reader.
  struct Pair {
    ConnectionPtr writer;
    std::shared_ptr<tcp::socket> reader;
  };

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(streamWritesMutex);
      streamWrites.clear();
    }
    display_ = std::make_shared<_DISP_INFO>();
    display_->MonitorIndex = 0;
    display_->Width = 1366;
    display_->Height = 768;
    // The work guard keeps the service running while no handler is pending; without it the thread
    // could finish before the test sends anything.
    work_.emplace(asio::make_work_guard(io_));
    ioThread_.Start("ScreenTestIo", [this] { ZelnorCore_RunIoService(io_, "ScreenTestIo"); });
  }
  void TearDown() override {
    {
      // The client list is global and would carry its tablets into the next test. They also hold
      // sockets made on io_, which have to be released before the fixture destroys that
      // io_context.
      std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
      Global.ClientContextList.clear();
    }
    // Guard released, service stopped, thread joined, in that order, so that nothing runs on io_
    // when the members are destroyed.
    work_.reset();
    io_.stop();
    ioThread_.Join();
  }

  Pair Connect(size_t sendBuffer = 0) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // Connecting before accepting works on one thread because the listening socket completes the
    // handshake from its backlog.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Pair pair;
    pair.writer = std::make_shared<_CLIENT_TCP_CONNECTION>();
    pair.writer->Socket = std::make_shared<TcpSocket>(io_);
    pair.writer->Socket->connect(acceptor.local_endpoint());
    // Zero leaves the system's default buffer; the interleaving test asks for a small one.
    if (sendBuffer) pair.writer->Socket->set_option(asio::socket_base::send_buffer_size(static_cast<int>(sendBuffer)));
    pair.reader = std::make_shared<tcp::socket>(io_);
    acceptor.accept(*pair.reader);
    return pair;
  }

  // The defaults describe a tablet that is served: connected, on page 1 and bound to display_.
  // Tests change one of these to get it skipped. A null data connection leaves the data slot
  // empty.
  ClientPtr AddClient(int32_t id, uint8_t clientExtra, const ConnectionPtr& data, int32_t state = CLIENT_STATE_CONNECTED,
                      int32_t page = 1) {
    auto client = std::make_shared<_CLIENT_CONTEXT>();
    client->ClientID = id;
    client->ClientState = state;
    client->ClientScreenPage = page;
    client->DeviceInfo = std::make_unique<ZELNOR_UI_CLIENT_INFO>();
    client->RequestClientInfo = std::make_unique<REQUEST_CLIENT_INFO>();
    client->RequestClientInfo->client_extra = clientExtra;
    if (data) client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].store(data);
    client->DispInfo.store(display_);
    // Taken only after the tablet is filled in, so whoever walks the list under this lock finds a
    // finished entry, apart from fields a test sets later.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    Global.ClientContextList.push_back(client);
    return client;
  }

  static Bytes ReadExactly(tcp::socket& reader, size_t total) {
    Bytes stream(total);
    boost::system::error_code error;
    const size_t n = asio::read(reader, asio::buffer(stream), error);
    // After an early end of the stream only the bytes that came are kept, so a short packet fails
    // the comparison by its size and not through zero padding.
    stream.resize(n);
    return stream;
  }
  // Whatever arrives until the peer closes (or nothing more comes).
  static Bytes ReadToEnd(tcp::socket& reader) {
    Bytes stream;
    uint8_t chunk[4096];
    while (true) {
      boost::system::error_code error;
      const size_t n = reader.read_some(asio::buffer(chunk), error);
      // End of stream arrives here as an error. Callers shut down the writer's sending side first;
      // bytes sent before that still arrive ahead of the end, so an empty result proves that
      // nothing was written.
      if (error) break;
      stream.insert(stream.end(), chunk, chunk + n);
    }
    return stream;
  }

  static void Dirty() {
    // A header buffer freed with stale bytes in it, for the next one to reuse.
    PoolBuffer stale(BufferPool::malloc(39));
    std::memset(stale.get(), 0xA5, 39);
  }

  std::shared_ptr<_DISP_INFO> display_;
  // Declared before the guard and the thread, so it is destroyed after them.
  asio::io_context io_;
  std::optional<IoWork> work_;
  ZelnorThread ioThread_;
};

// The values of clientExtra tie the kind of header to bit 0x04 alone: 0xFB sets every bit but that
// one and still gets the plain header, while 0x04 by itself is enough for the extended one.
struct HeaderCase {
  const char* name;
  uint8_t clientExtra;
  bool screenEx;
  size_t frameSize;
};

class ScreenHeader : public ScreenPacket, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ScreenHeader, TheTabletReceivesHeaderAndFrameByteForByte) {
  const HeaderCase& p = GetParam();
  Pair pair = Connect();
  AddClient(1, p.clientExtra, pair.writer);
  const Bytes frame = Frame(p.frameSize);
  const Bytes expected = ExpectedScreenPacket(p.screenEx, 1366, 768, frame);

  // Has to come right before the send. A header byte the sender forgot to set, such as one of the
  // 16 zeros, then shows up as 0xA5 instead of happening to be zero.
  Dirty();
  ASSERT_EQ(ZelnorCore_Display_SendSync(static_cast<int>(frame.size()), frame.data(), display_), 0);
  EXPECT_EQ(ReadExactly(*pair.reader, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScreenHeader,
                         ::testing::Values(HeaderCase{"Plain", 0x00, false, 1000},
                                           HeaderCase{"OtherBitsOnly", 0xFB, false, 1000},
                                           HeaderCase{"Extended", 0x04, true, 1000},
                                           HeaderCase{"ExtendedLargeFrame", 0xFF, true, 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenPacket, AGoogleTabletGetsTheWholePacketOnItsScreenStream) {
  // These connections need no socket, because the replaced StreamWrite records the bytes and never
  // touches the network.
  auto control = std::make_shared<_CLIENT_TCP_CONNECTION>();
  auto screen = std::make_shared<_CLIENT_TCP_CONNECTION>();
  control->ConnectionType = CONNECTION_TYPE_GOOGLE;
  screen->ConnectionType = CONNECTION_TYPE_GOOGLE;
  ClientPtr client = AddClient(1, 0x04, nullptr);
  client->ClientNetworkType = CLIENT_NETWORK_GOOGLE;
  client->TunnelStream[0].store(control);
  client->TunnelStream[1].store(screen);
  const Bytes frame = Frame(500);

  ASSERT_EQ(ZelnorCore_Display_SendSync(static_cast<int>(frame.size()), frame.data(), display_), 0);
  std::lock_guard<std::mutex> lock(streamWritesMutex);
  // Exactly one write means header and frame were handed over together, here 38 + 500 = 538 bytes.
  // The assertion also protects the element access below.
  ASSERT_EQ(streamWrites.size(), 1u);
  EXPECT_EQ(streamWrites[0].connection, screen);
  EXPECT_EQ(streamWrites[0].bytes, ExpectedScreenPacket(true, 1366, 768, frame));
}

struct SkipCase {
  const char* name;
  bool hasData;
  int32_t state;
  int32_t page;
  // What the send returns when this tablet is the last one. The code tells the reasons apart: -125
  // without a data connection, -128 for a page other than 1, -129 for a state other than
  // connected.
  int result;
};

class SkippedTablet : public ScreenPacket, public ::testing::WithParamInterface<SkipCase> {};

// The skipped tablet is last in the list, so its result is the answer; the tablet before it
// still gets its frame.
TEST_P(SkippedTablet, GetsNoBytesAndDecidesTheResult) {
  const SkipCase& p = GetParam();
  Pair served = Connect();
  Pair skipped = Connect();
  AddClient(1, 0, served.writer);
  ClientPtr client = AddClient(2, 0, p.hasData ? skipped.writer : nullptr, p.state, p.page);
  // Starts from a count that is not zero, so that the reset checked at the end can be seen.
  ZelnorCore_Client_SetClientQueueCount(client, 5);
  const Bytes frame = Frame(200);

  EXPECT_EQ(ZelnorCore_Display_SendSync(static_cast<int>(frame.size()), frame.data(), display_), p.result);
  const Bytes expected = ExpectedScreenPacket(false, 0, 0, frame);
  EXPECT_EQ(ReadExactly(*served.reader, expected.size()), expected);
  // Ends the stream so that ReadToEnd returns. The pair exists even when the tablet was given no
  // data connection, which lets the same check serve all the cases.
  skipped.writer->Socket->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(ReadToEnd(*skipped.reader).empty());
  if (p.hasData) {
    std::lock_guard<RankedMutex> lock(client->QueueCountMutex);
    EXPECT_EQ(client->QueueCount, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SkippedTablet,
    ::testing::Values(SkipCase{"NoDataConnection", false, CLIENT_STATE_CONNECTED, 1, -125},
                      SkipCase{"OtherPage", true, CLIENT_STATE_CONNECTED, 2, -128},
                      SkipCase{"NoPage", true, CLIENT_STATE_CONNECTED, 0, -128},
                      SkipCase{"NotConnected", true, CLIENT_STATE_READY, 1, -129}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenPacket, WithNoTabletBoundNothingIsSent) {
  auto elsewhere = std::make_shared<_DISP_INFO>();
  Pair pair = Connect();
  ClientPtr client = AddClient(1, 0, pair.writer);
  // AddClient bound the tablet to display_; rebinding it leaves the send without a matching
  // tablet. Unlike the skip cases, this gives 0 and not an error code.
  client->DispInfo.store(elsewhere);
  const Bytes frame = Frame(10);
  EXPECT_EQ(ZelnorCore_Display_SendSync(static_cast<int>(frame.size()), frame.data(), display_), 0);
  pair.writer->Socket->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(ReadToEnd(*pair.reader).empty());
}

// One tablet's connection can no longer be written: it gets nothing, the other its frame, and
// the answer is the last tablet's.
TEST_F(ScreenPacket, AFailedWriteSkipsThatTabletOnly) {
  for (bool brokenFirst : {true, false}) {
    SCOPED_TRACE(brokenFirst ? "broken first" : "broken last");
    {
      // The second pass needs a list without the first pass's tablets, since the last entry
      // decides the result.
      std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
      Global.ClientContextList.clear();
    }
    Pair broken = Connect();
    Pair healthy = Connect();
    // Does two jobs: later writes on this connection fail, and the reading end sees the end of the
    // stream, so ReadToEnd can finish.
    broken.writer->Socket->shutdown(tcp::socket::shutdown_send);
    if (brokenFirst) AddClient(1, 0x04, broken.writer);
    AddClient(2, 0x04, healthy.writer);
    if (!brokenFirst) AddClient(1, 0x04, broken.writer);
    const Bytes frame = Frame(4000);

    EXPECT_EQ(ZelnorCore_Display_SendSync(static_cast<int>(frame.size()), frame.data(), display_),
              brokenFirst ? 0 : -24);
    const Bytes expected = ExpectedScreenPacket(true, 1366, 768, frame);
    EXPECT_EQ(ReadExactly(*healthy.reader, expected.size()), expected);
    EXPECT_TRUE(ReadToEnd(*broken.reader).empty());
  }
}

// Packets that name their source in the minor type and carry (source, sequence) and bytes
// derived from both, so a cut or interleaved packet cannot pass for a whole one.
uint8_t PayloadByte(uint32_t source, uint32_t seq, size_t i) { return static_cast<uint8_t>(source * 31 + seq * 17 + i); }
// The size must be at least 8, for the source and sequence at the front. The remaining bytes mix
// both with the position: source 2, sequence 3 gives 62 + 51 + 8 = 121 at index 8.
Bytes Payload(uint32_t source, uint32_t seq, size_t size) {
  Bytes payload(size);
  std::memcpy(payload.data(), &source, 4);
  std::memcpy(payload.data() + 4, &seq, 4);
  for (size_t i = 8; i < size; ++i) payload[i] = PayloadByte(source, seq, i);
  return payload;
}

TEST_F(ScreenPacket, HeaderAndBodyNeverInterleaveWithAsynchronousPackets) {
  // With 16 KB buffers a 70000-byte body cannot go out in one piece, so a send stays unfinished
  // long enough for another packet to try to get in between.
  Pair pair = Connect(16384);
  pair.reader->set_option(asio::socket_base::receive_buffer_size(16384));
  auto client = std::make_shared<_CLIENT_CONTEXT>();
  client->DeviceInfo = std::make_unique<ZELNOR_UI_CLIENT_INFO>();

  constexpr uint32_t kTwoPartSource = 1, kAsyncSource = 2, kPackets = 40;
  constexpr size_t kTwoPartSize = 70000, kAsyncSize = 3000;
  // Exact number of bytes both senders produce; the reader stops on it, since the connection stays
  // open.
  const size_t total = kPackets * (VELMAR_HEADER_SIZE + kTwoPartSize) + kPackets * (VELMAR_HEADER_SIZE + kAsyncSize);

  Bytes received;
  ZelnorThread reader;
  reader.Start("ScreenReader", [&] {
    uint8_t chunk[4096];
    while (received.size() < total) {
      boost::system::error_code error;
      const size_t n = pair.reader->read_some(asio::buffer(chunk, std::min(sizeof chunk, total - received.size())), error);
      if (error) break;
      received.insert(received.end(), chunk, chunk + n);
      // Reading slowly keeps the buffers full and the senders competing for the connection.
      std::this_thread::sleep_for(20us);
    }
  });

  std::atomic<int> failures{0};
  ZelnorThread twoParts;
  twoParts.Start("ScreenTwoParts", [&] {
    for (uint32_t k = 0; k < kPackets; ++k) {
      const Bytes payload = Payload(kTwoPartSource, k, kTwoPartSize);
      uint8_t head[VELMAR_HEADER_SIZE];
      VelmarWriteHeader(head, VELMAR_MAJOR_DATA, kTwoPartSource, kTwoPartSize);
      if (ZelnorCore_Socket_SendPacket_Sync2Parts(head, sizeof head, payload.data(), payload.size(), pair.writer,
                                                  client) != 0)
        ++failures;
    }
  });
  ZelnorThread async;
  async.Start("ScreenAsync", [&] {
    for (uint32_t k = 0; k < kPackets; ++k) {
      // The returned buffer already carries the header, with the payload space behind it. The test
      // does not touch or free it after passing it to the asynchronous send.
      uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_DATA, kAsyncSource, kAsyncSize);
      const Bytes payload = Payload(kAsyncSource, k, kAsyncSize);
      std::memcpy(packet + VELMAR_HEADER_SIZE, payload.data(), payload.size());
      if (ZelnorCore_Socket_SendPacket_Async(packet, client, pair.writer) != 0) ++failures;
    }
  });
  twoParts.Join();
  async.Join();
  // Only the reader thread touches received until this join, which is why it needs no lock.
  reader.Join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(received.size(), total);

  // Next expected sequence number, indexed by source; sources are 1 and 2, so slot 0 stays unused.
  uint32_t next[3] = {};
  size_t at = 0;
  while (at < received.size()) {
    VELMAR_HEADER header;
    ASSERT_TRUE(VelmarReadHeader(received.data() + at, received.size() - at, &header)) << "at " << at;
    const uint32_t source = header.minor_type, length = header.message_length;  // out of the packed record
    ASSERT_TRUE(source == kTwoPartSource || source == kAsyncSource) << "at " << at;
    const size_t size = source == kTwoPartSource ? kTwoPartSize : kAsyncSize;
    ASSERT_EQ(length, size) << "at " << at;
    ASSERT_LE(at + VELMAR_HEADER_SIZE + size, received.size());
    const Bytes got(received.begin() + at + VELMAR_HEADER_SIZE, received.begin() + at + VELMAR_HEADER_SIZE + size);
    // Whole packets of the two sources may alternate in any order, but each source must arrive
    // complete and in its own sequence. A foreign byte inside a body fails here, and one between
    // packets upsets the header checks above.
    ASSERT_EQ(got, Payload(source, next[source]++, size)) << "packet mixed at " << at;
    at += VELMAR_HEADER_SIZE + size;
  }
  EXPECT_EQ(next[kTwoPartSource], kPackets);
  EXPECT_EQ(next[kAsyncSource], kPackets);
}

}  // namespace
