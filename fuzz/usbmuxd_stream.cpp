// usbmuxd's bytes on the listening connection, cut into reads anywhere. Whatever comes, the
// reassembly must not crash nor read outside its ring; every message it hands out is a whole
// message lying in the stream with a plausible header; and how the bytes were cut never
// changes which messages come out.
//
// Input: byte 0: low nibble, how many read sizes follow; bit 4, a small ring (which may refuse
// bytes). Then the read sizes (1 to 256 each), then the stream.
#include <algorithm>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_usb.h"

namespace {

struct Out {
  uint32_t message;
  std::string payload;
  bool operator==(const Out&) const = default;
};

std::vector<Out> Run(const uint8_t* stream, size_t size, const std::vector<size_t>& reads, size_t capacity,
                     int* result) {
  boost::circular_buffer<uint8_t> ring(capacity);
  std::vector<Out> out;
  size_t at = 0, i = 0;
  *result = 0;
  while (at < size) {
    const size_t n = std::min(size - at, reads.empty() ? size : reads[i++ % reads.size()]);
    *result = ZelnorCore_iTunes_MuxdStreamFeed(ring, stream + at, n, [&](const uint8_t* p, size_t s, uint32_t m) {
      CHECK(m <= 8);
      CHECK(s + 16 <= 1048576);
      out.push_back({m, std::string(reinterpret_cast<const char*>(p), s)});
    });
    CHECK(ring.size() <= ring.capacity());
    if (*result < 0) break;
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] & 0x0F;
  const bool small = (data[0] & 0x10) != 0;
  if (size < 1 + count) return 0;
  std::vector<size_t> reads;
  for (size_t i = 0; i < count; ++i) reads.push_back(size_t(data[1 + i]) + 1);
  const uint8_t* stream = data + 1 + count;
  const size_t length = size - 1 - count;
  const size_t capacity = small ? 64 + (data[0] >> 5) * 64 : 1048576;

  int chunked = 0, whole = 0;
  const std::vector<Out> pieces = Run(stream, length, reads, capacity, &chunked);
  // Every message lies in the stream as header + payload.
  for (const Out& o : pieces) {
    bool found = false;
    for (size_t at = 0; !found && at + 16 + o.payload.size() <= length; ++at)
      found = Le32(stream + at) == o.payload.size() + 16 && Le32(stream + at + 8) == o.message &&
              std::memcmp(stream + at + 16, o.payload.data(), o.payload.size()) == 0;
    CHECK(found);
  }
  if (!small) {
    // A ring that holds any message never refuses bytes, and the cuts change nothing.
    CHECK(chunked == 0);
    const std::vector<Out> once = Run(stream, length, {}, capacity, &whole);
    CHECK(whole == 0);
    CHECK(once == pieces);
  }
  return 0;
}
