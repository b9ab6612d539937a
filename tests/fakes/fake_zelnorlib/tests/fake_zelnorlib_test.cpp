/*
 * Checks the fake core through the same exports a program would call, and through its scripting
 * functions. The fixture resets the shared fake around each test, since its log, scripts and
 * worker thread outlive a single test. Tests of notifications register a callback that stores what
 * it saw in a mutex-guarded list, raise notifications, wait for delivery and then read a copy of
 * that list. The others issue requests and compare the recorded calls, the returned results and
 * the records filled in.
 */
#include "fake_zelnorlib/fake_zelnorlib.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace fc = zelnor::testing::fakecore;

namespace {

// What the test callback saw, in order, and on which thread.
struct Seen {
  int32_t clientId;
  int32_t type;
  int32_t subType;
  GET_EXTEND_MODE mode;  // copied from an OPTION record, which the callback frees
  std::thread::id thread;
};
// The callback appends from the fake's thread while tests read from their own, so both go through
// this mutex.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

int RecordingCallback(int32_t clientId, int32_t type, int32_t subType, intptr_t param) {
  Seen s{clientId, type, subType, {}, std::this_thread::get_id()};
  // Receiving an OPTION record means owning it, so it is copied out and then freed here. For other
  // types param is not a pointer and mode stays zeroed.
  if (type == ZELNOR_NOTI_TYPE_OPTION && param != 0) {
    s.mode = *reinterpret_cast<GET_EXTEND_MODE*>(param);
    free(reinterpret_cast<void*>(param));
  }
  std::lock_guard lock(g_seenMutex);
  g_seen.push_back(s);
  return 0;
}

// Returns a copy, so a test can index the result without holding the lock.
std::vector<Seen> SeenSoFar() {
  std::lock_guard lock(g_seenMutex);
  return g_seen;
}

// Each test starts and ends with a reset, so neither scripts nor a running worker carry over to
// the next one.
class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the clear because it stops the worker; in the other order a late
    // callback could still add an entry to the emptied list.
    fc::Reset();
    std::lock_guard lock(g_seenMutex);
    g_seen.clear();
  }
  void TearDown() override { fc::Reset(); }
};

// Calls the exports once each in a known order, then checks the log by position: index 2 is
// SetMaxClient, 7 and 8 are the two logins, and 10 is the UI request.
TEST_F(FakeCoreTest, RecordsEveryExportInOrderWithArguments) {
  EXPECT_EQ(ZelnorLibRegisterNotification(&RecordingCallback), 0);
  EXPECT_EQ(ZelnorLibStartup(), 0);
  EXPECT_EQ(ZelnorLibSetMaxClient(3), 0);
  EXPECT_EQ(ZelnorLibGetMaxClient(), 0);
  EXPECT_EQ(ZelnorLibGetConnectedDeviceNum(), 0);
  EXPECT_EQ(ZelnorLibTestInput(), 0);
  EXPECT_EQ(ZelnorLibiDeviceDrvRefresh(), 0);
  EXPECT_EQ(ZelnorLibGoogleOAuth2Login("a@example.com", "tok"), 0);
  // A null account must be logged as absent, not as an empty string, which the has_value check
  // below tells apart.
  EXPECT_EQ(ZelnorLibGoogleLogin(nullptr, "pw"), 0);
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SLEEP, nullptr), 0);
  EXPECT_EQ(ZelnorLibCleanup(), 0);

  const std::vector<std::string> expected = {
      "ZelnorLibRegisterNotification", "ZelnorLibStartup", "ZelnorLibSetMaxClient",
      "ZelnorLibGetMaxClient", "ZelnorLibGetConnectedDeviceNum", "ZelnorLibTestInput",
      "ZelnorLibiDeviceDrvRefresh", "ZelnorLibGoogleOAuth2Login", "ZelnorLibGoogleLogin",
      "ZelnorLibGoogleLogout", "ZelnorLibUIRequest", "ZelnorLibCleanup"};
  const auto calls = fc::Calls();
  // ASSERT stops the test here on a wrong count, as the indexed reads below would run past the end
  // of a shorter log.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(calls[i].name, expected[i]) << i;
  EXPECT_EQ(calls[0].callback, &RecordingCallback);
  EXPECT_EQ(calls[2].argument, 3);
  EXPECT_EQ(calls[7].account, "a@example.com");
  EXPECT_EQ(calls[7].secret, "tok");
  EXPECT_FALSE(calls[8].account.has_value());
  EXPECT_EQ(calls[8].secret, "pw");
  EXPECT_EQ(calls[10].requestType, ZELNOR_UI_REQUEST_TYPE_SLEEP);
  EXPECT_FALSE(calls[10].hasRecord);
  EXPECT_TRUE(calls[10].record.empty());
}

