/*
 * Builds and reads the messages exchanged with usbmuxd and works out the address to reach it,
 * without opening a connection itself. Outgoing, ListenText or ConnectText makes the property list
 * and Framed puts the 16-byte header in front. Incoming, ReadHeader decodes the header, and
 * ReadDeviceMessage or ReadResult takes the payload after it. Both readers go through ParsePlist,
 * which refuses what is no plain list, and pick out the keys they know with ForEachTopKey. The one
 * state kept between calls is the flag for libxml2's one-time set-up.
 */
#include "usbmux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zelnor/unix_address.h"

namespace zelnor::usbmux {
namespace {

constexpr const char* kDefaultPath = "/var/run/usbmuxd";

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit. The bytes 10 00 00 00 (hexadecimal) read as 16.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Lets the first caller set libxml2 up while callers on other threads wait for it to finish.
std::once_flag xmlInitOnce;

// The document, or nullptr for anything that is not a plain property list. Declarations in
// the document type (an internal subset) are refused: nothing of the document is expanded.
xmlDocPtr ParsePlist(const uint8_t* payload, size_t size) {
  // The size limit also keeps the cast to int below within range.
  if (!payload || size == 0 || size > kMaxMessage) return nullptr;
  std::call_once(xmlInitOnce, [] { xmlInitParser(); });
  // No option asks for entity substitution or for loading the DTD, so the address in a plist's
  // DOCTYPE is not followed; NONET forbids network access besides. The other two flags keep parse
  // errors off stderr.
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(payload), int(size), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  // An ordinary plist has a DOCTYPE and so an intSubset, but one without children; declarations in
  // brackets are what add children. The document must be freed here, since the caller gets
  // nullptr.
  if ((doc->intSubset && doc->intSubset->children) || !xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  // The caller owns the document and must release it with xmlFreeDoc.
  return doc;
}

bool IsElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

std::string Text(const xmlNode* node) {
  // libxml2 returns an allocated copy of the text of the node and its descendants, which has to go
  // back through xmlFree. The text is not trimmed.
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return std::string();
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

// Calls f(key, value) for every key of a dict, its value being the key's next element sibling.
template <class F>
void ForEachKey(const xmlNode* dict, F&& f) {
  for (xmlNode* node = dict->children; node; node = node->next) {
    if (!IsElement(node, "key")) continue;
    // Skips the blank text and comments between a key and its value. The value is taken whatever
    // its name: in <key>A</key><key>B</key> the second key is A's value and is not reported as a
    // key itself.
    xmlNode* value = xmlNextElementSibling(node);
    if (!value) return;
    f(Text(node), value);
    // Continues after the value, so that it is not looked at again as a possible key.
    node = value;
  }
}

// Calls f(key, value) for every key of every dict under the root.
template <class F>
void ForEachTopKey(xmlDocPtr doc, F&& f) {
  // The root's own name is not checked, and dicts nested deeper are left to the callback.
  for (xmlNode* node = xmlDocGetRootElement(doc)->children; node; node = node->next)
    if (IsElement(node, "dict")) ForEachKey(node, f);
}

}  // namespace

uint32_t ReadLe32(const uint8_t* bytes) { return GetLe32(bytes); }

// The caller must supply at least kHeaderSize bytes; the same holds for the buffer given to
// WriteHeader.
Header ReadHeader(const uint8_t* bytes) {
  return Header{GetLe32(bytes), GetLe32(bytes + 4), GetLe32(bytes + 8), GetLe32(bytes + 12)};
}

void WriteHeader(const Header& header, uint8_t* bytes) {
  PutLe32(bytes, header.length);
  PutLe32(bytes + 4, header.version);
  PutLe32(bytes + 8, header.message);
  PutLe32(bytes + 12, header.tag);
}

std::string Framed(const std::string& text, uint32_t tag) {
  std::string out(kHeaderSize, '\0');
  // The length counts the header too: a text of 100 bytes is announced as 116.
  WriteHeader({uint32_t(kHeaderSize + text.size()), 1, kMessagePlist, tag}, reinterpret_cast<uint8_t*>(out.data()));
  return out + text;
}

// Fills *out only on success, and error may be null. A host name is looked up here, so the call
// can block.
bool ResolveAddress(Address* out, std::string* error) {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // A variable that is set but empty counts as unset.
  const std::string address = env && *env ? env : std::string("UNIX:") + kDefaultPath;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  Address found;
  found.text = address;
  if (address.rfind("UNIX:", 0) == 0) {
    sockaddr_un un{};
    std::string why;
    if (!MakeUnixAddress(address.substr(5), &un, &why)) return fail("usbmuxd address unusable : " + why);
    std::memcpy(&found.storage, &un, sizeof un);
    found.length = sizeof un;
    found.family = AF_UNIX;
    found.protocol = 0;
    *out = found;
    return true;
  }
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:27015" gives "[::1]" and "27015",
  // and the brackets come off below. An empty host or an empty port is refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return fail("usbmuxd address unusable : " + address);
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  // *end catches trailing characters, as in "80x". A number too large for long comes back as the
  // largest long and fails the range check.
  if (*end != '\0' || port < 1 || port > 65535) return fail("usbmuxd port unusable : " + address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &list) != 0 || !list)
    return fail("usbmuxd host unknown : " + host);
  // The first address found is the one used; the others are not tried. It must be copied before
  // freeaddrinfo releases the list.
  std::memcpy(&found.storage, list->ai_addr, list->ai_addrlen);
  found.length = list->ai_addrlen;
  found.family = list->ai_family;
  found.protocol = IPPROTO_TCP;
  freeaddrinfo(list);
  *out = found;
  return true;
}

std::string ListenText(const std::string& bundleId) {
  static const char* const kLines[] = {
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
      "<plist version=\"1.0\">",
      "<dict>",
      "<key>BundleID</key>",
      nullptr,  // the bundle identifier
      "<key>ClientVersionString</key>",
      "<string>test version 1.0</string>",
      "<key>MessageType</key>",
      "<string>Listen</string>",
      "</dict>",
      "</plist>",
  };
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const char* line : kLines) {
    text += "\t\t";
    text += line ? std::string(line) : "<string>" + bundleId + "</string>";
    text += '\n';
  }
  return text;
}

std::string ConnectText(const std::string& deviceId, int32_t devicePort) {
  // The DeviceID key has to stay last, because the integer appended after the loop is its value.
  static const char* const kHeadLines[] = {
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
      "<plist version=\"1.0\">",
      "<dict>",
      "<key>ClientVersionString</key>",
      "<string>1</string>",
      "<key>ProgName</key>",
      "<string>zelnor_socket</string>",
      "<key>MessageType</key>",
      "<string>Connect</string>",
      "<key>DeviceID</key>",
  };
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const char* line : kHeadLines) {
    text += " \t";
    text += line;
    text += '\n';
  }
  text += " \t<integer>";
  // usbmuxd takes the port in network byte order, read back as a number.
  const uint16_t port = htons(uint16_t(devicePort));
  text += deviceId + "</integer>\n<key>PortNumber</key>\n<integer>" + std::to_string(port) +
          "</integer>\n</dict>\n</plist>\n";
  return text;
}

