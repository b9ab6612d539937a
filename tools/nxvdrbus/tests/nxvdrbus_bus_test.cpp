// The bus library against the in-process host with X input off: what is recorded, what is
// refused, and how handles behave.
#include <gtest/gtest.h>
#include <nxvdrbus/nxvdrbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

#include "devio/devio.h"
#include "devtree/devtree.h"
#include "hidbus/hidbus.h"
#include "nxvdrbus_host.h"
#include "nxvdrbus_keymap.h"
#include "nxvdrbus_x11.h"

// posix_spawn takes the environment explicitly; passing this one lets the child see the same
// variables as the test.
extern char** environ;

namespace {

namespace hidbus = zelnor::platform::hidbus;
namespace devio = zelnor::platform::devio;
namespace devtree = zelnor::platform::devtree;

// Reads the same clock as the host's stamps, so the two can be compared directly. The seconds are
// widened before multiplying to keep the product in 64 bits.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Copies the record's memory as it lies, for comparison with what the host recorded.
template <typename T>
std::vector<uint8_t> Bytes(const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return {p, p + sizeof rec};
}

// Gives each test a fresh record-only host and one open handle. A test that closes the handle
// itself must set handle_ to -1, or TearDown closes it a second time and fails.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nxvdrbus::HostOptions o;
    o.useX = false;
    // capacity_ is read here, so a derived fixture has to set it in its constructor; its own test
    // body would be too late.
    o.capacity = capacity_;
    host_ = nxvdrbus::BusHost::Start(o);
    ASSERT_NE(host_, nullptr);
    handle_ = NXVDRBusOpenDevice();
    ASSERT_NE(handle_, -1);
  }
  void TearDown() override {
    // The handle goes before the host, so the close is checked while the bus is still served.
    if (handle_ != -1) {
      EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
    }
    host_.reset();
  }

  // Sequences start at 1, so asking from 0 returns whatever the ring still holds. It uses EXPECT
  // because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
  std::vector<hidbus::RecordedReport> All() {
    std::vector<hidbus::RecordedReport> out;
    EXPECT_EQ(hidbus::ReadReports(handle_, 0, &out), 0);
    return out;
  }

  size_t capacity_ = 4096;
  std::unique_ptr<nxvdrbus::BusHost> host_;
  intptr_t handle_ = -1;
};

// Uses no fixture, as the point is that no host is running; a host serving the same name elsewhere
// would make this fail.
TEST(BusClient, OpenWithoutHostFailsWithMinusOne) {
  EXPECT_EQ(NXVDRBusOpenDevice(), -1);
}

// The library reports failures as negated device error codes, while a failed open is plain -1. For
// closing -1 itself the test requires just a negative result.
TEST(BusClient, CallsOnAHandleThatIsNotOpenFail) {
  NXVDRBUS_KEYBOARD_DATA kb{NXVDRBUS_KIND_KEYBOARD, 0, 0, {}};
  EXPECT_EQ(NXVDRBusSetKeyboardData(0x7777, &kb), -static_cast<int>(devio::kErrorInvalidHandle));
  EXPECT_EQ(NXVDRBusCloseDevice(0x7777), -static_cast<int>(devio::kErrorInvalidHandle));
  EXPECT_LT(NXVDRBusCloseDevice(-1), 0);
}

