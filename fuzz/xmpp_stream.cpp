// The XMPP input path on arbitrary bytes: the stream reader fed at once and in pieces, and the
// JID parser on every stanza's addresses. Beyond not crashing: both feeds hand over the same
// stanzas; every stanza written back reads as the same element; a JID that
// parses gives back a form that parses to the same parts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "xmpp_jid.h"
#include "xmpp_xml.h"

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

void CheckStanza(const std::string& written) {
  zxmpp::Element element;
  CHECK(zxmpp::ParseElement(written, &element));
  CHECK(element.ToString("") == written);
  CheckJid(element.Attr("from"));
  CheckJid(element.Attr("to"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
