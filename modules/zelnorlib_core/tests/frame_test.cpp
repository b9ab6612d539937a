// Start-up and shutdown of the core with faked parts: order of the steps, fatal and non-fatal
// failures, idempotence, the service's procedure control, the maximum number of tablets.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "fake_parts.h"
#include "registry/registry.h"
#include "service/service.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_io.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zelnor::platform::RegRoot;

namespace {

// Linux lists one entry per thread of the process in this directory; names starting with a dot are
// skipped because they are not threads. If the directory cannot be opened the count is 0.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// Reduces the simulated service's history to its control codes, oldest first.
std::vector<uint32_t> ServiceCodes() {
  std::vector<uint32_t> codes;
  for (const auto& c : zelnor::platform::SimServiceHistory()) codes.push_back(c.code);
  return codes;
}

// Fixture that gives a test a simulated service, the default Windows profile, empty fake records
// and a thread count to compare with after shutdown.
class CoreFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the core starts, so that start-up controls the simulated service and not one of
    // the host.
    setenv("ZELNOR_SERVICE", "sim", 1);
    zelnor::platform::SimServiceReset();
    zelnor::platform::SetSimProfile(zelnor::platform::WinVersionProfile{});
    fake_parts::Reset();
    // Sanitizer runtimes start a helper thread with the process's first thread; count after it.
    static const bool warmedUp = [] {
      std::thread([] {}).join();
      return true;
    }();
    (void)warmedUp;
    // Taken before the core starts, so a thread that outlives shutdown shows up as a difference.
    baselineThreads_ = ThreadCount();
  }
  void TearDown() override {
    // Stops a core that the test left running, as several do on purpose; after the test's own
    // clean-up it does nothing.
    ZelnorCore_Cleanup();
    // Log settings outlive a test, and the LogSettings cases narrow them, so they are opened up
    // again here.
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
  }
  int baselineThreads_ = 0;
};

// Complete list for the default profile, compared element by element, so an added, dropped or
// moved step fails. The message loop runs on the window's thread, and its fixed place holds only
// if start-up waits for the window before it opens the bus.
const std::vector<std::string> kStartupSteps = {
    "ZelnorCore_Display_GetOSVersion",
    "ZelnorCore_Notification_ThreadStop",
    "ZelnorCore_Notification_ThreadStart",
    "ZelnorCore_MsgLoop",
    "NXVDRBusOpenDevice",
    "NXVDRDispOpenDevice",
    "ZelnorCore_Display_UpdateDisplays",
    "ZelnorCore_Display_WatchChanges",
    "ZelnorCore_Air_Init",
    "ZelnorCore_USB_Init",
    "ZelnorCore_Cursor_Init",
    "ZelnorCore_Sound_Init",
    "ZelnorCore_HID_Init",
    "ZelnorCore_SendCheckConnectionThread_Start",
    "ZelnorCore_CheckWDDM",
};

// Used both for a normal shutdown and for the teardown after a fatal start-up error, which must
// run the same steps.
const std::vector<std::string> kCleanupSteps = {
    "ZelnorCore_DestroyMsgWnd",
    "ZelnorCore_SendCheckConnectionThread_Cleanup",
    "ZelnorCore_Cursor_Cleanup",
    "ZelnorCore_Display_NXVDRDispCleanUp",
    "ZelnorCore_Display_StopWatchingChanges",
    "ZelnorCore_Display_ListCleanup",
    "ZelnorCore_Adb_StopScan",
    "ZelnorCore_Client_USBC_MonitoringThreadStopAll",
    "ZelnorCore_iTunes_MuxdOpenThreadCleanUp",
    "ZelnorCore_Air_CloseAcceptor",
    "ZelnorCore_Air_BroadCast_Close",
    "ZelnorCore_Socket_DisconnectAll",
    "ZelnorCore_Socket_CloseAllConnections",
    "ZelnorCore_iTunes_ForgetMuxdConnection",
    "ZelnorCore_Socket_RemoveAllClientConnectionList",
    "ZelnorCore_Client_RemoveAll",
    "ZelnorCore_Display_EndVExtDisplay",
    "ZelnorLibGoogleLogout",
    "ZelnorCore_WaitTunnelThreads",
    "ZelnorCore_Notification_ThreadStop",
    "NXVDRBusCloseDevice",
    "ZelnorCore_Sound_Cleanup",
};

