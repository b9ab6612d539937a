// The hidden window: device changes against the virtual display's control device (a fake
// device host serving it, the real device tree), USB arrivals, lock-key changes, the driver
// check at the end of start-up, a core that is asleep or not started, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core_log.h"
#include "core_test_util.h"
#include "devtree/devtree.h"
#include "fake_devhost.h"
#include "msgloop/lockkeys.h"
#include "msgloop/msgloop.h"
#include "zelnorcore.h"
#include "zelnorcore_event.h"
#include "zelnorcore_msgwnd.h"

namespace msgloop = zelnor::platform::msgloop;
namespace devtree = zelnor::platform::devtree;
using zelnor::testing::FakeDevHost;

// The extend-mode decision as the virtual display's code would report it, into the window's
// record. It sets the two flags the window must clear, so a record raised uncleared shows.
void ZelnorCore_Display_GetExtendMode(uint8_t, GET_EXTEND_MODE* record) {
  // Both 0 (nothing open) and -1 (failed open) give bCantUseVddm = 1. The handle is read at the
  // moment of the call, so a window that asks before storing or clearing Global.DeviceHandle gets
  // the opposite answer. With the handle at 0 this writes {0,1,1,1}, while the tests expect
  // {0,1,0,0} to arrive.
  const intptr_t handle = Global.DeviceHandle;
  *record = GET_EXTEND_MODE{0, handle == 0 || handle == -1 ? 1 : 0, 1, 1};
}

// Beside the record's own namespace, where gtest and the algorithms look.
static bool operator==(const GET_EXTEND_MODE& a, const GET_EXTEND_MODE& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// gtest prints a failed comparison through this, in the same field order as the brace lists in the
// case tables.
static std::ostream& operator<<(std::ostream& os, const GET_EXTEND_MODE& m) {
  return os << "{" << m.bPossibleVExtDisplay << "," << m.bCantUseVddm << "," << m.bChangeToVddm << ","
            << m.bNoExistVirtualDisplay << "}";
}

namespace {

using namespace std::chrono_literals;

// Client ids above this mark Drain's own notifications, the first being 10000. Record tells them
// apart by that comparison alone, so a test must not send ordinary notifications with ids in that
// range.
constexpr int32_t kMarkerClient = 9999;
// Must match the logged text exactly, because SyncStarted counts these lines to learn that the
// window has caught up.
const std::string kWakeDone = "ZelnorCore_Event_WakeupSignal << Global.DeviceChangeEvent";
const std::string kNotActedOn = "not acted on. ZelnorCoreState";


// The tray program's side: OPTION records are read and released with free, as it does.
struct Receiver {
  // Guards both vectors, which Record fills from the notification callback while the test body
  // reads them.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<GET_EXTEND_MODE> options;
  std::vector<int32_t> markers;

  // The receiver is one global shared by the tests, so SetUp clears it before Record is registered
  // again.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    options.clear();
    markers.clear();
  }
  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<GET_EXTEND_MODE> Options() {
    std::lock_guard<std::mutex> lock(mutex);
    return options;
  }
  // Returns once at least n records are in, or false after 20 s. It does not notice extra records,
  // so a test wanting an exact count drains and compares Options() afterwards.
  bool WaitOptions(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 20s, [&] { return options.size() >= n; });
  }
  // Every notification queued before this one has been delivered once it returns true.
  bool Drain() {
    // Keeps counting across tests, so a marker left from an earlier Drain cannot satisfy a later
    // one.
    static int32_t next = 0;
    const int32_t marker = kMarkerClient + ++next;
    // A negative result means the marker was not queued, so waiting for it would only use up the
    // 20 s.
    if (ZelnorCore_Notification_SendNoti(marker, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START) < 0)
      return false;
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 20s, [&] { return std::count(markers.begin(), markers.end(), marker) > 0; });
  }
};
Receiver receiver;

