// usbmuxd's answer to Connect, as read from the reply buffer. Whatever comes, no crash, no
// read outside the bytes given, and the tunnel is taken as made only from a reply whose header
// fits the reply buffer and says so.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "zelnorcore_usb.h"

void DlSetDebugParam(uint32_t areas, uint32_t consoleLevel, uint32_t fileLevel);

#define CHECK(condition) \
  do {                   \
    if (!(condition)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DlSetDebugParam(0, 0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> reply(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(reply.get(), data, size);
  const int result = ZelnorCore_iTunes_ReadConnectReply(reply.get(), size);
  CHECK(result == 0 || result == -1);
  if (result == 0) {
    CHECK(size >= 16);
    const uint32_t length = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                            uint32_t(data[3]) << 24;
    const uint32_t message = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 |
                             uint32_t(data[11]) << 24;
    CHECK(length >= 16 && length <= 2048 && length <= size);
    CHECK(message != 1);
  }
  return 0;
}
