// UI requests of the tray program: every request code with and without its record, the user
// setting and what a change of it resets, tuning and statistics, and the answer to a passive
// admission as the tablet reads it on a real connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "fake_hooks.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_display.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_uirequest.h"

namespace {

// Result of several requests when the record pointer is null, and of a connection code that is too
// long. Extend-display information and frame statistics answer -1 to a null record instead.
constexpr int kNoRecord = -124;

// A record the core must leave alone on failure.
struct Record {
  // Aligned to eight bytes because the core is handed this buffer as the record of whichever
  // request is made, and records can hold 64-bit fields.
  alignas(8) uint8_t bytes[256];
  explicit Record(int32_t firstField = 0) {
    // The 0x5A fill makes a stray write show up in Same. The first four bytes are then overwritten
    // with the field that some requests read as a client id.
    std::memset(bytes, 0x5A, sizeof bytes);
    std::memcpy(bytes, &firstField, sizeof firstField);
  }
  bool Same(const Record& other) const { return std::memcmp(bytes, other.bytes, sizeof bytes) == 0; }
};

// A complete valid setting for tests to vary. Fields not named here are zero, and ScreenMode 2
// equals what SetUp stores, so a test leaves mode 2 only when it sets another one itself.
ZELNOR_USER_SETTING BaseSetting() {
  ZELNOR_USER_SETTING s{};
  s.AutoConnect = 1;
  s.AutoConnectCodeLength = 4;
  // Four UTF-16 units are copied without a terminator; AutoConnectCodeLength tells how many count.
  std::memcpy(s.AutoConnectCode, u"1234", 4 * sizeof(char16_t));
  s.AutoTilt = 1;
  s.CursorOption = 1;
  s.ScreenMode = 2;
  return s;
}

// Reads the setting back through the public request, not from Global. The 0xEE fill makes a field
// the core failed to write differ from the expected one. EXPECT is used because ASSERT cannot
// return from a function with a result.
ZELNOR_USER_SETTING CurrentSetting() {
  ZELNOR_USER_SETTING s;
  std::memset(&s, 0xEE, sizeof s);
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &s), 0);
  return s;
}

// Compares all bytes, so fields that no test names, and Reserved, count as well.
bool SameSetting(const ZELNOR_USER_SETTING& a, const ZELNOR_USER_SETTING& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Registers the client with the core, so requests can find it by ClientID. TearDown empties the
// list again.
ClientPtr AddClient() {
  ClientPtr client;
  EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
  ZelnorCore_Client_Add(client);
  return client;
}

// Gives each test the same start: a running core, screen mode 2, 30 frames and no recorded calls.
// Global outlives a single test, so whatever a test changes beyond these fields it has to put back
// itself.
class UIRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_hooks::Reset();
    DlSetDebugParam(DBG_ALL, DBG_ERR, DBG_VERB);  // information lines into the file
    Global.ZelnorCoreState = 1;
    {
      std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
      Global.UserSetting = ZELNOR_USER_SETTING{};
      // Written straight into Global, so no notification is sent and no rate is derived.
      // FrameLimit is therefore set by hand below, to the 30 that a changed setting with mode 2
      // produces.
      Global.UserSetting.ScreenMode = 2;
    }
    Global.FrameLimit = 30;
  }
  void TearDown() override {
    ZelnorCore_Client_RemoveAll();
    Global.ZelnorCoreState = 0;
    DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
  }
};

// ---------------------------------------------------------------------------------------
// Every request code

struct RequestCase {
  const char* name;
  // A plain int, so that codes outside the known requests, such as 52 or -1, can be passed too.
  int type;
  // When false, the core gets a null pointer in place of the record.
  bool withRecord;
  int32_t firstField;  // the client id of the client-info and confirmation records
  int expected;
  std::vector<std::string> logged;  // each must appear
  bool silent = false;              // nothing at all may be logged
  const char* call = nullptr;       // a fake that must have been called once
};

// GoogleTest finds this overload when it prints a parameter; without it the struct would be shown
// as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class EveryRequest : public UIRequests, public ::testing::WithParamInterface<RequestCase> {};

