/*
 * Turns usbmuxd messages into bytes and back. On the way out, a dictionary built here passes
 * through ToXml, and PlistMessage puts the header in front of its text. On the way in,
 * DecodeHeader reads the first 16 bytes, FromXml parses the text after them, and the Dict
 * accessors pick single values from the tree. A returned Plist owns its tree, while a plist_t
 * argument is only borrowed.
 */
#include "muxd_wire.h"

#include <cstdlib>

namespace zelnor::testing::muxd {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Shifting gives the same bytes on a host of either byte order: 316 (0x13C) goes out as 3C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before its shift, as a uint8_t would promote to int and p[3] << 24 could
  // reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> EncodeHeader(const Header& h) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize);
  PutU32(out, h.length);
  PutU32(out, h.version);
  PutU32(out, h.message);
  PutU32(out, h.tag);
  return out;
}

Header DecodeHeader(const uint8_t* p) {
  // The caller must have 16 readable bytes at p.
  return Header{GetU32(p), GetU32(p + 4), GetU32(p + 8), GetU32(p + 12)};
}

std::string ToXml(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string out = xml ? std::string(xml, len) : std::string();
  if (xml) plist_to_xml_free(xml);
  return out;
}

Plist FromXml(std::string_view xml) {
  plist_t node = nullptr;
  // Must come before the cast, which would wrap a larger size and parse only part of the text.
  if (xml.size() > UINT32_MAX) return nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return Plist(node);
}

std::vector<uint8_t> PlistMessage(plist_t node, uint32_t tag) {
  const std::string xml = ToXml(node);
  // The length counts the header too: 300 bytes of XML give 316.
  std::vector<uint8_t> out =
      EncodeHeader({static_cast<uint32_t>(kHeaderSize + xml.size()), 1, kMessagePlist, tag});
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

Plist ResultPlist(uint64_t number) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(dict.get(), "Number", plist_new_uint(number));
  return dict;
}

Plist AttachedPlist(const DeviceInfo& d) {
  plist_t props = plist_new_dict();
  // 480 Mbit/s: what a tablet on a USB 2 port reports.
  plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
  plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
  plist_dict_set_item(props, "DeviceID", plist_new_uint(d.id));
  plist_dict_set_item(props, "LocationID", plist_new_uint(d.locationId));
  plist_dict_set_item(props, "ProductID", plist_new_uint(d.productId));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(d.serial.c_str()));
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(d.id));
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Attached"));
  // dict takes ownership of props here, so props is freed with it and must not be freed
  // separately.
  plist_dict_set_item(dict.get(), "Properties", props);
  return dict;
}

Plist DetachedPlist(uint32_t id) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "DeviceID", plist_new_uint(id));
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string("Detached"));
  return dict;
}

std::optional<std::string> DictString(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  // item still belongs to dict, so it is not freed here.
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(item, &s);
  if (!s) return std::nullopt;
  std::string out(s);
  free(s);  // libplist hands out malloc()ed text
  return out;
}

std::optional<uint64_t> DictUint(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(item, &v);
  return v;
}

}  // namespace zelnor::testing::muxd