// The record's bytes as passed in, sized per request type.
struct RecordCase {
  const char* name;
  int type;
  size_t size;
};

// Combines the resetting fixture with a parameter, so each record case also starts from a fresh
// fake.
class FakeCoreRecordTest : public FakeCoreTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(FakeCoreRecordTest, CopiesTheRecordOfItsSize) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(fc::RecordSize(c.type), c.size);
  // Larger than the largest record tested, 168 bytes, so a copy of the wrong length stays inside
  // the buffer and shows up as a mismatch.
  std::vector<uint8_t> buffer(256);
  // Gives neighbouring bytes different values: byte 0 is 1, byte 1 is 2, and byte 255 wraps to 0.
  // A copy that was shifted or left zeroed would not compare equal.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  // Taken before the request because the get requests write into the buffer. GetUserSetting, for
  // example, replaces its first 48 bytes with the zeroed setting, yet the log must still hold the
  // original ones.
  const std::vector<uint8_t> before(buffer.begin(), buffer.begin() + c.size);
  ZelnorLibUIRequest(c.type, c.size ? buffer.data() : nullptr);
  const auto calls = fc::CallsOf("ZelnorLibUIRequest", c.type);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].hasRecord, c.size != 0);
  EXPECT_EQ(calls[0].record, before);
}

// The sizes are written as numbers and not as sizeof, so a change in a struct's layout fails here.
// The last argument turns each name into the test's suffix, which GoogleTest requires to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    RequestTypes, FakeCoreRecordTest,
    ::testing::Values(RecordCase{"DisconnectAll", ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, 0},
                      RecordCase{"Sleep", ZELNOR_UI_REQUEST_TYPE_SLEEP, 0},
                      RecordCase{"Wake", ZELNOR_UI_REQUEST_TYPE_WAKE, 0},
                      RecordCase{"GetClientInfo", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, 168},
                      RecordCase{"Confirmation", ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, 8},
                      RecordCase{"GetUserSetting", ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, 48},
                      RecordCase{"SetUserSetting", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, 48},
                      RecordCase{"Tuning", ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, 20},
                      RecordCase{"FrameStatistics", ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, 88}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers results scripted by export name and by request type, the default of 0 for the rest, and
// the effect of the startup result on the started flag.
TEST_F(FakeCoreTest, ScriptedResultsPerExportAndRequestType) {
  fc::SetResult("ZelnorLibStartup", -5);
  fc::SetResult("ZelnorLibGetMaxClient", 4);
  fc::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, -1);
  ZELNOR_UI_CONFIRMATION_RESULT r{7, 1};
  EXPECT_EQ(ZelnorLibStartup(), -5);
  EXPECT_FALSE(fc::IsStarted());
  EXPECT_EQ(ZelnorLibGetMaxClient(), 4);
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &r), -1);
  // Nothing is scripted for this type, so the -1 set for the confirmation request must not leak
  // into it. The null record is accepted and the stored setting is left alone.
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, nullptr), 0);
  EXPECT_EQ(fc::Calls().back().result, 0);

  // Scripting the same export again replaces the earlier -5.
  fc::SetResult("ZelnorLibStartup", 0);
  EXPECT_EQ(ZelnorLibStartup(), 0);
  EXPECT_TRUE(fc::IsStarted());
  ZelnorLibRegisterNotification(&RecordingCallback);
  EXPECT_EQ(fc::RegisteredCallback(), &RecordingCallback);
  ZelnorLibCleanup();
  EXPECT_FALSE(fc::IsStarted());
  EXPECT_EQ(fc::RegisteredCallback(), nullptr);

  fc::Reset();
  EXPECT_TRUE(fc::Calls().empty());
  // The scripted 4 is gone after the reset, so the default returns.
  EXPECT_EQ(ZelnorLibGetMaxClient(), 0);
}