// An OPTION with a record is stored even if its client id is in the marker range, because the type
// is tested first. Other notifications below that range are dropped, and the waiters just check
// their condition again.
int Record(int32_t client, int32_t type, int32_t, intptr_t param) {
  std::lock_guard<std::mutex> lock(receiver.mutex);
  if (type == ZELNOR_NOTI_TYPE_OPTION && param != 0) {
    GET_EXTEND_MODE mode;
    // The record is copied out before the free, since the block belongs to this callback and is
    // gone after the next line.
    std::memcpy(&mode, reinterpret_cast<void*>(param), sizeof mode);
    std::free(reinterpret_cast<void*>(param));
    receiver.options.push_back(mode);
  } else if (client > kMarkerClient) {
    receiver.markers.push_back(client);
  }
  receiver.cond.notify_all();
  return 0;
}

// Treats the two "no device" values alike. Tests that care which one is present compare with 0 or
// -1 directly.
bool IsOpen(intptr_t handle) { return handle != 0 && handle != -1; }

// Takes the event's own mutex, as the state may change on another thread. SetUp must have created
// the event first.
int EventState() {
  std::lock_guard<std::mutex> lock(Global.DeviceChangeEvent->Mutex);
  return Global.DeviceChangeEvent->State;
}

class MsgWnd : public ::testing::Test {
 protected:
  // Leaves a started, awake core with no device open and no window. Tests needing another state
  // change Global before StartWindow, so the loop thread starts with those values in place.
  void SetUp() override {
    // Set again for each test because DeviceTreeSourceFollowsTheDeviceHost switches the variable
    // to "real".
    setenv("ZELNOR_MSGLOOP", "sim", 1);
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB);
    receiver.Reset();
    msgloop::SetSimLockKeys(0);
    // A new event per test, so a signal from the previous test is not taken for one of this
    // test's.
    Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
    Global.fSleep = 0;
    Global.DeviceHandle = 0;
    Global.ZelnorCoreState = 1;
    // Registered before the notification thread starts, so the first delivery already finds the
    // callback.
    ZelnorLibRegisterNotification(Record);
    ZelnorCore_Notification_ThreadStart();
  }

  // The order matters: the loop thread ends first, so nothing else changes the handle while it is
  // closed here. The notification thread stops before its callback is withdrawn, and the host
  // stops only after the device has been closed.
  void TearDown() override {
    // This also runs after tests that have closed the window themselves, so both calls must accept
    // being repeated.
    ZelnorCore_DestroyMsgWnd();
    ZelnorCore_WaitMsgWndCleanup();
    // The wait above is bounded and may give up. This join is not, so the thread has ended before
    // the globals are reset.
    Global.MsgLoopThread.Join();
    const intptr_t handle = Global.DeviceHandle;
    if (IsOpen(handle)) NXVDRDispCloseDevice(handle);
    Global.DeviceHandle = 0;
    Global.ZelnorCoreState = 0;
    Global.fSleep = 0;
    ZelnorCore_Notification_ThreadStop();
    ZelnorLibRegisterNotification(nullptr);
    host_.Stop();
    // A node published directly, as in the NodeWithoutDevice case, does not belong to host_, so
    // the tree is emptied here for the next test.
    std::vector<devtree::DevNode> nodes;
    devtree::List(&nodes);
    for (const devtree::DevNode& node : nodes) devtree::Remove(node.instanceId);
  }

  // Runs the loop on its own thread and, by default, waits until it has stored a window handle.
  // Passing false lets a test act while the window may still be coming up. A failed ASSERT in
  // these helpers ends the helper and marks the test failed, but the test body continues.
  void StartWindow(bool waitForWindow = true) {
    Global.MsgLoopThread.Start("ZelnorMsgLoop", [] { ZelnorCore_MsgLoop(Global.ModuleInstance, &Global.MsgWnd); });
    if (waitForWindow) {
      ASSERT_TRUE(core_test::Eventually([] { return Global.MsgWnd != 0; }));
    }
  }

  void Post(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0) {
    ASSERT_EQ(ZelnorCore_PostMsgWnd(msg, wParam, lParam), 0);
  }

  // Every message posted before has been handled once it returns (started core only): a USB
  // arrival behind them wakes the device-change event.
  void SyncStarted() {
    // Counted before posting, so only a new line satisfies the wait: on a second sync the count
    // must go from 1 to 2. An idle core does not log this line, and the event is left signaled
    // afterwards.
    const size_t before = mark_.Count(kWakeDone);
    Post(msgloop::WM_DEVICECHANGE, msgloop::DBT_DEVICEARRIVAL);
    ASSERT_TRUE(core_test::Eventually([&] { return mark_.Count(kWakeDone) > before; }, 20s));
  }

  FakeDevHost host_;
  core_log::Mark mark_;
};

