// Tablets on Wi-Fi against the real core in a network namespace of its own: discovery, the
// grouping of five connections into one client, teardown and the acceptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "service/service.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_socket.h"

namespace {

using core_test::Eventually;

using namespace std::chrono_literals;

using core_test::CountEntries;
using core_test::CountStops;
using core_test::notiMutex;
using core_test::notifications;
using core_test::Record;

// One TCP connection of a simulated tablet, from a chosen source address.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

Fd ConnectFrom(const char* source, uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src = Address(source, 0);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return Fd();
  sockaddr_in dst = Address("127.0.0.1", port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return Fd();
  return fd;
}

// Abrupt end: the peer sees a reset, not an orderly close.
void Abort(Fd& fd) {
  linger l{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.Reset();
}

std::vector<Fd> ConnectPorts(const char* source, const std::vector<int>& types) {
  std::vector<Fd> fds;
  for (int type : types) fds.push_back(ConnectFrom(source, static_cast<uint16_t>(VELMAR_PORT_BASE + type)));
  return fds;
}

const std::vector<int> kAllPorts = {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_SOUND,
                                    VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_CURSOR};

std::vector<ClientPtr> Clients() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList;
}

size_t ConnectionRecords() {
  std::lock_guard<RankedMutex> lock(Global.ClientConnectionListMutex);
  return Global.ClientConnectionList.size();
}

bool ReadyClients(size_t n) {
  auto clients = Clients();
  if (clients.size() != n) return false;
  for (const auto& c : clients)
    if (c->ClientState != CLIENT_STATE_READY) return false;
  return true;
}

// The process's listening socket on `port`, -1 when there is none.
int FindListener(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int listening = 0;
    socklen_t optSize = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optSize) == 0 && listening) return fd;
  }
  return -1;
}

// No tablet, and the five acceptors listening with an accept armed each. The records alone
// can count five while the acceptors are being opened again: the first new one armed, and the
// closed ones' four whose cancelled accepts have not run yet.
bool WaitingForTablets() {
  if (!Clients().empty() || ConnectionRecords() != 5) return false;
  for (int type : kAllPorts)
    if (FindListener(static_cast<uint16_t>(VELMAR_PORT_BASE + type)) < 0) return false;
  return true;
}

// The process's threads by id, and one's name.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

std::string ThreadName(const std::string& id) {
  char name[32] = {};
  if (FILE* f = std::fopen(("/proc/self/task/" + id + "/comm").c_str(), "r")) {
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
  }
  return name;
}

class WifiCore : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    {
      std::lock_guard<std::mutex> lock(notiMutex);
      notifications.clear();
    }
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(Record);
  }
  void TearDown() override { ZelnorCore_Cleanup(); }
};

// Discovery --------------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  std::string datagram;
  bool answered;
};