// Sends one record of each of the five kinds and reads them back in order. The field values mostly
// differ from one another, so swapped or truncated fields show up in the byte comparison.
TEST_F(BusTest, EveryReportIsRecordedByteForByteWithItsStamp) {
  NXVDRBUS_KEYBOARD_DATA kb{NXVDRBUS_KIND_KEYBOARD, NXVDRBUS_MOD_SHIFT | NXVDRBUS_MOD_GUI, 0, {0x0B, 0x2C, 0, 0, 0, 0x39}};
  NXVDRBUS_APMOUSE_DATA ap{NXVDRBUS_KIND_APMOUSE, 3, 1, 0x3FFF, 0x7FFF};
  NXVDRBUS_RPMOUSE_DATA rp{NXVDRBUS_KIND_RPMOUSE, 2, -5, 127, -1};
  NXVDRBUS_TOUCH_DATA touch{NXVDRBUS_KIND_TOUCH, 1, {{0xA1, 0xB2, 0x1234, 0x5678}, {0xC3, 0xD4, 0x0102, 0x0304}}, 2};
  NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY3");

  // Taken outside the calls, so each stamp must fall between the two readings.
  const uint64_t before = NowNs();
  ASSERT_EQ(NXVDRBusSetKeyboardData(handle_, &kb), 0);
  ASSERT_EQ(NXVDRBusSetAPMouseData(handle_, &ap), 0);
  ASSERT_EQ(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  ASSERT_EQ(NXVDRBusSetTouchData(handle_, &touch), 0);
  ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  const uint64_t after = NowNs();

  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want = {
      {NXVDRBUS_IOCTL_SET_KEYBOARD, Bytes(kb)},   {NXVDRBUS_IOCTL_SET_APMOUSE, Bytes(ap)},
      {NXVDRBUS_IOCTL_SET_RPMOUSE, Bytes(rp)},    {NXVDRBUS_IOCTL_SET_TOUCH, Bytes(touch)},
      {NXVDRBUS_IOCTL_SET_TOUCH_DEVICE, Bytes(dev)},
  };
  const auto got = All();
  ASSERT_EQ(got.size(), want.size());
  // Moves forward with each report, so the loop also checks that stamps do not run backwards in
  // sequence order.
  uint64_t prev = before;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].sequence, i + 1);
    EXPECT_EQ(got[i].code, want[i].first);
    EXPECT_EQ(got[i].bytes, want[i].second);
    EXPECT_GE(got[i].timeNs, prev);
    EXPECT_LE(got[i].timeNs, after);
    prev = got[i].timeNs;
  }
  // The wire layout itself, for the two records whose fields are easiest to get wrong.
  EXPECT_EQ(Bytes(ap), (std::vector<uint8_t>{2, 0, 0, 0, 3, 1, 0xFF, 0x3F, 0xFF, 0x7F}));
  // 0x1234 appears as 34 12, so fields are little-endian. The first X starts at byte 7, an odd
  // offset, which shows that the record has no padding: 18 bytes in total.
  EXPECT_EQ(Bytes(touch), (std::vector<uint8_t>{4, 0, 0, 0, 1, 0xA1, 0xB2, 0x34, 0x12, 0x78, 0x56,
                                                0xC3, 0xD4, 0x02, 0x01, 0x04, 0x03, 2}));
}

// A request given as raw bytes with the device error it must produce; the name becomes the suffix
// of the test's name.
struct BadRequest {
  const char* name;
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t error;
};

class BusBadRequest : public BusTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BusBadRequest, IsRefusedAndNotRecorded) {
  const BadRequest& c = GetParam();
  // Goes straight to the device call, because the library's typed functions take whole records and
  // could not send a wrong size.
  EXPECT_FALSE(devio::DeviceIoControl(handle_, c.code, c.in.data(), static_cast<uint32_t>(c.in.size()), nullptr, 0,
                                      nullptr));
  // Read before All(), whose own device calls could replace the last error.
  EXPECT_EQ(devio::LastError(), c.error);
  EXPECT_TRUE(All().empty());
}

// Each case breaks one rule. A keyboard record is 12 bytes, so 11 and 13 fail on size, while the
// 12-byte one starting with 2 has the right size and fails on its kind. Likewise 18 zero bytes fit
// a touch record but carry kind 0, and 2047 is one byte short of a touch-device record. An unknown
// code gives a different error from a malformed record.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusBadRequest,
    ::testing::Values(
        BadRequest{"KeyboardShort", NXVDRBUS_IOCTL_SET_KEYBOARD, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   devio::kErrorInvalidParameter},
        BadRequest{"KeyboardLong", NXVDRBUS_IOCTL_SET_KEYBOARD, std::vector<uint8_t>(13, 0),
                   devio::kErrorInvalidParameter},
        BadRequest{"KeyboardWrongKind", NXVDRBUS_IOCTL_SET_KEYBOARD, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   devio::kErrorInvalidParameter},
        BadRequest{"ApMouseAsRelative", NXVDRBUS_IOCTL_SET_RPMOUSE, {2, 0, 0, 0, 3, 0, 0, 0, 0, 0},
                   devio::kErrorInvalidParameter},
        BadRequest{"TouchWrongKind", NXVDRBUS_IOCTL_SET_TOUCH, std::vector<uint8_t>(18, 0),
                   devio::kErrorInvalidParameter},
        BadRequest{"TouchDeviceShort", NXVDRBUS_IOCTL_SET_TOUCH_DEVICE, std::vector<uint8_t>(2047, 0),
                   devio::kErrorInvalidParameter},
        BadRequest{"UnknownCode", NXVDRBUS_CTL_CODE(0x8FF), {}, devio::kErrorInvalidFunction}),
    [](const auto& info) { return std::string(info.param.name); });

