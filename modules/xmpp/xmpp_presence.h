// The presence a PC announces (with the program's capability node, ZELNOR_XMPP_CAPS_HOST, and
// the status extension that tells tablets what it is) and the reader of other resources'
// presence. Used by the core's XMPP side and by the standalone server's tunnel library.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "xmpp_xml.h"

namespace buzz {

struct Status {
  enum Show : int {
    SHOW_NONE = 0,
    SHOW_OFFLINE = 1,
    SHOW_XA = 2,
    SHOW_AWAY = 3,
    SHOW_DND = 4,
    SHOW_ONLINE = 5,
    SHOW_CHAT = 6,
  };

  // The status extension's fields.
  int32_t product_number = 0;
  uint8_t product_bytes[6] = {};
  std::string product_text;

  std::string jid;  // full JID text, as in "from"
  int32_t priority = 0;
  Show show = SHOW_NONE;
  std::string status;
  bool available = false;
  int32_t error_code = 0;
  std::string error_text;
  // Both must be set for the capability element to be written.
  bool know_capabilities = false;
  bool fileshare_capability = false;
  std::string version;
  std::string sent_time;
};

}  // namespace buzz

namespace zxmpp {

// "http://HOST/xmpp/client/caps", HOST from ZELNOR_XMPP_CAPS_HOST (default "www.zelnor.com").
std::string PresenceCapsNode();
// "zelnor,N,B0,...,B5," followed by the product text.
std::string PresenceStatusExtension(const buzz::Status& status);
// The <presence/> stanza for that status, sent at `now` (UTC in the delay stamp).
std::string PresenceWrite(const buzz::Status& status, std::time_t now);
// Reads a presence stanza (no type, or type "unavailable"); false for any other stanza.
bool PresenceParse(const Element& stanza, buzz::Status* out);
// Fills the extension's fields from its text (empty pieces skipped, the tag skipped).
void PresenceParseExtension(const std::string& ext, buzz::Status* out);
// At most maxBytes of text, cut before a UTF-8 character that would not fit whole.
std::string CutUtf8(const std::string& text, size_t maxBytes);

constexpr size_t kPresenceStatusMax = 300;

}  // namespace zxmpp
