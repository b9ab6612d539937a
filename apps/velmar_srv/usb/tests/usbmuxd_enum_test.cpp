// The enumeration thread and the service watch against a usbmuxd played by the test: the
// Listen request byte for byte, device reports in their forms, the duplicate dropped, the
// Result forms; the service watch's changes; nxvdrsvc's Apple-device controls.
#include <cstdlib>

#include "service/service.h"
#include "usbmuxd_test_util.h"

namespace usbmuxd_test {
namespace {

// usbmuxd played by the test on a Unix socket in the runtime folder.
class MuxdStandIn : public ::testing::Test {
 protected:
  // The process id in the path keeps test processes running side by side apart. The socket listens
  // before a test starts its thread, and the environment variable leads the code under test to it.
  void SetUp() override {
    path_ = RuntimeDir() + "/muxd-" + std::to_string(::getpid()) + ".sock";
    listener_ = ListenUnix(path_);
    ASSERT_TRUE(listener_.valid());
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path_).c_str(), 1);
  }
  // The thread goes first, so it is not left running against a socket path that has been removed.
  void TearDown() override {
    thread_.reset();
    ::unlink(path_.c_str());
  }
  void StartEnumeration() {
    // The lambda holds its own copy of the links, so the thread keeps the host and the poster
    // alive by itself.
    links_ = {host_, poster_};
    thread_ = StartThread("usbmuxd_enum", [links = links_](SrvThreadRun& run) { SrvUsbmuxdEnumerateThread(run, links); });
  }
  // Accepts the enumeration's connection and answers its Listen with reply (tag from the request).
  Fd AcceptListen(Bytes* request, const std::function<Bytes(uint32_t tag)>& reply) {
    // An invalid descriptor comes back when nobody connects or the request is shorter than a
    // header, so callers check valid() before they use the request.
    Fd client = Accept(listener_);
    if (!client.valid()) return client;
    *request = ReadMuxMessage(client.get());
    if (request->size() < zelnor::usbmux::kHeaderSize) return Fd();
    // The tag is copied from the request because a Result with another tag does not count as the
    // answer to this Listen.
    SendAll(client.get(), reply(zelnor::usbmux::ReadHeader(request->data()).tag));
    return client;
  }

  std::string path_;
  Fd listener_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
  SrvUsbmuxdLinks links_;
  std::unique_ptr<SrvThread> thread_;
};

// Message type 8 marks a plist body; the binary Results below use type 1 with a four-byte number.
Bytes PlistResult(uint32_t tag) { return MuxMessage(8, tag, ResultPlist(0)); }