// A null record gives the same error as a malformed one, and the empty recording shows that no
// report came of it.
TEST_F(BusTest, NullRecordsAreRefusedByTheLibrary) {
  EXPECT_EQ(NXVDRBusSetKeyboardData(handle_, nullptr), -static_cast<int>(devio::kErrorInvalidParameter));
  EXPECT_EQ(NXVDRBusSetTouchDevice(handle_, nullptr), -static_cast<int>(devio::kErrorInvalidParameter));
  EXPECT_TRUE(All().empty());
}

// An all-zero record has an empty monitor path. The call fails and binds nothing, yet the report
// is counted, unlike the malformed requests, which leave no trace.
TEST_F(BusTest, TouchDeviceNamingNoMonitorIsNotBound) {
  NXVDRBUS_TOUCH_DEVICE dev{};
  EXPECT_LT(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  NXVDRBUS_STATUS s{};
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.TouchBound, 0u);
  // Recorded all the same: the record is what the caller handed over.
  EXPECT_EQ(All().size(), 1u);

  // A later valid record binds normally, so the earlier failure does not linger.
  dev = hidbus::MakeTouchDevice("DUMMY1");
  EXPECT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.TouchBound, 1u);
}

TEST_F(BusTest, WithoutXReportsAreRecordedOnlyAndStatusSaysSo) {
  NXVDRBUS_STATUS s{};
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.Injecting, 0u);
  EXPECT_EQ(s.OpenHandles, 1u);
  // Button bits 0 and 1 stand for buttons 1 and 3. HeldButtons uses bit n - 1 for button n, hence
  // 0b101 below and not 0b11.
  NXVDRBUS_APMOUSE_DATA ap{NXVDRBUS_KIND_APMOUSE, 3, 3, 100, 200};
  ASSERT_EQ(NXVDRBusSetAPMouseData(handle_, &ap), 0);
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  // NextSequence is the number the next report will get, so it is one past the single report just
  // recorded.
  EXPECT_EQ(s.NextSequence, 2u);
  EXPECT_EQ(s.OldestSequence, 1u);
  // Held by the bus even without X, so that a later close lets go of them.
  EXPECT_EQ(s.HeldButtons, 0b101u);
}

// Button 1 ends up held through both handles and button 3 through one, so closing the second
// handle must release button 3 alone.
TEST_F(BusTest, ClosingAHandleReleasesItsButtonsButNotAnothers) {
  const intptr_t other = NXVDRBusOpenDevice();
  ASSERT_NE(other, -1);
  NXVDRBUS_APMOUSE_DATA left{NXVDRBUS_KIND_APMOUSE, 3, 1, 0, 0};
  NXVDRBUS_RPMOUSE_DATA right{NXVDRBUS_KIND_RPMOUSE, 2, 0, 0, 0};
  ASSERT_EQ(NXVDRBusSetAPMouseData(handle_, &left), 0);
  ASSERT_EQ(NXVDRBusSetRPMouseData(other, &right), 0);
  // This absolute report has bit 1 clear, yet button 3 is still expected below: a handle's
  // absolute and relative mouse buttons are tracked apart, and one does not release the other's.
  ASSERT_EQ(NXVDRBusSetAPMouseData(other, &left), 0);  // button 1 now held twice
  NXVDRBUS_STATUS s{};
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.OpenHandles, 2u);
  EXPECT_EQ(s.HeldButtons, 0b101u);

  ASSERT_EQ(NXVDRBusCloseDevice(other), 0);
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.OpenHandles, 1u);
  EXPECT_EQ(s.HeldButtons, 0b1u);  // still held through handle_
  // A closed handle value is refused even though the bus is still being served.
  EXPECT_LT(NXVDRBusSetAPMouseData(other, &left), 0);
}

class BusSmallRing : public BusTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the host starts with a ring of 8.
  BusSmallRing() { capacity_ = 8; }
};

