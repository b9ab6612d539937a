// The standalone server's receive state meets tablet bytes cut into reads anywhere. Whatever
// comes, it must not crash nor read outside its buffers, and it must cut the same messages
// whatever the cuts: those a plain walk over the whole stream finds (a header, then its
// payload; a length above the limit skipped by exactly that length; RESPONSE and unknown
// majors dropped).
//
// Input: byte 0 says how many read sizes follow (1 to 16); then the read sizes; the rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "srv_receive.h"
#include "velmar/velmar_srv_records.h"

namespace {

struct Cut {
  UINT message;
  std::vector<uint8_t> bytes;  // header and payload
};

std::vector<Cut> Flatten(std::vector<SrvMessage> messages) {
  std::vector<Cut> cuts;
  for (SrvMessage& m : messages) {
    CHECK(m.packet != nullptr);
    CHECK(m.packet->payload.size() == m.packet->header.message_length);
    CHECK(m.packet->header.message_length <= kSrvMaxMessageLength);
    CHECK(m.message != 0 && m.message == SrvMessageFor(m.packet->header));
    std::vector<uint8_t> bytes(VELMAR_HEADER_SIZE);
    std::memcpy(bytes.data(), &m.packet->header, VELMAR_HEADER_SIZE);
    bytes.insert(bytes.end(), m.packet->payload.begin(), m.packet->payload.end());
    cuts.push_back({m.message, std::move(bytes)});
  }
  return cuts;
}

bool operator==(const Cut& a, const Cut& b) { return a.message == b.message && a.bytes == b.bytes; }

// The messages of the whole stream, walked from its start.
std::vector<Cut> Walk(const uint8_t* data, size_t size) {
  std::vector<Cut> cuts;
  size_t pos = 0;
  while (size - pos >= VELMAR_HEADER_SIZE) {
    VELMAR_HEADER h;
    std::memcpy(&h, data + pos, sizeof h);
    const uint64_t end = pos + VELMAR_HEADER_SIZE + uint64_t{h.message_length};
    if (h.message_length <= kSrvMaxMessageLength && end <= size && SrvMessageFor(h) != 0) {
      cuts.push_back({SrvMessageFor(h), std::vector<uint8_t>(data + pos, data + end)});
    }
    if (end > size) break;
    pos = static_cast<size_t>(end);
  }
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 16 + 1;
  if (size < 1 + count) return 0;
  std::vector<size_t> reads;
  for (size_t i = 0; i < count; ++i) {
    const size_t b = data[1 + i];
    reads.push_back(1 + b * b / 8);  // 1 to 8129 bytes
  }
  const uint8_t* stream = data + 1 + count;
  const size_t length = size - 1 - count;

  SrvReceiveState whole(5112);
  const std::vector<Cut> expected = Flatten(whole.Feed({stream, length}));
  CHECK(expected == Walk(stream, length));

  SrvReceiveState cut(5112);
  std::vector<SrvMessage> pieces;
  for (size_t pos = 0, next = 0; pos < length; ++next) {
    const size_t n = std::min(reads[next % reads.size()], length - pos);
    for (SrvMessage& m : cut.Feed({stream + pos, n})) pieces.push_back(std::move(m));
    pos += n;
  }
  CHECK(Flatten(std::move(pieces)) == expected);
  return 0;
}
