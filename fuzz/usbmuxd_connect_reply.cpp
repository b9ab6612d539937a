// usbmuxd's answer to Connect, as read from the reply buffer. Whatever comes, no crash, no
// read outside the bytes given, and the tunnel is taken as made only from a reply whose header
// fits the reply buffer and says so.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_usb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> reply(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(reply.get(), data, size);
  const int result = ZelnorCore_iTunes_ReadConnectReply(reply.get(), size);
  CHECK(result == 0 || result == -1);
  if (result == 0) {
    CHECK(size >= 16);
    const uint32_t length = Le32(data);
    const uint32_t message = Le32(data + 8);
    CHECK(length >= 16 && length <= 2048 && length <= size);
    CHECK(message != 1);
  }
  return 0;
}