// ---------------------------------------------------------------------------------------
// A device-tree change follows the virtual display adapter with the control device.

enum class Adapter { Installed, Removed, NeverInstalled, NodeWithoutDevice };
// Stands for 0, a usable handle and -1, both as the state before the message and as the one
// expected after it.
enum class Handle { Closed, Open, FailedAtStartup };

struct DevNodesCase {
  const char* name;
  Adapter adapter;
  Handle before;
  uintptr_t wParam;
  Handle after;
  bool sameHandle;                       // the handle is the one it was before
  std::vector<GET_EXTEND_MODE> options;  // raised, in order
  const char* logged;                    // a line that must be written, or null
  // gtest shows the case by name in its messages instead of dumping the struct's bytes.
  friend std::ostream& operator<<(std::ostream& os, const DevNodesCase& c) { return os << c.name; }
};

class MsgWndDevNodes : public MsgWnd, public ::testing::WithParamInterface<DevNodesCase> {};

TEST_P(MsgWndDevNodes, OpensOrClosesTheControlDeviceAndTellsTheTray) {
  const DevNodesCase& c = GetParam();
  // The Removed case needs the host as well, because a handle can only be opened while the device
  // is served. The host is stopped further down, once the handle exists.
  if (c.adapter == Adapter::Installed || c.adapter == Adapter::Removed) {
    ASSERT_EQ(host_.Start(), 0);
  }
  // Publishes a running adapter node with no host behind it, so the adapter looks present but
  // opening its control device fails.
  if (c.adapter == Adapter::NodeWithoutDevice) {
    devtree::DevNode node;
    node.instanceId = FakeDevHost::InstanceId(FakeDevHost::kWddm);
    node.status = devtree::kDnRunning;
    ASSERT_EQ(devtree::Publish(node), 0);
  }
  if (c.before == Handle::Open) {
    Global.DeviceHandle = NXVDRDispOpenDevice();
    ASSERT_TRUE(IsOpen(Global.DeviceHandle));
  } else if (c.before == Handle::FailedAtStartup) {
    Global.DeviceHandle = -1;
  }
  // Stopping after the open leaves Global.DeviceHandle set with the adapter gone, which is the
  // state the window has to clean up.
  if (c.adapter == Adapter::Removed) host_.Stop();
  const intptr_t before = Global.DeviceHandle;

  StartWindow();
  Post(msgloop::WM_DEVICECHANGE, c.wParam);
  // First the window must have handled the message, then the notifications it queued must be
  // delivered. Draining first could finish before the OPTION was even queued.
  SyncStarted();
  ASSERT_TRUE(receiver.Drain());

  const intptr_t after = Global.DeviceHandle;
  // Closed and FailedAtStartup are checked as exact values, so a -1 turned into 0, or the reverse,
  // fails the case.
  switch (c.after) {
    case Handle::Closed: EXPECT_EQ(after, 0); break;
    case Handle::Open: EXPECT_TRUE(IsOpen(after)) << after; break;
    case Handle::FailedAtStartup: EXPECT_EQ(after, -1); break;
  }
  // Open alone would also hold if the window had closed the device and opened it again.
  if (c.sameHandle) {
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(receiver.Options(), c.options);
  if (c.logged) {
    EXPECT_TRUE(mark_.Has(c.logged)) << c.logged;
  }
  // A row expecting neither a record nor a log line means no open or close may have failed either.
  if (c.options.empty() && c.logged == nullptr) {
    EXPECT_FALSE(mark_.Has("NXVDRDispOpenDevice fail"));
    EXPECT_FALSE(mark_.Has("NXVDRDispCloseDevice fail"));
  }
  // A device-tree change is not a USB arrival: the adb scan is woken only by the sync.
  EXPECT_EQ(mark_.Count(kWakeDone), 1u);
}

constexpr uintptr_t kDevNodes = msgloop::DBT_DEVNODES_CHANGED;
constexpr uintptr_t kConfigChanged = 0x0018;  // another code the loop never sends itself

// The stub reads the handle when asked, so {0,0,0,0} also shows that the new handle was stored
// before the record was filled, and {0,1,0,0} that the old one was cleared first. With nothing
// open and no adapter, the close is still tried, fails and is logged, but no OPTION follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgWndDevNodes,
    ::testing::Values(
        DevNodesCase{"AdapterInstalledOpensAndRaisesOneOption", Adapter::Installed, Handle::Closed, kDevNodes,
                     Handle::Open, false, {{0, 0, 0, 0}}, nullptr},
        DevNodesCase{"AnyOtherCodeIsADeviceTreeChange", Adapter::Installed, Handle::Closed, kConfigChanged,
                     Handle::Open, false, {{0, 0, 0, 0}}, nullptr},
        DevNodesCase{"AdapterInstalledAndDeviceOpenChangesNothing", Adapter::Installed, Handle::Open, kDevNodes,
                     Handle::Open, true, {}, nullptr},
        DevNodesCase{"AdapterRemovedClosesAndRaisesOneOption", Adapter::Removed, Handle::Open, kDevNodes,
                     Handle::Closed, false, {{0, 1, 0, 0}}, nullptr},
        DevNodesCase{"NoAdapterAndNothingOpenLogsAndRaisesNothing", Adapter::NeverInstalled, Handle::Closed,
                     kDevNodes, Handle::Closed, false, {}, "NXVDRDispCloseDevice fail. dispError : "},
        DevNodesCase{"NoAdapterAfterAFailedOpenLogsTheInvalidHandle", Adapter::NeverInstalled,
                     Handle::FailedAtStartup, kDevNodes, Handle::FailedAtStartup, false, {},
                     "NXVDRDispCloseDevice fail. dispError : -2"},
        DevNodesCase{"AdapterWhoseDeviceCannotBeOpenedRaisesNothing", Adapter::NodeWithoutDevice, Handle::Closed,
                     kDevNodes, Handle::Closed, false, {}, "NXVDRDispOpenDevice fail"}),
    [](const ::testing::TestParamInfo<DevNodesCase>& info) { return info.param.name; });