TEST_F(CoreFrame, StartsAndStopsInOrder) {
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_EQ(Global.ZelnorCoreState, 1);
  EXPECT_THAT(fake_parts::Calls(), ElementsAreArray(kStartupSteps));
  EXPECT_TRUE(fake_parts::WindowOpen());
  EXPECT_EQ(Global.BusDeviceHandle, 7);
  EXPECT_EQ(Global.DeviceHandle, 9);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);
  // The restart at start-up is a stop (129) followed by a start (128); shutdown adds one more 129.
  EXPECT_THAT(ServiceCodes(), ElementsAre(129u, 128u));

  // Drops the start-up calls so that the next comparison sees shutdown alone. The service history
  // is not part of the fakes and keeps growing.
  fake_parts::Reset();
  ZelnorCore_Cleanup();
  EXPECT_EQ(Global.ZelnorCoreState, 0);
  EXPECT_THAT(fake_parts::Calls(), ElementsAreArray(kCleanupSteps));
  EXPECT_FALSE(fake_parts::WindowOpen());
  EXPECT_EQ(Global.BusDeviceHandle, 0);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 0);
  EXPECT_THAT(ServiceCodes(), ElementsAre(129u, 128u, 129u));
  EXPECT_EQ(ThreadCount(), baselineThreads_);
}

TEST_F(CoreFrame, ProcedureRestartWaitsHalfASecondBetweenStopAndStart) {
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  auto history = zelnor::platform::SimServiceHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].service, "nxvdrsvc");
  // Compares the times recorded by the simulated service, so it measures the real gap between the
  // two controls.
  EXPECT_GE(history[1].when - history[0].when, std::chrono::milliseconds(500));
}

TEST_F(CoreFrame, SecondStartupAndEarlyCleanupDoNothing) {
  ZelnorCore_Cleanup();  // before any start-up
  EXPECT_TRUE(fake_parts::Calls().empty());
  EXPECT_TRUE(zelnor::platform::SimServiceHistory().empty());

  ASSERT_EQ(ZelnorCore_Startup(), 0);
  fake_parts::Reset();
  // fake_parts::Reset does not clear the service history, so the second start-up is checked
  // against a copy taken before it.
  const auto services = ServiceCodes();
  EXPECT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_TRUE(fake_parts::Calls().empty());
  EXPECT_EQ(ServiceCodes(), services);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);

  ZelnorCore_Cleanup();
  fake_parts::Reset();
  ZelnorCore_Cleanup();
  EXPECT_TRUE(fake_parts::Calls().empty());
}

// Cycles run back to back, so a thread leaked by each of them would add up to three.
TEST_F(CoreFrame, RepeatedCyclesLeaveNoThreadBehind) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorCore_Cleanup();
  }
  EXPECT_EQ(ThreadCount(), baselineThreads_);
}

// One start-up step made to fail: function returns result, and start-up must return expected. For
// the bus a handle of 0 means failure and becomes -1; the other steps' codes are passed on
// unchanged.
struct FatalCase {
  const char* name;
  const char* function;
  long result;
  int expected;
};

class CoreFrameFatal : public CoreFrame, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(CoreFrameFatal, TearsEverythingDownAndReturnsTheError) {
  const auto& c = GetParam();
  fake_parts::SetResult(c.function, c.result);
  EXPECT_EQ(ZelnorCore_Startup(), c.expected);
  EXPECT_EQ(Global.ZelnorCoreState, 0);

  const auto calls = fake_parts::Calls();
  // The steps after the failing one never ran; the whole shutdown did.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ZelnorCore_SendCheckConnectionThread_Start"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ZelnorCore_CheckWDDM"), 0);
  // The first shutdown step marks where start-up was abandoned. What comes before it differs from
  // case to case, so only the part from here on is compared.
  auto cleanupStart = std::find(calls.begin(), calls.end(), "ZelnorCore_DestroyMsgWnd");
  ASSERT_NE(cleanupStart, calls.end());
  std::vector<std::string> cleanup(cleanupStart, calls.end());
  auto expected = kCleanupSteps;
  if (std::string(c.function) == "NXVDRBusOpenDevice")  // a bus never opened is not closed
    expected.erase(std::find(expected.begin(), expected.end(), "NXVDRBusCloseDevice"));
  EXPECT_THAT(cleanup, ElementsAreArray(expected));

