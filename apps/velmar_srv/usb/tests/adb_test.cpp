// The server's adb transport against a private copy of the fake adb: the device listing, the
// forwards' command lines, the enumeration thread's reports and the connect thread's answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adb_tools.h"
#include "dbgout/dbgout.h"
#include "fake_adb_peer.h"
#include "proc_files.h"
#include "srv_adb.h"
#include "srv_test_util.h"
#include "velmar/velmar_protocol.h"
#include "wait_until.h"
#include "zelnor/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// --- the pure helpers --------------------------------------------------------------------------

struct DiffCase {
  // Names the generated test, so it has to be unique in the suite and made of letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> current, previous;
  // The expected reports in their order: the serial with 1 for a device that came, 0 for one that
  // went.
  std::vector<std::pair<std::string, uint32_t>> changes;
};

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, ListsWhatCameAndWent) {
  const DiffCase& c = GetParam();
  // The list starts with a leftover entry, so each case also proves that the function clears its
  // output, even when nothing changed.
  std::vector<__ADB_ENUM_DEVICE_INFO> out = {{"stale", 1}};
  EXPECT_EQ(DiffAdbDeviceLists(c.current, c.previous, &out), c.changes.empty() ? FALSE : TRUE);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& e : out) got.emplace_back(e.serial, e.status);
  EXPECT_EQ(got, c.changes);
}

