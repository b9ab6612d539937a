// usbmuxd's property lists as the readers meet them, and the server's usbmuxd stream. Whatever
// comes, no crash, no read past the given size (the payload is copied to a buffer of exactly
// that size), and:
// - as one payload: a device report's status is 1 (Attached), 2 (Detached) or, when a later
//   MessageType named something else, 0; the server's record takes at most 255 characters of
//   serial;
// - as the stream from usbmuxd (its end closing the connection): every message taken has a
//   length from 16 to 1 MiB and its whole payload; reading stops at a length outside that.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "srv_usbmuxd.h"
#include "usbmux.h"

namespace usbmux = zelnor::usbmux;

namespace {

void ReadPayload(const uint8_t* payload, size_t size) {
  usbmux::DeviceMessage message;
  if (usbmux::ReadDeviceMessage(payload, size, &message)) CHECK(message.status >= 0 && message.status <= 2);
  CHECK(message.deviceId.size() <= size && message.serialNumber.size() <= size);
  long number = 0;
  usbmux::ReadResult(payload, size, &number);
  SrvUsbmuxdDevice device;
  const int status = SrvUsbmuxdParseDeviceMessage(payload, size, &device);
  CHECK(status >= 0 && status <= 2);
  CHECK(device.serial_number.size() <= 255);
}

// The stream through a socket, as the enumeration thread reads it.
void ReadStream(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  const bool written = ::send(fds[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(size);
  ::close(fds[1]);
  if (written) {
    SrvUsbmuxdPacket packet;
    int ret;
    while ((ret = SrvUsbmuxdReceivePacket(fds[0], 1000, &packet)) > 0) {
      CHECK(size_t(ret) == packet.header.length);
      CHECK(packet.header.length >= usbmux::kHeaderSize && packet.header.length <= usbmux::kMaxMessage);
      CHECK(packet.payload.size() == packet.header.length - usbmux::kHeaderSize);
      if (packet.header.message == usbmux::kMessagePlist) ReadPayload(packet.payload.data(), packet.payload.size());
    }
    CHECK(ret < 0);
  }
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the payload's bytes, no terminating zero behind them.
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(payload.get(), data, size);
  ReadPayload(payload.get(), size);
  if (size <= 65536) ReadStream(data, size);
  return 0;
}