// Compares the whole message, so a changed tab or line break in the plist fails the test as well.
TEST_F(MuxdStandIn, ListenIsSentByteForByte) {
  StartEnumeration();
  Bytes request;
  Fd client = AcceptListen(&request, PlistResult);
  ASSERT_TRUE(client.valid());
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "\t\t<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "\t\t<plist version=\"1.0\">\n"
      "\t\t<dict>\n"
      "\t\t<key>BundleID</key>\n"
      "\t\t<string>com.quorvel.velmarsrv</string>\n"
      "\t\t<key>ClientVersionString</key>\n"
      "\t\t<string>test version 1.0</string>\n"
      "\t\t<key>MessageType</key>\n"
      "\t\t<string>Listen</string>\n"
      "\t\t</dict>\n"
      "\t\t</plist>\n";
  const uint32_t length = uint32_t(16 + text.size());
  // The header is four little-endian numbers: total length including these 16 bytes, version 1,
  // message type 8 and tag 1 for the first Listen. Two length bytes are enough, as the text is far
  // below 64 KiB.
  Bytes expected = {uint8_t(length), uint8_t(length >> 8), 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(request, expected);
}

// One report and what the window should get from it. When posted is 0 the fields after it are not
// looked at.
struct ReportCase {
  const char* name;
  std::string plist;
  uint32_t knownDevice;  // a record the window holds already
  UINT posted;           // 0: nothing
  uint32_t deviceId;
  uint16_t productId;
  const char* serial;
  uint32_t locationId;
};

// All cases run over one connection and one thread, so a report that is dropped or ignored must
// not disturb the ones behind it.
TEST_F(MuxdStandIn, DeviceReportsGiveOneRecordEach) {
  // ProductID is written in hex here and in decimal in the second case; 0x12a8 and 4776 are the
  // same number, so both forms must be understood.
  const std::string properties =
      "<key>Properties</key><dict><key>ProductID</key><integer>0x12a8</integer><key>SerialNumber</key>"
      "<string>00008030-ABC</string><key>LocationID</key><integer>336592896</integer></dict>";
  const ReportCase cases[] = {
      {"Attached, DeviceID at the top level, compact",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>Attached</string>"
       "<key>DeviceID</key><integer>7</integer>" + properties + "</dict></plist>",
       0, UM_SRV_USBMUXD_ATTACHED, 7, 0x12a8, "00008030-ABC", 336592896},
      {"Attached, DeviceID in Properties, indented",
       Plist("\t<key>MessageType</key>\n\t<string>Attached</string>\n\t<key>Properties</key>\n\t<dict>\n"
             "\t\t<key>DeviceID</key>\n\t\t<integer>12</integer>\n\t\t<key>ProductID</key>\n\t\t<integer>4776</integer>\n"
             "\t\t<key>SerialNumber</key>\n\t\t<string>SER</string>\n\t</dict>\n"),
       0, UM_SRV_USBMUXD_ATTACHED, 12, 4776, "SER", 0},
      {"Attached for a device the window holds",
       Plist("\t<key>MessageType</key>\n\t<string>Attached</string>\n\t<key>DeviceID</key>\n\t<integer>7</integer>\n"),
       7, 0, 0, 0, "", 0},
      {"Detached",
       Plist("\t<key>MessageType</key>\n\t<string>Detached</string>\n\t<key>DeviceID</key>\n\t<integer>7</integer>\n"),
       7, UM_SRV_USBMUXD_DETACHED, 7, 0, "", 0},
      {"Paired is no report", Plist("\t<key>MessageType</key>\n\t<string>Paired</string>\n"), 0, 0, 0, 0, "", 0},
  };
  // Every case ends with the Detached of device 99, which says the case's message is done.
  const Bytes done = MuxMessage(
      8, 0, Plist("\t<key>MessageType</key>\n\t<string>Detached</string>\n\t<key>DeviceID</key>\n\t<integer>99</integer>\n"));
  StartEnumeration();
  Bytes request;
  Fd client = AcceptListen(&request, PlistResult);
  ASSERT_TRUE(client.valid());
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the report is sent, because the thread asks about the device while it handles the
    // message.
    host_->knownDevice = c.knownDevice;
    poster_->Take();
    ASSERT_TRUE(SendAll(client.get(), MuxMessage(8, 0, c.plist)));
    ASSERT_TRUE(SendAll(client.get(), done));
    // The closing report is a Detached too. A case that expects its own Detached therefore waits
    // for two, device 7 and then 99; the others wait for one.
    ASSERT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_DETACHED, c.posted == UM_SRV_USBMUXD_DETACHED ? 2 : 1));
    std::vector<Poster::Posted> posted = poster_->Take();
    // The closing report always adds one post: two in all for a case that posts, one for a dropped
    // duplicate or for Paired.
    ASSERT_EQ(posted.size(), c.posted ? 2u : 1u);
    if (!c.posted) continue;
    EXPECT_EQ(posted[0].message, c.posted);
    EXPECT_EQ(posted[0].wParam, c.deviceId);
    auto* record = dynamic_cast<SrvUsbmuxdDeviceRecord*>(posted[0].record.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->device->device_id, c.deviceId);
    EXPECT_EQ(record->device->product_id, c.productId);
    EXPECT_EQ(record->device->serial_number, c.serial);
    // Fields the plist lacks stay at 0 or empty, such as the LocationID of the second case and
    // everything but the id in Detached.
    EXPECT_EQ(record->device->location_id, c.locationId);
    // The enumeration delivers the record without a connect thread.
    EXPECT_FALSE(record->connectThread);
  }
}

