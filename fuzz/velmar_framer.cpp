// The framer meets tablet bytes, cut into reads anywhere. Whatever comes, it must not crash nor
// read outside its buffers; every packet it delivers is a whole packet lying in the stream,
// starting 01 02; and once the ring has been flushed, a valid packet behind any garbage is
// still found.
//
// Input: byte 0 picks the ring's capacity and how many read sizes follow; then the read sizes;
// then one byte that splits the rest into raw bytes and a described stream (garbage runs and
// packets that the framer must deliver exactly).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> delivered;  // each as wire bytes, header rebuilt from its fields

#define CHECK(condition) \
  do {                   \
    if (!(condition)) __builtin_trap(); \
  } while (0)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  bool Empty() const { return at_ == end_; }
  size_t Left() const { return static_cast<size_t>(end_ - at_); }
  uint8_t Byte() { return Empty() ? 0 : *at_++; }
  const uint8_t* Take(size_t n) {
    const uint8_t* from = at_;
    at_ += std::min(n, Left());
    return from;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// Reads of sizes taken in turn from the input's list; 0 means as much as may be read.
class Reads {
 public:
  explicit Reads(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}
  size_t Next(size_t most) {
    const size_t size = sizes_[next_++ % sizes_.size()];
    return size == 0 ? most : std::min(size, most);
  }

 private:
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Feeds bytes in reads; sized by the ring's room when bounded, as the read loop does. A header
// the ring could never hold gives -40 only where the stream may carry one.
void Feed(const ConnectionPtr& connection, Reads& reads, const Bytes& bytes, bool bounded, bool mayOverflow) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t most = bytes.size() - at;
    if (bounded) {
      const size_t room = ZelnorCore_Socket_ReadRoom(*connection);
      CHECK(room > 0);  // the read loop would stall
      most = std::min(most, room);
    }
    const size_t n = reads.Next(most);
    const int result = ZelnorCore_Socket_VelmarPacketParser(n, bytes.data() + at, nullptr, connection);
    CHECK(result == 0 || (mayOverflow && result == -40));
    CHECK(connection->ConnectionDataQueue.size() <= connection->ConnectionDataQueue.capacity());
    at += n;
  }
}

// Every delivered packet lies whole in the stream, in order, none overlapping.
void CheckLiesInStream(const Bytes& stream, size_t firstPacket) {
  auto from = stream.begin();
  for (size_t i = firstPacket; i < delivered.size(); ++i) {
    const Bytes& packet = delivered[i];
    from = std::search(from, stream.end(), packet.begin(), packet.end());
    CHECK(from != stream.end());
    from += static_cast<std::ptrdiff_t>(packet.size());
  }
}

}  // namespace

int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t major, uint16_t minor, const ClientPtr&, const ConnectionPtr&,
                                             uint8_t* payload, uint32_t length) {
  Bytes wire(VELMAR_HEADER_SIZE + length);
  VelmarWriteHeader(wire.data(), major, minor, length);
  if (length > 0) std::memcpy(wire.data() + VELMAR_HEADER_SIZE, payload, length);
  delivered.push_back(std::move(wire));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DlSetDebugParam(0, DBG_NONE, DBG_NONE);
  Global.ZelnorCoreState = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr size_t kCapacities[] = {64, 512, 4096, 65536};
  Input input(data, size);
  const uint8_t control = input.Byte();
  const size_t capacity = kCapacities[control & 3];
  const size_t scale = std::max<size_t>(1, capacity / 256);
  std::vector<size_t> sizes(((control >> 2) & 7) + 1);
  for (size_t& s : sizes) s = input.Byte() * scale;
  Reads reads(sizes);
  const unsigned split = input.Byte();
  const size_t rawSize = input.Left() * split / 255;

  delivered.clear();
  auto connection = std::make_shared<_CLIENT_TCP_CONNECTION>();
  connection->ConnectionDataQueue.set_capacity(capacity);

  // Raw bytes in reads of any size: the ring may overflow.
  const uint8_t* raw = input.Take(rawSize);
  Bytes stream(raw, raw + rawSize);
  Feed(connection, reads, stream, false, true);

  // Zeros flush whatever is pending: a packet waiting for its payload completes, the rest
  // cannot start a header.
  const Bytes zeros(2 * capacity + VELMAR_HEADER_SIZE, 0);
  Feed(connection, reads, zeros, true, true);
  stream.insert(stream.end(), zeros.begin(), zeros.end());
  CheckLiesInStream(stream, 0);
  const auto& ring = connection->ConnectionDataQueue;
  CHECK(ring.size() < VELMAR_HEADER_SIZE && std::all_of(ring.begin(), ring.end(), [](uint8_t b) { return b == 0; }));

  // Garbage runs without 01 and packets: exactly those packets come out.
  Bytes described;
  std::vector<Bytes> expected;
  while (!input.Empty()) {
    const uint8_t kind = input.Byte();
    if (kind & 0x80) {
      const size_t n = std::min<size_t>((kind & 0x3F) + 1u, input.Left());
      const uint8_t* garbage = input.Take(n);
      for (size_t i = 0; i < n; ++i) described.push_back(garbage[i] == 0x01 ? 0xFE : garbage[i]);
    } else {
      const uint16_t major = kind & 3;
      const uint16_t minor = (kind >> 2) & 0x1F;
      const unsigned low = input.Byte();
      const unsigned high = input.Byte();
      const uint32_t length = static_cast<uint32_t>((low | high << 8) % (capacity - VELMAR_HEADER_SIZE + 1));
      Bytes wire(VELMAR_HEADER_SIZE + length);
      VelmarWriteHeader(wire.data(), major, minor, length);
      const size_t given = std::min<size_t>(length, input.Left());
      std::memcpy(wire.data() + VELMAR_HEADER_SIZE, input.Take(given), given);
      for (size_t i = given; i < length; ++i) wire[VELMAR_HEADER_SIZE + i] = static_cast<uint8_t>(i * 13 + minor);
      described.insert(described.end(), wire.begin(), wire.end());
      expected.push_back(std::move(wire));
    }
  }
  const size_t before = delivered.size();
  Feed(connection, reads, described, true, false);
  CHECK(delivered.size() - before == expected.size());
  CHECK(std::equal(expected.begin(), expected.end(), delivered.begin() + static_cast<std::ptrdiff_t>(before)));
  return 0;
}
