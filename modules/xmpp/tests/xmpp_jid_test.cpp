/*
 * Checks how Jid::Parse splits a text into node, domain and resource, which texts it refuses, and
 * how two parsed JIDs compare. A table drives the parsing, and an accepted text must come back
 * unchanged from Full, so a parse may not fold case or lose a part.
 */
#include <gtest/gtest.h>

#include <string>

#include "xmpp_jid.h"

namespace zxmpp {
namespace {

struct JidCase {
  std::string text;
  bool valid;
  // Left empty in the refused rows, where the test returns before looking at them.
  std::string node = "", domain = "", resource = "";
};

void PrintTo(const JidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class JidParse : public ::testing::TestWithParam<JidCase> {};

TEST_P(JidParse, SplitsOrRefuses) {
  const JidCase& c = GetParam();
  const std::optional<Jid> jid = Jid::Parse(c.text);
  // An ASSERT, so that a refused text that should parse stops the test before jid is dereferenced.
  ASSERT_EQ(jid.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(jid->node, c.node);
  EXPECT_EQ(jid->domain, c.domain);
  EXPECT_EQ(jid->resource, c.resource);
  EXPECT_EQ(jid->Full(), c.text);
}

// Names carry the row index: Case4 is a@b/c@d/e, and a row added in the middle renames those after
// it. The long rows pin the limit at 1023 bytes for a node. The row holding a NUL passes its
// length, 5, or the string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, JidParse,
    ::testing::Values(JidCase{"alice@localhost/zelnor", true, "alice", "localhost", "zelnor"},
                      JidCase{"alice@localhost", true, "alice", "localhost", ""},
                      JidCase{"localhost", true, "", "localhost", ""},
                      JidCase{"localhost/res", true, "", "localhost", "res"},
                      JidCase{"a@b/c@d/e", true, "a", "b", "c@d/e"},  // the resource takes the rest
                      JidCase{"Ünï@dömain/Grüße", true, "Ünï", "dömain", "Grüße"},
                      JidCase{"", false}, JidCase{"user@", false}, JidCase{"@localhost", false},
                      JidCase{"a@", false}, JidCase{"a@b/", false}, JidCase{"/res", false},
                      JidCase{"a@b@c", false}, JidCase{"a b@c", false}, JidCase{"a@b/c d", false},
                      JidCase{"a@b\n", false}, JidCase{std::string("a@b\0c", 5), false},
                      JidCase{std::string(1024, 'n') + "@d", false},
                      JidCase{"d/" + std::string(1024, 'r'), false},
                      JidCase{std::string(1023, 'n') + "@d", true, std::string(1023, 'n'), "d", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(JidCompare, BareEqualsIgnoresCaseAndResource) {
  EXPECT_TRUE(Jid::Parse("Alice@LocalHost/a")->BareEquals(*Jid::Parse("alice@localhost/b")));
  EXPECT_FALSE(Jid::Parse("alice@localhost")->BareEquals(*Jid::Parse("bob@localhost")));
  // A missing node is not a wildcard for the same domain.
  EXPECT_FALSE(Jid::Parse("alice@localhost")->BareEquals(*Jid::Parse("localhost")));
  EXPECT_EQ(Jid::Parse("alice@localhost/r")->Bare(), "alice@localhost");
  EXPECT_EQ(Jid::Parse("localhost/r")->Bare(), "localhost");
}

}  // namespace
}  // namespace zxmpp