class Discovery : public WifiCore, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Discovery, AnswersOnlyTheProbe) {
  zelnor::platform::SetSimComputerName("tablet-host-pc");
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in dst = Address("127.0.0.1", VELMAR_DISCOVERY_PORT);
  const auto& probe = GetParam().datagram;
  ASSERT_EQ(sendto(fd.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(probe.size()));
  uint8_t reply[64];
  if (!GetParam().answered) {
    // A real probe from a second socket behind it: the PC takes datagrams in order, so once
    // the probe's reply is in, a reply to the first would be in too, however slow the machine.
    Fd other(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    setsockopt(other.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(sendto(other.get(), "VELMAR", 6, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 6);
    ASSERT_EQ(recv(other.get(), reply, sizeof reply, 0), 38);
    EXPECT_EQ(recv(fd.get(), reply, sizeof reply, MSG_DONTWAIT), -1) << "a reply to a non-probe";
    return;
  }
  ASSERT_EQ(recv(fd.get(), reply, sizeof reply, 0), 38);
  const uint8_t expectedName[] = {'T', 0, 'A', 0, 'B', 0, 'L', 0, 'E', 0, 'T', 0, '-', 0, 'H', 0,
                                  'O', 0, 'S', 0, 'T', 0, '-', 0, 'P', 0, 'C', 0, 0, 0, 0, 0};
  EXPECT_EQ(reply[0], 0x02);
  EXPECT_EQ(reply[1], 0x01);
  EXPECT_EQ(0, std::memcmp(reply + 2, expectedName, sizeof expectedName));
  EXPECT_EQ(reply[34], Global.SystemInfo.OS_type.load());
}

INSTANTIATE_TEST_SUITE_P(Probes, Discovery,
                         ::testing::Values(ProbeCase{"Exact", "VELMAR", true},
                                           ProbeCase{"WithTerminator", std::string("VELMAR\0", 7), true},
                                           ProbeCase{"Short", "VELMA", false},
                                           ProbeCase{"OtherWord", "VELMAX", false},
                                           ProbeCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WifiCore, TwoProbesAreAnsweredToEachSender) {
  Fd a(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), b(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in srcB = Address("127.0.0.2", 0);
  ASSERT_EQ(bind(b.get(), reinterpret_cast<sockaddr*>(&srcB), sizeof srcB), 0);
  sockaddr_in dst = Address("127.0.0.1", VELMAR_DISCOVERY_PORT);
  for (const Fd* fd : {&a, &b}) {
    timeval tv{5, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendto(fd->get(), "VELMAR", 6, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  }
  uint8_t reply[64];
  EXPECT_EQ(recv(a.get(), reply, sizeof reply, 0), 38);
  EXPECT_EQ(recv(b.get(), reply, sizeof reply, 0), 38);
}

// Grouping ---------------------------------------------------------------------------------

struct GroupCase {
  const char* name;
  std::vector<int> ports;
  size_t clients;
};

class Grouping : public WifiCore, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(Grouping, FiveConnectionsOfOneAddressMakeOneReadyClient) {
  auto fds = ConnectPorts("127.0.0.1", GetParam().ports);
  ASSERT_TRUE(Eventually([&] { return ConnectionRecords() >= GetParam().ports.size(); }));
  if (GetParam().clients == 0) {
    // Every accepted connection is in the list, none grouped.
    ASSERT_TRUE(Eventually([&] { return ConnectionRecords() == GetParam().ports.size() + 5; }));
    EXPECT_TRUE(Clients().empty());
    return;
  }
  ASSERT_TRUE(Eventually([&] { return ReadyClients(1); }));
  auto client = Clients()[0];
  EXPECT_EQ(client->ClientID, 1);
  EXPECT_EQ(client->ClientNetworkType, CLIENT_NETWORK_WIFI);
  for (int type : kAllPorts) {
    auto c = client->ClientConnectionArray[type].load();
    ASSERT_TRUE(c) << type;
    EXPECT_EQ(c->ClientSocketType, type);
    EXPECT_EQ(c->ConnectionDataQueue.capacity(), ZELNOR_READ_BUFFER_SIZE);
  }
  EXPECT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Grouping,
    ::testing::Values(GroupCase{"InOrder", {2, 3, 4, 5, 6}, 1}, GroupCase{"Reversed", {6, 5, 4, 3, 2}, 1},
                      GroupCase{"Shuffled", {4, 2, 6, 3, 5}, 1}, GroupCase{"FourPorts", {2, 3, 4, 5}, 0},
                      GroupCase{"FourWithARepeat", {2, 3, 4, 5, 5}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WifiCore, TwoTabletsFromTwoAddressesStayApart) {
  ASSERT_EQ(ZelnorCore_SetMaxClient(2), 0);
  // Interleaved: three ports of one, then of the other, then the rest.
  auto a = ConnectPorts("127.0.0.1", {2, 3, 4});
  auto b = ConnectPorts("127.0.0.2", {2, 3, 4});
  ASSERT_TRUE(Eventually([] { return ConnectionRecords() >= 6; }));
  EXPECT_TRUE(Clients().empty());
  auto a2 = ConnectPorts("127.0.0.1", {5, 6});
  auto b2 = ConnectPorts("127.0.0.2", {5, 6});
  ASSERT_TRUE(Eventually([] { return ReadyClients(2); }));
  for (const auto& client : Clients()) {
    const std::string peer =
        ZelnorCore_Socket_PeerAddressText(*client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load());
    for (int type : kAllPorts)
      EXPECT_EQ(ZelnorCore_Socket_PeerAddressText(*client->ClientConnectionArray[type].load()), peer);
  }
}

TEST_F(WifiCore, AStaleHalfOpenAttemptDoesNotBreakTheNextOne) {
  auto stale = ConnectPorts("127.0.0.1", {2, 3, 4});
  ASSERT_TRUE(Eventually([] { return ConnectionRecords() >= 3 + 5; }));
  for (auto& fd : stale) Abort(fd);
  auto fds = ConnectPorts("127.0.0.1", kAllPorts);
  ASSERT_TRUE(Eventually([] { return ReadyClients(1); }));
  // The left-overs were closed and dropped; the tablet's five remain (with the limit of one
  // reached, no accept is armed).
  EXPECT_TRUE(Eventually([] { return ConnectionRecords() == 5; }));
  // The client lives on: its connections work.
  auto client = Clients()[0];
  const uint8_t chk[] = {0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(write(fds[0].get(), chk, sizeof chk), static_cast<ssize_t>(sizeof chk));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ReadyClients(1));
  EXPECT_EQ(CountStops(client->ClientID), 0);
}

// Garbage ------------------------------------------------------------------------------------

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads packets until one of major/minor came or the deadline passed.
bool ReadUntilPacket(int fd, uint16_t major, uint16_t minor, std::chrono::steady_clock::time_point deadline) {
  std::vector<uint8_t> got;
  for (;;) {
    while (got.size() >= VELMAR_HEADER_SIZE) {
      VELMAR_HEADER header;
      VelmarReadHeader(got.data(), got.size(), &header);
      const size_t whole = VELMAR_HEADER_SIZE + header.message_length;
      if (got.size() < whole) break;
      if (header.major_type == major && header.minor_type == minor) return true;
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.insert(got.end(), buffer, buffer + n);
  }
}

// The console log (stderr) sent to a file while it lives; Size() is what was written so far.
class StderrToFile {
 public:
  StderrToFile() : saved_(dup(STDERR_FILENO)), file_(std::tmpfile()) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  off_t Size() const { return lseek(fileno(file_), 0, SEEK_END); }

 private:
  int saved_;
  FILE* file_;
};

TEST_F(WifiCore, AMegabyteOfGarbageCostsOneLinePerReadAndTheNextPacketIsAnswered) {
  auto fds = ConnectPorts("127.0.0.1", kAllPorts);
  ASSERT_TRUE(Eventually([] { return ReadyClients(1); }));
  const int control = fds[0].get();

  // A header claiming more than the read buffer holds, then a megabyte without any 01 02.
  std::vector<uint8_t> garbage(VELMAR_HEADER_SIZE + (1u << 20));
  VelmarWriteHeader(garbage.data(), VELMAR_MAJOR_REQUEST, VELMAR_MINOR_SET_RESOLUTION, (1u << 20) + 16);
  uint32_t state = 12345;
  for (size_t i = VELMAR_HEADER_SIZE; i < garbage.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const auto byte = static_cast<uint8_t>(state >> 16);
    garbage[i] = byte == 0x01 ? 0xFF : byte;
  }

  StderrToFile log;
  ASSERT_TRUE(WriteAll(control, garbage));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, {})));
  EXPECT_TRUE(ReadUntilPacket(control, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, asked + 15s));
  EXPECT_LT(log.Size(), 64 * 1024);
  EXPECT_TRUE(ReadyClients(1));
}

// Teardown and acceptors --------------------------------------------------------------------

TEST_F(WifiCore, ATabletVanishingMidPacketIsTornDownAndTheAcceptorsStayOpen) {
  auto fds = ConnectPorts("127.0.0.1", kAllPorts);
  ASSERT_TRUE(Eventually([] { return ReadyClients(1); }));
  const int32_t id = Clients()[0]->ClientID;
  // Half a packet, then the data connection goes away abruptly.
  const uint8_t half[] = {0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0xAA, 0x00, 0x00, 0x00, 0x01, 0x02};
  ASSERT_EQ(write(fds[0].get(), half, sizeof half), static_cast<ssize_t>(sizeof half));
  Abort(fds[1]);
  ASSERT_TRUE(Eventually([] { return Clients().empty(); }));
  // Once from the broken read, once from closing the other sockets that were still open.
  ASSERT_TRUE(Eventually([id] { return CountStops(id) == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountStops(id), 2);
  EXPECT_TRUE(Eventually(WaitingForTablets));

  // The others see their connections closed by the PC.
  char byte;
  EXPECT_LE(read(fds[2].get(), &byte, 1), 0);

  // A new tablet gets in.
  auto next = ConnectPorts("127.0.0.1", kAllPorts);
  EXPECT_TRUE(Eventually([] { return ReadyClients(1); }));
  EXPECT_NE(Clients()[0]->ClientID, id);
}

TEST_F(WifiCore, TheLimitClosesTheAcceptorsUntilATabletLeaves) {
  auto first = ConnectPorts("127.0.0.1", kAllPorts);
  ASSERT_TRUE(Eventually([] { return ReadyClients(1); }));
  // The accept armed after the fifth connection found the limit of one reached.
  ASSERT_TRUE(Eventually([] { return ConnectionRecords() == 5; }));
  Fd refused = ConnectFrom("127.0.0.2", VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CONTROL);
  EXPECT_LT(refused.get(), 0);

  for (auto& fd : first) fd.Reset();
  // Gone, and the five acceptors listening again.
  ASSERT_TRUE(Eventually(WaitingForTablets));
  auto second = ConnectPorts("127.0.0.2", kAllPorts);
  for (const auto& fd : second) EXPECT_GE(fd.get(), 0);
  EXPECT_TRUE(Eventually([] { return ReadyClients(1); }));
}

// A child process being started (the adb scan's) holds a copy of every descriptor until it has
// closed them: acceptors closed and opened again meanwhile find their ports still taken for a
// moment, and wait for them.
TEST_F(WifiCore, ReopenedAcceptorsWaitForAPortThatACopyStillHolds) {
  const uint16_t port = VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CONTROL;
  const int listener = FindListener(port);
  ASSERT_GE(listener, 0);
  const int copy = dup(listener);
  ASSERT_GE(copy, 0);
  std::thread child([copy] {
    std::this_thread::sleep_for(200ms);  // the child's time before it closes what it got
    close(copy);
  });
  EXPECT_EQ(ZelnorCore_SetMaxClient(2), 0);
  child.join();
  auto fds = ConnectPorts("127.0.0.1", kAllPorts);
  for (const auto& fd : fds) EXPECT_GE(fd.get(), 0);
  EXPECT_TRUE(Eventually([] { return ReadyClients(1); }));
}

TEST_F(WifiCore, ManyCyclesLeaveNoDescriptorOrThreadBehind) {
  const int fdsBefore = CountEntries("/proc/self/fd");
  const std::set<std::string> threadsBefore = Threads();
  for (int i = 0; i < 100; ++i) {
    auto fds = ConnectPorts(i % 2 ? "127.0.0.2" : "127.0.0.1", kAllPorts);
    for (const auto& fd : fds) ASSERT_GE(fd.get(), 0) << "cycle " << i;
    ASSERT_TRUE(Eventually([] { return ReadyClients(1); })) << "cycle " << i;
    if (i % 3 == 0)
      Abort(fds[i % 5]);
    else
      for (auto& fd : fds) fd.Reset();
    ASSERT_TRUE(Eventually(WaitingForTablets)) << "cycle " << i;
  }
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fdsBefore; }));
  // No thread the cycles started is left. One that ended its own client is not joined and may
  // still be on its way out; threads of the start-up that have ended since do not count.
  std::vector<std::string> added;
  EXPECT_TRUE(Eventually([&] {
    added.clear();
    const auto now = Threads();
    std::set_difference(now.begin(), now.end(), threadsBefore.begin(), threadsBefore.end(), std::back_inserter(added));
    return added.empty();
  })) << added.size() << " threads more than before, the first " << ThreadName(added[0]);
}

TEST_F(WifiCore, ShutdownClosesEverything) {
  auto fds = ConnectPorts("127.0.0.1", kAllPorts);
  ASSERT_TRUE(Eventually([] { return ReadyClients(1); }));
  ZelnorCore_Cleanup();
  EXPECT_TRUE(Clients().empty());
  EXPECT_EQ(ConnectionRecords(), 0u);
  // Whatever the core sent before (a check-connection request) is read first; then the end,
  // as an orderly close or a reset, never the receive time-out of a connection left open.
  const timeval limit{5, 0};
  setsockopt(fds[0].get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  ssize_t got;
  while ((got = read(fds[0].get(), buffer, sizeof buffer)) > 0) {
  }
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "read " << got << ", errno " << errno;
  EXPECT_LT(ConnectFrom("127.0.0.1", VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CONTROL).get(), 0);
}

}  // namespace