// Pairs each form of Result with its outcome: the connection stays and serves reports, or it is
// dropped and Listen is sent again on a new one. A Result whose tag is one too high counts as a
// failure even though its number is 0.
TEST_F(MuxdStandIn, ListenResultForms) {
  const struct {
    const char* name;
    std::function<Bytes(uint32_t)> reply;
    bool listens;  // the connection is kept and serves reports
  } cases[] = {
      {"plist Result 0", PlistResult, true},
      {"binary Result 0", [](uint32_t tag) { return MuxMessage(1, tag, std::string(4, '\0')); }, true},
      {"plist Result 3", [](uint32_t tag) { return MuxMessage(8, tag, ResultPlist(3)); }, false},
      {"binary Result 3", [](uint32_t tag) { return MuxMessage(1, tag, std::string("\3\0\0\0", 4)); }, false},
      {"Result of another tag", [](uint32_t tag) { return MuxMessage(8, tag + 1, ResultPlist(0)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartEnumeration();
    Bytes request;
    Fd client = AcceptListen(&request, c.reply);
    ASSERT_TRUE(client.valid());
    // A refused Listen's connection may be closed before the report gets there.
    const bool sent = SendAll(client.get(), MuxMessage(8, 0, Plist("\t<key>MessageType</key>\n\t<string>Attached</string>\n"
                                                                  "\t<key>DeviceID</key>\n\t<integer>5</integer>\n")));
    // A report sent right behind the Result tells the outcomes apart: it is posted if the Listen
    // was accepted and must be ignored otherwise.
    if (c.listens) {
      ASSERT_TRUE(sent);
      EXPECT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_ATTACHED, 1));
    } else {
      // The connection is given up and made anew a second later, with the next tag.
      Fd again = Accept(listener_, 5s);
      ASSERT_TRUE(again.valid());
      const Bytes next = ReadMuxMessage(again.get());
      ASSERT_GE(next.size(), 16u);
      EXPECT_EQ(zelnor::usbmux::ReadHeader(next.data()).tag, zelnor::usbmux::ReadHeader(request.data()).tag + 1);
      // By now the thread has moved on to a new connection, so the report on the old one can no
      // longer be posted late.
      EXPECT_EQ(poster_->Count(UM_SRV_USBMUXD_ATTACHED), 0u);
    }
    // StartEnumeration creates the new thread before the assignment drops the old one. Without
    // this reset both would run at once and the next accept could get the old thread's connection.
    thread_.reset();
    poster_->Take();
  }
}

TEST_F(MuxdStandIn, StreamOutOfStepIsMadeAnew) {
  StartEnumeration();
  Bytes request;
  Fd client = AcceptListen(&request, PlistResult);
  ASSERT_TRUE(client.valid());
  srv_test::LogCapture log;
  // A length above 1 MiB: nothing of it is waited for, the connection starts over.
  Bytes bad(16);
  // The header claims 1048577 bytes, one above the limit, but just its 16 bytes are sent. A thread
  // that believed it would wait for the other 1048561 and not reconnect in time.
  zelnor::usbmux::WriteHeader({(1u << 20) + 1, 1, 8, 0}, bad.data());
  ASSERT_TRUE(SendAll(client.get(), bad));
  Fd again = Accept(listener_, 5s);
  EXPECT_TRUE(again.valid());
  EXPECT_TRUE(Has(log.Stop(), "[USBMUXD_EnumerateThread] error: receive_packet, ret: -90"));
}

// Takes the service through absent, present and absent again, and expects one post for each of the
// two changes.
TEST_F(MuxdStandIn, ServiceWatchPostsChangesOnly) {
  // SetUp's socket is taken away before the watch starts, so the first look finds no service.
  listener_.reset();
  ::unlink(path_.c_str());
  links_ = {host_, poster_};
  thread_ = StartThread("usbmuxd_watch", [links = links_](SrvThreadRun& run) { SrvUsbmuxdServiceCheckThread(run, links); });
  // The first look only records the state.
  std::this_thread::sleep_for(1500ms);
  // An absent service at the start is not a change and must not be posted as stopped.
  EXPECT_TRUE(poster_->Take().empty());
  listener_ = ListenUnix(path_);
  // The socket stays until the watch has reported it; removed sooner, it could come and go between
  // two looks.
  ASSERT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_SERVICE_RUNNING, 1));
  listener_.reset();
  ::unlink(path_.c_str());
  ASSERT_TRUE(poster_->WaitFor(UM_SRV_USBMUXD_SERVICE_STOPPED, 1));
  // Leaves time for further looks, so a state posted repeatedly would show up as a third message.
  std::this_thread::sleep_for(1500ms);
  const std::vector<Poster::Posted> posted = poster_->Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message, UM_SRV_USBMUXD_SERVICE_RUNNING);
  EXPECT_EQ(posted[1].message, UM_SRV_USBMUXD_SERVICE_STOPPED);
}

TEST(AppleDevices, DisableAndEnableGoToNxvdrsvc) {
  namespace plat = zelnor::platform;
  plat::SimServiceReset();
  // With the service present, disabling must send control 132 and enabling 133, in the order of
  // the calls.
  plat::SimServiceConfigure({});
  disable_apple_devices();
  enable_apple_devices();
  const std::vector<plat::RecordedControl> history = plat::SimServiceHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].service, "nxvdrsvc");
  EXPECT_EQ(history[0].code, 132u);
  EXPECT_EQ(history[1].code, 133u);

  // Without the service nothing is sent; the log says why.
  plat::SimServiceReset();
  plat::SimServiceConfigure({.installed = false});
  srv_test::LogCapture log;
  enable_apple_devices();
  // The empty history relies on the reset above, which clears the two controls recorded before.
  EXPECT_TRUE(plat::SimServiceHistory().empty());
  // The text stops at 0x, so the test does not depend on the error number that follows.
  EXPECT_TRUE(Has(log.Stop(), "[enable_apple_devices] OpenService error, lastError: 0x"));
}

}  // namespace
}  // namespace usbmuxd_test
