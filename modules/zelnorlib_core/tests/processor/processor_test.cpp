// The packet processor against a simulated tablet on the real core (own network namespace):
// admission, the requests a tablet may make before and after it, and malformed payloads. The
// input handlers reach the recording bus host in process (ZELNOR_DEVIO=sim).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "nxvdrbus_host.h"
#include "service/service.h"
#include "tablet_sim.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_uirequest.h"

using namespace std::chrono_literals;
using tablet_sim::TabletSim;

namespace {

using core_test::Eventually;

// Runs the real core in this process, connects a simulated tablet over loopback and compares the
// answers it gets with the state the core keeps for it. The Processor fixture starts the bus host,
// the core and the tablet in that order; the parameterized suites derive from it and add tables of
// cases. Notifications come in through Record, which stores them, and what it reads from the core
// at that moment, under notiMutex. Messages without an answer are followed by CheckConnection,
// whose round trip shows that they have been processed.
std::mutex notiMutex;
std::vector<std::pair<int32_t, int32_t>> notifications;  // (type, subtype)
// What the tray program reads as soon as these arrive: the tablet's record on SETDEVICE, the
// settings on SCREEN_MODE_CHANGED.
std::optional<ZELNOR_UI_CLIENT_INFO> readOnSetDevice;
std::optional<ZELNOR_USER_SETTING> readOnScreenMode;

// Delivered at once on the raising thread (noti_at_once.cpp).
int Record(int32_t client, int32_t type, int32_t subtype, intptr_t param) {
  // Filled before notiMutex is taken, so that no request into the core runs under the test's own
  // lock.
  std::optional<ZELNOR_UI_CLIENT_INFO> info;
  std::optional<ZELNOR_USER_SETTING> setting;
  if (type == ZELNOR_NOTI_TYPE_INITIALIZE && subtype == ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE) {
    // emplace() gives a zeroed record; ClientID tells the core whose data to fill in.
    info.emplace().ClientID = client;
    EXPECT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &*info), 0);
  }
  if (type == ZELNOR_NOTI_TYPE_INITIALIZE && subtype == ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED)
    EXPECT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &setting.emplace()), 0);
  std::lock_guard<std::mutex> lock(notiMutex);
  notifications.emplace_back(type, subtype);
  if (info) readOnSetDevice = info;
  if (setting) readOnScreenMode = setting;
  // The receiver owns param: ZelnorCore_Notification_Add frees an option's param itself only when
  // no callback is registered.
  if (param) free(reinterpret_cast<void*>(param));
  return 0;
}

// Looks through everything recorded since SetUp and only at the INITIALIZE type, so it stays true
// once the subtype has been raised.
bool Notified(int32_t subtype) {
  std::lock_guard<std::mutex> lock(notiMutex);
  for (const auto& n : notifications)
    if (n.first == ZELNOR_NOTI_TYPE_INITIALIZE && n.second == subtype) return true;
  return false;
}

// Null for an empty list and also for two or more clients, so comparing the result with client_
// also shows that no second client has appeared.
ClientPtr OnlyClient() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList.size() == 1 ? Global.ClientContextList[0] : nullptr;
}

// The code must fit into AutoConnectCode. Its length is in UTF-16 units and the copy in bytes:
// "1234" gives length 4 and 8 bytes, with no terminator copied. A failed ASSERT leaves only this
// function, not the test that called it.
void SetUserSetting(bool autoConnect, std::u16string code) {
  ZELNOR_USER_SETTING s{};
  s.AutoConnect = autoConnect ? 1 : 0;
  s.AutoConnectCodeLength = static_cast<uint32_t>(code.size());
  std::memcpy(s.AutoConnectCode, code.data(), code.size() * 2);
  // The mode the tests start from: ServerInfo reports it, and a resolution request with mode 2 is
  // therefore no change.
  s.ScreenMode = 2;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &s), 0);
}

// The payload of a plain answer: one result byte, then the error in the machine's byte order.
// ResultBytes(0, 3) gives 00 03 00 00 00 on a little-endian machine.
std::vector<uint8_t> ResultBytes(uint8_t result, int32_t error) {
  std::vector<uint8_t> bytes(5);
  bytes[0] = result;
  std::memcpy(&bytes[1], &error, 4);
  return bytes;
}