// The cases fix the comparison rules: serials match without regard to case but over their whole
// length, so "ABC" and "ABC1" are two devices and exchanging one for the other gives two changes.
INSTANTIATE_TEST_SUITE_P(
    Adb, Diff,
    ::testing::Values(DiffCase{"FirstListing", {"A", "B"}, {}, {{"A", 1}, {"B", 1}}},
                      DiffCase{"Unchanged", {"A"}, {"A"}, {}},
                      DiffCase{"CaseDoesNotCount", {"abc1"}, {"ABC1"}, {}},
                      DiffCase{"PrefixIsAnotherDevice", {"ABC1"}, {"ABC"}, {{"ABC", 0}, {"ABC1", 1}}},
                      // The gone ones first, then the new ones.
                      DiffCase{"GoneThenNew", {"B", "C"}, {"A", "B"}, {{"A", 0}, {"C", 1}}},
                      DiffCase{"AllGone", {}, {"A", "B"}, {{"A", 0}, {"B", 0}}},
                      DiffCase{"NothingEither", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdbPorts, FreePortAndFallbackRange) {
  const int port = FindFreeLocalPort();
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
  // The extremes start at the opposite ends so that the first draw replaces them.
  int lowest = 65535, highest = 0;
  // The range 49152 to 65534 has 16383 ports, so 200000 draws give about 12 per port and some 1200
  // in each 100-port corner. A uniform generator therefore practically cannot miss the two corner
  // checks below.
  for (int i = 0; i < 200000; ++i) {
    const int p = ZelnorAdb_RandomLocalPort();
    lowest = std::min(lowest, p);
    highest = std::max(highest, p);
  }
  EXPECT_GE(lowest, 49152);
  EXPECT_LE(highest, 65534);
  EXPECT_LT(lowest, 49152 + 100);  // the range is used, not one corner of it
  EXPECT_GT(highest, 65534 - 100);
}

TEST(AdbPorts, TypeNames) {
  // The values 7 and 0xFFFFFFFF lie past the last known type and check that the lookup falls back
  // to a name for both the nearest and the largest one.
  const std::map<uint32_t, std::string> names = {
      {0, "VELMAR_PORT_TYPE_USBC"}, {1, "VELMAR_PORT_TYPE_BROADCAST"}, {2, "VELMAR_PORT_TYPE_CONTROL"},
      {3, "VELMAR_PORT_TYPE_DATA"}, {4, "VELMAR_PORT_TYPE_SOUND"},     {5, "VELMAR_PORT_TYPE_HID"},
      {6, "VELMAR_PORT_TYPE_CURSOR"}, {7, "UNKNOWN"},                  {0xFFFFFFFF, "UNKNOWN"}};
  for (const auto& [type, name] : names) EXPECT_EQ(GetPortTypeName(type), name) << type;
}

TEST(AdbRecord, ForwardsCloseInTheirOrder) {
  SrvAdbDevice device;
  device.usbcLocalPort = 100;
  // localPorts starts at type 2, hence the subtraction. The port numbers are 100 plus the type,
  // which makes the expected order below readable: USBC, control, cursor, data, HID, sound.
  device.localPorts[VELMAR_PORT_TYPE_CONTROL - 2] = 102;
  device.localPorts[VELMAR_PORT_TYPE_DATA - 2] = 103;
  device.localPorts[VELMAR_PORT_TYPE_HID - 2] = 105;
  device.localPorts[VELMAR_PORT_TYPE_CURSOR - 2] = 106;
  device.localPorts[VELMAR_PORT_TYPE_SOUND - 2] = 104;
  EXPECT_EQ(device.ForwardsInCloseOrder(), (std::vector<int32_t>{100, 102, 106, 103, 105, 104}));
  // A port of 0 means no forward, and the list has to leave it out instead of passing 0 on to be
  // removed.
  device.localPorts[VELMAR_PORT_TYPE_DATA - 2] = 0;
  EXPECT_EQ(device.ForwardsInCloseOrder(), (std::vector<int32_t>{100, 102, 106, 105, 104}));
}

// --- against the fake adb ----------------------------------------------------------------------

// The window as the USB threads see it.
class FakeHost : public SrvUsbHost {
 public:
  bool TabletConnected() override { return tablet; }
  bool GoogleConnected() override { return google; }
  bool UsbDeviceConnected() override { return usb; }
  uint32_t ActiveDeviceId() override { return 0; }
  std::string ActiveDeviceStr() override {
    // The serial is a string written by the USB threads and read by the test, so it needs the
    // mutex; the flags beside it are atomics and do without.
    std::lock_guard<std::mutex> lock(mu);
    return active;
  }
  void ClaimUsbmuxd(uint32_t) override {}
  // Like a real claim, this records the serial and also marks the USB connection as up; the
  // refusal cases rely on both effects.
  void ClaimAdb(const std::string& serial) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      active = serial;
    }
    usb = true;
  }
  void SetUSBMUXDConnected(BOOL) override {}
  void SetUSBADBConnected(BOOL on) override { usb = on != 0; }
  void DisableAutoConnectControls(BOOL) override { disabled = true; }
  size_t UsbmuxdRecordCount() override { return 0; }
  bool HasUsbmuxdRecord(uint32_t) override { return false; }
  size_t AdbRecordCount() override { return 0; }

  // Atomic because the test changes them while a connect thread is reading them.
  std::atomic<bool> tablet{false}, google{false}, usb{false}, disabled{false};
  std::mutex mu;
  std::string active;
};

class AdbServer : public fake_adb_peer::FakeAdbTest {
 protected:
  void SetUp() override {
    FakeAdbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The links point at members of the fixture. A test therefore has to stop its thread before
    // the fixture is destroyed.
    links_.poster = &poster_;
    links_.host = &host_;
  }
  void TearDown() override {
    // An empty home_ means that the base set up no fake adb, so there is none to stop.
    if (home_.empty()) return;
    fake_adb_peer::StopFakeAdb(fake_);
  }

  // Each device is one line of serial, state and tablet folder, separated by tabs. The file is
  // replaced in one step, so the fake adb does not read a half-written list while a thread is
  // polling it.
  void SetDevices(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::string text;
    for (const auto& [serial, state] : devices) text += serial + "\t" + state + "\t" + tablet_ + "\n";
    fake_adb_peer::WriteAtomically(home_ + "/devices.conf", text);
  }
  // The forward commands of the argv log.
  std::vector<Args> ForwardCommands() {
    // Runs of "forward --list" are queries that change nothing, and they are left out so that the
    // tests can count and compare the commands that matter.
    std::vector<Args> out;
    for (Args& a : fake_adb_peer::ReadArgvLog(home_ + "/argv.log"))
      if (std::find(a.begin(), a.end(), "forward") != a.end() &&
          std::find(a.begin(), a.end(), "--list") == a.end())
        out.push_back(std::move(a));
    return out;
  }