// Twenty reports into 8 slots leave sequences 13 to 20.
TEST_F(BusSmallRing, KeepsTheNewestReportsAndSaysWhatWasLost) {
  for (uint16_t i = 1; i <= 20; ++i) {
    // X carries the loop counter, which equals the report's sequence, so a payload filed under the
    // wrong number is noticed.
    NXVDRBUS_APMOUSE_DATA ap{NXVDRBUS_KIND_APMOUSE, 3, 0, i, i};
    ASSERT_EQ(NXVDRBusSetAPMouseData(handle_, &ap), 0);
  }
  const auto got = All();
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sequence, 13 + i);
    NXVDRBUS_APMOUSE_DATA ap;
    ASSERT_EQ(got[i].bytes.size(), sizeof ap);
    // Copied out instead of cast, so the read does not depend on the alignment of the byte vector.
    std::memcpy(&ap, got[i].bytes.data(), sizeof ap);
    EXPECT_EQ(ap.X, 13 + i);
  }
  NXVDRBUS_STATUS s{};
  ASSERT_EQ(hidbus::GetStatus(handle_, &s), 0);
  EXPECT_EQ(s.OldestSequence, 13u);
  EXPECT_EQ(s.NextSequence, 21u);

  std::vector<hidbus::RecordedReport> tail;
  // The start is inclusive: from 19, with 20 the newest, gives two reports.
  ASSERT_EQ(hidbus::ReadReports(handle_, 19, &tail), 0);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].sequence, 19u);
}

TEST_F(BusTest, ReadingBackSpansSeveralRepliesWhenTheRecordsDoNotFitInOne) {
  // 2072 bytes per recorded touch-device record: 64 KiB holds 31 of them.
  const int n = 70;
  // At 31 records to a reply, 70 need three replies (31 + 31 + 8), so ReadReports has to carry on
  // from where the last one ended. The changing output name makes a skipped or repeated record
  // visible at the joins.
  for (int i = 0; i < n; ++i) {
    NXVDRBUS_TOUCH_DEVICE dev = hidbus::MakeTouchDevice("DUMMY" + std::to_string(i % 16));
    ASSERT_EQ(NXVDRBusSetTouchDevice(handle_, &dev), 0);
  }
  const auto got = All();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].sequence, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(got[i].bytes, Bytes(hidbus::MakeTouchDevice("DUMMY" + std::to_string(i % 16))));
  }

  // A reply room too small for even one record is an error, not an empty answer.
  uint64_t from = 1;
  // 100 bytes is far below the 2072 that the first record needs.
  std::vector<uint8_t> small(100);
  uint32_t ret = 0;
  EXPECT_FALSE(devio::DeviceIoControl(handle_, NXVDRBUS_IOCTL_READ_REPORTS, &from, sizeof from, small.data(),
                                      static_cast<uint32_t>(small.size()), &ret));
  EXPECT_EQ(devio::LastError(), devio::kErrorInsufficientBuffer);
}

// The device node's life follows the host's: present and running while it serves, gone after Stop,
// when opening the bus fails as well.
TEST_F(BusTest, PublishesTheTouchCollectionWhileServing) {
  devtree::DevNode node;
  ASSERT_EQ(devtree::Get(hidbus::kTouchInstanceId, &node), 0);
  EXPECT_TRUE(node.present);
  EXPECT_EQ(node.status, devtree::kDnRunning);
  EXPECT_NE(node.properties["InterfacePath"].find("vid_1d02&pid_1002&col01"), std::string::npos);
  EXPECT_EQ(node.properties["RawInputHandle"], "0x1d021002");
  EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
  // Marks the handle as closed for TearDown; the later host_.reset() is fine because Stop may be
  // repeated.
  handle_ = -1;
  host_->Stop();
  EXPECT_EQ(devtree::Get(hidbus::kTouchInstanceId, &node), -ENOENT);
  EXPECT_EQ(NXVDRBusOpenDevice(), -1);
}