class Processor : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    {
      std::lock_guard<std::mutex> lock(notiMutex);
      notifications.clear();
      readOnSetDevice.reset();
      readOnScreenMode.reset();
    }
    // The bus the input handlers inject into, recording only; the core opens it at start-up.
    nxvdrbus::HostOptions bus;
    bus.useX = false;
    // Has to run before ZelnorCore_Startup, which opens the bus.
    bus_ = nxvdrbus::BusHost::Start(bus);
    ASSERT_NE(bus_, nullptr);
    // One display of 800x600 as the primary.
    setenv("ZELNOR_DISPLAY", "sim", 1);
    zelnor::platform::DisplaySnapshot model;
    model.adapters.push_back(
        zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 800, 600}, true));
    zelnor::platform::SetSimDisplayModel(model);
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(Record);
    SetUserSetting(true, u"1234");
    tablet_sim::ConnectOptions options;
    options.server = "127.0.0.1";
    ASSERT_EQ(sim_.Connect(options), 0) << sim_.LastError();
    // The core may reach READY on its own threads after Connect has returned. Waiting for it also
    // ensures that client_ is not null in the tests.
    ASSERT_TRUE(Eventually([] {
      auto c = OnlyClient();
      return c && c->ClientState == CLIENT_STATE_READY;
    }));
    client_ = OnlyClient();
    sim_.SetResponseTimeout(3000);
  }
  // Takes down in the reverse order of SetUp: the tablet, then the core, which has the bus open,
  // and the bus host last.
  void TearDown() override {
    EXPECT_EQ(sim_.ViolationCount(), 0u) << ::testing::PrintToString(sim_.Violations());
    sim_.Stop();
    ZelnorCore_Cleanup();
    bus_.reset();
  }

  // Keyboard reports the bus received: input that reached the injection part.
  size_t KeyboardReports() {
    std::vector<zelnor::platform::hidbus::RecordedReport> reports;
    EXPECT_EQ(zelnor::platform::hidbus::ReadReports(Global.BusDeviceHandle, 0, &reports), 0);
    // Counts keyboard reports only. Reading does not consume them, so the number is a running
    // total for the test.
    return static_cast<size_t>(std::count_if(reports.begin(), reports.end(), [](const auto& r) {
      return r.code == NXVDRBUS_IOCTL_SET_KEYBOARD;
    }));
  }

  // The simulator's return value covers only the exchange: a refusal also gives 0 there, and the
  // verdict is in r.result.
  VELMAR_RESPONSE_RESULT Confirm(uint32_t type, std::u16string_view code) {
    VELMAR_RESPONSE_RESULT r{};
    EXPECT_EQ(sim_.Confirm(type, u"test tablet", code, &r), 0) << sim_.LastError();
    return r;
  }
  VELMAR_RESPONSE_RESULT Start() {
    VELMAR_RESPONSE_RESULT r{};
    EXPECT_EQ(sim_.Start(&r), 0) << sim_.LastError();
    return r;
  }
  // The answer to a request sent raw, with the payload as given.
  tablet_sim::Packet Raw(uint16_t minor, std::vector<uint8_t> payload) {
    // Send takes the payload as it is, so its length and content can be wrong. The answer is
    // recognized by the same minor number.
    EXPECT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, minor, payload), 0);
    tablet_sim::Packet answer;
    EXPECT_EQ(sim_.WaitPacket(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_RESPONSE, minor, 3000, &answer), 0)
        << sim_.LastError();
    return answer;
  }
  std::unique_ptr<nxvdrbus::BusHost> bus_;
  TabletSim sim_;
  ClientPtr client_;
};

struct AdmissionCase {
  const char* name;
  bool autoConnect;
  // The code in the core's settings; the field code below is what the tablet presents.
  std::u16string stored;
  uint32_t type;
  std::u16string code;
  uint8_t result;
  int32_t error;
};