// Makes one request per case and checks its result, its log lines, the fake it reaches and, on
// failure, that the record is unchanged.
TEST_P(EveryRequest, ResultLogAndRecord) {
  const RequestCase& c = GetParam();
  Record record(c.firstField);
  const Record before = record;
  // Marked just before the request, so lines logged by the set-up cannot satisfy or spoil the
  // checks.
  core_log::Mark log;

  EXPECT_EQ(ZelnorLibUIRequest(c.type, c.withRecord ? record.bytes : nullptr), c.expected);

  for (const std::string& line : c.logged) EXPECT_TRUE(log.Has(line)) << "missing: " << line << "\n" << log.Since();
  if (c.silent) {
    EXPECT_EQ(log.Since(), "");
  }
  if (c.call != nullptr) {
    EXPECT_EQ(fake_hooks::Count(c.call), 1u);
  }
  // Only a negative result promises an untouched record; a successful request may fill it, as
  // reading the user setting does. In cases without a record the buffer is not handed over at all.
  if (c.expected < 0) {
    EXPECT_TRUE(record.Same(before)) << "a failed request wrote into the record";
  }
}

// The cases append their code to this prefix, so code 14 must log "Unknown Request type. type :
// 14".
const char* const kUnknown = "Unknown Request type. type : ";

// Codes 11 and 13 fail without a log line, while 14, 52 and -1 are logged as unknown. Id 999
// stands for a client that is not registered, so both the lookup and the request that made it must
// log a failure. The function at the end turns the case name into the test name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, EveryRequest,
    ::testing::Values(
        RequestCase{"None", ZELNOR_UI_REQUEST_TYPE_NONE, true, 0, 0, {}},
        RequestCase{"SetFlag", ZELNOR_UI_REQUEST_TYPE_SET_FLAG, true, 1, 0, {}},
        RequestCase{"DisconnectAll", ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, false, 0, 0,
                    {"type: ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL (1)"}},
        RequestCase{"Sleep", ZELNOR_UI_REQUEST_TYPE_SLEEP, false, 0, 0, {}, false, "ZelnorCore_Sleep"},
        RequestCase{"Wake", ZELNOR_UI_REQUEST_TYPE_WAKE, false, 0, 0, {}, false, "ZelnorCore_Wake"},
        RequestCase{"GetClientInfoUnknownClient", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, true, 999, -1,
                    {"ZelnorCore_Client_Find fail. ClientID : 999", "ZelnorCore_GetClientDeviceInfo fail."}},
        RequestCase{"GetClientInfoNoRecord", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, false, 0, kNoRecord,
                    {"ZelnorCore_GetClientDeviceInfo fail."}},
        RequestCase{"ConfirmationUnknownClient", ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, true, 999, -1,
                    {"type: ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION (5)",
                     "ZelnorCore_Client_Find fail. ClientID : 999", "ZelnorCore_ConfirmationResult fail."}},
        RequestCase{"ConfirmationNoRecord", ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, false, 0, kNoRecord,
                    {"ZelnorCore_ConfirmationResult fail."}},
        RequestCase{"GetUserSetting", ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, true, 0, 0,
                    {"Set userSetting. AutoConnect: 0, AutoConnectCodeLength: 0, AutoTilt: 0, ScreenMode: 2"}},
        RequestCase{"GetUserSettingNoRecord", ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, false, 0, kNoRecord,
                    {"ZelnorCore_GetUserSetting fail."}},
        RequestCase{"SetUserSettingNoRecord", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, false, 0, kNoRecord,
                    {"ZelnorCore_SetUserSetting fail."}},
        RequestCase{"ScreensSleep", ZELNOR_UI_REQUEST_TYPE_SCREENS_SLEEP, false, 0, 0,
                    {"ZELNOR_UI_REQUEST_TYPE_SCREENS_SLEEP"}},
        RequestCase{"ScreensWake", ZELNOR_UI_REQUEST_TYPE_SCREENS_WAKE, false, 0, 0,
                    {"ZELNOR_UI_REQUEST_TYPE_SCREENS_WAKE"}},
        RequestCase{"ExtendDisplayInfo", ZELNOR_UI_REQUEST_TYPE_GET_EXTEND_DISPLAY_INFO, true, 0, -1,
                    {"Can not found ExtendDisplay."}},
        RequestCase{"ExtendDisplayInfoNoRecord", ZELNOR_UI_REQUEST_TYPE_GET_EXTEND_DISPLAY_INFO, false, 0, -1,
                    {"Can not found ExtendDisplay."}},
        RequestCase{"Code11", 11, true, 0, -1, {}, true},
        RequestCase{"Code13", 13, true, 0, -1, {}, true},
        RequestCase{"Code14", 14, true, 0, -1, {std::string(kUnknown) + "14"}},
        RequestCase{"Code52", 52, true, 0, -1, {std::string(kUnknown) + "52"}},
        RequestCase{"CodeMinus1", -1, true, 0, -1, {std::string(kUnknown) + "-1"}},
        RequestCase{"TuningNoRecord", ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, false, 0, kNoRecord,
                    {"ZelnorCore_SetUserSetting fail."}},
        RequestCase{"FrameStatistics", ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, true, 0, 0, {}},
        RequestCase{"FrameStatisticsNoRecord", ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, false, 0, -1, {}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Client information

TEST_F(UIRequests, ClientInfoWhileStoppedIsOneAndLeavesTheRecord) {
  // The client is registered and its id is valid, so the result 1 comes from the stopped state and
  // not from a failed lookup.
  const ClientPtr client = AddClient();
  Global.ZelnorCoreState = 0;
  Record record(client->ClientID);
  const Record before = record;
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, record.bytes), 1);
  EXPECT_TRUE(record.Same(before));
}

