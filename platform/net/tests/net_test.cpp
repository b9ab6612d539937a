// The IPv4 table and the connected state: the rules, the sim backend, and the real backend
// against the interfaces of the test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/net.h"

namespace net = zelnor::platform::net;
using net::InterfaceAddress;
using net::IpAddrRow;

namespace {

uint32_t Addr(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

std::string Dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// "addr/mask#index" per row, in table order.
std::vector<std::string> Rows(const std::vector<IpAddrRow>& table) {
  std::vector<std::string> rows;
  for (const IpAddrRow& r : table) rows.push_back(Dotted(r.addr) + "/" + Dotted(r.mask) + "#" + std::to_string(r.index));
  return rows;
}

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceAddress V4(const char* name, unsigned flags, const char* addr, const char* mask, uint32_t index) {
  return InterfaceAddress{name, flags, AF_INET, Addr(addr), Addr(mask), index};
}

InterfaceAddress Other(const char* name, unsigned flags, int family, uint32_t index) {
  return InterfaceAddress{name, flags, family, 0, 0, index};
}

// Ascending by address as a number, not by its bytes in memory: 2.0.0.10 before 10.0.0.2.
TEST(NetRules, TableHoldsEveryIPv4AddressSortedByAddress) {
  const std::vector<InterfaceAddress> addresses = {
      Other("eth0", kUp, AF_PACKET, 2),
      V4("eth0", kUp, "192.168.0.5", "255.255.255.0", 2),
      Other("eth0", kUp, AF_INET6, 2),
      V4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0", 1),
      V4("eth1", 0, "10.0.0.2", "255.0.0.0", 3),
      Other("tun0", kUp, 0, 4),  // no address
      V4("eth0:1", kUp, "2.0.0.10", "255.255.0.0", 2),
      V4("eth2", kUp, "0.0.0.0", "0.0.0.0", 5),
  };
  EXPECT_EQ(Rows(net::IpAddrTableFrom(addresses)),
            (std::vector<std::string>{"0.0.0.0/0.0.0.0#5", "2.0.0.10/255.255.0.0#2", "10.0.0.2/255.0.0.0#3",
                                      "127.0.0.1/255.0.0.0#1", "192.168.0.5/255.255.255.0#2"}));
  EXPECT_TRUE(net::IpAddrTableFrom({}).empty());
}

struct ConnectedCase {
  const char* name;
  std::vector<InterfaceAddress> addresses;
  bool connected;
};

class NetConnected : public ::testing::TestWithParam<ConnectedCase> {};

TEST_P(NetConnected, NeedsANonLoopbackInterfaceUpWithIPv4) {
  EXPECT_EQ(net::ConnectedFrom(GetParam().addresses), GetParam().connected);
}

const InterfaceAddress kLoopback = V4("lo", kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0", 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, NetConnected,
    ::testing::Values(ConnectedCase{"Nothing", {}, false}, ConnectedCase{"LoopbackOnly", {kLoopback}, false},
                      ConnectedCase{"UpAndRunning", {kLoopback, V4("eth0", kUp, "10.1.2.3", "255.255.255.0", 2)}, true},
                      ConnectedCase{"UpWithoutCarrier", {V4("eth0", IFF_UP, "10.1.2.3", "255.255.255.0", 2)}, false},
                      ConnectedCase{"Down", {V4("eth0", IFF_RUNNING, "10.1.2.3", "255.255.255.0", 2)}, false},
                      ConnectedCase{"IPv6Only", {kLoopback, Other("eth0", kUp, AF_INET6, 2)}, false},
                      ConnectedCase{"LinkWithoutAddress", {Other("eth0", kUp, AF_PACKET, 2)}, false},
                      ConnectedCase{"SecondLoopback",
                                    {V4("lo2", kUp | IFF_LOOPBACK, "127.0.0.2", "255.0.0.0", 3)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a test injects is what code reading the service sees, sorted as the real table is.
TEST(NetSim, ServesTheInjectedTableAndFlag) {
  net::SetSimIpAddrTable({{Addr("192.168.1.9"), 2, Addr("255.255.255.0")},
                          {Addr("127.0.0.1"), 1, Addr("255.0.0.0")},
                          {Addr("0.0.0.0"), 3, Addr("0.0.0.0")}});
  EXPECT_EQ(Rows(net::GetIpAddrTable()), (std::vector<std::string>{"0.0.0.0/0.0.0.0#3", "127.0.0.1/255.0.0.0#1",
                                                                   "192.168.1.9/255.255.255.0#2"}));
  EXPECT_FALSE(net::InternetGetConnectedState());
  net::SetSimConnected(true);
  EXPECT_TRUE(net::InternetGetConnectedState());
  net::SetSimConnected(false);
  EXPECT_FALSE(net::InternetGetConnectedState());
  net::SetSimIpAddrTable({});
  EXPECT_TRUE(net::GetIpAddrTable().empty());
}

bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

std::string Index(const char* name) { return std::to_string(::if_nametoindex(name)); }

// These run in the test's own network namespace, where only loopback is up.
TEST(NetReal, LoopbackOnlyIsNotConnected) {
  EXPECT_EQ(Rows(net::GetIpAddrTable()), (std::vector<std::string>{"127.0.0.1/255.0.0.0#" + Index("lo")}));
  EXPECT_FALSE(net::InternetGetConnectedState());
}

// Link changes reach the flags getifaddrs reports asynchronously (the kernel's link watch):
// listens for link notifications, subscribed before the change is made, and checks again on
// each one until connected or a bound of 10 s.
class LinkWatch {
 public:
  LinkWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LinkWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  bool WaitConnected() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!net::InternetGetConnectedState()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[8192];
      while (::recv(fd_, buf, sizeof buf, 0) > 0) {
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// A veth pair, each end with addresses, shows every address while down and is connected once
// both ends are up (a veth end has a carrier only while its peer is up).
TEST(NetReal, ConnectedOnceALinkWithAnAddressRuns) {
  if (!Ip("link add zv0 type veth peer name zv1")) GTEST_SKIP() << "cannot add links in this namespace";
  ASSERT_TRUE(Ip("addr add 10.1.2.3/24 dev zv0"));
  ASSERT_TRUE(Ip("addr add 2.0.0.10/16 dev zv0"));
  ASSERT_TRUE(Ip("addr add 192.168.7.1/16 dev zv1"));
  const std::vector<std::string> table = {"2.0.0.10/255.255.0.0#" + Index("zv0"),
                                          "10.1.2.3/255.255.255.0#" + Index("zv0"),
                                          "127.0.0.1/255.0.0.0#" + Index("lo"),
                                          "192.168.7.1/255.255.0.0#" + Index("zv1")};
  EXPECT_EQ(Rows(net::GetIpAddrTable()), table);
  EXPECT_FALSE(net::InternetGetConnectedState()) << "links down";

  LinkWatch watch;
  ASSERT_TRUE(watch.Ok());
  ASSERT_TRUE(Ip("link set zv0 up"));
  ASSERT_TRUE(Ip("link set zv1 up"));
  EXPECT_TRUE(watch.WaitConnected());
  EXPECT_EQ(Rows(net::GetIpAddrTable()), table);
  EXPECT_TRUE(Ip("link del zv0"));
}

// A lone dummy link runs as soon as it is up.
TEST(NetReal, DummyLinkUpIsConnected) {
  if (!Ip("link add zd0 type dummy")) GTEST_SKIP() << "no dummy links in this kernel or namespace";
  ASSERT_TRUE(Ip("addr add 10.1.2.3/24 dev zd0"));
  LinkWatch watch;
  ASSERT_TRUE(watch.Ok());
  ASSERT_TRUE(Ip("link set zd0 up"));
  EXPECT_TRUE(watch.WaitConnected());
  EXPECT_EQ(Rows(net::GetIpAddrTable()),
            (std::vector<std::string>{"10.1.2.3/255.255.255.0#" + Index("zd0"), "127.0.0.1/255.0.0.0#" + Index("lo")}));
  EXPECT_TRUE(Ip("link del zd0"));
}

}  // namespace