  EXPECT_FALSE(fake_parts::WindowOpen());
  EXPECT_EQ(Global.BusDeviceHandle, 0);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 0);
  // Even the earliest failing step, the bus, comes after the service restart, so the five cases
  // share one history.
  EXPECT_THAT(ServiceCodes(), ElementsAre(129u, 128u, 129u));
  EXPECT_EQ(ThreadCount(), baselineThreads_);

  // And the core starts again afterwards.
  fake_parts::Reset();
  // A failed start-up must leave nothing behind that blocks the next one; TearDown stops this
  // second run.
  EXPECT_EQ(ZelnorCore_Startup(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CoreFrameFatal,
                         ::testing::Values(FatalCase{"HidBus", "NXVDRBusOpenDevice", 0, -1},
                                           FatalCase{"WiFi", "ZelnorCore_Air_Init", -10, -10},
                                           FatalCase{"Cursor", "ZelnorCore_Cursor_Init", -3, -3},
                                           FatalCase{"Sound", "ZelnorCore_Sound_Init", -4, -4},
                                           FatalCase{"Input", "ZelnorCore_HID_Init", -5, -5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreFrame, NonFatalFailuresOnlyLogOrNotify) {
  // The display device's failure value is kept as the handle, and start-up goes on.
  fake_parts::SetResult("NXVDRDispOpenDevice", -1);
  fake_parts::SetResult("ZelnorCore_USB_Init", -1);
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_EQ(Global.ZelnorCoreState, 1);
  EXPECT_EQ(Global.DeviceHandle, -1);
  const auto calls = fake_parts::Calls();
  auto usb = std::find(calls.begin(), calls.end(), "ZelnorCore_USB_Init");
  ASSERT_NE(usb, calls.end());
  // The USB failure is reported right after the step itself, before start-up continues with the
  // cursor.
  EXPECT_EQ(*(usb + 1), "ZelnorCore_Notification_SendNoti(-1,0,5)");
  // With the service not installed, start-up sends it no control at all and still succeeds.
  EXPECT_TRUE(zelnor::platform::SimServiceHistory().empty());
}

TEST_F(CoreFrame, DuplicationCaptureIsInitialisedOnlyFromWindows8) {
  // 6.1 is the version number of Windows 7 and 6.2 that of Windows 8, so the pair sits on both
  // sides of the limit. Initialisation and its counterpart must occur equally often.
  for (const char* version : {"6.1", "6.2"}) {
    zelnor::platform::WinVersionProfile profile;
    ASSERT_TRUE(zelnor::platform::ProfileForVersion(version, &profile));
    zelnor::platform::SetSimProfile(profile);
    fake_parts::Reset();
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorCore_Cleanup();
    const auto calls = fake_parts::Calls();
    const bool win8 = std::string(version) == "6.2";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "NXVDRDxgiInit"), win8 ? 1 : 0) << version;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "NXVDRDxgiDeInit"), win8 ? 1 : 0) << version;
  }
}

TEST_F(CoreFrame, StartupResetsTheRunTimeState) {
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  ASSERT_EQ(ZelnorCore_SetMaxClient(4), 0);
  // Values unlike the defaults, so the checks after the restart can tell a reset from a value that
  // merely survived: 4 tablets go back to 1, a limit of 15 to 30, screen mode 3 to 2.
  Global.FrameLimit = 15;
  Global.UserSetting.ScreenMode = 3;
  Global.DisplayChangeEvent->State = ZELNOR_EVENT_SIGNALED;
  ZelnorCore_Cleanup();
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_EQ(ZelnorCore_GetMaxClient(), 1);
  EXPECT_EQ(Global.FrameLimit, 30);
  EXPECT_EQ(Global.ScreenChangeDetect, 1);
  EXPECT_EQ(Global.UserSetting.ScreenMode, 2);
  EXPECT_EQ(Global.DisplayChangeEvent->State, ZELNOR_EVENT_IDLE);
  EXPECT_EQ(Global.DeviceChangeEvent->State, ZELNOR_EVENT_IDLE);
  const int32_t expectedPorts[] = {0, 0, 5112, 5113, 5114, 5115, 5116};
  EXPECT_THAT(Global.PortTable, ElementsAreArray(expectedPorts));
}

TEST_F(CoreFrame, HandlerExceptionIsLoggedAndTheServiceRunsOn) {
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  std::atomic<bool> ran{false};
  boost::asio::post(Global.Io->IoVelmarPortService, [] { throw std::runtime_error("handler failed"); });
  // Posted after the throwing handler, it runs only if the service thread goes back to its loop
  // after the exception.
  boost::asio::post(Global.Io->IoVelmarPortService, [&ran] { ran = true; });
  // Waits in steps of 1 ms and gives up after 10000 of them, so a dead service fails the test
  // instead of hanging it.
  for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
  EXPECT_EQ(Global.IoVelmarPortThreadCount, 1);
}

// Maximum number of tablets.
struct MaxClientCase {
  const char* name;
  int value;
  // Number of connected tablets the fake reports. Fewer than the new maximum opens the acceptor (2
  // of 3); as many or more closes it (2 of 2, 2 of 1).
  int connected;
  int expected;
  const char* acceptorCall;  // null: none
};

class MaxClient : public CoreFrame, public ::testing::WithParamInterface<MaxClientCase> {};