TEST_F(UIRequests, ClientInfoIsTheClientsDeviceInfo) {
  AddClient();  // another tablet, not asked for
  const ClientPtr client = AddClient();
  char16_t name[VELMAR_NAME_UNITS] = u"Tab A";  // the whole field, as it comes from the tablet
  // The 5 is the number of UTF-16 units in "Tab A"; the rest of the field is zero.
  ZelnorCore_Client_SetDeviceInfo(CLIENT_NETWORK_ADB_USB, 5, name, client);
  {
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    client->DeviceInfo->Width = 1280;
    client->DeviceInfo->Height = 800;
    // Larger than 32 bits can hold (4294967295), so a truncated copy would be noticed.
    client->DeviceInfo->DataTransferSize = 123456789012ull;
  }
  ZELNOR_UI_CLIENT_INFO info;
  std::memset(&info, 0x5A, sizeof info);
  // ClientID is both input and output: it selects the client, and the whole record is then
  // overwritten with that client's device information.
  info.ClientID = client->ClientID;
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);

  // Held to the end of the test, because the comparison reads the client's live record.
  std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
  EXPECT_EQ(std::memcmp(&info, client->DeviceInfo.get(), sizeof info), 0);
  EXPECT_EQ(info.ClientID, client->ClientID);
  EXPECT_EQ(std::u16string(info.DeviceName, info.DeviceNameLength), u"Tab A");
  EXPECT_EQ(info.DataTransferSize, 123456789012ull);
}

TEST_F(UIRequests, ConnectedDeviceNumCountsReadyAndConnectedTablets) {
  EXPECT_EQ(ZelnorLibGetConnectedDeviceNum(), 0);
  // Three tablets are added, but the one in the USBC state is not counted, hence 2. The returned
  // pointer is dropped at once; the core's list keeps the client.
  AddClient()->ClientState = CLIENT_STATE_CONNECTED;
  AddClient()->ClientState = CLIENT_STATE_READY;
  AddClient()->ClientState = CLIENT_STATE_USBC_CONNECTED;
  EXPECT_EQ(ZelnorLibGetConnectedDeviceNum(), 2);
}

// ---------------------------------------------------------------------------------------
// User setting

struct ScreenModeCase {
  const char* name;
  uint8_t screenMode;
  // A non-zero value makes the new setting differ from the base even when the screen mode is the
  // same.
  uint32_t reserved;
  int32_t frameRate;  // the rate was 17 before
  bool resetsEncoders;
};

void PrintTo(const ScreenModeCase& c, std::ostream* os) { *os << c.name; }

class UserSettingChange : public UIRequests, public ::testing::WithParamInterface<ScreenModeCase> {};