TEST_F(FakeCoreTest, ClientInfoComesFromTheScriptOfItsClientId) {
  std::u16string longName(70, u'x');
  // The record carries id 42 but is scripted for client 9, which shows that the lookup uses the
  // scripted id and that the caller's own id survives the fill.
  fc::SetClientInfo(9, fc::MakeClientInfo(42, CLIENT_NETWORK_ADB_USB, longName, 1280, 800));

  ZELNOR_UI_CLIENT_INFO info{};
  info.ClientID = 9;
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info), 0);
  EXPECT_EQ(info.ClientID, 9);
  EXPECT_EQ(info.NetworkType, CLIENT_NETWORK_ADB_USB);
  EXPECT_EQ(info.DeviceNameLength, 70);  // the field keeps 64 units, the length says 70
  // Reads exactly 64 units because a name this long leaves no terminator in the field.
  EXPECT_EQ(std::u16string(info.DeviceName, 64), std::u16string(64, u'x'));
  EXPECT_EQ(info.Width, 1280);

  // Another client's record stays as the caller made it; its bytes in were recorded.
  ZELNOR_UI_CLIENT_INFO other{};
  other.ClientID = 3;
  // A marker value: a fill by mistake would replace 77, while NetworkType would no longer be 0.
  other.Width = 77;
  ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &other);
  EXPECT_EQ(other.Width, 77);
  EXPECT_EQ(other.NetworkType, 0);
  const auto calls = fc::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO);
  ASSERT_EQ(calls.size(), 2u);
  int32_t id = 0;
  // Reads the id from the logged bytes with memcpy, as a byte vector's data should not be accessed
  // as an int32_t directly.
  memcpy(&id, calls[0].record.data(), 4);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(calls[0].record[4 * 3], 0);  // the name length before the fill
}

TEST_F(FakeCoreTest, UserSettingRoundTrips) {
  ZELNOR_USER_SETTING set{};
  set.AutoConnect = 1;
  set.AutoConnectCodeLength = 4;
  set.ScreenMode = 3;
  set.Reserved = 0xA5A5A5A5u;
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &set), 0);

  ZELNOR_USER_SETTING got;
  // Filled with a value the setting does not hold throughout, so bytes that the get request failed
  // to write would differ in the memcmp below.
  memset(&got, 0xFF, sizeof got);
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &got), 0);
  EXPECT_EQ(memcmp(&got, &set, sizeof set), 0);

  ZELNOR_USER_SETTING scripted{};
  scripted.ScreenMode = 1;
  // Replaces the whole setting and does not merge: AutoConnect was 1 before and reads 0
  // afterwards.
  fc::SetUserSetting(scripted);
  ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &got);
  EXPECT_EQ(got.ScreenMode, 1);
  EXPECT_EQ(got.AutoConnect, 0u);
}

