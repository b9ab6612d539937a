// The PC's presence and the reader of the tablet's. Only the element tree's plain fields are
// used here, so this file is tested without a connection.
#include "xmpp_presence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "xmpp_xml.h"

namespace {

// Both namespaces serve PresenceWrite and the lookups in PresenceParse, so a change here affects
// both directions.
constexpr const char* kNsCaps = "http://jabber.org/protocol/caps";
constexpr const char* kNsDelay = "jabber:x:delay";

// Appends the next UTF-8 character of text at *pos to out, XML-escaped, or skips it when it is
// malformed or not allowed in XML 1.0: a computer name or status with a stray control byte
// must not make the server end our stream.
void AppendXmlChar(std::string_view text, size_t* pos, std::string* out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  size_t length = 1;
  uint32_t cp = lead;
  // The lead byte gives the length and the top bits of the code point. C3 A9 starts with 0x03,
  // then (0x03 << 6) | 0x29 gives 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0x80) {
    ++*pos;  // a continuation byte or an invalid lead
    return;
  }
  if (*pos + length > text.size()) {
    *pos = text.size();
    return;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(*pos + i);
    // i is at least 1 here, so the caller's loop still advances. E2 28 A1 drops E2, then writes
    // '(' and then drops A1.
    if ((c & 0xC0) != 0x80) {
      *pos += i;  // resynchronise on the byte that broke the sequence
      return;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  const size_t start = *pos;
  *pos += length;
  // A longer form than needed is refused: E0 80 AF would decode to '/' (0x2F). Two-byte forms need
  // no test, since C0 and C1 are not accepted as leads. *pos has already moved on, so a refused
  // character is skipped whole.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool allowed = (cp >= 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D) && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                       cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
  if (overlong || !allowed) return;
  switch (cp) {
    case '&': out->append("&amp;"); break;
    case '<': out->append("&lt;"); break;
    case '>': out->append("&gt;"); break;
    case '"': out->append("&quot;"); break;
    case '\'': out->append("&apos;"); break;
    // Copies the source bytes as they were, with no re-encoding from cp.
    default: out->append(text.substr(start, length));
  }
}

// Every call of AppendXmlChar consumes at least one byte, which ends the loop. The result can be
// longer than the input through escapes, or shorter through dropped bytes.
std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) AppendXmlChar(text, &pos, &out);
  return out;
}

// First match by name, or null. The pointer refers into the element, so it must not outlive it.
const std::string* FindAttr(const zxmpp::Element& element, std::string_view key) {
  for (const auto& [name, value] : element.attrs)
    if (name == key) return &value;
  return nullptr;
}

// Looks at direct children only. Matching the namespace too keeps a same-named extension element
// from being taken for the stanza's own child.
const zxmpp::Element* FindChild(const zxmpp::Element& element, std::string_view name, std::string_view ns) {
  for (const auto& child : element.children)
    if (child.name == name && child.ns == ns) return &child;
  return nullptr;
}

// A whole decimal number with an optional sign, clamped to int32; nullopt-like false for text
// that is not one.
bool ParseClampedInt32(std::string_view text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Empty text or a lone sign fails, and *out keeps its value on each failure.
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Digits stop accumulating once value passes 2147483648, so int64 cannot overflow, but the
    // rest are still checked to be digits. 99999999999 stops at 9999999999 and is clamped to
    // 2147483647.
    if (value <= std::numeric_limits<int32_t>::max() + int64_t{1}) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  *out = static_cast<int32_t>(value);
  return true;
}

// Text that is not a number counts as 0, so a bad piece does not stop the parsing of those after
// it.
int32_t ExtensionNumber(std::string_view piece) {
  int32_t value = 0;
  return ParseClampedInt32(piece, &value) ? value : 0;
}

}  // namespace

