// The adb transport against the fake adb (a real program named adb with a daemon holding real
// forwards) and a tablet's socket folder: listings, forwards, the command limit, the restart
// of the server, the scan, and the clean-up after failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adb_test_util.h"
#include "process/process.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_usb.h"


namespace {

namespace proc = zelnor::platform::process;
using namespace std::chrono_literals;
using adb_test::Eventually;
using adb_test::ReadAll;
using adb_test::RunAdb;
using adb_test::UnixListener;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Device {
  std::string serial, state;
};

int ConnectTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes written on one side arrive on the other.
bool Carries(int from, int to, const std::string& text) {
  if (write(from, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  timeval tv{20, 0};
  setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buffer[256];
  while (got.size() < text.size()) {
    const ssize_t n = read(to, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;  // an adb run ended meanwhile
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == text;
}

class AdbTransport : public adb_test::FakeAdbTest {
 protected:
  void SetUp() override {
    FakeAdbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    Global.AdbDeviceList.Current.clear();
    Global.AdbDeviceList.ArrPrevSerialNum.clear();
  }

  void TearDown() override {
    if (home_.empty()) return;
    for (const ConnectionPtr& record : records_) {
      record->Attached = false;
      ZelnorCore_Socket_CloseSocket(record->Socket.get());
      ZelnorCore_Socket_ConnectionRemove(record);
    }
    // Let the closed sockets' reads end.
    Global.Io->IoVelmarPortService.restart();
    Global.Io->IoVelmarPortService.poll();
    adb_test::StopFakeAdb(fake_);
  }

  void SetDevices(const std::vector<Device>& devices) {
    std::string text;
    for (const Device& d : devices) text += d.serial + "\t" + d.state + "\t" + tablet_ + "\n";
    adb_test::WriteAtomically(home_ + "/devices.conf", text);
  }
  void SetFaults(const std::string& text) { adb_test::WriteAtomically(home_ + "/faults", text); }
  std::vector<Args> ArgvLog() { return adb_test::ReadArgvLog(home_ + "/argv.log"); }
  void ClearArgvLog() { unlink((home_ + "/argv.log").c_str()); }
  // Only the listed commands' lines (the daemon's own start lines are not ours).
  std::vector<Args> Commands() {
    std::vector<Args> out;
    for (Args& a : ArgvLog())
      if (!a.empty() && (a[0] == "devices" || a[0] == "-s" || a[0] == "kill-server" || a[0] == "start-server"))
        out.push_back(std::move(a));
    return out;
  }
  std::string WorkFolder() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Quorvel/Zelnor Windows Server"; }

  ClientPtr NewAdbClient(const std::string& serial) {
    ClientPtr client;
    EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
    client->USBDeviceID = serial;
    client->ClientNetworkType = CLIENT_NETWORK_ADB_USB;
    return client;
  }
  // Lines "SERIAL tcp:L tcp:R" of the daemon's forwards.
  std::string ForwardList() {
    std::string lines;
    for (const std::string& line : Forwards()) lines += line + "\n";
    return lines;
  }

  std::vector<ConnectionPtr> records_;
};

// Listings ---------------------------------------------------------------------------------

struct ListingCase {
  const char* name;
  std::vector<Device> devices;
  int result;
  std::vector<std::string> usable;
};

class Listing : public AdbTransport, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, FillsTheCurrentList) {
  const ListingCase& c = GetParam();
  SetDevices(c.devices);
  EXPECT_EQ(ZelnorCore_Adb_GetDeviceList(), c.result);
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    EXPECT_EQ(Global.AdbDeviceList.Current, c.usable);
  }
  // One plain "devices", its output kept in the working folder (created for it).
  EXPECT_THAT(Commands(), ElementsAre(Args{"devices"}));
  EXPECT_THAT(ReadAll(WorkFolder() + "/devices.txt"), ::testing::StartsWith("List of devices attached\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Adb, Listing,
    ::testing::Values(
        ListingCase{"OneDevice", {{"0123456789ABCDEF", "device"}}, 0, {"0123456789ABCDEF"}},
        ListingCase{"Unauthorized", {{"0123456789ABCDEF", "unauthorized"}}, -130, {}},
        ListingCase{"UsableBesideOffline", {{"A1", "offline"}, {"B2", "device"}}, -130, {"B2"}},
        ListingCase{"StateInCapitals", {{"0123456789ABCDEF", "DEVICE"}}, 0, {"0123456789ABCDEF"}},
        ListingCase{"PrefixSerials", {{"ABC", "device"}, {"ABC1", "device"}}, 0, {"ABC", "ABC1"}},
        ListingCase{"ShellTextSerials", {{"a;touch x", "device"}, {"$(id)", "device"}}, 0, {"a;touch x", "$(id)"}},
        ListingCase{"NoDevice", {}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdbTransport, MissingAdbFailsTheListing) {
  setenv("ZELNOR_ADB", (home_ + "/no-adb").c_str(), 1);
  EXPECT_EQ(ZelnorCore_Adb_GetDeviceList(), -1);
  EXPECT_THAT(ArgvLog(), IsEmpty());
}

// Forwards ---------------------------------------------------------------------------------

// A serial from the device is one argument: nothing it holds is run, and the forward works.
class HostileSerial : public AdbTransport, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileSerial, IsOneArgumentOfTheForward) {
  const std::string serial = GetParam();
  SetDevices({{serial, "device"}});
  UnixListener control(tablet_ + "/port-5110");
  ASSERT_TRUE(control.ok()) << control.error();
  ConnectionPtr record;
  ASSERT_EQ(ZelnorCore_Adb_ConnectionNew(&record, Global.Io->IoVelmarPortService), 0);
  records_.push_back(record);

  ASSERT_EQ(ZelnorCore_Adb_SetForwarding(serial, 5110, nullptr, record), 0);
  const int local = record->LocalPort;
  ASSERT_GT(local, 0);
  ASSERT_TRUE(record->PeerEndpoint);
  EXPECT_EQ(record->PeerEndpoint->address().to_string(), "127.0.0.1");
  EXPECT_EQ(record->PeerEndpoint->port(), local);
  EXPECT_THAT(Commands(), ElementsAre(Args{"-s", serial, "forward", "tcp:" + std::to_string(local), "tcp:5110"}));

  const int pc = ConnectTcp(local);
  ASSERT_GE(pc, 0);
  const int tablet = control.Accept();
  ASSERT_GE(tablet, 0);
  EXPECT_TRUE(Carries(pc, tablet, "hello tablet"));
  close(pc);
  close(tablet);

  EXPECT_EQ(ZelnorCore_Adb_RemoveForwarding(nullptr, record, local, serial), 0);
  EXPECT_EQ(record->LocalPort, 0);
  EXPECT_EQ(ForwardList(), "");
  for (const std::string& folder : {WorkFolder(), home_, std::string(".")})
    EXPECT_NE(access((folder + "/x").c_str(), F_OK), 0) << folder;
}

INSTANTIATE_TEST_SUITE_P(Adb, HostileSerial, ::testing::Values("a;touch x", "$(id)", "a b\\c"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(AdbTransport, ControlAndPortForwardsInOrderThenRemoved) {
  const std::string serial = "R52N80ABCDE";
  SetDevices({{serial, "device"}});
  UnixListener control(tablet_ + "/port-5110"), port(tablet_ + "/port-5112");
  ClientPtr client = NewAdbClient(serial);

  ASSERT_EQ(ZelnorCore_Adb_GetDeviceList(), 0);
  ConnectionPtr usbc;
  ASSERT_EQ(ZelnorCore_Adb_ConnectionNew(&usbc, Global.Io->IoUSBCService), 0);
  records_.push_back(usbc);
  ASSERT_EQ(ZelnorCore_Adb_SetForwarding(serial, 5110, client, usbc), 0);
  ASSERT_EQ(ZelnorCore_Adb_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_CONTROL, 5112), 0);
  ConnectionPtr record = client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
  ASSERT_TRUE(record);
  records_.push_back(record);
  EXPECT_EQ(record->ClientSocketType, VELMAR_PORT_TYPE_CONTROL);
  EXPECT_EQ(record->ConnectionState, CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(record->ConnectionDataQueue.capacity(), ZELNOR_READ_BUFFER_SIZE);
  EXPECT_TRUE(record->Socket->is_open());
  // The port connection reached the tablet's port 5112.
  const int tablet = port.Accept();
  ASSERT_GE(tablet, 0);
  close(tablet);
  // A second request for the same type is refused and changes nothing.
  EXPECT_EQ(ZelnorCore_Adb_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_CONTROL, 5112), -1);
  EXPECT_EQ(client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load(), record);

  const int l1 = usbc->LocalPort, l2 = record->LocalPort;
  EXPECT_NE(l1, l2);
  EXPECT_EQ(ZelnorCore_Adb_RemoveForwarding(client, usbc, l1, serial), 0);
  EXPECT_EQ(ZelnorCore_Adb_RemoveForwarding(client, record, l2, serial), 0);
  const std::string s1 = "tcp:" + std::to_string(l1), s2 = "tcp:" + std::to_string(l2);
  EXPECT_THAT(Commands(), ElementsAre(Args{"devices"}, Args{"-s", serial, "forward", s1, "tcp:5110"},
                                      Args{"-s", serial, "forward", s2, "tcp:5112"},
                                      Args{"-s", serial, "forward", "--remove", s1},
                                      Args{"-s", serial, "forward", "--remove", s2}));
  EXPECT_EQ(ForwardList(), "");
}

TEST_F(AdbTransport, RemovingPortZeroRunsNothing) {
  EXPECT_EQ(ZelnorCore_Adb_RemoveForwarding("ANY", 0), 0);
  EXPECT_THAT(ArgvLog(), IsEmpty());
}

// A failed port request leaves nothing behind: no record in the slot, no forward; the
// tablet's next request for that type works.
TEST_F(AdbTransport, FailedPortRequestLeavesNothingAndCanBeRetried) {
  const std::string serial = "TABLET01";
  SetDevices({{serial, "unauthorized"}});
  UnixListener data(tablet_ + "/port-5113");
  ClientPtr client = NewAdbClient(serial);

  EXPECT_EQ(ZelnorCore_Adb_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_DATA, 5113), -1);
  EXPECT_FALSE(client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].load());
  EXPECT_EQ(ForwardList(), "");

  SetDevices({{serial, "device"}});
  ASSERT_EQ(ZelnorCore_Adb_ConnectVelmarCPort(client, VELMAR_PORT_TYPE_DATA, 5113), 0);
  ConnectionPtr record = client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].load();
  ASSERT_TRUE(record);
  records_.push_back(record);
  const int tablet = data.Accept();
  ASSERT_GE(tablet, 0);
  close(tablet);
  EXPECT_EQ(ZelnorCore_Adb_RemoveForwarding(client, record, record->LocalPort, serial), 0);

  // Types outside the slots are refused before anything runs.
  ClearArgvLog();
  for (int32_t type : {int32_t{-1}, int32_t{VELMAR_PORT_TYPE_COUNT}}) {
    ConnectionPtr none;
    EXPECT_EQ(ZelnorCore_Adb_VelmarPortConnectionNew(client, &none, type), -1);
    EXPECT_FALSE(none);
  }
  EXPECT_THAT(ArgvLog(), IsEmpty());
}

// The command limit -----------------------------------------------------------------------

// ppid of a process, from /proc/PID/stat.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  char state;
  int ppid = -1;
  std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid);
  return ppid;
}

TEST_F(AdbTransport, HungCommandFailsAtTheLimitHoldsNoDescriptorOfOursAndIsReaped) {
  SetDevices({{"HANG01", "device"}});
  SetFaults("hang devices 12\n");
  // A listening socket without close-on-exec: it must not reach adb (a server would keep it).
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  struct stat listenerStat;
  ASSERT_EQ(fstat(listener, &listenerStat), 0);
  const std::string listenerLink = "socket:[" + std::to_string(listenerStat.st_ino) + "]";

  pid_t hung = -1;
  std::vector<std::string> hungFds;
  std::thread watcher([&] {
    Eventually([&] {
      for (pid_t pid : proc::FindProcesses("", fake_))
        if (ParentOf(pid) == getpid()) hung = pid;
      return hung > 0;
    });
    if (hung <= 0) return;
    char link[256];
    for (int fd = 0; fd < 64; ++fd) {
      const std::string path = "/proc/" + std::to_string(hung) + "/fd/" + std::to_string(fd);
      const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n > 0) hungFds.emplace_back(link, static_cast<size_t>(n));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZelnorCore_Adb_GetDeviceList(), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  watcher.join();
  close(listener);
  ASSERT_GT(hung, 0) << "the hung adb was never seen";
  EXPECT_THAT(hungFds, ::testing::Not(::testing::Contains(listenerLink)));

  // Left running at the limit; reaped once it has ended.
  EXPECT_TRUE(Eventually([&] {
    proc::ReapLeftovers();
    return access(("/proc/" + std::to_string(hung)).c_str(), F_OK) != 0;
  })) << "the hung adb was never reaped";
}

// The scan ---------------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  const char* faults;
  std::vector<Args> commands;  // the scan's first commands, in order
};

class ScanRetries : public AdbTransport, public ::testing::WithParamInterface<ScanCase> {};

// Two failed listings restart the server (kill-server, every adb process killed,
// start-server) and list again after at least 1500 ms.
TEST_P(ScanRetries, RestartTheServerBetweenAttempts) {
  SetDevices({});
  // A stray adb of ours that the restart must kill: a start-server that hangs.
  SetFaults("hang start-server 120\n");
  proc::SpawnOptions stray;
  stray.program = fake_;
  stray.args = {"start-server"};
  proc::Child strayChild;
  ASSERT_EQ(proc::Spawn(stray, &strayChild), 0);
  // It has taken its fault (the fake rewrites the file): ours cannot be overwritten now.
  ASSERT_TRUE(Eventually([&] { return Commands().size() == 1 && ReadAll(home_ + "/faults").empty(); }));
  ClearArgvLog();
  SetFaults(GetParam().faults);

  const size_t wanted = GetParam().commands.size();
  const auto start = std::chrono::steady_clock::now();
  Global.AdbThreadGroup.Create("adb scan", ZelnorCore_Adb_EnumDeviceThread);
  // When the third listing is seen, it was started this long after the scan at most.
  std::chrono::steady_clock::duration thirdListing{};
  ASSERT_TRUE(Eventually([&] {
    auto commands = Commands();
    int listings = 0;
    for (const Args& c : commands)
      if (c == Args{"devices"} && ++listings == 3 && thirdListing == thirdListing.zero())
        thirdListing = std::chrono::steady_clock::now() - start;
    return commands.size() >= wanted;
  })) << ReadAll(home_ + "/argv.log");
  ZelnorCore_Adb_StopScan();
  auto commands = Commands();
  commands.resize(wanted);
  EXPECT_EQ(commands, GetParam().commands);
  EXPECT_GE(thirdListing, 1500ms);
  int code = -1;
  EXPECT_TRUE(strayChild.Wait(20s, &code)) << "the stray adb survived the restart";
  EXPECT_EQ(code, 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Adb, ScanRetries,
    ::testing::Values(ScanCase{"ThirdAttemptWorks",
                               "fail devices 2\n",
                               {{"devices"}, {"devices"}, {"kill-server"}, {"start-server"}, {"devices"}}},
                      ScanCase{"FourthAttemptToo",
                               "fail devices 4\n",
                               {{"devices"},
                                {"devices"},
                                {"kill-server"},
                                {"start-server"},
                                {"devices"},
                                {"devices"},
                                {"devices"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device waiting for its user's consent keeps the scan listing with no USB event.
TEST_F(AdbTransport, UnauthorizedDeviceKeepsTheScanPolling) {
  SetDevices({{"WAITING01", "unauthorized"}});
  Global.AdbThreadGroup.Create("adb scan", ZelnorCore_Adb_EnumDeviceThread);
  // Four passes answer one event; a fifth listing came without one.
  EXPECT_TRUE(Eventually([&] { return Commands().size() >= 6; }, 60s)) << Commands().size();
  ZelnorCore_Adb_StopScan();
  for (const Args& c : Commands()) EXPECT_EQ(c, Args{"devices"});
  std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
  EXPECT_THAT(Global.AdbDeviceList.ArrPrevSerialNum, IsEmpty());
}

// A listing whose output never reached its file (a full disk) is no listing: the plugged
// tablet is not taken for unplugged, adb is not restarted under the other tablets' forwards,
// and the scan keeps listing until one comes through.
TEST_F(AdbTransport, LostListingKeepsTheKnownDevices) {
  SetDevices({{"KEPT01", "device"}});
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    Global.AdbDeviceList.Current = {"KEPT01"};
    Global.AdbDeviceList.ArrPrevSerialNum = {"KEPT01"};
  }
  SetFaults("mute devices *\n");
  Global.AdbThreadGroup.Create("adb scan", ZelnorCore_Adb_EnumDeviceThread);
  // Four passes answer one event; a fifth listing came without one.
  EXPECT_TRUE(Eventually([&] { return Commands().size() >= 6; }, 60s)) << Commands().size();
  ZelnorCore_Adb_StopScan();
  for (const Args& c : Commands()) EXPECT_EQ(c, Args{"devices"});
  EXPECT_EQ(ReadAll(WorkFolder() + "/devices.txt"), "");
  std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
  EXPECT_THAT(Global.AdbDeviceList.ArrPrevSerialNum, ElementsAre("KEPT01"));
  EXPECT_THAT(Global.AdbDeviceList.Current, ElementsAre("KEPT01"));
}

TEST_F(AdbTransport, StopEndsTheScanAtOnceWhateverItWaitsFor) {
  SetDevices({});
  for (int round = 0; round < 3; ++round) {
    Global.AdbThreadGroup.Create("adb scan", ZelnorCore_Adb_EnumDeviceThread);
    // In its pause after a listing, then (round 2) before it has run at all.
    if (round < 2) {
      ASSERT_TRUE(Eventually([&] { return !Commands().empty(); }));
    }
    ZelnorCore_Adb_StopScan();
    EXPECT_EQ(Global.AdbScanRun, 0);
    ClearArgvLog();
  }
  // Stopping twice is harmless.
  ZelnorCore_Adb_StopScan();
}

// A failed control connect ---------------------------------------------------------------

// The forward "succeeds" but nothing listens behind it, as when adb drops its forwards.
TEST_F(AdbTransport, FailedControlConnectRemovesItsClientAndWakesTheScan) {
  const std::string script = home_ + "/adb";
  adb_test::WriteAtomically(script,
                            "#!/bin/sh\n"
                            "printf '%s\\n' \"$*\" >> \"$FAKE_ADB_HOME/script.log\"\n"
                            "exit 0\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  setenv("ZELNOR_ADB", script.c_str(), 1);

  const std::string serial = "DROPPED01";
  ClientPtr client = NewAdbClient(serial);
  client->USBCMonitoringThreadRun = 1;
  ZelnorCore_Client_Add(client);
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    Global.AdbDeviceList.ArrPrevSerialNum = {"OTHER01", serial};
  }
  ZelnorCore_Event_Reset(Global.DeviceChangeEvent.get());

  EXPECT_EQ(ZelnorCore_Adb_OpenUSBCPort(client), -1);
  EXPECT_FALSE(ZelnorCore_Client_Find(client->ClientID)) << "the client stayed";
  EXPECT_EQ(client->USBCMonitoringThreadRun, 0);
  EXPECT_FALSE(client->USBCConnection.load());
  {
    std::lock_guard<RankedMutex> lock(Global.AdbDeviceList.Mutex);
    EXPECT_THAT(Global.AdbDeviceList.ArrPrevSerialNum, ElementsAre("OTHER01"));
  }
  // The scan is woken: its next wait returns at once.
  EXPECT_EQ(ZelnorCore_Event_WaitSignalFor(Global.DeviceChangeEvent.get(), 0), 0);
  // Its forward was removed again.
  std::vector<std::string> lines;
  std::istringstream log(ReadAll(home_ + "/script.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << ReadAll(home_ + "/script.log");
  const std::string forward = lines[0];
  ASSERT_THAT(forward, ::testing::MatchesRegex("-s DROPPED01 forward tcp:[0-9]+ tcp:5110"));
  const std::string local = forward.substr(std::strlen("-s DROPPED01 forward "), forward.find(" tcp:5110") -
                                                                                       std::strlen("-s DROPPED01 forward "));
  EXPECT_EQ(lines[1], "-s DROPPED01 forward --remove " + local);
}

}  // namespace
