// CConnectedDeviceInfo's kept record and CReqCommunicator's requests against the fake core:
// which result keeps a fetched record, how far a device name is read, the record bytes sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "settings/connected_device_info.h"
#include "settings/req_communicator.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor_test::LogCapture;

// Compares the raw bytes of the record, so Reserved and any padding must be zero too, not just the
// named fields.
bool AllZero(const ZELNOR_UI_CLIENT_INFO& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return std::all_of(p, p + sizeof r, [](uint8_t b) { return b == 0; });
}

// Starts from a zeroed record and copies at most 64 units, so a 64-unit name fills DeviceName with
// no zero after it. The length is stored exactly as given, even when it is negative or disagrees
// with the text, because the name cases depend on such mismatches.
ZELNOR_UI_CLIENT_INFO Record(int32_t clientId, int32_t networkType, const std::u16string& name, int32_t length) {
  ZELNOR_UI_CLIENT_INFO r{};
  r.ClientID = clientId;
  r.NetworkType = networkType;
  r.DeviceNameLength = length;
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 64), r.DeviceName);
  return r;
}

TEST(ConnectedDeviceInfo, StartsWithOneZeroedRecord) {
  CConnectedDeviceInfo devices;
  ZELNOR_UI_CLIENT_INFO out;
  // Filled with a non-zero pattern first, so the zeroes checked below can only have come from
  // GetDeviceInfo.
  std::memset(&out, 0xAB, sizeof out);
  ASSERT_TRUE(devices.GetDeviceInfo(0, &out));
  EXPECT_TRUE(AllZero(out)) << "Wi-Fi, empty name";
  EXPECT_EQ(out.NetworkType, CLIENT_NETWORK_WIFI);
  EXPECT_EQ(devices.m_bConnected, 0);
  EXPECT_EQ(devices.m_bOverUsb, 0);
  EXPECT_TRUE(devices.m_strDeviceName.isEmpty());
}

TEST(ConnectedDeviceInfo, AfterRemoveGetFailsWithTheSizeLogged) {
  CConnectedDeviceInfo devices;
  ASSERT_TRUE(devices.RemoveDeviceInfo());
  ASSERT_TRUE(devices.RemoveDeviceInfo()) << "removing from an empty list is harmless";
  LogCapture log;
  ZELNOR_UI_CLIENT_INFO out{};
  // A marker value: if the failing call wrote anything to the record's id, 77 would be gone.
  out.ClientID = 77;
  EXPECT_FALSE(devices.GetDeviceInfo(0, &out));
  EXPECT_NE(log.Stop().find("[GetDeviceInfo] m_arrDeviceInfo.GetSize() : 0"), std::string::npos);
  EXPECT_EQ(out.ClientID, 77) << "the destination is left alone";
}

TEST(ConnectedDeviceInfo, SetKeepsOnlyTheLastRecordAndRegrowsAfterRemove) {
  CConnectedDeviceInfo devices;
  devices.SetDeviceInfo(0, Record(1, CLIENT_NETWORK_ADB_USB, u"first", 5));
  // Index 3 lies outside a list of one record, yet the list must neither grow nor refuse the
  // record. The size stays 1 and index 0 then gives client 2 in place of client 1.
  devices.SetDeviceInfo(3, Record(2, CLIENT_NETWORK_GOOGLE, u"second", 6));
  EXPECT_EQ(devices.m_arrDeviceInfo.size(), 1u);
  ZELNOR_UI_CLIENT_INFO out{};
  ASSERT_TRUE(devices.GetDeviceInfo(0, &out));
  EXPECT_EQ(out.ClientID, 2);
  EXPECT_EQ(DeviceNameOf(out), "second");

  devices.RemoveDeviceInfo();
  // After the removal the list is empty, so SetDeviceInfo has to make room again before it can
  // store the record.
  devices.SetDeviceInfo(0, Record(3, CLIENT_NETWORK_WIFI, u"third", 5));
  ASSERT_TRUE(devices.GetDeviceInfo(0, &out));
  EXPECT_EQ(out.ClientID, 3);
}

// One device name as it lies in the record, with the two texts expected from it. length is the
// DeviceNameLength to store and need not match field.
struct NameCase {
  const char* name;
  std::u16string field;  // what the 64-unit field holds (up to 64 units, no terminator when full)
  int32_t length;
  QString read;          // DeviceNameOf
  QString shown;         // ShortDeviceName of it
};

class DeviceName : public ::testing::TestWithParam<NameCase> {};

// 26 + 26 + 10 + 2 = 64 units, exactly the size of the field, so nothing in the field marks the
// end of the name.
const std::u16string k64 = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