  // Declared before links_, and so destroyed after it.
  srv_test::RecordingPoster poster_;
  FakeHost host_;
  SrvAdbLinks links_;
};

TEST_F(AdbServer, ListingCountsEveryStateAndWritesDevicesTxt) {
  SetDevices({{"SER1", "device"}, {"ser2", "offline"}, {"SER3", "unauthorized"}});
  std::vector<std::string> serials;
  ASSERT_EQ(GetDeviceListFromCmdLine(&serials), TRUE);
  // Offline and unauthorized devices are listed as well, in adb's order and with their letter case
  // kept.
  EXPECT_EQ(serials, (std::vector<std::string>{"SER1", "ser2", "SER3"}));
  std::string folder;
  ASSERT_TRUE(DlGetLogFolder(&folder));
  EXPECT_NE(zelnor_test::ReadAll(folder + "/devices.txt").find("ser2\toffline"), std::string::npos);

  SetDevices({});
  // The vector still holds the three serials from before, so this also checks that an empty
  // listing clears it.
  EXPECT_EQ(GetDeviceListFromCmdLine(&serials), FALSE);
  EXPECT_TRUE(serials.empty());

  // Without adb there is no listing.
  setenv("ZELNOR_ADB", (home_ + "/missing").c_str(), 1);
  // The capture starts just before the call, so the text it finds comes from this run.
  srv_test::LogCapture log;
  EXPECT_EQ(GetDeviceListFromCmdLine(&serials), FALSE);
  EXPECT_NE(log.Stop().find("[LaunchAdbDevices] error: adb file not found"), std::string::npos);
}

TEST_F(AdbServer, ForwardTakesTheSerialAsOneArgument) {
  // A shell would split this serial at the semicolon and run "touch x". Passed as one argument, it
  // is just an odd name.
  const std::string serial = "a;touch x";
  SetDevices({{serial, "device"}});
  const int port = ChooseLocalPort();
  ASSERT_EQ(adb_forward(serial, port, 5110), TRUE);
  const std::vector<Args> forwards = ForwardCommands();
  ASSERT_FALSE(forwards.empty());
  // The log keeps the arguments apart, so equality here shows that the serial arrived whole, blank
  // and semicolon included.
  EXPECT_EQ(forwards.back(), (Args{"-s", serial, "forward", "tcp:" + std::to_string(port), "tcp:5110"}));
  std::string folder;
  ASSERT_TRUE(DlGetLogFolder(&folder));
  // If a shell had seen the serial, a file named x would exist in the working directory of the
  // command. The log folder and the test's own directory are both checked.
  EXPECT_NE(access((folder + "/x").c_str(), F_OK), 0);
  EXPECT_NE(access("x", F_OK), 0);
  ASSERT_EQ(Forwards().size(), 1u);
  ASSERT_EQ(adb_removeForward(port), TRUE);
  EXPECT_TRUE(Forwards().empty());
  // A forward to a device adb does not list fails.
  EXPECT_EQ(adb_forward("absent", ChooseLocalPort(), 5110), FALSE);
}