// What the standalone server looks up while the host serves: the bus by its interface class
// (and it opens), the absolute mouse's filter, the touch collection's text and raw-input
// handle; none of them once the host stopped.
TEST_F(BusTest, LookUpsFindTheBusDevicesWhileServing) {
  std::string path;
  ASSERT_EQ(hidbus::BusInterfacePath(&path), 0);
  // Opens the path that was just looked up, which proves that it leads to the served bus and is
  // not merely a published string.
  const devio::DevHandle opened = devio::Open(path);
  ASSERT_NE(opened, devio::kInvalidDevHandle);
  EXPECT_TRUE(devio::Close(opened));
  EXPECT_TRUE(hidbus::ApMouseFilterPresent());
  std::string touch;
  ASSERT_EQ(hidbus::TouchInterfaceText(&touch), 0);
  EXPECT_EQ(touch, std::string("20-") + hidbus::kTouchInterfacePath);
  EXPECT_EQ(hidbus::TouchRawInputHandle(), hidbus::kTouchRawInputHandle);

  EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
  handle_ = -1;
  host_->Stop();
  // After Stop each lookup reports absence in its own way: -ENOENT, false, or a zero handle.
  EXPECT_EQ(hidbus::BusInterfacePath(&path), -ENOENT);
  EXPECT_FALSE(hidbus::ApMouseFilterPresent());
  EXPECT_EQ(hidbus::TouchInterfaceText(&touch), -ENOENT);
  EXPECT_EQ(hidbus::TouchRawInputHandle(), 0u);
}

