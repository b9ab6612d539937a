// Jabber ids: node@domain/resource.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zxmpp {

struct Jid {
  std::string node, domain, resource;

  // Domain required; "@" only with a non-empty node before it, "/" only with a non-empty
  // resource after it; no whitespace or control characters; each part at most 1023 bytes.
  static std::optional<Jid> Parse(std::string_view text);
  std::string Bare() const;  // node@domain (or domain)
  std::string Full() const;  // Bare() + "/resource" when there is one
  bool BareEquals(const Jid& other) const;  // node and domain compared without case
};

}  // namespace zxmpp
