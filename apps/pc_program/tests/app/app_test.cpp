// The application object's small services: version texts, the update gate, the local address,
// the computer name for display, and the usage page requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/pc_program_app.h"
#include "app/usage_page.h"
#include "fake_http_server_control.h"
#include "net/net.h"

namespace {

struct VersionCase {
  const char* text;
  VersionQuad expected;
};

// Missing parts count as zero, so "1.2" reads as 1.2.0.0. A negative part becomes zero without
// stopping the parse: "1.-3.2.1" still yields its last two parts, 1.0.2.1. Text with no number, or
// no text at all, gives 0.0.0.0.
TEST(ParseVersionQuad, ReadsUpToFourPartsNegativesBecomeZero) {
  const VersionCase cases[] = {
      {"1.2", {1, 2, 0, 0}},
      {"1.-3.2.1", {1, 0, 2, 1}},
      {"abc", {0, 0, 0, 0}},
      {"1.0.1.0", {1, 0, 1, 0}},
      {"Not exist version", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const VersionQuad v = ParseVersionQuad(QString::fromUtf8(c.text));
    EXPECT_EQ(v, c.expected) << c.text << " -> " << v.major << "." << v.minor << "." << v.build << "." << v.revision;
  }
  // Compared part by part from the major version: 1.0.0.10 is older than 1.0.1.0.
  EXPECT_LT(ParseVersionQuad("1.0.0.10"), ParseVersionQuad("1.0.1.0"));
  // The larger minor, build and revision must not outweigh the smaller major part.
  EXPECT_LT(ParseVersionQuad("1.9.9.9"), ParseVersionQuad("2.0.0.0"));
}

struct GateCase {
  const char* binary;
  const char* server;
  int autoUpdate;
  bool offered;
};

// An offer needs a strictly newer server version and the setting at exactly 1: equal versions, an
// older server and a setting of 2 all give no offer.
TEST(UpdateGate, OffersTheUpdaterOnlyToAnOlderProgramWithAutomaticUpdateOn) {
  const GateCase cases[] = {
      {"1.0.0.10", "1.0.1.0", 1, true},
      {"1.0.0.10", "1.0.1.0", 0, false},
      {"1.0.1.0", "1.0.1.0", 1, false},
      {"1.0.1.1", "1.0.1.0", 1, false},
      // An unreadable server version stays "0.0.0.0": never newer.
      {"1.0.0.10", "0.0.0.0", 1, false},
      {"0.0.0.0", "0.0.0.0", 1, false},
      {"1.0.0.10", "1.0.1.0", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldOfferUpdate(c.binary, c.server, c.autoUpdate), c.offered)
        << c.binary << " vs " << c.server << ", auto update " << c.autoUpdate;
  }
}

// The address stays in network byte order, the form in which the table rows are filled and the
// gathered list is compared.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct IpCase {
  std::vector<const char*> table;  // as the system gives it
  const char* expected;            // nullptr: none
};

TEST(GatherLocalIPv4, KeepsTheFirstAddressThatIsNeitherLoopbackNorAny) {
  namespace net = zelnor::platform::net;
  const IpCase cases[] = {
      {{"127.0.0.1", "0.0.0.0"}, nullptr},
      {{}, nullptr},
      {{"10.0.0.5", "127.0.0.1", "192.168.1.20"}, "10.0.0.5"},
      {{"0.0.0.0", "127.0.0.1", "192.168.1.20"}, "192.168.1.20"},
      // Other loopback addresses are not 127.0.0.1: they count.
      {{"127.0.0.2"}, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    std::vector<net::IpAddrRow> rows;
    // Rows differ only in their address, so the outcome can depend on nothing but the address and
    // its place in the table.
    for (const char* a : c.table) rows.push_back({Ip(a), 1, Ip("255.0.0.0")});
    net::SetSimIpAddrTable(rows);
    theApp.m_arrLocalIPv4 = {Ip("1.2.3.4")};  // emptied first
    theApp.GatherLocalIPv4();
    if (c.expected) {
      ASSERT_EQ(theApp.m_arrLocalIPv4.size(), 1u) << c.expected;
      EXPECT_EQ(theApp.m_arrLocalIPv4[0], Ip(c.expected));
    } else {
      EXPECT_TRUE(theApp.m_arrLocalIPv4.empty()) << c.table.size();
    }
  }
  // The simulated table is set outside the theApp object and outlasts this test, so it is emptied
  // for whatever runs next.
  net::SetSimIpAddrTable({});
}

// The limit of 16 includes the dots: 17 characters become the first 13 plus "...", again 16 long.
TEST(ComputerName, SixteenCharactersShowWholeSeventeenAreCut) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLM..."},
      {"", ""},
      {"PC", "PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenComputerName(c.name), QString(c.shown)) << c.name;
}

class UsagePage : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so the address of a fake server that is gone
  // cannot reach a later test.
  void TearDown() override { unsetenv("ZELNOR_USAGE_URL"); }
};

TEST_F(UsagePage, AddressIsTheBaseWithTheQueryAndEmptyMeansNone) {
  setenv("ZELNOR_USAGE_URL", "http://example.test/PCGA.html", 1);
  // The argument goes in as it is behind "?category=", so its first word becomes the category and
  // the rest a parameter of its own.
  EXPECT_EQ(GetUsagePageURL("connect&connect=WIFI"), QString("http://example.test/PCGA.html?category=connect&connect=WIFI"));
  setenv("ZELNOR_USAGE_URL", "", 1);
  EXPECT_TRUE(GetUsagePageURL("connect&connect=WIFI").isEmpty());
}

TEST_F(UsagePage, EachNavigateIsOneRequestAboutTabsNone) {
  // Declared outside the inner block so that it outlives the ping object, whose worker sends to
  // it.
  zelnor::testing::FakeHttpServer server;
  ASSERT_EQ(server.Start(), 0);
  ASSERT_EQ(server.AddRoute({"/PCGA.html", 200, {}, "<html></html>"}), 0);
  setenv("ZELNOR_USAGE_URL", server.Url("/PCGA.html").c_str(), 1);
  {
    CUsagePing ping;
    // Neither this page nor the empty address may cause a request. They go first, so a request
    // from either would upset the count and the order checked below.
    ping.Navigate("about:Tabs");
    ping.Navigate("");
    ping.Navigate(GetUsagePageURL("pc_program_version&pc_program_version=1.2.3.4"));
    ping.Navigate(GetUsagePageURL("connect&connect=ADB"));
    // Wait for both to arrive (bounded), then the object goes with its worker.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto requests = server.Requests();
      // At least two, not exactly two: a surplus request also ends the wait and is then caught by
      // the exact count below.
      if (requests && requests->size() >= 2) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "requests did not arrive";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Read afresh once the ping object is destroyed, so that a request arriving after the wait is
  // counted too.
  auto requests = server.Requests();
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].method, "GET");
  // Requests are matched by position, so this also checks that they arrive in the order of the
  // Navigate calls.
  EXPECT_EQ((*requests)[0].target, "/PCGA.html?category=pc_program_version&pc_program_version=1.2.3.4");
  EXPECT_EQ((*requests)[1].target, "/PCGA.html?category=connect&connect=ADB");
}

}  // namespace
