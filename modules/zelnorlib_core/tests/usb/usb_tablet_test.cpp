// A tablet on a USB cable, through the fake adb and the fake usbmuxd: the test's own tablet
// listens on its folder's port sockets, asks for its ports one at a time and checks what the
// core answers, when, and what it keeps doing (keep-alives, reopening port 5110).
#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "fake_usbmuxd_control.h"
#include "process/process.h"
#include "sanitizers.h"
#include "tablet_sim.h"
#include "tablet_sim_usb.h"
#include "usb/usb.h"
#include "usb_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_adb.h"
#include "zelnorcore_global.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_msgwnd.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_usb.h"

using namespace usb_test;
using Clock = std::chrono::steady_clock;

namespace {

std::string TempDir(const char* tag) {
  std::string pattern = std::string("/tmp/zu") + tag + "XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

int ListenAt(const std::string& path) {
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Live children of this process (zombies included), from /proc/self/task/*/children.
size_t ChildrenOfThisProcess() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) ++n;
  }
  return n;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

int AcceptWithin(int listener, int ms = 15000) {
  if (!Readable(listener, ms)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The test's tablet: a folder of port sockets, as the fakes expect it.
class Tablet {
 public:
  explicit Tablet(const char* tag) : folder_(TempDir(tag)) { control_ = ListenAt(Path(5110)); }
  ~Tablet() {
    for (int fd : fds_) close(fd);
    if (control_ >= 0) close(control_);
    std::string cmd = "rm -rf '" + folder_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string& Folder() const { return folder_; }
  std::string Path(int port) const { return folder_ + "/port-" + std::to_string(port); }
  int ControlListener() const { return control_; }
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // Closes the connections kept so far (the PC's ends at the tablet).
  void CloseKept() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

  // The next 15-byte packet on the control connection that is not a keep-alive.
  Bytes NextAnswer(int control, int* keepAlives = nullptr) {
    for (;;) {
      Bytes p = ReadExactly(control, 15);
      if (p != kKeepAlive) return p;
      if (keepAlives) ++*keepAlives;
    }
  }

  struct Port {
    int fd = -1;  // the PC's port connection at the tablet
    Bytes answer;
    bool connectedBeforeAnswer = false;
  };
  // Asks for one port (5110 + type) on the control connection.
  Port Ask(int control, uint32_t type) {
    Port r;
    const int port = 5110 + static_cast<int>(type);
    const int listener = ListenAt(Path(port));
    WriteAll(control, PortRequest(port, type));
    // Is the PC's connection waiting at the listener by the time the answer is readable?
    const bool answerSeen = Readable(control, 15000);
    r.connectedBeforeAnswer = answerSeen && Readable(listener, 0);
    r.answer = NextAnswer(control);
    r.fd = Keep(AcceptWithin(listener));
    close(listener);
    return r;
  }

 private:
  std::string folder_;
  int control_ = -1;
  std::vector<int> fds_;
};

enum class Kind { Adb, Muxd };

// The USB side of the core over one fake transport; the shutdown's USB steps at the end.
class UsbTablet : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
    {
      std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
      Global.MaxClient = 1;
    }
    if (GetParam() == Kind::Muxd) {
      ASSERT_EQ(muxd_.Start(), 0);
      muxd_.ExportAddress();
    } else {
      adbHome_ = TempDir("adb");
      const char* bin = getenv("ZELNOR_BIN_DIR");
      ASSERT_NE(bin, nullptr);
      // A copy of this test's own, still named adb: the core's restart kills every process of
      // $ZELNOR_ADB, and other tests run the fake at the same time.
      const std::string built = std::string(bin) + "/fakes/adb/adb";
      ASSERT_EQ(access(built.c_str(), X_OK), 0) << built;
      std::filesystem::create_directories(adbHome_ + "/bin");
      adb_ = adbHome_ + "/bin/adb";
      std::filesystem::copy_file(built, adb_, std::filesystem::copy_options::overwrite_existing);
      setenv("ZELNOR_ADB", adb_.c_str(), 1);
      setenv("FAKE_ADB_HOME", adbHome_.c_str(), 1);
      WriteDevices("");
    }
    ASSERT_EQ(ZelnorCore_StartPortIoThread(), 0);
    ASSERT_EQ(ZelnorCore_USB_Init(), 0);
  }

  void TearDown() override {
    StopUsbSide();
    if (GetParam() == Kind::Adb) {
      // Forwards removed on the way out run on the USB I/O thread before it stops.
      const std::string left = Forwards();
      EXPECT_EQ(left.find("tcp:"), std::string::npos) << left;
      std::string cmd = "'" + adb_ + "' kill-server >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
      }
      cmd = "rm -rf '" + adbHome_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
    muxd_.Stop();
  }

  void WriteDevices(const std::string& text) {
    const std::string tmp = adbHome_ + "/devices.conf.tmp";
    std::ofstream(tmp) << text;
    rename(tmp.c_str(), (adbHome_ + "/devices.conf").c_str());
  }
  std::string Forwards() {
    std::string cmd = "'" + adb_ + "' forward --list 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  }
  std::string ArgvLog() {
    std::ifstream in(adbHome_ + "/argv.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Plugs the tablet in: listed by adb (the scan wakes as on a USB arrival) or attached to
  // usbmuxd.
  void Plug(const std::string& serial, const Tablet& tablet, std::string* devices) {
    if (GetParam() == Kind::Muxd) {
      ASSERT_GT(muxd_.Attach(serial, tablet.Folder()), 0);
    } else {
      *devices += serial + "\tdevice\t" + tablet.Folder() + "\n";
      WriteDevices(*devices);
      ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
    }
  }

  int32_t NetworkType() const { return GetParam() == Kind::Adb ? CLIENT_NETWORK_ADB_USB : CLIENT_NETWORK_ITUNES_USB; }
  ClientPtr ClientOf(const std::string& serial, int deviceId) {
    return ZelnorCore_Client_FindByUSBDeviceID(GetParam() == Kind::Adb ? serial : std::to_string(deviceId));
  }

  zelnor::testing::FakeUsbmuxd muxd_;
  std::string adbHome_, adb_;
};

constexpr uint32_t kTypes[] = {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_HID,
                               VELMAR_PORT_TYPE_CURSOR};

TEST_P(UsbTablet, FourPortRequestsMakeTheTabletReady) {
  Tablet tablet("a");
  std::string devices;
  Plug("SER", tablet, &devices);
  const int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0) << "no control connection";
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    Tablet::Port port = tablet.Ask(control, type);
    EXPECT_EQ(port.answer, kAnswerOpen);
    EXPECT_GE(port.fd, 0) << "no port connection";
    // usbmuxd answers Connect once it reached the tablet; an adb forward connects later.
    if (GetParam() == Kind::Muxd) {
      EXPECT_TRUE(port.connectedBeforeAnswer);
    }
  }
  ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(GetParam() == Kind::Adb ? "SER" : "1");
  ASSERT_TRUE(client);
  // The state goes ready first, then the monitor's flag is set (ready wakes the waiting threads
  // in between): both, once the last port was answered.
  EXPECT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
  EXPECT_TRUE(Eventually([&] { return client->USBCMonitoringthreadWait == 1; }));
  EXPECT_EQ(client->ClientNetworkType, NetworkType());
  if (GetParam() == Kind::Adb) {
    // Port 5110 and the four ports, each through its own forward.
    const std::string forwards = Forwards();
    for (int port : {5110, 5112, 5113, 5115, 5116})
      EXPECT_NE(forwards.find(" tcp:" + std::to_string(port) + "\n"), std::string::npos) << port << "\n" << forwards;
  }

  // A second tablet while the only place is taken: answered 00 09, no port connection.
  Tablet second("b");
  Plug("SER2", second, &devices);
  const int control2 = second.Keep(AcceptWithin(second.ControlListener()));
  ASSERT_GE(control2, 0);
  const int listener = ListenAt(second.Path(5112));
  const long long connects = GetParam() == Kind::Muxd ? muxd_.Stats()["connects"] : 0;
  ASSERT_TRUE(WriteAll(control2, PortRequest(5112, VELMAR_PORT_TYPE_CONTROL)));
  EXPECT_EQ(second.NextAnswer(control2), kAnswerLimit);
  EXPECT_FALSE(Readable(listener, 0));
  close(listener);
  if (GetParam() == Kind::Muxd) {
    EXPECT_EQ(muxd_.Stats()["connects"], connects);
  }
  if (GetParam() == Kind::Adb) {
    // Its port 5110 was forwarded, its port 5112 never.
    const std::string log = ArgvLog();
    EXPECT_NE(log.find("-s\tSER2\tforward\ttcp:"), std::string::npos) << log;
    EXPECT_EQ(log.find("tcp:5112\n", log.find("SER2")), std::string::npos) << log;
  }
}

TEST_P(UsbTablet, ClosingPort5110BeforeReadyIsReopened) {
  Tablet tablet("c");
  std::string devices;
  Plug("SER", tablet, &devices);
  int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0);
  Tablet::Port first = tablet.Ask(control, VELMAR_PORT_TYPE_CONTROL);
  EXPECT_EQ(first.answer, kAnswerOpen);
  shutdown(control, SHUT_RDWR);
  control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0) << "port 5110 not reopened";
}

TEST_P(UsbTablet, WhenReadyPort5110IsReopenedOnlyAfterAPortConnectionBreaks) {
  Tablet tablet("d");
  std::string devices;
  Plug("SER", tablet, &devices);
  int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0);
  std::vector<int> ports;
  for (uint32_t type : kTypes) {
    Tablet::Port port = tablet.Ask(control, type);
    ASSERT_EQ(port.answer, kAnswerOpen);
    ports.push_back(port.fd);
  }
  ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID(GetParam() == Kind::Adb ? "SER" : "1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
  shutdown(control, SHUT_RDWR);
  EXPECT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_INITIALIZING; }));
  // Two monitoring periods: the ready monitor leaves port 5110 alone.
  EXPECT_FALSE(Readable(tablet.ControlListener(), 6500));
  shutdown(ports[1], SHUT_RDWR);
  control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0) << "port 5110 not reopened after a port connection broke";
  // The tablet asks again for its ports and is ready again.
  for (uint32_t type : kTypes) EXPECT_EQ(tablet.Ask(control, type).answer, kAnswerOpen) << type;
  EXPECT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
}

TEST_P(UsbTablet, AFailedPortRequestLeavesNothingBehindAndItsRetryIsServed) {
  // Through adb a closed device port still connects (the forward accepts, then closes), so
  // only usbmuxd refuses the request itself.
  if (GetParam() == Kind::Adb) GTEST_SKIP() << "adb forwards accept before the device port is known";
  Tablet tablet("f");
  std::string devices;
  Plug("SER", tablet, &devices);
  const int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0);
  // Port 5112 closed at the tablet: refused, no answer, and the control connection is still
  // read: the retry once the port listens is answered.
  ASSERT_TRUE(WriteAll(control, PortRequest(5112, VELMAR_PORT_TYPE_CONTROL)));
  EXPECT_TRUE(Eventually([&] { return muxd_.Stats()["connect3"] >= 1; }));
  Tablet::Port retry = tablet.Ask(control, VELMAR_PORT_TYPE_CONTROL);
  EXPECT_EQ(retry.answer, kAnswerOpen);
  EXPECT_GE(retry.fd, 0);
  for (uint32_t type : {VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_CURSOR})
    EXPECT_EQ(tablet.Ask(control, type).answer, kAnswerOpen) << type;
  ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID("1");
  ASSERT_TRUE(client);
  EXPECT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
}

// Start and stop, twenty times, each time with the tablet brought to READY: no cycle leaves a
// thread, a descriptor, a child process or an adb forward behind.
TEST_P(UsbTablet, StartAndStopCyclesWithATabletLeaveNothingBehind) {
  Tablet tablet("c");
  std::string devices;
  Plug("SER", tablet, &devices);
  // One cycle: (start,) the tablet READY, stop. Counted while stopped.
  auto cycle = [&](bool start) {
    if (start) {
      ASSERT_EQ(ZelnorCore_StartPortIoThread(), 0);
      ASSERT_EQ(ZelnorCore_USB_Init(), 0);
    }
    const int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
    ASSERT_GE(control, 0) << "no control connection";
    for (uint32_t type : kTypes) ASSERT_EQ(tablet.Ask(control, type).answer, kAnswerOpen) << type;
    ASSERT_TRUE(Eventually([&] {
      const ClientPtr client = ClientOf("SER", 1);
      return client && client->ClientState == CLIENT_STATE_READY;
    }));
    usb_test::StopUsbSide();
    tablet.CloseKept();
    if (GetParam() == Kind::Adb) {
      const std::string left = Forwards();
      ASSERT_EQ(left.find("tcp:"), std::string::npos) << left;
    }
  };
  auto threads = [] { return core_test::CountEntries("/proc/self/task"); };
  auto descriptors = [] { return core_test::CountEntries("/proc/self/fd"); };
  auto children = [] {
    zelnor::platform::process::ReapLeftovers();
    return ChildrenOfThisProcess();  // the fake usbmuxd is one
  };
  // The first cycle also sets up what lives for the process (pools, the resolver).
  cycle(false);
  if (HasFatalFailure()) return;
  const int threadsBefore = threads(), descriptorsBefore = descriptors();
  const size_t childrenBefore = children();
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) {
    SCOPED_TRACE(i);
    cycle(true);
  }
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Eventually([&] { return threads() == threadsBefore; })) << threads() << " threads, was " << threadsBefore;
  EXPECT_TRUE(Eventually([&] { return descriptors() == descriptorsBefore; }))
      << descriptors() << " descriptors, was " << descriptorsBefore;
  EXPECT_TRUE(Eventually([&] { return children() <= childrenBefore; }))
      << children() << " children, was " << childrenBefore;
}

INSTANTIATE_TEST_SUITE_P(Transports, UsbTablet, ::testing::Values(Kind::Adb, Kind::Muxd),
                         [](const ::testing::TestParamInfo<Kind>& i) { return i.param == Kind::Adb ? "adb" : "usbmuxd"; });

// adb only: the keep-alive goes out at once and every monitoring period until ready, each
// whole, and never inside an answer.
class AdbKeepAlive : public UsbTablet {};

TEST_P(AdbKeepAlive, SentAtOnceThenEveryPeriodUntilReady) {
  Tablet tablet("k");
  std::string devices;
  Plug("SER", tablet, &devices);
  const int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  ASSERT_GE(control, 0);
  std::vector<Clock::time_point> at;
  while (at.size() < 3) {
    Bytes p = ReadExactly(control, 15);
    ASSERT_EQ(p, kKeepAlive);
    at.push_back(Clock::now());
  }
  // A monitoring period apart (3000 ms), less what a late arrival of the earlier one takes off.
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count(), 2500);
  // Requests and keep-alives crossing: every packet arrives whole.
  for (uint32_t type : kTypes) EXPECT_EQ(tablet.Ask(control, type).answer, kAnswerOpen);
  ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID("SER");
  ASSERT_TRUE(client);
  ASSERT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
  // Ready: no more keep-alives (one may have been on its way).
  Bytes late = ReadExactly(control, 15, std::chrono::milliseconds(500));
  EXPECT_TRUE(late.empty() || late == kKeepAlive);
  EXPECT_TRUE(ReadExactly(control, 1, std::chrono::milliseconds(6500)).empty());
}

INSTANTIATE_TEST_SUITE_P(Adb, AdbKeepAlive, ::testing::Values(Kind::Adb),
                         [](const ::testing::TestParamInfo<Kind>&) { return std::string("adb"); });

}  // namespace

namespace {

// Runs a program with a pipe on its stdout; its pid, or -1.
pid_t SpawnWithStdout(const std::vector<std::string>& argv, int* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  *out = p[0];
  return pid;
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The hidden window's loop (simulated sources) with the USB side registered on it: an
// arrival that platform/usb reports is what wakes the adb scan.
class AdbWatcher : public UsbTablet {
 protected:
  void SetUp() override {
    Global.ZelnorCoreState = 1;
    Global.MsgLoopThread.Start("TestMsgLoop", [] { ZelnorCore_MsgLoop(nullptr, &Global.MsgWnd); });
    ASSERT_TRUE(Eventually([] { return Global.MsgWnd != 0; }));
    UsbTablet::SetUp();
  }
  void TearDown() override {
    UsbTablet::TearDown();
    ZelnorCore_DestroyMsgWnd();
    ZelnorCore_WaitMsgWndCleanup();
    Global.ZelnorCoreState = 0;
  }
  size_t Listings() {
    const std::string log = ArgvLog();
    size_t n = 0;
    for (size_t at = log.find("devices\n"); at != std::string::npos; at = log.find("devices\n", at + 1)) ++n;
    return n;
  }
};

TEST_P(AdbWatcher, AUsbArrivalBringsAListingAndTheTablet) {
  // The scan's start-up passes first: it idles once the listings stop coming.
  size_t seen = Listings();
  for (int quiet = 0; quiet < 2;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const size_t now = Listings();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  Tablet tablet("w");
  WriteDevices("SER\tdevice\t" + tablet.Folder() + "\n");
  ASSERT_EQ(zelnor::platform::usb::InjectSim(UsbArrival("/sys/devices/test/usb1/1-4")), 0);
  EXPECT_TRUE(Eventually([&] { return Listings() > seen; }));
  const int control = tablet.Keep(AcceptWithin(tablet.ControlListener()));
  EXPECT_GE(control, 0) << "the listed tablet got no control connection";
  EXPECT_TRUE(ZelnorCore_Client_FindByUSBDeviceID("SER"));
}

INSTANTIATE_TEST_SUITE_P(Adb, AdbWatcher, ::testing::Values(Kind::Adb),
                         [](const ::testing::TestParamInfo<Kind>&) { return std::string("adb"); });

// The real adb with a device speaking the adb transport, attached by `adb connect`: the core
// brings the tablet behind it to READY.
TEST(RealAdb, ATabletBehindTheRealAdbBecomesReady) {
  if (access("/usr/bin/adb", X_OK) != 0) GTEST_SKIP() << "adb is not installed";
  const char* bin = getenv("ZELNOR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string home = TempDir("home");
  // A private server and key folder; the other tests of this process get theirs back.
  struct Env {
    std::string name, old;
    bool had;
  };
  std::vector<Env> saved;
  for (const char* name : {"HOME", "ANDROID_ADB_SERVER_PORT", "ZELNOR_ADB"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  struct Restore {
    std::vector<Env>* env;
    ~Restore() {
      for (const Env& e : *env) e.had ? setenv(e.name.c_str(), e.old.c_str(), 1) : unsetenv(e.name.c_str());
    }
  } restore{&saved};
  setenv("HOME", home.c_str(), 1);
  setenv("ANDROID_ADB_SERVER_PORT", "15437", 1);
  setenv("ZELNOR_ADB", "/usr/bin/adb", 1);
  Tablet tablet("r");
  int out = -1;
  const pid_t adbd = SpawnWithStdout({std::string(bin) + "/fakes/fake_adbd", "--listen", "127.0.0.1:15555", "--folder",
                                      tablet.Folder()},
                                     &out);
  ASSERT_GT(adbd, 0);
  // However the test ends: no adb server, no device, no folder left.
  struct Cleanup {
    pid_t adbd;
    int out;
    std::string home;
    ~Cleanup() {
      Shell("/usr/bin/adb kill-server");
      kill(adbd, SIGTERM);
      waitpid(adbd, nullptr, 0);
      close(out);
      Shell("rm -rf '" + home + "'");
    }
  } cleanup{adbd, out, home};
  std::string ready;
  char c;
  while (ready.size() < 6 && Readable(out, 20000) && read(out, &c, 1) == 1) ready += c;
  ASSERT_EQ(ready, "READY\n");
  Shell("/usr/bin/adb start-server");
  Shell("/usr/bin/adb connect 127.0.0.1:15555");  // exits 0 even when it fails: the list tells
  EXPECT_TRUE(Eventually([] { return Shell("/usr/bin/adb devices").find("127.0.0.1:15555\tdevice") != std::string::npos; }))
      << Shell("/usr/bin/adb devices");

  Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
  {
    std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
    Global.MaxClient = 1;
  }
  ASSERT_EQ(ZelnorCore_StartPortIoThread(), 0);
  ASSERT_EQ(ZelnorCore_USB_Init(), 0);
  const int control = tablet.Keep(AcceptWithin(tablet.ControlListener(), 30000));
  EXPECT_GE(control, 0) << "no control connection through the real adb";
  if (control >= 0) {
    for (uint32_t type : kTypes) EXPECT_EQ(tablet.Ask(control, type).answer, kAnswerOpen) << type;
    ClientPtr client = ZelnorCore_Client_FindByUSBDeviceID("127.0.0.1:15555");
    ASSERT_TRUE(client);
    EXPECT_TRUE(Eventually([&] { return client->ClientState == CLIENT_STATE_READY; }));
    EXPECT_EQ(client->ClientNetworkType, CLIENT_NETWORK_ADB_USB);
  }

  ZelnorCore_Adb_StopScan();
  ZelnorCore_Client_USBC_MonitoringThreadStopAll();
  ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
  ZelnorCore_Socket_DisconnectAll();
  ZelnorCore_Socket_CloseAllConnections();
  ZelnorCore_StopIoServices();
  ZelnorCore_Socket_RemoveAllClientConnectionList();
  ZelnorCore_Client_RemoveAll();
  const std::string forwards = Shell("/usr/bin/adb forward --list");
  EXPECT_EQ(forwards.find("tcp:"), std::string::npos) << forwards;
}

}  // namespace

namespace {

// The whole core with simulated displays and screen, its tablets on USB cables through the fake
// adb, each tablet a simulator behind a folder of port sockets.
class AdbStream : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"ZELNOR_CURSOR", "sim"},
                                      {"ZELNOR_AUDIO", "sim"},
                                      {"ZELNOR_CAPTURE", "sim"},
                                      {"ZELNOR_WINVER", "6.1"},
                                      {"ZELNOR_ADB", nullptr},
                                      {"FAKE_ADB_HOME", nullptr}}) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? old : "", old != nullptr});
      if (value) setenv(name, value, 1);
    }
    core_test::WithoutHelperService();
    home_ = TempDir("as");
    const char* bin = getenv("ZELNOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // A copy of its own, as for the USB tablets above, under another name: a core running
    // elsewhere on this machine without ZELNOR_ADB takes every process called adb for its
    // adb server, and restarts that by killing them all, forwards and all.
    std::filesystem::create_directories(home_ + "/bin");
    adb_ = home_ + "/bin/stream-adb";
    std::filesystem::copy_file(std::string(bin) + "/fakes/adb/adb", adb_,
                               std::filesystem::copy_options::overwrite_existing);
    setenv("ZELNOR_ADB", adb_.c_str(), 1);
    setenv("FAKE_ADB_HOME", home_.c_str(), 1);
    WriteDevices();
    // One small display: the frames cost little to capture, encode and decode.
    zelnor::platform::DisplaySnapshot model;
    model.adapters.push_back(zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 320, 240}, true));
    zelnor::platform::SetSimDisplayModel(model);
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) ZelnorCore_Cleanup();
    zelnor::platform::SetSimDisplayModel({});
    const std::string left = Shell("'" + adb_ + "' forward --list");
    EXPECT_EQ(left.find("tcp:"), std::string::npos) << left;
    Shell("'" + adb_ + "' kill-server");
    Shell("rm -rf '" + home_ + "'");
    for (const Env& e : saved_) e.had ? setenv(e.name.c_str(), e.old.c_str(), 1) : unsetenv(e.name.c_str());
  }

  // adb lists the plugged tablets; the scan looks again as on a USB arrival or removal.
  void WriteDevices() {
    std::string text;
    for (const auto& [serial, folder] : plugged_) text += serial + "\tdevice\t" + folder + "\n";
    const std::string tmp = home_ + "/devices.conf.tmp";
    std::ofstream out(tmp);
    out << text;
    out.close();
    // An empty list (a full disk) would unplug every tablet.
    ASSERT_TRUE(out) << "cannot write " << tmp;
    ASSERT_EQ(rename(tmp.c_str(), (home_ + "/devices.conf").c_str()), 0) << tmp;
    if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
  }
  void Plug(const std::string& serial, const std::string& folder) {
    plugged_.emplace_back(serial, folder);
    WriteDevices();
  }

  // Plugs a tablet in at folder, connects its ports and starts it on the first display.
  void StartOverUsb(tablet_sim::TabletSim& sim, tablet_sim::UsbLink& link, const std::string& serial,
                    const std::string& folder) {
    ASSERT_EQ(link.Open(folder), tablet_sim::TSIM_OK) << link.LastError();
    Plug(serial, folder);
    ConnectAndStart(sim, link);
  }
  // For a plugged tablet whose link is open.
  void ConnectAndStart(tablet_sim::TabletSim& sim, tablet_sim::UsbLink& link) {
    tablet_sim::UsbOptions options;
    // The USB I/O thread answers after the adb runs queued before (other tablets' forwards
    // coming and going).
    options.timeoutMs = 15000;
    ASSERT_EQ(link.ConnectPorts(&sim, options), tablet_sim::TSIM_OK) << link.LastError();
    uint32_t autoAdmission = 0;
    ASSERT_EQ(sim.Certify(&autoAdmission), 0) << sim.LastError();
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"usb tablet", u"1234", &result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.SetDevice(tablet_sim::DeviceInfo{}, &result), 0) << sim.LastError();
    tablet_sim::ServerInfo info;
    ASSERT_EQ(sim.GetSrvInfo(&info), 0) << sim.LastError();
    ASSERT_FALSE(info.displays.empty());
    const auto monitor = static_cast<uint16_t>(info.displays.front().monitorIndex);
    ASSERT_EQ(sim.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.Start(&result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
  }

  struct Env {
    std::string name, old;
    bool had;
  };
  std::vector<Env> saved_;
  std::string home_, adb_;
  std::vector<std::pair<std::string, std::string>> plugged_;
  bool started_ = false;
};

// Tablets that vanish while frames are written to them, by reset and by orderly close, each
// then unplugged, while another tablet on a cable streams the same display: nothing is torn
// from under a writer, the other tablet's frames keep coming, and nothing is left behind.
TEST_F(AdbStream, TabletsVanishingMidFrameLeaveTheOtherStreaming) {
  // Four at a time: the core's adb scans and port connections serve them together.
  constexpr int kBatch = 4;
#ifdef ZELNOR_TEST_TSAN
  // Each adb run takes several times as long; the race detector needs no collision to see a race.
  constexpr int kRounds = 13;
#else
  constexpr int kRounds = 50;
#endif
  ASSERT_EQ(ZelnorCore_SetMaxClient(1 + kBatch), 0);
  ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
  tablet_sim::TabletSim streaming([](const std::string&) {});
  tablet_sim::UsbLink streamingLink([](const std::string&) {});
  ASSERT_EQ(streaming.EnableVideo(), 0);
  StartOverUsb(streaming, streamingLink, "STREAMING", home_ + "/streaming");
  ASSERT_FALSE(HasFatalFailure());
  ZELNOR_TUNING_SETTING tuning{};
  tuning.FixedDelayTime = 0;
  tuning.ScreenChangeDetect = 0;  // every frame is sent
  tuning.FrameLimit = 30;
  tuning.AudioFetchCnt = 4;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &tuning), 0);
  auto moreFrames = [&](uint64_t more) {
    const uint64_t target = streaming.VideoStats().framesDecoded + more;
    return streaming.WaitFrames(target, 20000) == 0;
  };
  ASSERT_TRUE(moreFrames(3)) << streaming.LastError();
  const int descriptors = core_test::CountEntries("/proc/self/fd");
  const int threads = core_test::CountEntries("/proc/self/task");

  struct Vanishing {
    tablet_sim::TabletSim sim{[](const std::string&) {}};
    tablet_sim::UsbLink link{[](const std::string&) {}};
    std::string serial;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    {
      std::vector<std::unique_ptr<Vanishing>> batch;
      for (int k = 0; k < kBatch; ++k) {
        auto& v = *batch.emplace_back(std::make_unique<Vanishing>());
        v.serial = "VANISH" + std::to_string(round * kBatch + k);
        const std::string folder = home_ + "/" + v.serial;
        ASSERT_EQ(v.link.Open(folder), tablet_sim::TSIM_OK) << v.link.LastError();
        plugged_.emplace_back(v.serial, folder);
      }
      WriteDevices();
      for (auto& v : batch) {
        ConnectAndStart(v->sim, v->link);
        ASSERT_FALSE(HasFatalFailure()) << v->serial;
      }
      // Gone at some point of a frame's write (the frames come every 33 ms), by reset or by
      // orderly close, then unplugged.
      for (int k = 0; k < kBatch; ++k) {
        const int n = round * kBatch + k;
        std::this_thread::sleep_for(std::chrono::milliseconds(n % 7 * 5));
        if (n % 2 == 0)
          batch[k]->sim.Drop();
        else
          batch[k]->sim.Stop(0);
      }
      for (auto& v : batch) std::erase_if(plugged_, [&](const auto& p) { return p.first == v->serial; });
      WriteDevices();
      for (auto& v : batch)
        ASSERT_TRUE(Eventually([&] { return !ZelnorCore_Client_FindByUSBDeviceID(v->serial); },
                               std::chrono::seconds(20)))
            << v->serial << " still has a client";
    }
    ASSERT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 1);
    if (round % 3 == 2) {
      ASSERT_TRUE(moreFrames(3)) << streaming.LastError();
    }
  }
  ASSERT_TRUE(moreFrames(3)) << streaming.LastError();
  EXPECT_EQ(streaming.ViolationCount(), 0u) << ::testing::PrintToString(streaming.Violations());
  EXPECT_TRUE(Eventually(
      [&] {
        // Fewer descriptors may be open than at the start: an adb run or a retry in flight then.
        return core_test::CountEntries("/proc/self/fd") <= descriptors &&
               core_test::CountEntries("/proc/self/task") == threads;
      },
      std::chrono::seconds(20)))
      << "descriptors " << core_test::CountEntries("/proc/self/fd") << " (" << descriptors << " before), threads "
      << core_test::CountEntries("/proc/self/task") << " (" << threads << " before)";
}

}  // namespace