class Admission : public Processor, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, OnlyAnAdmittedTabletMayStart) {
  const auto& c = GetParam();
  SetUserSetting(c.autoConnect, c.stored);
  const auto answer = Confirm(c.type, c.code);
  EXPECT_EQ(answer.result, c.result);
  int32_t error;
  // On the wire the error follows a single result byte, so it is copied into an aligned integer
  // before it is compared.
  std::memcpy(&error, &answer.error, 4);
  EXPECT_EQ(error, c.error);
  // START is sent after a refusal too: it must be refused as well and leave the client READY.
  const auto started = Start();
  EXPECT_EQ(started.result, c.result);
  EXPECT_EQ(client_->ClientState, c.result ? CLIENT_STATE_CONNECTED : CLIENT_STATE_READY);
  // Delivered before the answer went out.
  EXPECT_EQ(Notified(ZELNOR_NOTI_SUBTYPE_INITIALIZE_START), c.result == RESULT_SUCCESS);
}

// AutoOneShorter shows that a matching beginning is not enough, and AutoNoStoredCode that an empty
// code does not match an empty stored one. These refusals carry error 2; a certification type that
// is not accepted here is refused with error 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        AdmissionCase{"AutoRightCode", true, u"1234", CERTIFICATION_TYPE_AUTO, u"1234", RESULT_SUCCESS, 0},
        AdmissionCase{"AutoWrongCode", true, u"1234", CERTIFICATION_TYPE_AUTO, u"1235", RESULT_FAILURE, 2},
        AdmissionCase{"AutoOneShorter", true, u"1234", CERTIFICATION_TYPE_AUTO, u"123", RESULT_FAILURE, 2},
        AdmissionCase{"AutoSwitchedOff", false, u"1234", CERTIFICATION_TYPE_AUTO, u"1234", RESULT_FAILURE, 2},
        AdmissionCase{"AutoNoStoredCode", true, u"", CERTIFICATION_TYPE_AUTO, u"", RESULT_FAILURE, 2},
        AdmissionCase{"UsbTypeOverWifi", true, u"1234", VELMAR_CERTIFICATION_TYPE_USB, u"", RESULT_FAILURE, 0},
        AdmissionCase{"UnknownType", true, u"1234", 7, u"1234", RESULT_FAILURE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PassiveCase {
  const char* name;
  int32_t userAnswer;
  uint8_t wire;
};

class Passive : public Processor, public ::testing::WithParamInterface<PassiveCase> {};

TEST_P(Passive, TheUsersAnswerAdmitsOrRefuses) {
  const std::u16string name = u"passive tablet";
  // Built by hand because sim_.Confirm waits for the answer, which comes only after the user has
  // decided further down. The buffer has the full structure size, since other lengths are refused.
  std::vector<uint8_t> info(sizeof(CONFIRMATION_INFO));
  // The type is at offset 0, the name's length in UTF-16 units at 4 and the name at 8. "passive
  // tablet" has 14 units, so it fills bytes 8 to 35 and the rest stays zero.
  const uint32_t type = VELMAR_CERTIFICATION_TYPE_PASSIVE, length = static_cast<uint32_t>(name.size());
  std::memcpy(&info[0], &type, 4);
  std::memcpy(&info[4], &length, 4);
  std::memcpy(&info[8], name.data(), name.size() * 2);
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONFIRMATION, info), 0);
  // From here on the request is pending and the client's record can be read; the user's answer
  // must not be given earlier.
  ASSERT_TRUE(Eventually([] { return Notified(ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION); }));
  // The user is asked about the tablet by the name it gave.
  ZELNOR_UI_CLIENT_INFO shown{};
  shown.ClientID = client_->ClientID;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &shown), 0);
  EXPECT_EQ(std::u16string(shown.DeviceName, shown.DeviceNameLength), name);

  ZELNOR_UI_CONFIRMATION_RESULT answer{client_->ClientID, GetParam().userAnswer};
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &answer), 0);
  tablet_sim::Packet response;
  ASSERT_EQ(sim_.WaitPacket(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CONFIRMATION, 3000, &response), 0);
  // A refusal by the user carries error 0, unlike a wrong code.
  EXPECT_EQ(response.payload, ResultBytes(GetParam().wire, 0));
  EXPECT_EQ(Start().result, GetParam().wire);
}