// The filter is the Mouse-class device of the absolute mouse's hardware id; its description,
// when it has one, must name it.
TEST(BusLookUps, AbsoluteMouseFilterIsJudgedByClassIdAndDescription) {
  // One device node to publish and whether the lookup should accept it; present is the node's own
  // flag and found the expected answer.
  struct Case {
    const char* name;
    const char* cls;
    const char* id;
    const char* description;  // null: none
    bool present;
    bool found;
  };
  // The rows after the first vary one property of the published node at a time. A missing
  // description is accepted but a different one is not, the id matches without regard to case, and
  // a node that is not present does not count.
  const Case cases[] = {
      {"AsPublished", hidbus::kMouseClass, hidbus::kApMouseInstanceId, hidbus::kApMouseDescription, true, true},
      {"NoDescription", hidbus::kMouseClass, hidbus::kApMouseInstanceId, nullptr, true, true},
      {"LowerCaseId", hidbus::kMouseClass, "hid\\vid_1d02&pid_1003\\7", hidbus::kApMouseDescription, true, true},
      {"OtherDescription", hidbus::kMouseClass, hidbus::kApMouseInstanceId, "Some mouse", true, false},
      {"OtherClass", "{4D36E96B-E325-11CE-BFC1-08002BE10318}", hidbus::kApMouseInstanceId, nullptr, true, false},
      {"OtherDevice", hidbus::kMouseClass, "HID\\VID_1D02&PID_1002\\0", nullptr, true, false},
      {"NotPresent", hidbus::kMouseClass, hidbus::kApMouseInstanceId, hidbus::kApMouseDescription, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devtree::DevNode node;
    node.instanceId = c.id;
    node.present = c.present;
    node.properties["ClassGuid"] = c.cls;
    if (c.description) node.properties["DeviceDesc"] = c.description;
    // No host runs in this test, so this node is the one the lookup has to judge.
    ASSERT_EQ(devtree::Publish(node), 0);
    EXPECT_EQ(hidbus::ApMouseFilterPresent(), c.found);
    // Removed within the loop so that one case's node cannot satisfy the next.
    EXPECT_EQ(devtree::Remove(c.id), 0);
  }
}

// Reports fail once the host has stopped, but the handle still belongs to the caller, and closing
// it succeeds.
TEST_F(BusTest, HostStoppingUnderAnOpenHandleFailsItsCalls) {
  host_->Stop();
  NXVDRBUS_RPMOUSE_DATA rp{NXVDRBUS_KIND_RPMOUSE, 0, 1, 1, 0};
  EXPECT_LT(NXVDRBusSetRPMouseData(handle_, &rp), 0);
  EXPECT_EQ(NXVDRBusCloseDevice(handle_), 0);
  handle_ = -1;
}

TEST(BusHostStart, ASecondHostOfTheBusIsRefused) {
  nxvdrbus::HostOptions o;
  o.useX = false;
  auto first = nxvdrbus::BusHost::Start(o);
  ASSERT_NE(first, nullptr);
  // The first host is still alive in this scope and holds the device name, so the second Start
  // returns null.
  EXPECT_EQ(nxvdrbus::BusHost::Start(o), nullptr);
}

TEST(BusHostStart, WithoutAnXServerItRecordsOnly) {
  nxvdrbus::HostOptions o;
  o.display = ":9973";  // nothing listens there
  // A display that cannot be opened is not a start failure: the host comes up, Injecting() is
  // false, and reports are still accepted and recorded.
  auto host = nxvdrbus::BusHost::Start(o);
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(host->Injecting());
  const intptr_t h = NXVDRBusOpenDevice();
  ASSERT_NE(h, -1);
  NXVDRBUS_KEYBOARD_DATA kb{NXVDRBUS_KIND_KEYBOARD, 0, 0, {0x04}};
  EXPECT_EQ(NXVDRBusSetKeyboardData(h, &kb), 0);
  std::vector<hidbus::RecordedReport> got;
  ASSERT_EQ(hidbus::ReadReports(h, 0, &got), 0);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(NXVDRBusCloseDevice(h), 0);
}

// The program form: serves the bus until SIGTERM, then lets go of it.
TEST(BusProgram, ServesUntilTerminated) {
  const char* backend = std::getenv("ZELNOR_DEVIO");
  // With this backend the device table lives inside one process, so a spawned host would be
  // invisible here.
  if (backend && std::string(backend) == "sim") GTEST_SKIP() << "another process cannot reach the in-process table";
  const char* binDir = std::getenv("ZELNOR_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  const std::string bin = std::string(binDir) + "/nxvdrbus";
  int out[2];
  // Both pipe ends close on exec; the copy made onto descriptor 1 does not, so the child keeps
  // just its stdout.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("--no-x"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or read would not see end of file if the child
  // exited early.
  close(out[1]);

  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits in slices of 100 ms for at most about 20 s. The text is accumulated because READY could
  // arrive split over several reads.
  while (text.find("READY\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Compares the whole output, so extra text on stdout before READY fails the test too.
  EXPECT_EQ(text, "READY\n");

  const intptr_t h = NXVDRBusOpenDevice();
  // Not fatal, so that after a failed open the child still gets its SIGTERM and is waited for
  // below.
  EXPECT_NE(h, -1);
  if (h != -1) {
    NXVDRBUS_RPMOUSE_DATA rp{NXVDRBUS_KIND_RPMOUSE, 1, 4, -4, 1};
    EXPECT_EQ(NXVDRBusSetRPMouseData(h, &rp), 0);
    std::vector<hidbus::RecordedReport> got;
    EXPECT_EQ(hidbus::ReadReports(h, 0, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, Bytes(rp));
    EXPECT_EQ(NXVDRBusCloseDevice(h), 0);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Waits for the child to be gone before the last open, which would otherwise race with its
  // shutdown.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 shows that the program took the signal and left through its own
  // stop path; death by the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(NXVDRBusOpenDevice(), -1);
}

struct PathCase {
  const char* name;
  std::u16string path;
  std::string output;  // empty: not ours
};

class MonitorPath : public ::testing::TestWithParam<PathCase> {};

// An empty result stands for a path that is not accepted, so one comparison covers both kinds of
// case.
TEST_P(MonitorPath, NamesItsOutput) {
  EXPECT_EQ(hidbus::OutputFromMonitorInterfacePath(GetParam().path), GetParam().output);
}

// A path is accepted when it has the RANDR part, a usable output name and the expected interface
// class at its end. The lower-case path still yields DUMMY1 in capitals. Leaving out the name or
// the class, or putting a slash in the name, gives an empty answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorPath,
    ::testing::Values(
        PathCase{"Built", hidbus::MonitorInterfacePath("DUMMY12"), "DUMMY12"},
        PathCase{"LowerCase", u"\\\\?\\display#randr#dummy1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", "DUMMY1"},
        PathCase{"WithDash", hidbus::MonitorInterfacePath("HDMI-1"), "HDMI-1"},
        PathCase{"Empty", u"", ""},
        PathCase{"NoOutput", u"\\\\?\\DISPLAY#RANDR##{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", ""},
        PathCase{"OtherClass", u"\\\\?\\DISPLAY#RANDR#DUMMY1#{4d1e55b2-f16f-11cf-88cb-001111000030}", ""},
        PathCase{"Truncated", u"\\\\?\\DISPLAY#RANDR#DUMMY1", ""},
        PathCase{"WindowsMonitor", u"\\\\?\\DISPLAY#DEL4065#4&1d5c2c&0&UID257#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", ""},
        PathCase{"SlashInName", u"\\\\?\\DISPLAY#RANDR#../x#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TouchDeviceRecord, FieldsHoldTheTouchStringAndTheMonitorPathZeroPadded) {
  const NXVDRBUS_TOUCH_DEVICE rec = hidbus::MakeTouchDevice("DUMMY2");
  const std::u16string touch = hidbus::FieldText(rec.TouchInterface);
  EXPECT_EQ(touch.substr(0, 3), u"20-");
  EXPECT_NE(touch.find(u"vid_1d02&pid_1002&col01"), std::u16string::npos);
  EXPECT_EQ(hidbus::FieldText(rec.MonitorInterface), hidbus::MonitorInterfacePath("DUMMY2"));
  // The paths are far shorter than 256 units, so the upper half of both fields must still be zero.
  for (size_t i = 256; i < 512; ++i) {
    ASSERT_EQ(rec.TouchInterface[i], 0) << i;
    ASSERT_EQ(rec.MonitorInterface[i], 0) << i;
  }
  // An output name too long for the field is cut, never written past it.
  const NXVDRBUS_TOUCH_DEVICE longRec = hidbus::MakeTouchDevice(std::string(600, 'A'));
  // 600 letters are cut so that 255 units remain, with index 255 kept as the terminating zero.
  EXPECT_EQ(hidbus::FieldText(longRec.MonitorInterface).size(), 255u);
  EXPECT_EQ(longRec.MonitorInterface[255], 0);
}

// An axis value, the span it falls on and the pixel expected; origin is added after scaling.
struct AxisCase {
  uint32_t value;
  int origin, span, pixel;
};

class Axis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(Axis, MapsToThePixel) {
  const AxisCase& c = GetParam();
  EXPECT_EQ(nxvdrbus::AxisToPixel(c.value, c.origin, c.span), c.pixel);
}

// With 17 on 1920 the sum is 65280 + 32767 = 98047, and dividing by 65534 gives 1; with 8 it is
// 63487, which gives 0. A negative origin works the same way: 100 on 1280 scales to 4, so the
// pixel is -1276. A span of 0 returns the origin.
INSTANTIATE_TEST_SUITE_P(Cases, Axis,
                         ::testing::Values(AxisCase{0, 0, 1920, 0}, AxisCase{16383, 0, 1920, 960},
                                           AxisCase{0x3FFF, 800, 1600, 1600},
                                           AxisCase{32767, 0, 1920, 1919},  // not one past the edge
                                           AxisCase{65535, 0, 1920, 1919},  // out of range is kept in
                                           AxisCase{17, 0, 1920, 1},        // 0.996 rounds up
                                           AxisCase{8, 0, 1920, 0},         // 0.469 rounds down
                                           AxisCase{100, -1280, 1280, -1276}, AxisCase{5, 0, 0, 0}));

// Covers both ends of the table, usages without a key and several separate key groups, against
// plain numbers so that a wrong constant in the table would show.
TEST(Keymap, UsagesGoToKeyPositionsNotSymbols) {
  struct Case {
    uint8_t usage;
    uint16_t evdev;
  };
  // evdev codes of the keys (linux/input-event-codes.h); note the non-alphabetical layout.
  const Case cases[] = {{0x00, 0},   {0x01, 0},   {0x03, 0},   {0x04, 30},  {0x0B, 35},  {0x1D, 44},
                        {0x1E, 2},   {0x27, 11},  {0x28, 28},  {0x2C, 57},  {0x32, 43},  {0x39, 58},
                        {0x45, 88},  {0x4F, 106}, {0x53, 69},  {0x62, 82},  {0x64, 86},  {0x90, 122},
                        {0x91, 123}, {0xA5, 0},   {0xE0, 29},  {0xE3, 125}, {0xE7, 126}, {0xFF, 0}};
  // The usage is cast to int because a uint8_t would print as a character.
  for (const Case& c : cases) EXPECT_EQ(nxvdrbus::UsageToEvdev(c.usage), c.evdev) << std::hex << int(c.usage);
  EXPECT_EQ(nxvdrbus::ModifierToEvdev(0), 29);   // Control_L
  EXPECT_EQ(nxvdrbus::ModifierToEvdev(1), 42);   // Shift_L
  EXPECT_EQ(nxvdrbus::ModifierToEvdev(2), 56);   // Alt_L
  EXPECT_EQ(nxvdrbus::ModifierToEvdev(3), 125);  // Super_L
  // The first bit past the four modifiers must give no key.
  EXPECT_EQ(nxvdrbus::ModifierToEvdev(4), 0);
}

}  // namespace