// Stores the base setting first, then sends a second one that differs only in ScreenMode and
// Reserved, so the effects checked are those of that difference.
TEST_P(UserSettingChange, SetsFrameRateResetsEncodersAndTellsTablets) {
  const ScreenModeCase& c = GetParam();
  ZELNOR_USER_SETTING base = BaseSetting();
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &base), 0);
  // No screen mode tested here sets 17 (they give 20, 30 and 60), so finding 17 afterwards proves
  // the rate was left alone.
  Global.FrameLimit = 17;
  // Drops the notification caused by the base setting, so the single one counted below belongs to
  // the second request.
  fake_hooks::Reset();
  // Two displays (without threads) whose encoders are up to date.
  std::vector<DispInfoPtr> displays(2);
  // The displays join the global list only after the base setting was applied, so that request
  // cannot have marked their encoders for a reset.
  for (DispInfoPtr& display : displays) {
    ASSERT_EQ(ZelnorCore_Display_New(&display), 0);
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList.push_back(display);
  }

  ZELNOR_USER_SETTING next = BaseSetting();
  next.ScreenMode = c.screenMode;
  next.Reserved = c.reserved;
  core_log::Mark log;
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &next), 0);

  EXPECT_EQ(Global.FrameLimit, c.frameRate);
  for (const DispInfoPtr& display : displays) {
    std::lock_guard<RankedMutex> lock(display->ResetLock);
    EXPECT_EQ(display->bReset, c.resetsEncoders ? 1 : 0) << "display " << &display - displays.data();
  }
  {
    // The fixture does not clear the display list, so the displays are taken out here before they
    // can reach a later test.
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    Global.DisplayList.clear();
  }
  // The notification is expected in each case, even in SameTwice, where nothing changed.
  EXPECT_EQ(fake_hooks::Count("ZelnorCore_Socket_SendNoti_SrvStatusChanged"), 1u);
  EXPECT_TRUE(SameSetting(CurrentSetting(), next));
  EXPECT_TRUE(log.Has("Set User Setting ===================================>>>>>>>>>>>>>>>>>>>>>>>>>>>"));
  EXPECT_TRUE(log.Has("AutoConnect: 1, AutoConnectCodeLength: 4, AutoTilt: 1, ScreenMode: " +
                      std::to_string(c.screenMode) + ", ZelnorVirtualExtend: 0, CursorOption: 1, Hidpi : 0"));
}

// Mode 1 gives 20 frames and mode 3 gives 60, while mode 5 resets the encoders but leaves the rate
// at 17. LastValueOnly keeps mode 2 and changes only Reserved from 0 to 7; that still counts as a
// change, so the encoders are reset and the rate becomes 30.
INSTANTIATE_TEST_SUITE_P(Changes, UserSettingChange,
                         ::testing::Values(ScreenModeCase{"SameTwice", 2, 0, 17, false},
                                           ScreenModeCase{"ScreenMode1", 1, 0, 20, true},
                                           ScreenModeCase{"ScreenMode3", 3, 0, 60, true},
                                           ScreenModeCase{"ScreenMode5", 5, 0, 17, true},
                                           ScreenModeCase{"LastValueOnly", 2, 7, 30, true}),
                         [](const ::testing::TestParamInfo<ScreenModeCase>& info) {
                           return std::string(info.param.name);
                         });

struct CodeLengthCase {
  const char* name;
  uint32_t length;
  int expected;
};

void PrintTo(const CodeLengthCase& c, std::ostream* os) { *os << c.name; }

class ConnectionCodeLength : public UIRequests, public ::testing::WithParamInterface<CodeLengthCase> {};

// A refused setting must have no partial effect. ScreenMode 3 would move the rate from 30 to 60,
// so an unchanged FrameLimit shows that the length is checked before anything is applied.
TEST_P(ConnectionCodeLength, AboveFifteenIsRefusedAndKeepsTheSetting) {
  const CodeLengthCase& c = GetParam();
  const ZELNOR_USER_SETTING before = CurrentSetting();
  ZELNOR_USER_SETTING next = BaseSetting();
  next.ScreenMode = 3;
  next.AutoConnectCodeLength = c.length;

  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &next), c.expected);
  if (c.expected == 0) {
    EXPECT_TRUE(SameSetting(CurrentSetting(), next));
  } else {
    EXPECT_TRUE(SameSetting(CurrentSetting(), before));
    EXPECT_EQ(Global.FrameLimit, 30);
    EXPECT_TRUE(fake_hooks::Calls().empty());
  }
}