// "Two" shows that only the value 1 admits, not just any nonzero answer.
INSTANTIATE_TEST_SUITE_P(Answers, Passive,
                         ::testing::Values(PassiveCase{"Yes", 1, RESULT_SUCCESS}, PassiveCase{"No", 0, RESULT_FAILURE},
                                           PassiveCase{"Two", 2, RESULT_FAILURE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processor, InputBeforeAdmissionIsDroppedAndAfterItPassesOn) {
  const std::vector<uint8_t> key(VELMAR_KEYBOARD_INPUT_SIZE, 0);
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_HID, VELMAR_MAJOR_DATA, VELMAR_DATA_KEYBOARD_INPUT, key), 0);
  sim_.CheckConnection();  // processed after the input: a fence
  EXPECT_EQ(KeyboardReports(), 0u);
  EXPECT_EQ(Confirm(CERTIFICATION_TYPE_AUTO, u"1234").result, RESULT_SUCCESS);
  // The same bytes as before, so only the admission can explain the different outcome.
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_HID, VELMAR_MAJOR_DATA, VELMAR_DATA_KEYBOARD_INPUT, key), 0);
  // Short input is dropped.
  const std::vector<uint8_t> shortKey = {1, 2, 3};
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_HID, VELMAR_MAJOR_DATA, VELMAR_DATA_KEYBOARD_INPUT, shortKey), 0);
  EXPECT_TRUE(Eventually([this] { return KeyboardReports() == 1; }));
  // The short report was sent after the valid one. Once this round trip is over it has been
  // processed too, and the total would be 2 if it had passed.
  sim_.CheckConnection();
  EXPECT_EQ(KeyboardReports(), 1u);
}

TEST_F(Processor, CertificationTellsWhetherAutomaticAdmissionIsOn) {
  // Neither of the possible answers, so the check below shows that Certify wrote the value.
  uint32_t automatic = 7;
  ASSERT_EQ(sim_.Certify(&automatic), 0);
  EXPECT_EQ(automatic, 1u);
  // The setting is changed while the tablet is connected; the next Certify must already see it.
  SetUserSetting(false, u"1234");
  ASSERT_EQ(sim_.Certify(&automatic), 0);
  EXPECT_EQ(automatic, 0u);
}

// The tray program reads the tablet's record the moment SETDEVICE arrives: the name it shows
// is already there.
TEST_F(Processor, SetDeviceDescribesTheTabletAndFillsAMissingNativeSize) {
  tablet_sim::DeviceInfo device;
  device.name = u"Galaxy Tab";
  // All zero stands for a tablet that gives no native size; the core then falls back to 1024x768.
  device.dispExtend = DISP_EXTEND{0, 0, 0};
  VELMAR_RESPONSE_RESULT r{};
  ASSERT_EQ(sim_.SetDevice(device, &r), 0) << sim_.LastError();
  EXPECT_EQ(r.result, RESULT_SUCCESS);
  EXPECT_EQ(Global.TabletNativeWidth, 1024);
  EXPECT_EQ(Global.TabletNativeHeight, 768);
  std::optional<ZELNOR_UI_CLIENT_INFO> read;
  {
    std::lock_guard<std::mutex> lock(notiMutex);
    read = readOnSetDevice;
  }
  ASSERT_TRUE(read) << "SETDEVICE was not raised";
  ZELNOR_UI_CLIENT_INFO later{};
  later.ClientID = client_->ClientID;
  ASSERT_EQ(ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &later), 0);
  // Checks the record read inside the notification and the one read after the answer alike.
  // 1280x800 is the simulator's default, as the test sets only the name and the extend data.
  for (const ZELNOR_UI_CLIENT_INFO& shown : {*read, later}) {
    EXPECT_EQ(std::u16string(shown.DeviceName, shown.DeviceNameLength), u"Galaxy Tab");
    EXPECT_EQ(shown.NetworkType, CLIENT_NETWORK_WIFI);
    EXPECT_EQ(shown.Width, 1280);
    EXPECT_EQ(shown.Height, 800);
  }
}