TEST_P(MaxClient, StoresValidValuesAndSwitchesTheAcceptors) {
  const auto& c = GetParam();
  // A known starting maximum: a rejected value must leave this 2 in place. These cases set the
  // maximum without starting the core.
  ASSERT_EQ(ZelnorCore_SetMaxClient(2), 0);
  fake_parts::Reset();
  fake_parts::SetResult("ZelnorCore_Client_GetCountConnectedDevice", c.connected);
  EXPECT_EQ(ZelnorCore_SetMaxClient(c.value), c.expected);
  EXPECT_EQ(ZelnorCore_GetMaxClient(), c.expected == 0 ? c.value : 2);
  const auto calls = fake_parts::Calls();
  // An accepted value asks for the count first and then makes exactly one acceptor call; a
  // rejected one makes no call at all.
  if (c.acceptorCall)
    EXPECT_THAT(calls, ElementsAre("ZelnorCore_Client_GetCountConnectedDevice", c.acceptorCall));
  else
    EXPECT_TRUE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, MaxClient,
                         ::testing::Values(MaxClientCase{"Zero", 0, 0, -1, nullptr},
                                           MaxClientCase{"Negative", -3, 0, -1, nullptr},
                                           MaxClientCase{"RoomLeftOpens", 3, 2, 0, "ZelnorCore_Air_OpenAcceptor"},
                                           MaxClientCase{"FullCloses", 2, 2, 0, "ZelnorCore_Air_CloseAcceptor"},
                                           MaxClientCase{"OverFullCloses", 1, 2, 0, "ZelnorCore_Air_CloseAcceptor"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreFrame, AcceptorFailureOfANewMaximumIsReturned) {
  // The fake reports 0 connected tablets by default, so a maximum of 5 opens the acceptor, and its
  // error becomes the result.
  fake_parts::SetResult("ZelnorCore_Air_OpenAcceptor", -20);
  EXPECT_EQ(ZelnorCore_SetMaxClient(5), -20);
}

// Log settings from HKLM "SOFTWARE\Quorvel\NOT USED", seen through what DbgOut lets through.
class LogSettings : public CoreFrame {
 protected:
  void SetUp() override {
    // The base set-up goes first; then the key is removed, so values written by an earlier case
    // cannot leak into this one.
    CoreFrame::SetUp();
    zelnor::platform::GetRegistry().DeleteKey(RegRoot::LocalMachine, kKey);
  }
  static constexpr const char* kKey = "SOFTWARE\\Quorvel\\NOT USED";
  // Sends a real probe message; the return value tells whether the area and level filters let it
  // through.
  static bool Passes(uint32_t area, uint32_t level) {
    return DbgOut(area, level, "LogSettings", __LINE__, 0, L"probe");
  }
};

TEST_F(LogSettings, WithoutTheKeyTheLogKeepsItsSettings) {
  // One area at error level only, so that any change made by start-up would let one of the blocked
  // probes below pass.
  DlSetDebugParam(DBG_SOCKET, DBG_ERR, DBG_ERR);
  ASSERT_FALSE(zelnor::platform::GetRegistry().KeyExists(RegRoot::LocalMachine, kKey));
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_TRUE(Passes(DBG_SOCKET, DBG_ERR));
  EXPECT_FALSE(Passes(DBG_SOCKET, DBG_WARN));
  EXPECT_FALSE(Passes(DBG_GENERAL, DBG_ERR));
}

TEST_F(LogSettings, MissingValuesTakeTheirDefaults) {
  auto& reg = zelnor::platform::GetRegistry();
  // Writing a single value creates the key, which leaves the area and the console level to their
  // defaults.
  ASSERT_EQ(reg.SetDword(RegRoot::LocalMachine, kKey, "log_level_file", DBG_VERB), zelnor::platform::RegStatus::Ok);
  // Deliberately narrow: the general area passes below only if start-up replaced these settings.
  DlSetDebugParam(DBG_SOCKET, DBG_ERR, DBG_ERR);
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_TRUE(Passes(DBG_GENERAL, DBG_VERB));  // all areas, file level 5
  EXPECT_FALSE(Passes(DBG_GENERAL, DBG_VERB + 1));
}

TEST_F(LogSettings, AllThreeValuesApply) {
  auto& reg = zelnor::platform::GetRegistry();
  reg.SetDword(RegRoot::LocalMachine, kKey, "log_area", DBG_AIR);
  // With the console silenced, the file level alone decides: in the chosen area a warning passes
  // and a trace does not.
  reg.SetDword(RegRoot::LocalMachine, kKey, "log_level_console", DBG_NONE);
  reg.SetDword(RegRoot::LocalMachine, kKey, "log_level_file", DBG_WARN);
  ASSERT_EQ(ZelnorCore_Startup(), 0);
  EXPECT_TRUE(Passes(DBG_AIR, DBG_WARN));
  EXPECT_FALSE(Passes(DBG_AIR, DBG_TRACE));
  EXPECT_FALSE(Passes(DBG_GENERAL, DBG_ERR));
}

}  // namespace