// Reading stops at the stored length, the end of the field or the first zero, whichever comes
// first. Shortening leaves names of up to 25 units whole; a longer one becomes its first 22 units
// plus three dots, 25 in all.
TEST_P(DeviceName, IsReadWithinTheFieldAndShortenedForShow) {
  const NameCase& c = GetParam();
  const ZELNOR_UI_CLIENT_INFO r = Record(1, 0, c.field, c.length);
  EXPECT_EQ(DeviceNameOf(r), c.read);
  EXPECT_EQ(ShortDeviceName(DeviceNameOf(r)), c.shown);
}

// A length of 500 still reads 64 units, 4 cuts "iPad Pro" to "iPad", and -1 gives an empty name.
// The name with a zero inside is built with an explicit count of 8, since without it the string
// would end after "iPad" and the case would test nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceName,
    ::testing::Values(
        NameCase{"Empty", u"", 0, "", ""},
        NameCase{"TwentyFive", u"Galaxy Tab S7 of Minji 25", 25, "Galaxy Tab S7 of Minji 25",
                 "Galaxy Tab S7 of Minji 25"},
        NameCase{"TwentySix", u"Galaxy Tab S7 of Minji 26!", 26, "Galaxy Tab S7 of Minji 26!",
                 "Galaxy Tab S7 of Minji..."},
        NameCase{"FullFieldNoTerminator", k64, 64, QString::fromStdU16String(k64), "abcdefghijklmnopqrstuv..."},
        NameCase{"LengthPastTheField", k64, 500, QString::fromStdU16String(k64), "abcdefghijklmnopqrstuv..."},
        NameCase{"LengthShorterThanTheText", u"iPad Pro", 4, "iPad", "iPad"},
        NameCase{"EndsAtTheFirstZero", std::u16string(u"iPad\0Pro", 8), 8, "iPad", "iPad"},
        NameCase{"NegativeLength", u"iPad", -1, "", ""},
        NameCase{"Korean", u"민지의 태블릿", 7, "민지의 태블릿", "민지의 태블릿"}),
    [](const auto& info) { return std::string(info.param.name); });

// devices_ must stay declared before req_: members are built in declaration order and req_ is
// given devices_ in its initialiser. The tests then read through devices_ what a request has
// stored.
class ReqCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override { fakecore::Reset(); }
  void TearDown() override { fakecore::Reset(); }

  CConnectedDeviceInfo devices_;
  CReqCommunicator req_{devices_};
};

// Follows one fetch both ways: the record sent as the request, then the part of the answer that is
// kept. Both sides of the 25-unit limit and a full field are tried for the shown name.
TEST_F(ReqCommunicatorTest, GetClientInfoKeepsTheRecordsIdTypeAndNameOnly) {
  for (const NameCase& c : {NameCase{"25", u"Galaxy Tab S7 of Minji 25", 25, "", "Galaxy Tab S7 of Minji 25"},
                            NameCase{"26", u"Galaxy Tab S7 of Minji 26!", 26, "", "Galaxy Tab S7 of Minji..."},
                            NameCase{"64", k64, 64, "", "abcdefghijklmnopqrstuv..."}}) {
    SCOPED_TRACE(c.name);
    ZELNOR_UI_CLIENT_INFO core = Record(9, CLIENT_NETWORK_ITUNES_USB, c.field, c.length);
    // Width, Height, DataTransferSize and Reserved get non-zero values so that copying the whole
    // answer into the kept record would show up below.
    core.Width = 2560;
    core.Height = 1600;
    core.DataTransferSize = 123456789;
    std::memset(core.Reserved, 0x5A, sizeof core.Reserved);
    fakecore::SetClientInfo(9, core);

    EXPECT_EQ(req_.SendReqGetClientInfo(9), 0);
    const auto calls = fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO);
    // The fake is not reset between passes, so earlier requests may still be listed; the last one
    // belongs to this pass.
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().record.size(), sizeof(ZELNOR_UI_CLIENT_INFO));
    ZELNOR_UI_CLIENT_INFO sent;
    std::memcpy(&sent, calls.back().record.data(), sizeof sent);
    EXPECT_EQ(sent.ClientID, 9);
    // With the id checked and cleared, a single test over all bytes covers the rest of the sent
    // record.
    sent.ClientID = 0;
    EXPECT_TRUE(AllZero(sent)) << "a zeroed record with the client id";

    ZELNOR_UI_CLIENT_INFO kept{};
    ASSERT_TRUE(devices_.GetDeviceInfo(0, &kept));
    EXPECT_EQ(kept.ClientID, 9);
    EXPECT_EQ(kept.NetworkType, CLIENT_NETWORK_ITUNES_USB);
    EXPECT_EQ(kept.DeviceNameLength, c.length);
    // Compared with the core's own record because the read member is left empty in these cases.
    EXPECT_EQ(DeviceNameOf(kept), DeviceNameOf(core));
    EXPECT_EQ(kept.Width, 0);
    EXPECT_EQ(kept.Height, 0);
    EXPECT_EQ(kept.DataTransferSize, 0u) << "the live counter is the main window's";
    EXPECT_EQ(devices_.m_strDeviceName, c.shown);
  }
}