TEST_F(Processor, StopKeepsAWifiTabletReadyForAnotherStart) {
  ASSERT_EQ(Confirm(CERTIFICATION_TYPE_AUTO, u"1234").result, RESULT_SUCCESS);
  ASSERT_EQ(Start().result, RESULT_SUCCESS);
  VELMAR_RESPONSE_RESULT r{};
  ASSERT_EQ(sim_.StopStream(&r), 0);
  EXPECT_EQ(r.result, RESULT_SUCCESS);
  // The same client object as before: STOP neither removed it nor made a new one.
  EXPECT_EQ(OnlyClient(), client_);
  EXPECT_EQ(client_->ClientState, CLIENT_STATE_READY);
  EXPECT_EQ(Start().result, RESULT_SUCCESS);
  EXPECT_EQ(client_->ClientState, CLIENT_STATE_CONNECTED);
  // The second START must not count the tablet twice.
  EXPECT_EQ(ZelnorCore_Client_GetCountConnectedDevice(), 1);
}

TEST_F(Processor, NotificationsSetThePageAndTheQueueCount) {
  // The tablet's value 9 is stored as page 3, so ClientScreenPage is not simply the number sent.
  sim_.ViewChanged(9);
  sim_.ClientQueueCount(5);
  // Neither notification is answered; this round trip ends after both have been processed.
  sim_.CheckConnection();
  EXPECT_EQ(client_->ClientScreenPage, 3);
  {
    std::lock_guard<RankedMutex> lock(client_->QueueCountMutex);
    EXPECT_EQ(client_->QueueCount, 5);
  }
  // Payloads shorter than their 32 bits are ignored.
  const std::vector<uint8_t> oneByte = {1};
  ASSERT_EQ(sim_.Send(VELMAR_PORT_TYPE_CONTROL, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, oneByte), 0);
  sim_.CheckConnection();
  EXPECT_EQ(client_->ClientScreenPage, 3);
}

struct MalformedCase {
  const char* name;
  uint16_t minor;
  size_t length;
  std::vector<uint8_t> expected;  // the answer's payload
};

class Malformed : public Processor, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsAnsweredAndTheConnectionSurvives) {
  // Admitted first, so that a refusal below cannot come from a missing admission.
  ASSERT_EQ(Confirm(CERTIFICATION_TYPE_AUTO, u"1234").result, RESULT_SUCCESS);
  std::vector<uint8_t> payload(GetParam().length, 0x5A);
  // The filler 0x5A is replaced for the two-byte sound request, whose first byte becomes the flag
  // 2. ExtendUnknownFlag keeps the filler as its flag.
  if (GetParam().minor == VELMAR_MINOR_SOUND && payload.size() == 2) payload = {2, 0};
  EXPECT_EQ(Raw(GetParam().minor, payload).payload, GetParam().expected);
  EXPECT_EQ(sim_.CheckConnection(), 0);
  EXPECT_EQ(OnlyClient(), client_);
}

