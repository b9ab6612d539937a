// The wire form of a tunnel session: Jingle (XEP-0166) IQs between the two full JIDs, one
// content "tunnel" whose description is the Google tunnel's with a type text, and an ICE-UDP
// transport (XEP-0176) with credentials and candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xmpp_xml.h"

namespace zjingle {

inline constexpr const char* kNsJingle = "urn:xmpp:jingle:1";
inline constexpr const char* kNsIceUdp = "urn:xmpp:jingle:transports:ice-udp:1";
inline constexpr const char* kNsTunnel = "http://www.google.com/talk/tunnel";
inline constexpr const char* kContentName = "tunnel";

struct Candidate {
  std::string foundation;
  int component = 1;
  int generation = 0;
  std::string id;
  std::string ip;
  uint16_t port = 0;
  uint32_t priority = 0;
  std::string protocol = "udp";
  std::string type = "host";  // host, srflx, prflx, relay
  std::string relAddr;
  uint16_t relPort = 0;
};

enum class Action { SessionInitiate, SessionAccept, SessionTerminate, TransportInfo };
enum class Reason { None, Success, Decline, Gone, FailedTransport, GeneralError };

struct JingleMessage {
  Action action = Action::SessionInitiate;
  std::string sid;
  std::string initiator;  // full JID; on initiate
  std::string responder;  // full JID; on accept
  std::string description;  // the tunnel's type text; on initiate and accept
  std::string ufrag, pwd;   // on initiate, accept and transport-info (when known)
  std::vector<Candidate> candidates;
  Reason reason = Reason::None;  // on terminate
};

// The <iq type="set"> carrying it, from -> to, with the given id.
zxmpp::Element BuildJingleIq(const JingleMessage& message, const std::string& from, const std::string& to,
                             const std::string& id);
// Reads the <jingle> of an IQ set; nullopt (with why) when it is not a well-formed tunnel
// message: unknown action, missing sid, bad numbers, oversized texts.
std::optional<JingleMessage> ParseJingleIq(const zxmpp::Element& iq, std::string* why = nullptr);
// The empty result and the error answer to an IQ.
zxmpp::Element BuildIqResult(const zxmpp::Element& request, const std::string& from);
zxmpp::Element BuildIqError(const zxmpp::Element& request, const std::string& from, const char* condition);

// The stream index a tunnel description "zelnor_tunnel:1:N" asks for, or -1 when it must not
// be accepted: the index is read from byte 16, so shorter texts, texts over the 1023 bytes the
// description is handled in, non-digits and indexes of `slots` or more are refused.
int TunnelDescriptionIndex(const std::string& description, int slots);

}  // namespace zjingle