// The whole sequence, as installing and removing the adapter while the core runs gives it:
// one OPTION on each side, repeated changes in between act on nothing.
TEST_F(MsgWnd, AdapterComingAndGoingOpensThenClosesWithOneOptionEach) {
  StartWindow();
  ASSERT_EQ(host_.Start(), 0);
  Post(msgloop::WM_DEVICECHANGE, kDevNodes);
  Post(msgloop::WM_DEVICECHANGE, kDevNodes);
  // Both changes must be handled before the host stops; otherwise they could find the adapter
  // already gone and open nothing.
  SyncStarted();
  ASSERT_TRUE(IsOpen(Global.DeviceHandle));
  host_.Stop();
  Post(msgloop::WM_DEVICECHANGE, kDevNodes);
  SyncStarted();
  EXPECT_EQ(Global.DeviceHandle, 0);
  Post(msgloop::WM_DEVICECHANGE, kDevNodes);  // nothing open any more: logged, nothing raised
  SyncStarted();
  ASSERT_TRUE(receiver.Drain());
  EXPECT_EQ(receiver.Options(), (std::vector<GET_EXTEND_MODE>{{0, 0, 0, 0}, {0, 1, 0, 0}}));
  // The close after the removal succeeds, so only the last change, which finds the handle at 0,
  // logs a failure.
  EXPECT_EQ(mark_.Count("NXVDRDispCloseDevice fail. dispError : "), 1u);
}