// 169 and 171 bytes lie on either side of the one accepted confirmation length, 170. An extend
// request that is too short gives error 0, while one of full length with an unknown flag gives
// error 3. SET_DEVICE is answered with success at either wrong length.
INSTANTIATE_TEST_SUITE_P(
    Payloads, Malformed,
    ::testing::Values(MalformedCase{"ConfirmationShort", VELMAR_MINOR_CONFIRMATION, 169, ResultBytes(0, 0)},
                      MalformedCase{"ConfirmationLong", VELMAR_MINOR_CONFIRMATION, 171, ResultBytes(0, 0)},
                      MalformedCase{"ResolutionShort", VELMAR_MINOR_SET_RESOLUTION, 6, ResultBytes(0, 0)},
                      MalformedCase{"SoundShort", VELMAR_MINOR_SOUND, 1, ResultBytes(0, 0)},
                      MalformedCase{"SoundUnknownFlag", VELMAR_MINOR_SOUND, 2, ResultBytes(0, 0)},
                      MalformedCase{"ExtendShort", VELMAR_MINOR_DISP_EXTEND, 4, ResultBytes(0, 0)},
                      MalformedCase{"ExtendUnknownFlag", VELMAR_MINOR_DISP_EXTEND, 5, ResultBytes(0, 3)},
                      MalformedCase{"SetDeviceShort", VELMAR_MINOR_SET_DEVICE, 3, ResultBytes(1, 0)},
                      MalformedCase{"SetDeviceLong", VELMAR_MINOR_SET_DEVICE, 4096, ResultBytes(1, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processor, ServerInfoDescribesTheDisplays) {
  tablet_sim::ServerInfo info;
  ASSERT_EQ(sim_.GetSrvInfo(&info), 0) << sim_.LastError();
  EXPECT_EQ(info.monitorCount, 1);
  EXPECT_EQ(info.screenMode, 2);
  EXPECT_EQ(info.totalWidth, 800);
  EXPECT_EQ(info.totalHeight, 600);
  // The total screen can be bound by index 100 but is not reported as a display.
  ASSERT_EQ(info.displays.size(), 1u);
}

struct BindCase {
  const char* name;
  uint16_t monitorIndex;
  uint8_t result;
  int32_t error;
  int boundIndex;  // -1: unbound
};

class Binding : public Processor, public ::testing::WithParamInterface<BindCase> {};

TEST_P(Binding, TheResolutionRequestBindsTheTabletToADisplay) {
  ASSERT_EQ(Confirm(CERTIFICATION_TYPE_AUTO, u"1234").result, RESULT_SUCCESS);
  VELMAR_RESPONSE_RESULT r{};
  ASSERT_EQ(sim_.SetResolution(RESOLUTION_INFO{800, 600, 2, GetParam().monitorIndex}, &r), 0) << sim_.LastError();
  EXPECT_EQ(r.result, GetParam().result);
  int32_t error;
  std::memcpy(&error, &r.error, 4);
  EXPECT_EQ(error, GetParam().error);
  // One loaded value serves all the checks below, even if the core changes the binding meanwhile.
  auto display = client_->DispInfo.load();
  if (GetParam().boundIndex < 0) {
    EXPECT_FALSE(display);
    return;
  }
  ASSERT_TRUE(display);
  EXPECT_EQ(display->MonitorIndex, GetParam().boundIndex);
  // START wakes the bound display's thread.
  EXPECT_EQ(Start().result, RESULT_SUCCESS);
}

// A new screen mode from the tablet on its bound display: the tray program reads the settings
// the moment SCREEN_MODE_CHANGED arrives and presses the button of the mode it finds there,
// which it then stores; that must be the tablet's mode, or the change would be undone.
TEST_F(Processor, TheScreenModeIsStoredBeforeItsChangeIsAnnounced) {
  ASSERT_EQ(Confirm(CERTIFICATION_TYPE_AUTO, u"1234").result, RESULT_SUCCESS);
  VELMAR_RESPONSE_RESULT r{};
  ASSERT_EQ(sim_.SetResolution(RESOLUTION_INFO{800, 600, 2, 0}, &r), 0) << sim_.LastError();
  ASSERT_EQ(r.result, RESULT_SUCCESS);
  // Binding with the mode already stored raises nothing, so what Record reads later can only come
  // from the second request.
  ASSERT_FALSE(Notified(ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED)) << "the mode of the settings";
  ASSERT_EQ(sim_.SetResolution(RESOLUTION_INFO{800, 600, 3, 0}, &r), 0) << sim_.LastError();
  EXPECT_EQ(r.result, RESULT_SUCCESS);
  // Record writes readOnScreenMode under this lock, so it is held while the value is checked.
  std::lock_guard<std::mutex> lock(notiMutex);
  ASSERT_TRUE(readOnScreenMode) << "SCREEN_MODE_CHANGED was not raised";
  EXPECT_EQ(readOnScreenMode->ScreenMode, 3);
}

// With one display the core's list has two entries, the display and the total screen. Index 5 is
// past its end and gives error 31, as 9 does; index 1 is below the size 2, but no entry has that
// MonitorIndex, which gives error 12.
INSTANTIATE_TEST_SUITE_P(Indexes, Binding,
                         ::testing::Values(BindCase{"Primary", 0, RESULT_SUCCESS, 0, 0},
                                           BindCase{"TotalScreen", 100, RESULT_SUCCESS, 0, 100},
                                           BindCase{"NineIsNeverValid", 9, RESULT_FAILURE, 31, -1},
                                           BindCase{"PastTheList", 5, RESULT_FAILURE, 31, -1},
                                           BindCase{"BelowTheListSizeButAbsent", 1, RESULT_FAILURE, 12, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