TEST_F(FakeCoreTest, TuningValuesAndFrameStatisticsAsTheCoreKeepsThem) {
  fc::SetTuningSetting({0, 10, 1, 30, 4});
  // A non-zero flag such as 7 selects a get, and the -1 values show which fields were overwritten.
  ZELNOR_TUNING_SETTING get{7, -1, -1, -1, -1};
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &get), 0);
  EXPECT_EQ(get.bGet, 7);  // the caller's flag stays
  EXPECT_EQ(get.FixedDelayTime, 10);
  EXPECT_EQ(get.AudioFetchCnt, 4);
  // With flag 0 the request goes the other way and stores its values, so FrameLimit changes from
  // 30 to 15 and AudioFetchCnt from 4 to 8.
  ZELNOR_TUNING_SETTING set{0, 0, 0, 15, 8};
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING, &set), 0);
  EXPECT_EQ(fc::TuningSetting().FrameLimit, 15);
  EXPECT_EQ(fc::TuningSetting().AudioFetchCnt, 8);

  ZELNOR_FRAME_STATISTICS scripted{};
  scripted.TransferSize = 1234;
  scripted.ExtraTime2 = 2.5;
  fc::SetFrameStatistics(scripted);
  ZELNOR_FRAME_STATISTICS got{};
  ASSERT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &got), 0);
  EXPECT_EQ(got.TransferSize, 1234);
  EXPECT_EQ(got.ExtraTime2, 2.5);
  // A failing request fills nothing.
  fc::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, -1);
  // Stays zeroed although 1234 is still scripted as the transfer size, because the negative result
  // skips the copy.
  ZELNOR_FRAME_STATISTICS failed{};
  EXPECT_EQ(ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS, &failed), -1);
  EXPECT_EQ(failed.TransferSize, 0);
}

TEST_F(FakeCoreTest, NotificationsArriveInOrderOnTheFakesThread) {
  ZelnorLibRegisterNotification(&RecordingCallback);
  for (int i = 0; i < 50; ++i) {
    fc::Raise(i, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  }
  // Queued last, so it must arrive at index 50 after the numbered ones. The omitted fourth
  // argument defaults to true, which is why bPossibleVExtDisplay is expected to be 1.
  fc::RaiseOption(/*cantUseVddm=*/true, /*changeToVddm=*/false, /*noExistVirtualDisplay=*/true);
  ASSERT_TRUE(fc::WaitNotificationsDelivered());
  // 50 numbered notifications and one option make 51. The count is already final here, since the
  // worker updates it in the same locked step that ends the wait.
  EXPECT_EQ(fc::DeliveredCount(), 51);

  const auto seen = SeenSoFar();
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[i].clientId, i);
    EXPECT_NE(seen[i].thread, std::this_thread::get_id());
    // One worker serves the whole run, and that is what keeps the arrival order equal to the
    // raising order.
    EXPECT_EQ(seen[i].thread, seen[0].thread);
  }
  EXPECT_EQ(seen[50].type, ZELNOR_NOTI_TYPE_OPTION);
  EXPECT_EQ(seen[50].subType, ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND);
  EXPECT_EQ(seen[50].mode.bPossibleVExtDisplay, 1);
  EXPECT_EQ(seen[50].mode.bCantUseVddm, 1);
  EXPECT_EQ(seen[50].mode.bChangeToVddm, 0);
  EXPECT_EQ(seen[50].mode.bNoExistVirtualDisplay, 1);
}