// Through the loop's own device-tree source rather than injected messages.
TEST_F(MsgWnd, DeviceTreeSourceFollowsTheDeviceHost) {
  // Must come before StartWindow, so that the loop starts with this setting.
  setenv("ZELNOR_MSGLOOP", "real", 1);
  StartWindow();
  ASSERT_EQ(host_.Start(), 0);
  // The change comes from the tree in its own time, so a posted sync could overtake it. Waiting
  // for the record also ensures the handle is set before it is checked.
  ASSERT_TRUE(receiver.WaitOptions(1));
  EXPECT_TRUE(IsOpen(Global.DeviceHandle));
  host_.Stop();
  ASSERT_TRUE(receiver.WaitOptions(2));
  EXPECT_EQ(Global.DeviceHandle, 0);
  // Gives a surplus record time to arrive before the exact comparison.
  SyncStarted();
  ASSERT_TRUE(receiver.Drain());
  EXPECT_EQ(receiver.Options(), (std::vector<GET_EXTEND_MODE>{{0, 0, 0, 0}, {0, 1, 0, 0}}));
}

// ---------------------------------------------------------------------------------------
// USB arrivals and removals wake the adb scan and leave the control device alone.

class MsgWndUsb : public MsgWnd, public ::testing::WithParamInterface<uintptr_t> {};

TEST_P(MsgWndUsb, WakesTheDeviceChangeEventOnly) {
  ASSERT_EQ(host_.Start(), 0);  // an adapter a device-tree change would open
  StartWindow();
  ASSERT_EQ(EventState(), ZELNOR_EVENT_IDLE);
  Post(msgloop::WM_DEVICECHANGE, GetParam());
  // Checked before SyncStarted, whose own arrival signals the same event and would hide a code
  // that failed to wake it.
  ASSERT_TRUE(core_test::Eventually([] { return EventState() == ZELNOR_EVENT_SIGNALED; }, 20s));
  SyncStarted();
  ASSERT_TRUE(receiver.Drain());
  EXPECT_EQ(Global.DeviceHandle, 0);
  EXPECT_TRUE(receiver.Options().empty());
  EXPECT_TRUE(mark_.Has("[ADB][KORA-131] 1-1) Windows System Callback. USB Device attach or detach."));
}

// No name function is given, so gtest numbers the cases: 0 is the arrival, 1 the removal.
INSTANTIATE_TEST_SUITE_P(Codes, MsgWndUsb,
                         ::testing::Values(msgloop::DBT_DEVICEARRIVAL, msgloop::DBT_DEVICEREMOVECOMPLETE));

// ---------------------------------------------------------------------------------------
// Lock-key changes: the state read now, only for the three lock keys.

struct LockCase {
  const char* name;
  // The keys that changed, as a bit mask sent in wParam; the field below holds the keys that are
  // on, sent in lParam and set in the simulation.
  uint32_t changed;
  uint32_t now;
  std::vector<std::string> logged;
  std::vector<std::string> notLogged;
  friend std::ostream& operator<<(std::ostream& os, const LockCase& c) { return os << c.name; }
};

class MsgWndLockKeys : public MsgWnd, public ::testing::WithParamInterface<LockCase> {};

TEST_P(MsgWndLockKeys, LogsTheNewState) {
  const LockCase& c = GetParam();
  msgloop::SetSimLockKeys(c.now);
  StartWindow();
  Post(msgloop::WM_INPUT, c.changed, static_cast<intptr_t>(c.now));
  SyncStarted();
  for (const std::string& line : c.logged) {
    EXPECT_TRUE(mark_.Has(line)) << line;
  }
  for (const std::string& line : c.notLogged) {
    EXPECT_FALSE(mark_.Has(line)) << line;
  }
}