// The enumeration: a device that comes is forwarded and reported once; one that goes is
// reported after the next USB change.
TEST_F(AdbServer, EnumerationReportsComingAndGoing) {
  // The event has to be in links_ before the thread starts, since the thread uses these same
  // links.
  links_.deviceEvent = std::make_shared<SrvUsbDeviceEvent>();
  SetDevices({{"SER1", "device"}});
  SrvThread thread({L"StopThread_USBADBEnumerate", L"m_pThread_USBADBEnumerate", "usbadb_enum"}, 15s);
  ASSERT_TRUE(thread.Start([this](SrvThreadRun& run) { USBADB_EnumerateThread(run, links_); }));
  ASSERT_TRUE(poster_.WaitFor(UM_SRV_USBADB_CONNECTED, 1));
  std::vector<srv_test::RecordingPoster::Posted> posted = poster_.Take();
  ASSERT_EQ(posted.size(), 1u);
  // Posted records travel as their base type; the cast checks that the message carries a device
  // record and not another kind.
  auto* record = dynamic_cast<SrvAdbDeviceRecord*>(posted[0].record.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->device->serial, "SER1");
  EXPECT_EQ(record->device->usbcRemotePort, 5110);
  const int32_t port = record->device->usbcLocalPort;
  EXPECT_GT(port, 0);
  const std::vector<Args> forwards = ForwardCommands();
  // Exactly one command: the device was forwarded once, although the thread may have listed it
  // more than once by now.
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0], (Args{"-s", "SER1", "forward", "tcp:" + std::to_string(port), "tcp:5110"}));

  // Attached still, and no USB change: nothing more.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(poster_.Take().size(), 0u);

  SetDevices({});
  // Changing the list is not enough. The event stands for the USB change that makes the thread
  // look again.
  links_.deviceEvent->Set();
  ASSERT_TRUE(poster_.WaitFor(UM_SRV_USBADB_DISCONNECTED, 1));
  posted = poster_.Take();
  ASSERT_EQ(posted.size(), 1u);
  record = dynamic_cast<SrvAdbDeviceRecord*>(posted[0].record.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->device->serial, "SER1");
  EXPECT_EQ(thread.Stop(), SrvThread::StopResult::kClosed);
  // The forward made for the device is taken down by the test, using the port saved before the
  // records were replaced.
  adb_removeForward(port);
}

// A tablet behind the forwards: its control port and the ports it asks for.
class AdbConnect : public AdbServer {
 protected:
  void SetUp() override {
    AdbServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetDevices({{kSerial, "device"}});
    // The fake adb leads a forward for device port 5110 to this socket, so it has to be listening
    // before the connect thread starts.
    control_ = std::make_unique<fake_adb_peer::UnixListener>(tablet_ + "/port-5110");
    ASSERT_TRUE(control_->ok());
    record_ = std::make_unique<SrvAdbDeviceRecord>();
    record_->device->serial = kSerial;
    // The record and its forward are made by hand, as the enumeration thread would deliver them,
    // so these tests need no enumeration.
    record_->device->usbcLocalPort = ChooseLocalPort();
    ASSERT_EQ(adb_forward(kSerial, record_->device->usbcLocalPort, 5110), TRUE);
  }
  void TearDown() override {
    // The record is missing when SetUp ended early. Otherwise the order matters: the thread stops
    // first, so that it adds no forward while they are being removed, and the fake adb is stopped
    // last because the removals need it.
    if (record_) {
      record_->connectThread.Stop();
      for (int32_t port : record_->device->ForwardsInCloseOrder()) adb_removeForward(port);
      record_.reset();
    }
    AdbServer::TearDown();
  }

  // Starts the thread and takes its control connection at the tablet.
  void Connect() {
    // An ASSERT in a helper leaves the helper and not the test, which is why callers check
    // HasFatalFailure() after Connect().
    ASSERT_TRUE(SrvAdbStartConnectThread(*record_, links_));
    tabletControl_.reset(control_->Accept());
    ASSERT_GE(tabletControl_.get(), 0);
  }

  static std::string ConnectPort(uint32_t port, uint32_t type) {
    // The 8 is the payload length: two 32-bit fields, port and then type. With the 10-byte header
    // the request is 18 bytes.
    VELMAR_HEADER h{VELMAR_PROTOCOL_VERSION, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONNECT_PORT, 8};
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.append(reinterpret_cast<const char*>(&port), 4);
    bytes.append(reinterpret_cast<const char*>(&type), 4);
    return bytes;
  }
  static std::string Answer(uint8_t result, int32_t error) {
    // The answer repeats the request's version and type bytes and has length 5, so it is 15 bytes
    // in all, the number the tests ask Receive for.
    VELMAR_HEADER h{VELMAR_PROTOCOL_VERSION, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONNECT_PORT, 5};
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += static_cast<char>(result);
    bytes.append(reinterpret_cast<const char*>(&error), 4);
    return bytes;
  }