namespace zxmpp {

// Written into our caps and compared exactly in PresenceParse, so both ends need the same host for
// capabilities to be recognised. An empty variable counts as unset.
std::string PresenceCapsNode() {
  const char* host = std::getenv("ZELNOR_XMPP_CAPS_HOST");
  std::string node = "http://";
  node += (host && *host) ? host : "www.zelnor.com";
  node += "/xmpp/client/caps";
  return node;
}

// Number 3, bytes 1 to 6 and text "PC" give "zelnor,3,1,2,3,4,5,6,PC", the order
// PresenceParseExtension reads. The text is appended outside the fixed buffer, so its length is
// not bounded by it.
std::string PresenceStatusExtension(const buzz::Status& status) {
  char numbers[128];
  std::snprintf(numbers, sizeof(numbers), "zelnor,%d,%d,%d,%d,%d,%d,%d,", status.product_number,
                status.product_bytes[0], status.product_bytes[1], status.product_bytes[2], status.product_bytes[3],
                status.product_bytes[4], status.product_bytes[5]);
  return numbers + status.product_text;
}

std::string PresenceWrite(const buzz::Status& status, std::time_t now) {
  if (!status.available) return "<presence type=\"unavailable\"/>";
  std::string xml = "<presence>";
  // Online is expressed by leaving <show> out; a value with no case of its own below goes out as
  // "away".
  if (status.show != buzz::Status::SHOW_ONLINE && status.show != buzz::Status::SHOW_OFFLINE) {
    const char* show = "away";
    if (status.show == buzz::Status::SHOW_XA) show = "xa";
    if (status.show == buzz::Status::SHOW_DND) show = "dnd";
    if (status.show == buzz::Status::SHOW_CHAT) show = "chat";
    xml += "<show>";
    xml += show;
    xml += "</show>";
  }
  // Emptiness is tested after escaping, so a status made only of dropped bytes also becomes
  // <status/>.
  const std::string text = XmlText(status.status);
  xml += text.empty() ? "<status/>" : "<status>" + text + "</status>";
  xml += "<priority>" + std::to_string(status.priority) + "</priority>";
  // The <c> element carries both flags at once: PresenceParse sets the two together when it finds
  // our node.
  if (status.know_capabilities && status.fileshare_capability) {
    xml += "<c xmlns=\"";
    xml += kNsCaps;
    xml += "\" node=\"" + XmlText(PresenceCapsNode()) + "\" ver=\"" + XmlText(status.version) +
           "\" ext=\"" + XmlText(PresenceStatusExtension(status)) + "\"/>";
  }
  // The stamp is UTC with no zone suffix; a now of 0 gives 19700101T00:00:00.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H:%M:%S", &utc);
  xml += "<x xmlns=\"";
  xml += kNsDelay;
  xml += "\" stamp=\"";
  xml += stamp;
  xml += "\"/></presence>";
  return xml;
}

// Steps back from the limit to the start of a character. "aé" is 3 bytes; with a limit of 2,
// text[2] is a continuation byte, so the cut moves to 1 and "a" remains. Reading text[cut] is in
// range because the text is longer than the limit.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void PresenceParseExtension(const std::string& ext, buzz::Status* out) {
  // Piece 0 is the tag, 1 the number, 2..7 the bytes, 8 the text; the rest is ignored.
  int index = 0;
  size_t start = 0;
  while (start <= ext.size() && index <= 8) {
    size_t end = ext.find(',', start);
    if (end == std::string::npos) end = ext.size();
    const std::string_view piece(ext.data() + start, end - start);
    start = end + 1;
    // An empty piece does not advance index, so "zelnor,,5" reads 5 as the number. After a
    // trailing comma the text is simply left unset.
    if (piece.empty()) continue;
    if (index == 1) {
      out->product_number = ExtensionNumber(piece);
    } else if (index >= 2 && index <= 7) {
      // Keeps the low eight bits: 300 becomes 44 and -1 becomes 255.
      out->product_bytes[index - 2] = static_cast<uint8_t>(ExtensionNumber(piece) & 0xFF);
    } else if (index == 8) {
      out->product_text.assign(piece);
    }
    ++index;
  }
}

bool PresenceParse(const zxmpp::Element& stanza, buzz::Status* out) {
  if (stanza.name != "presence") return false;
  const std::string* type = FindAttr(stanza, "type");
  // Other types, such as subscribe or error, are refused before *out is reset, so the caller's
  // status stays untouched.
  if (type && *type != "unavailable") return false;
  *out = buzz::Status{};
  if (const std::string* from = FindAttr(stanza, "from")) out->jid = *from;
  if (type) return true;  // unavailable: available stays false, show stays none

  out->available = true;
  if (const auto* status = FindChild(stanza, "status", stanza.ns))
    out->status = CutUtf8(status->text, kPresenceStatusMax);
  if (const auto* priority = FindChild(stanza, "priority", stanza.ns)) {
    int32_t value = 0;
    if (ParseClampedInt32(priority->text, &value)) out->priority = value;
  }
  // Online is the default for a missing or unknown <show>; the texts below must match exactly.
  out->show = buzz::Status::SHOW_ONLINE;
  if (const auto* show = FindChild(stanza, "show", stanza.ns)) {
    if (show->text == "away") out->show = buzz::Status::SHOW_AWAY;
    if (show->text == "xa") out->show = buzz::Status::SHOW_XA;
    if (show->text == "dnd") out->show = buzz::Status::SHOW_DND;
    if (show->text == "chat") out->show = buzz::Status::SHOW_CHAT;
  }
  if (const auto* caps = FindChild(stanza, "c", kNsCaps)) {
    const std::string* node = FindAttr(*caps, "node");
    // Version and extension are read only under our own node, since another client's ext has a
    // different meaning.
    if (node && *node == PresenceCapsNode()) {
      out->know_capabilities = true;
      out->fileshare_capability = true;
      if (const std::string* ver = FindAttr(*caps, "ver")) out->version = *ver;
      if (const std::string* ext = FindAttr(*caps, "ext")) PresenceParseExtension(*ext, out);
    }
  }
  // The stamp is kept as received text, neither parsed nor checked.
  if (const auto* delay = FindChild(stanza, "x", kNsDelay))
    if (const std::string* stamp = FindAttr(*delay, "stamp")) out->sent_time = *stamp;
  return true;
}

}  // namespace zxmpp
