// The XMPP input path on arbitrary bytes: the stream reader fed at once and in pieces, the
// JID parser on every stanza's addresses, and the readers of what a stanza carries: presence
// (with the status extension) and Jingle tunnel messages. Beyond not crashing: both feeds hand
// over the same stanzas; every stanza written back reads as the same element; a JID that
// parses gives back a form that parses to the same parts; a presence or Jingle message that
// reads, written again by our own writer, reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "jingle_wire.h"
#include "xmpp_jid.h"
#include "xmpp_xml.h"
#include "xmpp_presence.h"

namespace {

struct Run {
  std::vector<std::string> stanzas;
  int headers = 0;
  int closes = 0;
  int errors = 0;
};

void Attach(zxmpp::StreamParser& p, Run* run) {
  p.OnStreamOpen = [run](const zxmpp::Element& header) {
    CHECK(header.children.empty());
    ++run->headers;
  };
  p.OnStanza = [run](zxmpp::Element&& stanza) { run->stanzas.push_back(stanza.ToString("")); };
  p.OnStreamClose = [run] { ++run->closes; };
  p.OnError = [run](const std::string&) { ++run->errors; };
}

void CheckJid(const std::string& text) {
  const std::optional<zxmpp::Jid> jid = zxmpp::Jid::Parse(text);
  if (!jid) return;
  CHECK(!jid->domain.empty());
  CHECK(jid->node.size() <= 1023 && jid->domain.size() <= 1023 && jid->resource.size() <= 1023);
  CHECK(jid->Full() == text);
  const std::optional<zxmpp::Jid> again = zxmpp::Jid::Parse(jid->Full());
  CHECK(again && again->node == jid->node && again->domain == jid->domain && again->resource == jid->resource);
  CHECK(again->BareEquals(*jid));
}

bool IsCharStart(const std::string& text, size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void CheckPresence(const zxmpp::Element& stanza) {
  buzz::Status status;
  if (!zxmpp::PresenceParse(stanza, &status)) return;
  CHECK(status.status.size() <= zxmpp::kPresenceStatusMax);
  const zxmpp::Element* text = stanza.Child("status", stanza.ns.c_str());
  if (status.available && text) CHECK(IsCharStart(text->text, status.status.size()));
  CHECK(status.available || status.show == buzz::Status::SHOW_NONE);
  if (!status.available) return;
  CHECK(status.show != buzz::Status::SHOW_NONE && status.show != buzz::Status::SHOW_OFFLINE);
  // Our writer's form of what was read reads back the same.
  zxmpp::Element again;
  CHECK(zxmpp::ParseElement(zxmpp::PresenceWrite(status, 0), &again));
  buzz::Status back;
  CHECK(zxmpp::PresenceParse(again, &back));
  CHECK(back.available && back.show == status.show && back.priority == status.priority);
  CHECK(back.status == status.status);
  CHECK(back.know_capabilities == status.know_capabilities);
  if (!status.know_capabilities) return;
  CHECK(back.product_number == status.product_number);
  CHECK(std::equal(std::begin(back.product_bytes), std::end(back.product_bytes), std::begin(status.product_bytes)));
  CHECK(back.product_text == status.product_text);
}

bool SameCandidate(const zjingle::Candidate& a, const zjingle::Candidate& b) {
  return a.foundation == b.foundation && a.component == b.component && a.generation == b.generation &&
         a.id == b.id && a.ip == b.ip && a.port == b.port && a.priority == b.priority && a.protocol == b.protocol &&
         a.type == b.type && a.relAddr == b.relAddr && a.relPort == b.relPort;
}

void CheckJingle(const zxmpp::Element& stanza) {
  if (stanza.name != "iq") return;
  const std::optional<zjingle::JingleMessage> m = zjingle::ParseJingleIq(stanza);
  if (!m) return;
  CHECK(!m->sid.empty());
  const zxmpp::Element written = zjingle::BuildJingleIq(*m, stanza.Attr("from"), stanza.Attr("to"), "x1");
  zxmpp::Element reread;
  CHECK(zxmpp::ParseElement(written.ToString(""), &reread));
  const std::optional<zjingle::JingleMessage> back = zjingle::ParseJingleIq(reread);
  CHECK(back);
  CHECK(back->action == m->action && back->sid == m->sid && back->reason == m->reason);
  CHECK(back->description == m->description && back->ufrag == m->ufrag && back->pwd == m->pwd);
  CHECK(back->candidates.size() == m->candidates.size());
  for (size_t i = 0; i < m->candidates.size(); ++i) CHECK(SameCandidate(back->candidates[i], m->candidates[i]));
}

void CheckStanza(const std::string& written) {
  zxmpp::Element element;
  CHECK(zxmpp::ParseElement(written, &element));
  CHECK(element.ToString("") == written);
  CheckJid(element.Attr("from"));
  CheckJid(element.Attr("to"));
  CheckPresence(element);
  CheckJingle(element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (SilenceLog(), true);
  (void)silenced;
  if (size == 0) return 0;
  // The first byte picks the piece size of the split feed.
  const size_t step = 1 + data[0] % 16;
  ++data;
  --size;

  Run whole, split;
  {
    zxmpp::StreamParser p;
    Attach(p, &whole);
    const bool ok = p.Feed(data, size);
    CHECK(ok == (whole.errors == 0));
    CHECK(whole.errors <= 1 && whole.headers <= 1 && whole.closes <= 1);
  }
  {
    zxmpp::StreamParser p;
    Attach(p, &split);
    for (size_t at = 0; at < size; at += step) p.Feed(data + at, std::min(step, size - at));
    CHECK(p.Failed() == (split.errors == 0 ? false : true));
  }
  // Expat may see a bad byte sooner or later depending on where the input ends, but never
  // hands over different stanzas: without a failure both runs agree, else one is a prefix.
  if (whole.errors == 0 && split.errors == 0) {
    CHECK(whole.stanzas == split.stanzas);
    CHECK(whole.headers == split.headers && whole.closes == split.closes);
  } else {
    const Run& shorter = whole.stanzas.size() <= split.stanzas.size() ? whole : split;
    const Run& longer = &shorter == &whole ? split : whole;
    CHECK(std::equal(shorter.stanzas.begin(), shorter.stanzas.end(), longer.stanzas.begin()));
  }
  for (const std::string& s : whole.stanzas) CheckStanza(s);

  // Tight limits must fail cleanly, never crash.
  zxmpp::StreamParser tight({256, 4});
  Run limited;
  Attach(tight, &limited);
  tight.Feed(data, size);
  CHECK(limited.errors <= 1);
  return 0;
}