// 15 and 16 are the two sides of the limit. 0xFFFFFFFF would be -1 as a signed number and slip
// under an upper bound, so it shows that the length is compared as unsigned.
INSTANTIATE_TEST_SUITE_P(Lengths, ConnectionCodeLength,
                         ::testing::Values(CodeLengthCase{"Fifteen", 15, 0}, CodeLengthCase{"Sixteen", 16, kNoRecord},
                                           CodeLengthCase{"Huge", 0xFFFFFFFFu, kNoRecord}),
                         [](const ::testing::TestParamInfo<CodeLengthCase>& info) {
                           return std::string(info.param.name);
                         });

// The setting is stored even though the notification fails, so a caller that gets -1 must not
// conclude that the old setting is still in force.
TEST_F(UIRequests, FailedStatusNotificationIsTheResult) {
  fake_hooks::SetResult("ZelnorCore_Socket_SendNoti_SrvStatusChanged", -1);
  core_log::Mark log;
  ZELNOR_USER_SETTING next = BaseSetting();
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &next), -1);
  EXPECT_TRUE(log.Has("ZelnorCore_Socket_SendNoti_SrvStatusChanged Fail."));
  EXPECT_TRUE(log.Has("ZelnorCore_SetUserSetting fail."));
  EXPECT_TRUE(SameSetting(CurrentSetting(), next));  // stored all the same
}

// ---------------------------------------------------------------------------------------
// Tuning, statistics, disconnection

TEST_F(UIRequests, TuningSetThenGet) {
  // In order: bGet 0 to write, FixedDelayTime 5, ScreenChangeDetect 0, FrameLimit 15,
  // AudioFetchCnt 4.
  ZELNOR_TUNING_SETTING set{0, 5, 0, 15, 4};
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &set), 0);
  EXPECT_EQ(Global.FrameLimit, 15);

  // With bGet 1 the same request code reads instead. The -1 values match none of those set above,
  // so a field left unfilled is noticed.
  ZELNOR_TUNING_SETTING get{1, -1, -1, -1, -1};
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &get), 0);
  EXPECT_EQ(get.bGet, 1);
  EXPECT_EQ(get.FixedDelayTime, 5);
  EXPECT_EQ(get.ScreenChangeDetect, 0);
  EXPECT_EQ(get.FrameLimit, 15);
  EXPECT_EQ(get.AudioFetchCnt, 4);

  // Until the next screen-mode change.
  ZELNOR_USER_SETTING mode3 = BaseSetting();
  // Mode 3 differs from the stored mode 2, so the change replaces the tuned 15 with that mode's
  // 60.
  mode3.ScreenMode = 3;
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &mode3), 0);
  EXPECT_EQ(Global.FrameLimit, 60);
  // SetUp resets FrameLimit but not these three, so they are put back by hand for the tests that
  // follow.
  Global.FixedDelayTime = 0;
  Global.ScreenChangeDetect = 1;
  Global.AudioFetchCnt = 0;
}

TEST_F(UIRequests, FrameStatisticsAreCopiedWhole) {
  {
    // The block ends before the request is made, so the core is free to take this mutex itself.
    std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
    // Clears padding as well as fields, because the result is compared byte by byte.
    std::memset(&Global.FrameStatistics, 0, sizeof Global.FrameStatistics);
    Global.FrameStatistics.TransferSize = 4096;
    Global.FrameStatistics.EncodeTime = 2.5;
    Global.FrameStatistics.ExtraTime2 = 0.25;
    Global.FrameStatistics.QueueCnt = 3;
  }
  ZELNOR_FRAME_STATISTICS out;
  std::memset(&out, 0x5A, sizeof out);
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &out), 0);
  std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
  EXPECT_EQ(std::memcmp(&out, &Global.FrameStatistics, sizeof out), 0);
}

TEST_F(UIRequests, DisconnectAllWakesTheDeviceScan) {
  // Moving the event out leaves Global without one, so the first request covers the null case and
  // must still return 0.
  auto saved = std::move(Global.DeviceChangeEvent);
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr), 0);  // no event yet

  Global.DeviceChangeEvent = std::make_unique<ZELNOR_EVENT>();
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr), 0);
  {
    // The block releases this mutex before the event that owns it is replaced and destroyed below.
    std::lock_guard<std::mutex> lock(Global.DeviceChangeEvent->Mutex);
    EXPECT_EQ(Global.DeviceChangeEvent->State, ZELNOR_EVENT_SIGNALED);
  }
  Global.DeviceChangeEvent = std::move(saved);
}

// ---------------------------------------------------------------------------------------
// Answer to a passive admission, read by the tablet on its control connection