// Without a receiver the notification is dropped and its record freed (LeakSanitizer checks);
// after Cleanup the callback is gone, and Reset or exit ends the thread with queued ones.
TEST_F(FakeCoreTest, UndeliveredNotificationsAreDroppedWithoutLeaks) {
  fc::RaiseOption(false, true, false);
  ASSERT_TRUE(fc::WaitNotificationsDelivered());
  // The wait above succeeds because a dropped notification counts as finished, while the delivered
  // count moves only when there is a callback.
  EXPECT_EQ(fc::DeliveredCount(), 0);

  ZelnorLibRegisterNotification(&RecordingCallback);
  ZelnorLibStartup();
  fc::Raise(1, ZELNOR_NOTI_TYPE_USB, 0);
  ASSERT_TRUE(fc::WaitNotificationsDelivered());
  ZelnorLibCleanup();
  // Raising after Cleanup starts a new worker, which finds no callback: it frees this record and
  // drops the next notification. Only the USB one from before is in the list.
  fc::RaiseOption(true, false, false);
  fc::Raise(2, ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
  ASSERT_TRUE(fc::WaitNotificationsDelivered());
  EXPECT_EQ(SeenSoFar().size(), 1u);

  // Queued while a reset comes: dropped, records freed.
  ZelnorLibRegisterNotification(&RecordingCallback);
  // How many of the 20 reach the callback before the reset depends on timing, so no count is
  // checked. Each record is freed either by the callback or by the fake.
  for (int i = 0; i < 20; ++i) fc::RaiseOption(true, true, true);
  fc::Reset();
  // Returns at once, because the reset set both the raised and the finished count to 0.
  EXPECT_TRUE(fc::WaitNotificationsDelivered());
}

// A callback that calls back into the core (as a receiver may) and raises again does not
// deadlock; Cleanup from inside the callback stops the thread without joining itself.
TEST_F(FakeCoreTest, CallbackMayCallExportsAndCleanUp) {
  // Static so that the lambda can use it without a capture; only a captureless lambda converts to
  // a plain function pointer. It is set to 0 separately because the initializer runs once per
  // process, even if the test is repeated.
  static std::atomic<int> calls{0};
  calls = 0;
  ZelnorLibRegisterNotification([](int32_t clientId, int32_t, int32_t, intptr_t) -> int {
    ++calls;
    ZELNOR_UI_CLIENT_INFO info{};
    info.ClientID = clientId;
    ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info);
    // Client 1 raises client 2 from inside the callback, and client 2 cleans up, so the callback
    // runs twice in all.
    if (clientId == 1) fc::Raise(2, ZELNOR_NOTI_TYPE_INITIALIZE, 0);
    if (clientId == 2) ZelnorLibCleanup();
    return 0;
  });
  fc::Raise(1, ZELNOR_NOTI_TYPE_INITIALIZE, 0);
  // Waiting for the Cleanup call first ensures that the second notification has been raised. A
  // delivery wait started earlier might have counted only the first one.
  ASSERT_TRUE(fc::WaitForCall([](const fc::Call& c) { return c.name == "ZelnorLibCleanup"; }));
  EXPECT_TRUE(fc::WaitNotificationsDelivered());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(fc::CallsOf("ZelnorLibUIRequest").size(), 2u);
  // The thread starts again for the next notification.
  ZelnorLibRegisterNotification(&RecordingCallback);
  // The old worker was told to stop but could not join itself, so this raise from the test's
  // thread joins it and starts a new one.
  fc::Raise(5, ZELNOR_NOTI_TYPE_INITIALIZE, 0);
  ASSERT_TRUE(fc::WaitNotificationsDelivered());
  ASSERT_EQ(SeenSoFar().size(), 1u);
  EXPECT_EQ(SeenSoFar()[0].clientId, 5);
}

TEST_F(FakeCoreTest, WaitForCallSeesCallsFromAnotherThread) {
  // No such request has been made yet, so this has to run into its short time-out.
  EXPECT_FALSE(fc::WaitForRequest(ZELNOR_UI_REQUEST_TYPE_WAKE, std::chrono::milliseconds(1)));
  std::thread caller([] {
    ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SLEEP, nullptr);
    ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_WAKE, nullptr);
  });
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(fc::WaitForRequest(ZELNOR_UI_REQUEST_TYPE_WAKE));
  caller.join();
  // Earlier calls count too.
  EXPECT_TRUE(fc::WaitForRequest(ZELNOR_UI_REQUEST_TYPE_SLEEP, std::chrono::milliseconds(0)));
}

TEST_F(FakeCoreTest, DbgOutIsTheRealLog) {
  zelnor_test::LogCapture capture;
  // The format is a wide string while the last argument is narrow, so %hs is needed for it.
  DbgOut(DBG_UI, DBG_ERR, "CFake::Check", __LINE__, 0, L"hello %d %hs", 5, "there");
  EXPECT_NE(capture.Stop().find("hello 5 there"), std::string::npos);
}

}  // namespace