TEST_F(ReqCommunicatorTest, OnlyResultZeroReplacesTheKeptRecord) {
  fakecore::SetClientInfo(4, Record(4, CLIENT_NETWORK_ADB_USB, u"Old tablet", 10));
  ASSERT_EQ(req_.SendReqGetClientInfo(4), 0);
  // The core's answer now differs in type and name, so a failed request that still stored it would
  // show as Wi-Fi and "New tablet".
  fakecore::SetClientInfo(4, Record(4, CLIENT_NETWORK_WIFI, u"New tablet", 10));

  // A positive result is logged as a plain return and a negative one as an error code. Both are
  // handed back to the caller unchanged, and neither touches the record or m_strDeviceName.
  const struct {
    int result;
    const char* logLine;
  } cases[] = {{1, "[SendReqGetClientInfo] ZelnorLibUIRequest return 1."},
               {-1, "[SendReqGetClientInfo] ZelnorLibUIRequest return error. ErrorCode : -1"},
               {-7, "[SendReqGetClientInfo] ZelnorLibUIRequest return error. ErrorCode : -7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, c.result);
    LogCapture log;
    EXPECT_EQ(req_.SendReqGetClientInfo(4), c.result);
    EXPECT_NE(log.Stop().find(c.logLine), std::string::npos);
    ZELNOR_UI_CLIENT_INFO kept{};
    ASSERT_TRUE(devices_.GetDeviceInfo(0, &kept));
    EXPECT_EQ(kept.NetworkType, CLIENT_NETWORK_ADB_USB);
    EXPECT_EQ(DeviceNameOf(kept), "Old tablet");
    EXPECT_EQ(devices_.m_strDeviceName, "Old tablet");
  }
}

// The record is the client id in four bytes, lowest first, then 1 or 0 for the answer and three
// zero bytes. 0x01020304 therefore goes out as 4, 3, 2, 1, which a small id like 5 could not
// prove.
TEST_F(ReqCommunicatorTest, ConfirmationResultSendsEightBytes) {
  const struct {
    int clientId;
    bool accepted;
    std::vector<uint8_t> bytes;
  } cases[] = {{5, true, {5, 0, 0, 0, 1, 0, 0, 0}},
               {5, false, {5, 0, 0, 0, 0, 0, 0, 0}},
               {0x01020304, true, {4, 3, 2, 1, 1, 0, 0, 0}}};
  for (const auto& c : cases) {
    // Clears the calls of the previous pass, so that exactly one request is left to count.
    fakecore::Reset();
    EXPECT_EQ(req_.SendReqConfirmationResult(c.clientId, c.accepted), 0);
    const auto calls = fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].record, c.bytes);
  }
  fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, -1);
  LogCapture log;
  EXPECT_EQ(req_.SendReqConfirmationResult(5, true), -1);
  EXPECT_NE(log.Stop().find("[SendReqConfirmationResult] ZelnorLibUIRequest return error. ErrorCode : -1"),
            std::string::npos);
}

// Each request is called through a member pointer, once with success and once with -2, so the same
// checks serve all three. The log line carries the method's own name, which tells them apart.
TEST_F(ReqCommunicatorTest, PlainRequestsGoWithoutARecordAndLogFailures) {
  const struct {
    int type;
    int (CReqCommunicator::*send)();
    const char* logLine;
  } cases[] = {
      {ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, &CReqCommunicator::SendReqDisconnectAll,
       "[SendReqDisconnectAll] ZelnorLibUIRequest return error. ErrorCode : -2"},
      {ZELNOR_UI_REQUEST_TYPE_SLEEP, &CReqCommunicator::SendReqSleep,
       "[SendReqSleep] ZelnorLibUIRequest return error. ErrorCode : -2"},
      {ZELNOR_UI_REQUEST_TYPE_WAKE, &CReqCommunicator::SendReqWake,
       "[SendReqWake] ZelnorLibUIRequest return error. ErrorCode : -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fakecore::Reset();
    EXPECT_EQ((req_.*c.send)(), 0);
    // Taken before the failing send below, which would add a second call of the same type.
    auto calls = fakecore::CallsOf("ZelnorLibUIRequest", c.type);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].hasRecord);

    fakecore::SetRequestResult(c.type, -2);
    LogCapture log;
    EXPECT_EQ((req_.*c.send)(), -2);
    EXPECT_NE(log.Stop().find(c.logLine), std::string::npos);
  }
}

}  // namespace
