// usbmuxd's wire as its clients here use it: where it listens, the 16-byte header in front of
// every message, the texts of the requests and the readers of the property lists it sends.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelnor::usbmux {

constexpr uint32_t kMessageResult = 1;  // a binary result: its code is the payload's first 32 bits
constexpr uint32_t kMessagePlist = 8;
constexpr size_t kHeaderSize = 16;
// Largest message a client takes.
constexpr size_t kMaxMessage = 1048576;

// Little-endian, in this order.
struct Header {
  uint32_t length = 0;  // of the whole message, header included
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;
};
Header ReadHeader(const uint8_t* bytes);
// A little-endian 32-bit value (a binary result's code).
uint32_t ReadLe32(const uint8_t* bytes);
void WriteHeader(const Header& header, uint8_t* bytes);
// Header {16 + text length, 1, 8, tag} and the text, ready to write.
std::string Framed(const std::string& text, uint32_t tag);

// Where usbmuxd listens: USBMUXD_SOCKET_ADDRESS, "UNIX:<path>" or "<host>:<port>" (a host in
// brackets for IPv6), by default the Unix socket /var/run/usbmuxd. A Unix path that does not
// fit is an error, never cut short.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
  int protocol = 0;  // 0 for a Unix socket, IPPROTO_TCP else
  std::string text;  // as configured
};
// False with *error saying why (the configured text in it) when the address cannot be used.
bool ResolveAddress(Address* out, std::string* error);

// The Listen request's text: BundleID, ClientVersionString "test version 1.0", MessageType.
std::string ListenText(const std::string& bundleId);
// The Connect request's text for a device id (decimal) and a device port, written in network
// byte order as usbmuxd reads it (5110 is 62995).
std::string ConnectText(const std::string& deviceId, int32_t devicePort);

// A device report: status 1 for Attached, 2 for Detached, 0 when the last MessageType named
// something else. DeviceID at the top level or in Properties; the others in Properties.
struct DeviceMessage {
  int status = 0;
  std::string deviceId, locationId, productId, serialNumber;
};
// Reading: the children of the root that are dict elements, their key elements, a key's value
// being its next element sibling. Lists that are no plain property list (not XML, a DTD with
// an internal subset) are refused. True when a MessageType of Attached or Detached came;
// *out is filled with what was found either way.
bool ReadDeviceMessage(const uint8_t* payload, size_t size, DeviceMessage* out);
// True when the list's MessageType is "Result"; *number is its Number, read with base
// detection (decimal, 0x hexadecimal, leading 0 octal), 0 without one.
bool ReadResult(const uint8_t* payload, size_t size, long* number);

}  // namespace zelnor::usbmux
