// The usbmuxd wire format as the fake and its tests speak it: a 16-byte little-endian header
// {length (header included), version, message, tag}, then for message 8 an XML property list.
// Property lists are written and read with libplist only, never with the core's own readers, so
// a fault in those cannot hide itself in the fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

namespace zelnor::testing::muxd {

inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kMessageResult = 1;
inline constexpr uint32_t kMessagePlist = 8;

// Result numbers as the real service answers them.
inline constexpr uint64_t kResultOk = 0;
inline constexpr uint64_t kResultBadCommand = 1;
inline constexpr uint64_t kResultBadDevice = 2;
inline constexpr uint64_t kResultConnRefused = 3;

struct Header {
  uint32_t length = 0;
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;
};

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

void PutU32(std::vector<uint8_t>& out, uint32_t v);
uint32_t GetU32(const uint8_t* p);

std::vector<uint8_t> EncodeHeader(const Header& h);
Header DecodeHeader(const uint8_t* p);

// plist_to_xml of the node.
std::string ToXml(plist_t node);
// plist_from_xml; null when the text is no property list.
Plist FromXml(std::string_view xml);

// Header {16 + xml length, 1, 8, tag} + the node's XML.
std::vector<uint8_t> PlistMessage(plist_t node, uint32_t tag);

// {MessageType "Result", Number n}.
Plist ResultPlist(uint64_t number);

struct DeviceInfo {
  uint32_t id = 0;
  std::string serial;
  uint64_t productId = 0;
  uint64_t locationId = 0;
};

// The device record of Attached reports and of ListDevices:
// {DeviceID, MessageType "Attached", Properties {ConnectionSpeed, ConnectionType "USB", DeviceID,
// LocationID, ProductID, SerialNumber}}.
Plist AttachedPlist(const DeviceInfo& d);
// {DeviceID, MessageType "Detached"}.
Plist DetachedPlist(uint32_t id);

// Accessors that tolerate a missing key or a node of another type.
std::optional<std::string> DictString(plist_t dict, const char* key);
std::optional<uint64_t> DictUint(plist_t dict, const char* key);

}  // namespace zelnor::testing::muxd