// Keys are gathered in document order and a later one overwrites an earlier one, so a DeviceID
// inside Properties replaces one that came before it at the top level.
bool ReadDeviceMessage(const uint8_t* payload, size_t size, DeviceMessage* out) {
  DeviceMessage found;
  bool report = false;
  if (xmlDocPtr doc = ParsePlist(payload, size)) {
    ForEachTopKey(doc, [&](const std::string& key, const xmlNode* value) {
      if (key == "MessageType") {
        const std::string type = Text(value);
        found.status = type == "Attached" ? 1 : type == "Detached" ? 2 : 0;
        // Never reset: Attached followed by another type returns true with status 0.
        if (found.status != 0) report = true;
      } else if (key == "DeviceID") {
        found.deviceId = Text(value);
      } else if (key == "Properties" && IsElement(value, "dict")) {
        ForEachKey(value, [&](const std::string& property, const xmlNode* v) {
          if (property == "DeviceID")
            found.deviceId = Text(v);
          else if (property == "LocationID")
            found.locationId = Text(v);
          else if (property == "ProductID")
            found.productId = Text(v);
          else if (property == "SerialNumber")
            found.serialNumber = Text(v);
        });
      }
    });
    // The strings in found are copies, so the document can go before they are handed over.
    xmlFreeDoc(doc);
  }
  // A refused payload also overwrites *out, with status 0 and empty strings.
  if (out) *out = std::move(found);
  return report;
}

// Type and number are collected separately, so their order in the dict does not matter. *number is
// written even when false is returned, and a Number that does not start with digits gives 0.
bool ReadResult(const uint8_t* payload, size_t size, long* number) {
  bool result = false;
  long value = 0;
  if (xmlDocPtr doc = ParsePlist(payload, size)) {
    ForEachTopKey(doc, [&](const std::string& key, const xmlNode* node) {
      if (key == "MessageType") {
        if (Text(node) == "Result") result = true;
      } else if (key == "Number") {
        value = std::strtol(Text(node).c_str(), nullptr, 0);
      }
    });
    xmlFreeDoc(doc);
  }
  if (number) *number = value;
  return result;
}

}  // namespace zelnor::usbmux