// Each changed key logs its own WM_INPUT line, but the states of the three keys are logged
// together. With only num lock changed, the 144 line appears and caps and scroll are still
// reported as off. With a changed mask of 0, even the state is not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgWndLockKeys,
    ::testing::Values(
        LockCase{"NumLockOn",
                 msgloop::kLockNum,
                 msgloop::kLockNum,
                 {"Received WM_INPUT 144.", "numlock on", "capslock off", "scrolllock off"},
                 {"Received WM_INPUT 20.", "numlock off"}},
        LockCase{"CapsAndScrollOffTogether",
                 msgloop::kLockCaps | msgloop::kLockScroll,
                 msgloop::kLockNum,
                 {"Received WM_INPUT 20.", "Received WM_INPUT 145.", "capslock off", "scrolllock off", "numlock on"},
                 {"Received WM_INPUT 144."}},
        LockCase{"NoLockKeyChangedSendsNothing", 0, msgloop::kLockCaps, {}, {"Received WM_INPUT", "ret_getKeyState"}}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The driver check at the end of start-up.

struct CheckCase {
  const char* name;
  bool adapter;
  Handle handle;
  std::vector<GET_EXTEND_MODE> options;
  friend std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
};

class MsgWndCheckWddm : public MsgWnd, public ::testing::WithParamInterface<CheckCase> {};

// No window is started: the check is called directly on the test's thread, so draining the
// notifications is enough.
TEST_P(MsgWndCheckWddm, RaisesCantUseVddmUnlessTheDeviceIsUsable) {
  const CheckCase& c = GetParam();
  if (c.adapter) {
    ASSERT_EQ(host_.Start(), 0);
  }
  // Only the row with an adapter uses Open, since the open needs the running host.
  if (c.handle == Handle::Open) Global.DeviceHandle = NXVDRDispOpenDevice();
  if (c.handle == Handle::FailedAtStartup) Global.DeviceHandle = -1;
  ZelnorCore_CheckWDDM();
  ASSERT_TRUE(receiver.Drain());
  EXPECT_EQ(receiver.Options(), c.options);
}

// An adapter alone is not enough: with the handle at -1 the record is still raised. With the
// device open no record is sent at all, rather than one filled with zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgWndCheckWddm,
    ::testing::Values(CheckCase{"NoAdapter", false, Handle::Closed, {{0, 1, 0, 0}}},
                      CheckCase{"NoAdapterAfterAFailedOpen", false, Handle::FailedAtStartup, {{0, 1, 0, 0}}},
                      CheckCase{"AdapterButDeviceNotOpen", true, Handle::FailedAtStartup, {{0, 1, 0, 0}}},
                      CheckCase{"AdapterAndDeviceOpen", true, Handle::Open, {}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Asleep or not started: nothing is acted on.

struct IdleCase {
  const char* name;
  int32_t coreState;
  uint8_t sleep;
  friend std::ostream& operator<<(std::ostream& os, const IdleCase& c) { return os << c.name; }
};

class MsgWndIdle : public MsgWnd, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(MsgWndIdle, IgnoresEveryMessage) {
  // The adapter is present and caps lock is on, so a message acted on by mistake would have
  // something to change.
  ASSERT_EQ(host_.Start(), 0);
  msgloop::SetSimLockKeys(msgloop::kLockCaps);
  Global.ZelnorCoreState = GetParam().coreState;
  Global.fSleep = GetParam().sleep;
  StartWindow();
  Post(msgloop::WM_DEVICECHANGE, kDevNodes);
  Post(msgloop::WM_DEVICECHANGE, msgloop::DBT_DEVICEARRIVAL);
  Post(msgloop::WM_INPUT, msgloop::kLockCaps, msgloop::kLockCaps);
  // lParam packs the width in the low 16 bits and the height above them: 800 + 600 * 65536 =
  // 39322400. wParam is the colour depth in bits.
  Post(msgloop::WM_DISPLAYCHANGE, 24, 800 | (600 << 16));
  // SyncStarted cannot be used, because an idle core does not wake the event. Each of the four
  // posts logs one refusal instead, so four lines mean that the queue has been worked through.
  ASSERT_TRUE(core_test::Eventually([&] { return mark_.Count(kNotActedOn) >= 4; }, 20s));
  ASSERT_TRUE(receiver.Drain());
  EXPECT_EQ(Global.DeviceHandle, 0);
  EXPECT_TRUE(receiver.Options().empty());
  EXPECT_EQ(EventState(), ZELNOR_EVENT_IDLE);
  EXPECT_FALSE(mark_.Has("Received WM_"));
}

// FallingAsleep has the core state still at 1, which shows that the sleep flag alone stops the
// handling; NotStarted shows the same for the core state.
INSTANTIATE_TEST_SUITE_P(States, MsgWndIdle,
                         ::testing::Values(IdleCase{"Asleep", 0, 1}, IdleCase{"NotStarted", 0, 0},
                                           IdleCase{"FallingAsleep", 1, 1}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Closing ends the loop within shutdown's bounded wait in any state.

enum class Before { Started, Asleep, NotStarted, Flooded, WindowNotYetShown };

struct CloseCase {
  const char* name;
  Before before;
  friend std::ostream& operator<<(std::ostream& os, const CloseCase& c) { return os << c.name; }
};

class MsgWndClose : public MsgWnd, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MsgWndClose, EndsTheThreadWithinTheWait) {
  const Before before = GetParam().before;
  if (before == Before::Asleep) {
    Global.ZelnorCoreState = 0;
    Global.fSleep = 1;
  }
  if (before == Before::NotStarted) Global.ZelnorCoreState = 0;
  // WindowNotYetShown skips the wait, so the close may be requested before the loop has stored its
  // window handle.
  StartWindow(before != Before::WindowNotYetShown);
  // Up to 2000 changes can be waiting when the close is requested, and the thread must still end
  // within the bounded wait.
  if (before == Before::Flooded) {
    // No adapter: each change tries to close the control device and logs the failure.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ZelnorCore_PostMsgWnd(msgloop::WM_DEVICECHANGE, kDevNodes, 0), 0);
  }

  ZelnorCore_DestroyMsgWnd();
  ZelnorCore_WaitMsgWndCleanup();

  EXPECT_TRUE(mark_.Has("MsgLoopThread timed_join() <<< signalled"));
  EXPECT_FALSE(mark_.Has("MsgLoopThread timed_join() <<< timeout"));
  // The wait has to join the thread as well as see it finish, and a later post must be refused
  // with an error code.
  EXPECT_FALSE(Global.MsgLoopThread.Joinable());
  EXPECT_EQ(Global.MsgWnd, 0u);
  EXPECT_EQ(ZelnorCore_PostMsgWnd(msgloop::WM_DEVICECHANGE, kDevNodes, 0), -ESHUTDOWN);
}

INSTANTIATE_TEST_SUITE_P(States, MsgWndClose,
                         ::testing::Values(CloseCase{"Started", Before::Started}, CloseCase{"Asleep", Before::Asleep},
                                           CloseCase{"NotStarted", Before::NotStarted},
                                           CloseCase{"Flooded", Before::Flooded},
                                           CloseCase{"WindowNotYetShown", Before::WindowNotYetShown}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

// A procedure stuck in display-change handling (the display lock held elsewhere) cannot hold
// shutdown: both waits give up, and the thread still ends once the lock is free.
TEST_F(MsgWnd, CloseWhileTheProcedureIsStuckIsBounded) {
  StartWindow();
  {
    // Held until the inner block ends, so the window procedure stays blocked through both shutdown
    // calls.
    std::unique_lock<RankedMutex> displayLock(Global.DisplayLock);
    Post(msgloop::WM_DISPLAYCHANGE, 24, 800 | (600 << 16));
    // Without this the close could be handled before the procedure had reached the display change,
    // and neither wait would run out.
    ASSERT_TRUE(mark_.WaitFor("Received WM_DISPLAYCHANGE."));
    const auto start = std::chrono::steady_clock::now();
    ZelnorCore_DestroyMsgWnd();
    ZelnorCore_WaitMsgWndCleanup();
    // Only a lower bound is checked: the first wait logs 500 ms, and the join wait has to make up
    // the rest.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);  // both bounded waits ran out
    EXPECT_TRUE(mark_.Has("MsgWnd not closed after 500 ms"));
    EXPECT_TRUE(mark_.Has("MsgLoopThread timed_join() <<< timeout"));
  }
  // Polled before joining, so a thread that does not end fails the test after 20 s instead of
  // blocking it in Join.
  ASSERT_TRUE(core_test::Eventually([] { return !Global.MsgLoopThread.Running(); }, 20s));
  // The timed-out wait left the thread unjoined. Once it is joined here, the window handle can no
  // longer change before it is read.
  Global.MsgLoopThread.Join();
  EXPECT_EQ(Global.MsgWnd, 0u);
}

}  // namespace
