// The USB control connection's reassembly over arbitrary chunks: the input is a series of
// chunks, each a length byte (0..255 meaning 1..256 bytes) and its bytes, fed as reads would
// feed them (never more than the queue's free room). Every message taken must be the one a
// plain reading of the whole byte stream finds at that point.
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zelnorcore_usb.h"

namespace {

uint32_t Le32(const std::vector<uint8_t>& s, size_t at) {
  return static_cast<uint32_t>(s[at]) | static_cast<uint32_t>(s[at + 1]) << 8 | static_cast<uint32_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(s[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::circular_buffer<uint8_t> queue(ZELNOR_USBC_BUFFER_SIZE);
  queue.clear();
  std::vector<uint8_t> stream;  // every byte fed so far
  size_t cursor = 0;            // where the next message starts in stream
  size_t at = 0;
  while (at < size) {
    const size_t want = static_cast<size_t>(data[at++]) + 1;
    const size_t n = std::min({want, size - at, queue.reserve()});
    queue.insert(queue.end(), data + at, data + at + n);
    stream.insert(stream.end(), data + at, data + at + n);
    at += n;
    for (;;) {
      USBC_CON_INFO info;
      uint32_t length = 0;
      const size_t have = stream.size() - cursor;
      if (queue.size() != have) abort();
      const int taken = ZelnorCore_USB_TakeControlMessage(queue, &info, &length);
      if (taken == 0) {
        if (queue.size() != have) abort();
        if (have >= 10 && have - 10 >= Le32(stream, cursor + 6)) abort();  // complete, yet not taken
        break;
      }
      if (have < 10 || length != Le32(stream, cursor + 6)) abort();
      if (taken == -1) {
        if (length <= ZELNOR_USBC_BUFFER_SIZE - 10 || queue.size() != have) abort();
        return 0;  // the connection closes here
      }
      if (length > ZELNOR_USBC_BUFFER_SIZE - 10 || have - 10 < length) abort();
      if (taken == 1) {
        if (length < 8 || info.port != Le32(stream, cursor + 10) || info.type != Le32(stream, cursor + 14)) abort();
      } else if (taken != -2 || length >= 8) {
        abort();
      }
      cursor += 10 + length;
      if (queue.size() != stream.size() - cursor) abort();
    }
  }
  return 0;
}