  static constexpr const char* kSerial = "R58M123ABC";
  std::unique_ptr<fake_adb_peer::UnixListener> control_;
  std::unique_ptr<SrvAdbDeviceRecord> record_;
  zelnor::platform::UniqueFd tabletControl_;
};

bool SendBytes(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Up to want bytes, or fewer when nothing more comes within 10 s.
std::string Receive(int fd, size_t want, int limitMs = 10000) {
  std::string got;
  timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
  // The limit applies to each recv and not to the whole call, so data that trickles in can take
  // longer than limitMs in total.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.size() < want) {
    char buffer[256];
    // Asking for no more than is still missing leaves later bytes in the socket for the next call.
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
    // A signal (an adb run of the fake ending) is no end of the wait.
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream and a time-out both stop here, so an empty result alone does not tell
    // them apart.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// A CONNECT_PORT, sent in two pieces, is answered once; the port gets its own forward, whose
// connection reaches the tablet and is posted with its type.
TEST_F(AdbConnect, ConnectPortForwardsAndPostsTheSocket) {
  fake_adb_peer::UnixListener sound(tablet_ + "/port-5114");
  ASSERT_TRUE(sound.ok());
  // Counted after the sound listener exists and before the thread runs, so that both counts
  // include the same fixture descriptors.
  const size_t descriptorsBefore = zelnor_test::OpenDescriptors();
  Connect();
  if (HasFatalFailure()) return;
  const std::string request = ConnectPort(5114, VELMAR_PORT_TYPE_SOUND);
  // Five bytes end inside the 10-byte header, so the thread has to keep the fragment until the
  // rest arrives.
  ASSERT_TRUE(SendBytes(tabletControl_.get(), request.substr(0, 5)));
  // The pause makes it likely that the thread reads the first piece by itself before the second is
  // sent.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(SendBytes(tabletControl_.get(), request.substr(5)));
  EXPECT_EQ(Receive(tabletControl_.get(), 15), Answer(1, 0));
  zelnor::platform::UniqueFd tabletSound(sound.Accept());
  ASSERT_GE(tabletSound.get(), 0);

  ASSERT_TRUE(poster_.WaitFor(UM_SRV_USBADB_PORT_CONNECTED, 1));
  std::vector<srv_test::RecordingPoster::Posted> posted = poster_.Take();
  ASSERT_EQ(posted.size(), 1u);
  auto* socket = dynamic_cast<SrvPostedSocket*>(posted[0].record.get());
  ASSERT_NE(socket, nullptr);
  // The posted socket is the tablet's sound connection.
  ASSERT_TRUE(SendBytes(socket->fd, "pcm"));
  EXPECT_EQ(Receive(tabletSound.get(), 3), "pcm");

  const int32_t soundPort = record_->device->localPorts[VELMAR_PORT_TYPE_SOUND - 2];
  EXPECT_GT(soundPort, 0);
  const std::vector<Args> forwards = ForwardCommands();
  ASSERT_FALSE(forwards.empty());
  EXPECT_EQ(forwards.back(), (Args{"-s", kSerial, "forward", "tcp:" + std::to_string(soundPort), "tcp:5114"}));
  // One forward for the control port from SetUp, one for the sound port.
  EXPECT_EQ(Forwards().size(), 2u);
  EXPECT_TRUE(host_.usb);
  EXPECT_EQ(host_.ActiveDeviceStr(), kSerial);
  EXPECT_TRUE(host_.disabled);

  // The close: the thread ends, the forwards go, and no descriptor stays.
  posted.clear();
  tabletSound.reset();
  // The thread has to end before its forwards are removed and the descriptors are counted, or
  // either could still change.
  EXPECT_EQ(record_->connectThread.Stop(), SrvThread::StopResult::kClosed);
  for (int32_t port : record_->device->ForwardsInCloseOrder()) EXPECT_EQ(adb_removeForward(port), TRUE);
  EXPECT_TRUE(Forwards().empty());
  // The thread closed its control connection: the tablet sees its end.
  EXPECT_EQ(Receive(tabletControl_.get(), 1), "");
  // The test's own end of the control connection was opened after the first count, so it has to be
  // closed before the second.
  tabletControl_.reset();
  EXPECT_EQ(zelnor_test::OpenDescriptors(), descriptorsBefore);
}

struct RefusalCase {
  const char* name;
  bool tablet, google;
  std::string active;  // another tablet's claim when not empty
};

class AdbRefusal : public AdbConnect, public ::testing::WithParamInterface<RefusalCase> {};

// Another client holds the connection: the answer is {0, 9}, nothing is forwarded, and the
// refusal stays after that client left.
TEST_P(AdbRefusal, RefusesWhileAnotherHoldsTheConnection) {
  const RefusalCase& c = GetParam();
  host_.tablet = c.tablet;
  host_.google = c.google;
  // ClaimAdb also sets the usb flag, so the host reports another device as active and connected,
  // not just a foreign serial.
  if (!c.active.empty()) host_.ClaimAdb(c.active);
  Connect();
  if (HasFatalFailure()) return;
  // The forward for the control port is already in the log, so the test compares with this count
  // and not with zero.
  const size_t forwardsBefore = ForwardCommands().size();
  ASSERT_TRUE(SendBytes(tabletControl_.get(), ConnectPort(5113, VELMAR_PORT_TYPE_DATA)));
  EXPECT_EQ(Receive(tabletControl_.get(), 15), Answer(0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED));
  // All three reasons for a refusal are withdrawn, whichever the case used. The same request is
  // then refused again, because the thread remembers its first refusal.
  host_.tablet = false;
  host_.google = false;
  host_.SetUSBADBConnected(0);
  ASSERT_TRUE(SendBytes(tabletControl_.get(), ConnectPort(5113, VELMAR_PORT_TYPE_DATA)));
  EXPECT_EQ(Receive(tabletControl_.get(), 15), Answer(0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED));
  EXPECT_EQ(ForwardCommands().size(), forwardsBefore);
  // A refused request must not hand the window a socket either.
  EXPECT_EQ(poster_.Count(UM_SRV_USBADB_PORT_CONNECTED), 0u);
}

// One case for each way the connection can be taken: a tablet, a Google client, or another Android
// device that holds the USB claim.
INSTANTIATE_TEST_SUITE_P(Adb, AdbRefusal,
                         ::testing::Values(RefusalCase{"WifiTablet", true, false, ""},
                                           RefusalCase{"TunnelClient", false, true, ""},
                                           RefusalCase{"OtherAndroidTablet", false, false, "OTHER42"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port type outside 2-6 ends the thread without an answer and without a forward.
TEST_F(AdbConnect, UnknownTypeEndsTheThread) {
  Connect();
  if (HasFatalFailure()) return;
  const size_t forwardsBefore = ForwardCommands().size();
  // Type 7 is the first value above CURSOR (6), so it tests the upper edge of the accepted range.
  ASSERT_TRUE(SendBytes(tabletControl_.get(), ConnectPort(5117, 7)));
  EXPECT_EQ(Receive(tabletControl_.get(), 15), "");  // closed without an answer
  // The tablet sees the socket close slightly before the thread counts as ended, so the test waits
  // for that state instead of reading it once.
  EXPECT_TRUE(zelnor_test::WaitUntil([&] { return !record_->connectThread.Running(); }));
  EXPECT_EQ(ForwardCommands().size(), forwardsBefore);
}
}  // namespace
