// The tunnel session's wire form: building and reading the Jingle IQs.
#include "jingle_wire.h"

#include <charconv>
#include <cstring>

namespace zjingle {
namespace {

// Namespace of the condition element inside an error answer. The <error> around it stays in the
// client namespace, so BuildIqError needs both.
constexpr const char* kNsStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
// Longest text we take from a peer for a field we store or hand to libnice.
constexpr size_t kMaxText = 1023;
// A tunnel needs a handful of candidates; more is a flood, not a session.
constexpr size_t kMaxCandidates = 32;

// Pairs an action with its wire name. One table serves both directions: ActionText looks up by
// value, ParseJingleIq by name.
struct ActionName {
  Action action;
  const char* name;
};
constexpr ActionName kActions[] = {
    {Action::SessionInitiate, "session-initiate"},
    {Action::SessionAccept, "session-accept"},
    {Action::SessionTerminate, "session-terminate"},
    {Action::TransportInfo, "transport-info"},
};

// Same idea for the reason child of a terminate. Reason::None has no row, because it is expressed
// by leaving <reason> out altogether.
struct ReasonName {
  Reason reason;
  const char* name;
};
constexpr ReasonName kReasons[] = {
    {Reason::Success, "success"},
    {Reason::Decline, "decline"},
    {Reason::Gone, "gone"},
    {Reason::FailedTransport, "failed-transport"},
    {Reason::GeneralError, "general-error"},
};

const char* ActionText(Action action) {
  for (const auto& a : kActions)
    if (a.action == action) return a.name;
  // Reached only for a value without a row in kActions. A new Action therefore needs its row
  // first, or it would go out as an initiate.
  return "session-initiate";
}

// Returns false so that a reader can report and leave in one statement. A null why is allowed and
// drops the text.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// The counterpart of Fail for functions that return an optional: nullopt converts to any optional
// type.
std::nullopt_t Reject(std::string* why, const char* text) {
  Fail(why, text);
  return std::nullopt;
}

// Plain decimal digits only: no sign, no blanks, no overflow.
template <typename T>
bool ParseNumber(const std::string& text, T max, T* out) {
  // UINT32_MAX has ten digits, and any ten digits fit in uint64_t, so the conversion below can't
  // overflow. Leading zeros count towards the ten: "0080" reads as 80, but eleven digits are
  // refused whatever their value.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is checked in 64 bits before narrowing. "4294967296" cast to uint32_t first would
  // become 0 and pass. max must not be negative, and *out is left untouched on failure.
  if (ec != std::errc() || end != text.data() + text.size() || value > static_cast<uint64_t>(max)) return false;
  *out = static_cast<T>(value);
  return true;
}

// Attributes are set in the order they appear on the wire. The golden tests compare exact bytes,
// so reordering these calls breaks them.
zxmpp::Element BuildTransport(const JingleMessage& message) {
  zxmpp::Element transport("transport", kNsIceUdp);
  transport.SetAttr("ufrag", message.ufrag);
  transport.SetAttr("pwd", message.pwd);
  for (const Candidate& c : message.candidates) {
    zxmpp::Element candidate("candidate", kNsIceUdp);
    candidate.SetAttr("component", std::to_string(c.component));
    candidate.SetAttr("foundation", c.foundation);
    candidate.SetAttr("generation", std::to_string(c.generation));
    candidate.SetAttr("id", c.id);
    candidate.SetAttr("ip", c.ip);
    // Written as a constant: Candidate has no field for it and ParseCandidate doesn't look at it.
    candidate.SetAttr("network", "0");
    candidate.SetAttr("port", std::to_string(c.port));
    candidate.SetAttr("priority", std::to_string(c.priority));
    candidate.SetAttr("protocol", c.protocol);
    candidate.SetAttr("type", c.type);
    // The related address and port travel as a pair. A relPort set without a relAddr is not sent,
    // and reads back as 0.
    if (!c.relAddr.empty()) {
      candidate.SetAttr("rel-addr", c.relAddr);
      candidate.SetAttr("rel-port", std::to_string(c.relPort));
    }
    transport.AddChild(std::move(candidate));
  }
  return transport;
}

// Fills *c while checking, so after a false return it is half written and must be dropped, as
// ParseTransport does. A missing attribute reads as empty text, which replaces the defaults of
// Candidate: no type or no protocol is an error here, not "host" or "udp".
bool ParseCandidate(const zxmpp::Element& e, Candidate* c, std::string* why) {
  c->foundation = e.Attr("foundation");
  c->id = e.Attr("id");
  c->ip = e.Attr("ip");
  c->protocol = e.Attr("protocol");
  c->type = e.Attr("type");
  c->relAddr = e.Attr("rel-addr");
  if (c->foundation.empty() || c->ip.empty()) return Fail(why, "candidate without foundation or ip");
  // The type needs no length check since it must equal one of four short words below. An empty id
  // passes.
  if (c->foundation.size() > kMaxText || c->ip.size() > kMaxText || c->id.size() > kMaxText ||
      c->protocol.size() > kMaxText || c->relAddr.size() > kMaxText)
    return Fail(why, "candidate text too long");
  if (c->type != "host" && c->type != "srflx" && c->type != "prflx" && c->type != "relay")
    return Fail(why, "unknown candidate type");
  if (c->protocol.empty()) return Fail(why, "candidate without protocol");
  int component = 0;
  if (!ParseNumber(e.Attr("component"), 256, &component) || component < 1) return Fail(why, "bad component");
  c->component = component;
  int generation = 0;
  // An absent generation means 0, but one that is present must be a number, so generation="" is
  // refused.
  if (e.HasAttr("generation") && !ParseNumber(e.Attr("generation"), 65535, &generation))
    return Fail(why, "bad generation");
  c->generation = generation;
  uint32_t port = 0;
  // T is named because 65535 is an int and &port a uint32_t*, which deduction can't reconcile.
  // Reading into 32 bits lets 65536 be seen as too large instead of wrapping to 0.
  if (!ParseNumber<uint32_t>(e.Attr("port"), 65535, &port) || port == 0) return Fail(why, "bad port");
  c->port = static_cast<uint16_t>(port);
  if (!ParseNumber<uint32_t>(e.Attr("priority"), UINT32_MAX, &c->priority)) return Fail(why, "bad priority");
  c->relPort = 0;
  // Without a rel-addr the rel-port is ignored, even if malformed. With one it is required, though
  // unlike the main port it may be 0.
  if (!c->relAddr.empty()) {
    uint32_t relPort = 0;
    if (!ParseNumber<uint32_t>(e.Attr("rel-port"), 65535, &relPort)) return Fail(why, "bad rel-port");
    c->relPort = static_cast<uint16_t>(relPort);
  }
  return true;
}

// Appends to m->candidates and gives up at the first bad one, so a single malformed candidate
// refuses the whole message. Missing credentials and an empty candidate list are accepted.
bool ParseTransport(const zxmpp::Element& transport, JingleMessage* m, std::string* why) {
  m->ufrag = transport.Attr("ufrag");
  m->pwd = transport.Attr("pwd");
  if (m->ufrag.size() > kMaxText || m->pwd.size() > kMaxText) return Fail(why, "credentials too long");
  for (const zxmpp::Element& child : transport.children) {
    // Foreign children are skipped and don't count towards the limit.
    if (child.name != "candidate" || child.ns != kNsIceUdp) continue;
    // Tested before parsing the next one: 32 candidates pass, and the 33rd fails unread.
    if (m->candidates.size() == kMaxCandidates) return Fail(why, "too many candidates");
    Candidate c;
    if (!ParseCandidate(child, &c, why)) return false;
    m->candidates.push_back(std::move(c));
  }
  return true;
}

}  // namespace

// Writes the fields that belong to the action and silently ignores the others, for example a
// description on transport-info. Nothing is validated here; the limits are applied by
// ParseJingleIq.
zxmpp::Element BuildJingleIq(const JingleMessage& message, const std::string& from, const std::string& to,
                             const std::string& id) {
  zxmpp::Element iq("iq", zxmpp::kNsClient);
  iq.SetAttr("type", "set");
  iq.SetAttr("from", from);
  iq.SetAttr("to", to);
  iq.SetAttr("id", id);

  zxmpp::Element jingle("jingle", kNsJingle);
  jingle.SetAttr("action", ActionText(message.action));
  jingle.SetAttr("sid", message.sid);
  if (message.action == Action::SessionInitiate) jingle.SetAttr("initiator", message.initiator);
  if (message.action == Action::SessionAccept) jingle.SetAttr("responder", message.responder);

  // A terminate carries no content or transport, just an optional reason.
  if (message.action == Action::SessionTerminate) {
    if (message.reason != Reason::None) {
      zxmpp::Element reason("reason", kNsJingle);
      for (const auto& r : kReasons)
        if (r.reason == message.reason) reason.AddChild(zxmpp::Element(r.name, kNsJingle));
      jingle.AddChild(std::move(reason));
    }
  } else {
    zxmpp::Element content("content", kNsJingle);
    // Stays "initiator" for both directions: it names the side that created the content, not the
    // sender of this IQ.
    content.SetAttr("creator", "initiator");
    content.SetAttr("name", kContentName);
    if (message.action != Action::TransportInfo) {
      zxmpp::Element description("description", kNsTunnel);
      description.AddTextChild("type", message.description);
      content.AddChild(std::move(description));
    }
    content.AddChild(BuildTransport(message));
    jingle.AddChild(std::move(content));
  }
  iq.AddChild(std::move(jingle));
  return iq;
}

std::optional<JingleMessage> ParseJingleIq(const zxmpp::Element& iq, std::string* why) {
  // Gives why a target for the rest of the function, so the code below need not care whether the
  // caller passed one.
  std::string ignored;
  if (!why) why = &ignored;
  if (iq.name != "iq" || iq.Attr("type") != "set") return Reject(why, "not an iq set");
  const zxmpp::Element* jingle = iq.Child("jingle", kNsJingle);
  if (!jingle) return Reject(why, "no jingle");

  JingleMessage m;
  const std::string& action = jingle->Attr("action");
  // m.action already defaults to SessionInitiate, so without this flag an unknown action would be
  // read as an initiate.
  bool known = false;
  for (const auto& a : kActions) {
    if (action == a.name) {
      m.action = a.action;
      known = true;
    }
  }
  if (!known) return Reject(why, "unknown action");
  m.sid = jingle->Attr("sid");
  if (m.sid.empty()) return Reject(why, "no sid");
  if (m.sid.size() > kMaxText) return Reject(why, "sid too long");
  // Copied as sent and empty when missing; neither is required for any action here.
  m.initiator = jingle->Attr("initiator");
  m.responder = jingle->Attr("responder");

  // Returns before content is looked for, so a terminate is valid without one.
  if (m.action == Action::SessionTerminate) {
    m.reason = Reason::None;
    if (const zxmpp::Element* reason = jingle->Child("reason", kNsJingle)) {
      m.reason = Reason::GeneralError;  // a reason we do not know is still a failure
      // Children that match no row, such as a text element, leave the reason as it is. If several
      // match, the last one wins.
      for (const zxmpp::Element& child : reason->children)
        for (const auto& r : kReasons)
          if (child.name == r.name) m.reason = r.reason;
    }
    return m;
  }

  const zxmpp::Element* content = jingle->Child("content", kNsJingle);
  if (!content) return Reject(why, "no content");
  if (const zxmpp::Element* description = content->Child("description", kNsTunnel)) {
    // Returned whole even when long: the caller decides what it accepts.
    if (const zxmpp::Element* type = description->Child("type", kNsTunnel)) m.description = type->text;
  } else if (m.action == Action::SessionInitiate) {
    return Reject(why, "no tunnel description");
  }
  const zxmpp::Element* transport = content->Child("transport", kNsIceUdp);
  if (!transport) return Reject(why, "no ice-udp transport");
  // ParseTransport has already filled in why.
  if (!ParseTransport(*transport, &m, why)) return std::nullopt;
  return m;
}

// The answer goes to the request's sender under the request's id, which is how the sender matches
// it to what it asked.
zxmpp::Element BuildIqResult(const zxmpp::Element& request, const std::string& from) {
  zxmpp::Element iq("iq", zxmpp::kNsClient);
  iq.SetAttr("type", "result");
  iq.SetAttr("from", from);
  iq.SetAttr("to", request.Attr("from"));
  iq.SetAttr("id", request.Attr("id"));
  return iq;
}

// Addressed like BuildIqResult. The condition becomes an element name and must not be null, since
// strcmp reads it.
zxmpp::Element BuildIqError(const zxmpp::Element& request, const std::string& from, const char* condition) {
  zxmpp::Element iq("iq", zxmpp::kNsClient);
  iq.SetAttr("type", "error");
  iq.SetAttr("from", from);
  iq.SetAttr("to", request.Attr("from"));
  iq.SetAttr("id", request.Attr("id"));
  zxmpp::Element error("error", zxmpp::kNsClient);
  // A bad request may be sent again once changed; the other conditions are marked as final.
  const bool modify = std::strcmp(condition, "bad-request") == 0;
  error.SetAttr("type", modify ? "modify" : "cancel");
  error.AddChild(zxmpp::Element(condition, kNsStanzas));
  iq.AddChild(std::move(error));
  return iq;
}

int TunnelDescriptionIndex(const std::string& description, int slots) {
  static constexpr char kPrefix[] = "zelnor_tunnel";
  // Sixteen bytes come before the index, and at least one digit must follow.
  if (description.size() < 17 || description.size() > 1023) return -1;
  // sizeof counts the terminating zero, hence the minus one: 13 characters are compared.
  if (description.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return -1;
  int index = 0;
  for (size_t i = 16; i < description.size(); ++i) {
    const char c = description[i];
    if (c < '0' || c > '9') return -1;
    index = index * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops early instead of growing the value.
    // With 4 slots, "12" gives 1, then 12, and is refused; "003" gives 3. With 0 slots nothing is
    // accepted.
    if (index >= slots) return -1;
  }
  return index;
}

}  // namespace zjingle
