/*
 * Splits an id into node, domain and resource, joins the parts again, and compares two ids by node
 * and domain, folding the case of ASCII letters only.
 */
#include "xmpp_jid.h"

namespace zxmpp {
namespace {

constexpr size_t kMaxPart = 1023;

bool CleanPart(std::string_view part) {
  if (part.empty() || part.size() > kMaxPart) return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : part)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Jid> Jid::Parse(std::string_view text) {
  Jid jid;
  std::string_view bare = text;
  // The resource goes first, so an '@' inside it stays there: a@b/c@d gives node a, domain b,
  // resource c@d.
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view resource = text.substr(slash + 1);
    if (!CleanPart(resource)) return std::nullopt;
    jid.resource.assign(resource);
    bare = text.substr(0, slash);
  }
  if (size_t at = bare.find('@'); at != std::string_view::npos) {
    std::string_view node = bare.substr(0, at);
    if (!CleanPart(node)) return std::nullopt;
    jid.node.assign(node);
    bare = bare.substr(at + 1);
  }
  // Rejects empty input, "node@" and a second '@' before the slash.
  if (!CleanPart(bare) || bare.find('@') != std::string_view::npos) return std::nullopt;
  jid.domain.assign(bare);
  return jid;
}

std::string Jid::Bare() const { return node.empty() ? domain : node + "@" + domain; }

std::string Jid::Full() const { return resource.empty() ? Bare() : Bare() + "/" + resource; }

bool Jid::BareEquals(const Jid& other) const {
  return EqualNoCase(node, other.node) && EqualNoCase(domain, other.domain);
}

}  // namespace zxmpp