struct ConfirmationCase {
  const char* name;
  int32_t result;       // what the user's record carries
  bool asksExtension;   // dispExtend.OnOff of the tablet
  bool virtualOn;       // the virtual display is already on
  // Returned by the fake; a negative value means that switching on failed, which must not stop the
  // answer.
  int enableResult;     // of switching the virtual display on
  bool google;          // the answer goes on the tunnel's control stream
  uint8_t wireResult;   // what the tablet reads
  bool enables;         // the virtual display is switched on at the tablet's size
};

void PrintTo(const ConfirmationCase& c, std::ostream* os) { *os << c.name; }

// Joins the core to a tablet over a real loopback TCP connection: connection_ is the core's end
// and tablet_ the other. The thread io_ runs the core's I/O service, which completes the
// asynchronous write of the answer.
class Confirmation : public UIRequests, public ::testing::WithParamInterface<ConfirmationCase> {
 protected:
  void SetUp() override {
    UIRequests::SetUp();
    // The previous test's TearDown stopped this service; without a restart, run would return at
    // once.
    Global.Io->IoVelmarPortService.restart();
    // Keeps run from returning while there is nothing to do yet, since the write is posted only
    // later.
    work_.emplace(Global.Io->IoVelmarPortService.get_executor());
    io_ = std::thread([] { Global.Io->IoVelmarPortService.run(); });

    // Port 0 lets the system choose a free port. The blocking connect can finish before accept is
    // called because the listening socket queues it, so one thread is enough.
    boost::asio::ip::tcp::acceptor acceptor(tabletIo_, {boost::asio::ip::address_v4::loopback(), 0});
    ASSERT_EQ(ZelnorCore_Socket_ConnectionNew(&connection_), 0);
    connection_->Socket->connect(acceptor.local_endpoint());
    acceptor.accept(tablet_);
    // Bounds the read to 20 seconds, so a missing answer ends as a short read and not as a hang.
    timeval limit{20, 0};
    setsockopt(tablet_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    client_ = AddClient();
  }
  void TearDown() override {
    // The service is stopped and its thread joined before the client and the connection are
    // released, so no completion handler can still be running on them. The base TearDown, which
    // empties the client list, comes last.
    work_.reset();
    Global.Io->IoVelmarPortService.stop();
    io_.join();
    client_.reset();
    connection_.reset();
    UIRequests::TearDown();
  }
  // The 15 bytes of the answer, or fewer when none came.
  std::vector<uint8_t> ReadAnswer() {
    std::vector<uint8_t> bytes(VELMAR_RESPONSE_PACKET_SIZE);
    // MSG_WAITALL gathers an answer that arrives in pieces; a timeout or a closed connection can
    // still give fewer bytes, and an error gives none.
    const ssize_t n = recv(tablet_.native_handle(), bytes.data(), bytes.size(), MSG_WAITALL);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

  // Polls the client's transfer counter until it reaches the given bytes, or gives up after 20
  // seconds. The lock is dropped before each sleep so that the I/O thread can update the counter.
  bool WaitCounted(uint64_t bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<RankedMutex> lock(client_->DeviceInfoMutex);
        if (client_->DeviceInfo->DataTransferSize >= bytes) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Optional, so that the guard can be created in SetUp and released in TearDown, apart from the
  // fixture's own lifetime.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread io_;
  // Declared before tablet_, which is built from it and must be destroyed first. It is never run,
  // as the tablet's side uses only blocking calls.
  boost::asio::io_context tabletIo_;
  boost::asio::ip::tcp::socket tablet_{tabletIo_};
  ConnectionPtr connection_;
  ClientPtr client_;
};

// Sends the user's decision as the tray program would, then checks the packet from the tablet's
// side and the calls made to the virtual display.
TEST_P(Confirmation, TabletReadsTheAnswer) {
  const ConfirmationCase& c = GetParam();
  client_->RequestClientInfo->dispExtend = DISP_EXTEND{static_cast<uint8_t>(c.asksExtension ? 1 : 0), 1280, 800};
  if (c.google) {
    client_->ClientNetworkType = CLIENT_NETWORK_GOOGLE;
    client_->TunnelStream[0].store(connection_);  // a socket in place of the stream
  } else {
    client_->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].store(connection_);
  }
  // Both results are chosen before the request, which is what triggers these calls.
  fake_hooks::SetResult("ZelnorCore_Display_IsEnabledVirtualDisplay", c.virtualOn ? 1 : 0);
  fake_hooks::SetResult("ZelnorCore_Display_EnableVirtualDisplay", c.enableResult);

  ZELNOR_UI_CONFIRMATION_RESULT answer{client_->ClientID, c.result};
  // Succeeds even when switching on the virtual display returns -3, because the result follows the
  // sending of the answer.
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer), 0);

