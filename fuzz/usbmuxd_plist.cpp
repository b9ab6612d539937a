// usbmuxd's property lists as the two readers meet them: device reports and results. Whatever
// comes, no crash, no read past the given size (the payload is copied to a buffer of exactly
// that size), and a device report's status is 1 (Attached), 2 (Detached) or, when a later
// MessageType named something else, 0 (which the dispatcher logs and ignores).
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
  // Exactly the payload's bytes, no terminating zero behind them.
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(payload.get(), data, size);

  int status = -1;
  USBInfo info;
  if (GetDeviceListFromxml(payload.get(), size, &status, &info)) CHECK(status >= 0 && status <= 2);
  CHECK(info.USBDeviceID.size() <= size && info.SerialNumber.size() <= size);

  long number = 0;
  GetResultFromxml(payload.get(), size, &number);
  return 0;
}