  const std::vector<uint8_t> bytes = ReadAnswer();
  // Stops here on a short read, since the loads below need the full packet.
  ASSERT_EQ(bytes.size(), VELMAR_RESPONSE_PACKET_SIZE);
  // Packed records: compare copies of the fields.
  const auto header = VelmarLoad<VELMAR_HEADER>(bytes.data());
  const auto result = VelmarLoad<VELMAR_RESPONSE_RESULT>(bytes.data() + VELMAR_HEADER_SIZE);
  const uint16_t version = header.protocol_ver, major = header.major_type, minor = header.minor_type;
  const uint32_t length = header.message_length;
  const uint8_t wire = result.result;
  const int32_t error = result.error;
  EXPECT_EQ(version, VELMAR_PROTOCOL_VERSION);
  EXPECT_EQ(major, VELMAR_MAJOR_RESPONSE);
  EXPECT_EQ(minor, VELMAR_MINOR_CONFIRMATION);
  // The body is one result byte and a four-byte error; with the ten-byte header that makes the 15
  // bytes read.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(wire, c.wireResult);
  EXPECT_EQ(error, 0);

  // The write's completion is done with the client before the fixture stops the I/O thread.
  ASSERT_TRUE(WaitCounted(VELMAR_RESPONSE_PACKET_SIZE));

  // The text includes the size, so this also proves that the tablet's own 1280 by 800 was passed
  // on.
  EXPECT_EQ(fake_hooks::Count("ZelnorCore_Display_EnableVirtualDisplay 1280x800"), c.enables ? 1u : 0u);
  // The new display is looked up only after switching it on succeeded.
  EXPECT_EQ(fake_hooks::Count("ZelnorCore_Display_FindVirtualDisplay"), c.enables && c.enableResult == 0 ? 1u : 0u);
}

// Only the low byte of the result decides, and only 1 admits: 0x101 has low byte 1 and is
// admitted, 0x100 has low byte 0 and is refused, and 2 reaches the tablet as 0. A refusal leaves
// the virtual display off even if the tablet asked for it, and a display that is already on is not
// switched on again.
INSTANTIATE_TEST_SUITE_P(
    Answers, Confirmation,
    ::testing::Values(ConfirmationCase{"Admitted", 1, false, false, 0, false, 1, false},
                      ConfirmationCase{"Refused", 0, true, false, 0, false, 0, false},
                      ConfirmationCase{"TwoIsARefusal", 2, true, false, 0, false, 0, false},
                      ConfirmationCase{"OnlyTheLowByteCounts", 0x101, false, false, 0, false, 1, false},
                      ConfirmationCase{"HighBitsWithoutLowByte", 0x100, false, false, 0, false, 0, false},
                      ConfirmationCase{"AdmittedWithExtension", 1, true, false, 0, false, 1, true},
                      ConfirmationCase{"ExtensionAlreadyOn", 1, true, true, 0, false, 1, false},
                      ConfirmationCase{"ExtensionFailsAnswerStillSent", 1, true, false, -3, false, 1, true},
                      ConfirmationCase{"GoogleControlStream", 1, false, false, 0, true, 1, false}),
    [](const ::testing::TestParamInfo<ConfirmationCase>& info) { return std::string(info.param.name); });

// The client is registered but has no connection stored, so the lookup succeeds and the send
// fails; its -1 becomes the result of the request.
TEST_F(UIRequests, ConfirmationWithoutControlConnectionIsTheSendFailure) {
  const ClientPtr client = AddClient();
  core_log::Mark log;
  ZELNOR_UI_CONFIRMATION_RESULT answer{client->ClientID, 1};
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer), -1);
  EXPECT_TRUE(log.Has("ZelnorCore_Socket_SendPacket_Async fail. Error Code : -1"));
  EXPECT_TRUE(log.Has("ZelnorCore_ConfirmationResult fail."));
}

}  // namespace
