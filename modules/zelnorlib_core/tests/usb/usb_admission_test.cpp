// The USB certification type through the whole core, on every way a tablet reaches it: on a
// cable (the fake adb, the fake usbmuxd) it admits the tablet and the screen streams; from the
// network (Wi-Fi, the Google tunnel) it is refused with result 0, error 0, and the tablet gets
// nothing it did not ask for, no frames even when it starts anyway.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "fake_usbmuxd_control.h"
#include "tablet_sim.h"
#include "tablet_sim_usb.h"
#include "tunnel_harness.h"
#include "zelnorcore.h"

namespace {

using namespace std::chrono_literals;
using tablet_sim::TabletSim;
using tablet_sim::UsbLink;

// Adb and Usbmuxd travel over a UsbLink, Wifi connects directly, and Tunnel replaces both the
// core's start and its stop with the harness's own.
enum class Transport { Adb, Usbmuxd, Wifi, Tunnel };

// In the four rows the two expectations are opposite: a cable row has admitted true and automatic
// 0, a network row admitted false and automatic 1.
struct AdmissionRow {
  const char* name;
  Transport transport;
  bool admitted;       // the USB certification type admits the tablet
  uint32_t automatic;  // the certification answer: automatic admission as the tablet sees it
};

// What a row's tablet does, whatever carries it. Every request waits for its answer.
class RowTablet {
 public:
  virtual ~RowTablet() = default;
  virtual uint32_t Certify() = 0;
  virtual VELMAR_RESPONSE_RESULT Confirm(uint32_t type) = 0;
  // SET_DEVICE, GET_SRV_INFO, SET_RESOLUTION on the first display, START and the display page;
  // START's answer.
  virtual VELMAR_RESPONSE_RESULT DescribeAndStart() = 0;
  virtual uint64_t FramesReceived() = 0;
  // Returns as soon as count frames are in, or false after timeoutMs. A false result need not fill
  // *why: the tunnel tablet leaves it alone when it has no video.
  virtual bool WaitFrames(uint64_t count, int timeoutMs, std::string* why) = 0;
  // Packets the PC sent that the tablet did not ask for (its check-connection requests aside).
  virtual std::vector<std::string> Unasked() = 0;
};

// The number in front is the connection, or the stream slot for the tunnel tablet, so a failed
// comparison shows where the stray packet arrived.
std::string Describe(VELMAR_PORT_TYPE connection, const VELMAR_HEADER& header) {
  return std::to_string(connection) + ": " + tablet_sim::PacketTypeName(header.major_type, header.minor_type);
}

// The simulated tablet on its five Wi-Fi connections or its four USB ones.
class SimTablet : public RowTablet {
 public:
  TabletSim& Sim() { return sim_; }

  uint32_t Certify() override {
    // 99 matches neither 0 nor 1, the values the rows expect, so an answer that never reached this
    // variable also fails the row's comparison.
    uint32_t automatic = 99;
    EXPECT_EQ(sim_.Certify(&automatic), 0) << sim_.LastError();
    return automatic;
  }
  VELMAR_RESPONSE_RESULT Confirm(uint32_t type) override {
    // The start value has error -1, while both an admission and a refusal must carry error 0, so a
    // missing answer cannot pass for either.
    VELMAR_RESPONSE_RESULT r{0xEE, -1};
    EXPECT_EQ(sim_.Confirm(type, u"admission tablet", u"", &r), 0) << sim_.LastError();
    return r;
  }
  VELMAR_RESPONSE_RESULT DescribeAndStart() override {
    VELMAR_RESPONSE_RESULT r{0xEE, -1};
    EXPECT_EQ(sim_.SetDevice(tablet_sim::DeviceInfo{}, &r), 0) << sim_.LastError();
    tablet_sim::ServerInfo info;
    EXPECT_EQ(sim_.GetSrvInfo(&info), 0) << sim_.LastError();
    // The display is picked by the monitorIndex the PC reported. With an empty list the index
    // falls back to 0 and SET_RESOLUTION is still sent.
    const uint16_t monitor = info.displays.empty() ? 0 : static_cast<uint16_t>(info.displays.front().monitorIndex);
    EXPECT_EQ(sim_.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &r), 0) << sim_.LastError();
    // Reset because r still holds the answer to SET_RESOLUTION; without this a START that got no
    // answer would return that one as its own.
    r = VELMAR_RESPONSE_RESULT{0xEE, -1};
    EXPECT_EQ(sim_.Start(&r), 0) << sim_.LastError();
    EXPECT_EQ(sim_.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
    return r;
  }
  uint64_t FramesReceived() override { return sim_.VideoStats().framesReceived; }
  bool WaitFrames(uint64_t count, int timeoutMs, std::string* why) override {
    if (sim_.WaitFrames(count, timeoutMs) == 0) return true;
    *why = sim_.LastError();
    return false;
  }
  std::vector<std::string> Unasked() override {
    std::vector<std::string> out;
    for (VELMAR_PORT_TYPE type : tablet_sim::kAllConnections) {
      tablet_sim::Packet p;
      // The zero time-out takes just what is already queued. Packets leave the queue here, so a
      // second call reports those that came since the first.
      while (sim_.QueuedPackets(type) > 0 && sim_.WaitPacket(type, std::nullopt, std::nullopt, 0, &p) == 0)
        out.push_back(Describe(type, p.header));
    }
    // Key lock changes are counted apart from the packet queues, so each one is added by hand as
    // an entry of its own.
    for (size_t i = 0; i < sim_.KeyLockChangeCount(); ++i) out.push_back("SRV_KEY_CHANGED");
    return out;
  }

 private:
  TabletSim sim_;
};

// The tunnel tablet: control on stream 0 (cursor and sound too), the screen on stream 1.
class TunnelRowTablet : public RowTablet {
 public:
  // Keeps a reference and no copy, so the harness's tablet has to outlive this object.
  explicit TunnelRowTablet(google_test::TunnelTablet& tablet) : tablet_(tablet) {}

  uint32_t Certify() override {
    tablet_sim::Packet response;
    EXPECT_TRUE(Exchange(VELMAR_MINOR_CERTIFICATION, {}, &response));
    EXPECT_EQ(response.payload.size(), sizeof(uint32_t));
    // The size is checked before the load, so a short payload is never read past its end; it gives
    // 99, which no row expects.
    return response.payload.size() == sizeof(uint32_t) ? VelmarLoad<uint32_t>(response.payload.data()) : 99;
  }
  VELMAR_RESPONSE_RESULT Confirm(uint32_t type) override {
    CONFIRMATION_INFO info;
    // The whole record goes out as raw bytes, so the unused part of the name and any padding must
    // be zeroed first.
    std::memset(&info, 0, sizeof info);
    info.certificationType = type;
    info.nameLength =
        static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), u"admission tablet"));
    return Result(VELMAR_MINOR_CONFIRMATION, google_test::RecordBytes(info));
  }
  VELMAR_RESPONSE_RESULT DescribeAndStart() override {
    std::string why;
    // Video is attached to stream 1 before START is sent, so the first frames find it there.
    EXPECT_TRUE(tablet_.EnableVideo(1, &why)) << why;
    REQUEST_CLIENT_INFO device;
    std::memset(&device, 0, sizeof device);
    // Monitor 0 stands in here because the display list is not known yet; SET_RESOLUTION below
    // repeats the size with the index from GET_SRV_INFO.
    device.resolution = RESOLUTION_INFO{1280, 800, 2, 0};
    device.dispExtend = DISP_EXTEND{0, 1280, 800};
    // The returned result is dropped, but Exchange inside still fails the test if no answer comes.
    Result(VELMAR_MINOR_SET_DEVICE, google_test::RecordBytes(device));
    tablet_sim::Packet info;
    EXPECT_TRUE(Exchange(VELMAR_MINOR_GET_SRV_INFO, {}, &info));
    tablet_sim::ServerInfo server;
    tablet_sim::CheckPcSetInfo(info.payload, &server);
    const uint16_t monitor = server.displays.empty() ? 0 : static_cast<uint16_t>(server.displays.front().monitorIndex);
    Result(VELMAR_MINOR_SET_RESOLUTION, google_test::RecordBytes(RESOLUTION_INFO{1280, 800, 2, monitor}));
    const VELMAR_RESPONSE_RESULT started = Result(VELMAR_MINOR_START, {});
    uint8_t page[4];
    VelmarStore(page, VELMAR_SCREEN_DISPLAY_PAGE);
    // This notification goes out through SendPacket, not Exchange, so exchanges_ stays as it is
    // and any response to it would show up in Unasked.
    EXPECT_TRUE(tablet_.SendPacket(0, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, Bytes(page, page + 4)));
    return started;
  }
  uint64_t FramesReceived() override {
    uint64_t screens = 0;
    for (const tablet_sim::Packet& p : tablet_.Packets(1))
      screens += p.header.major_type == VELMAR_MAJOR_DATA &&
                 (p.header.minor_type == VELMAR_DATA_SCREEN || p.header.minor_type == VELMAR_DATA_SCREEN_EX);
    // Once DescribeAndStart has enabled video its statistics give the count; before that the raw
    // screen packets on stream 1 do.
    return tablet_.Video() ? tablet_.Video()->Stats().framesReceived : screens;
  }
  bool WaitFrames(uint64_t count, int timeoutMs, std::string* why) override {
    return tablet_.Video() && tablet_.Video()->WaitFrames(count, timeoutMs, why) == 0;
  }
  std::vector<std::string> Unasked() override {
    std::vector<std::string> out;
    // Counted afresh on each call, because Packets is read as a log from its start and not
    // drained. After Certify and Confirm exchanges_ is 2, so a third response is reported;
    // DescribeAndStart adds four more, which raises the allowance to 6.
    size_t responses = 0;
    for (int slot : {0, 1}) {
      for (const tablet_sim::Packet& p : tablet_.Packets(slot)) {
        if (p.header.major_type == VELMAR_MAJOR_REQUEST && p.header.minor_type == VELMAR_MINOR_CHKCONNECTION) continue;
        // Only slot 0 carries answers to requests, so a response on slot 1 is reported whatever
        // the count.
        if (slot == 0 && p.header.major_type == VELMAR_MAJOR_RESPONSE && ++responses <= exchanges_) continue;
        out.push_back(Describe(static_cast<VELMAR_PORT_TYPE>(slot), p.header));
      }
    }
    return out;
  }

 private:
  using Bytes = google_test::Bytes;
  bool Exchange(uint16_t minor, const Bytes& payload, tablet_sim::Packet* response) {
    // Counted before the exchange runs, so an answer that arrives after its request timed out is
    // not taken for an unasked packet.
    ++exchanges_;
    return tablet_.Exchange(0, minor, payload, response);
  }
  VELMAR_RESPONSE_RESULT Result(uint16_t minor, const Bytes& payload) {
    tablet_sim::Packet response;
    EXPECT_TRUE(Exchange(minor, payload, &response)) << minor;
    return google_test::ResultOf(response);
  }

  google_test::TunnelTablet& tablet_;
  // Requests sent so far, which is also how many responses Unasked forgives.
  size_t exchanges_ = 0;
};

std::string TempDir(const char* tag) {
  std::string pattern = std::string("/tmp/za") + tag + "XXXXXX";
  // mkdtemp rewrites the X's in place, hence the non-const string. The result is empty on failure,
  // and TearDown then removes nothing.
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// The whole core on simulated displays, one of them; the fake usbmuxd and a fake adb of the
// test's own run for every row, and carry the tablet only in theirs.
class UsbAdmission : public ::testing::TestWithParam<AdmissionRow>, public google_test::TunnelHarness {
 protected:
  // Runs once after the last row, so the harness's server can serve several rows.
  static void TearDownTestSuite() { StopServer(); }

  // The display model, both fakes and the environment variables are in place before the core
  // starts, so its first look at them already finds the test's own.
  void SetUp() override {
    core_test::WithoutHelperService();
    zelnor::platform::DisplaySnapshot model;
    model.adapters.push_back(zelnor::platform::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 800, 600}, true));
    zelnor::platform::SetSimDisplayModel(model);

    ASSERT_EQ(muxd_.Start(), 0);
    muxd_.ExportAddress();
    // A copy of this test's own, still named adb: the core kills every process of $ZELNOR_ADB.
    home_ = TempDir("h");
    const char* bin = getenv("ZELNOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::filesystem::create_directories(home_ + "/bin");
    adb_ = home_ + "/bin/adb";
    std::filesystem::copy_file(std::string(bin) + "/fakes/adb/adb", adb_);
    setenv("ZELNOR_ADB", adb_.c_str(), 1);
    setenv("FAKE_ADB_HOME", home_.c_str(), 1);
    // The meeting point of the two ends: link_ opens this folder, and devices.conf or Attach gives
    // the same path to the fake that carries the tablet.
    folder_ = home_ + "/t";

    const Transport transport = GetParam().transport;
    // Rows other than adb write an empty file, so the fake adb runs without a device to offer.
    std::ofstream(home_ + "/devices.conf") << (transport == Transport::Adb ? "ADMIT01\tdevice\t" + folder_ + "\n" : "");
    if (transport == Transport::Adb || transport == Transport::Usbmuxd) {
      link_ = std::make_unique<UsbLink>([](const std::string&) {});
      // Opened before the core starts, because the adb device is listed from the beginning and may
      // be approached at once.
      ASSERT_EQ(link_->Open(folder_), 0) << link_->LastError();
    }
    if (transport == Transport::Tunnel) {
      ASSERT_NO_FATAL_FAILURE(StartCoreSignedIn());
    } else {
      ASSERT_EQ(ZelnorCore_Startup(), 0);
      ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
    }
    if (transport == Transport::Usbmuxd) {
      // Attached after startup, so this row covers a device that arrives while the core is
      // running.
      ASSERT_GT(muxd_.Attach("00008030-ADMIT01", folder_), 0);
    }
  }

  // The order matters: violations are read while the tablet and link still exist, both ends are
  // closed, then the core stops, and only then are the objects destroyed. The adb copy must still
  // be on disk for kill-server, so the folder goes last.
  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->Sim().ViolationCount(), 0u) << ::testing::PrintToString(sim_->Sim().Violations());
      sim_->Sim().Stop();
    }
    if (link_) {
      EXPECT_EQ(link_->ViolationCount(), 0u) << ::testing::PrintToString(link_->Violations());
      link_->Close();
    }
    if (GetParam().transport == Transport::Tunnel)
      StopAll();
    else
      ZelnorCore_Cleanup();
    sim_.reset();
    link_.reset();
    // A non-zero result is accepted and the teardown goes on. The quotes keep the path one word
    // for the shell.
    if (!adb_.empty() && system(("'" + adb_ + "' kill-server >/dev/null 2>&1").c_str()) != 0) {
    }
    muxd_.Stop();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // The row's tablet with its connections open.
  RowTablet& Connect() {
    // The returned reference points into a member of the fixture, so it is valid until TearDown
    // and must not be kept longer.
    if (GetParam().transport == Transport::Tunnel) {
      google_test::TunnelTablet& tablet = Tablet();
      OpenBoth(tablet, pcJid_);
      tunnel_ = std::make_unique<TunnelRowTablet>(tablet);
      return *tunnel_;
    }
    sim_ = std::make_unique<SimTablet>();
    // Enabled before the connections open, so that no frame can come ahead of it.
    EXPECT_EQ(sim_->Sim().EnableVideo(), 0);
    // link_ is set just for the two cable rows, so it also tells a cable from Wi-Fi here.
    if (link_) {
      tablet_sim::UsbOptions options;
      options.pcWaitMs = 30000;
      EXPECT_EQ(link_->ConnectPorts(&sim_->Sim(), options), 0) << link_->LastError();
    } else {
      EXPECT_EQ(sim_->Sim().Connect(tablet_sim::ConnectOptions{}), 0) << sim_->Sim().LastError();
    }
    return *sim_;
  }

  zelnor::testing::FakeUsbmuxd muxd_;
  std::string home_, adb_, folder_;
  std::unique_ptr<UsbLink> link_;
  std::unique_ptr<SimTablet> sim_;
  std::unique_ptr<TunnelRowTablet> tunnel_;
};

TEST_P(UsbAdmission, TheUsbTypeAdmitsOnlyATabletOnACable) {
  const AdmissionRow& row = GetParam();
  RowTablet& tablet = Connect();
  // Connect reports with EXPECT, which does not end the test. Without this return each request
  // below would be tried on a tablet that is not connected.
  if (HasFailure()) return;
  EXPECT_EQ(tablet.Certify(), row.automatic);
  const VELMAR_RESPONSE_RESULT answer = tablet.Confirm(VELMAR_CERTIFICATION_TYPE_USB);
  int32_t error;
  // Copied bytewise, which works whatever the alignment of the field inside the record; EXPECT_EQ
  // would bind a reference to it.
  std::memcpy(&error, &answer.error, sizeof error);
  EXPECT_EQ(answer.result, row.admitted ? RESULT_SUCCESS : RESULT_FAILURE);
  // The error is 0 in every row, so the result alone tells a refusal from an admission.
  EXPECT_EQ(error, 0);
  if (!row.admitted) {
    // A quiet tablet after the refusal: nothing more comes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tablet.Unasked(), std::vector<std::string>{});
  }

  // The same sequence runs in every row: its inner checks ask only that each request is answered,
  // and just START's result is judged here.
  const VELMAR_RESPONSE_RESULT started = tablet.DescribeAndStart();
  EXPECT_EQ(started.result, row.admitted ? RESULT_SUCCESS : RESULT_FAILURE);
  if (row.admitted) {
    std::string why;
    // 20 seconds is the upper bound; the wait ends with the third frame.
    EXPECT_TRUE(tablet.WaitFrames(3, 20000, &why)) << why;
  } else {
    // Starting anyway brings no frame, no cursor, no sound.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(tablet.FramesReceived(), 0u);
    EXPECT_EQ(tablet.Unasked(), std::vector<std::string>{});
  }
}

// The lambda turns the row's name into the test's suffix, as in
// Transports/UsbAdmission.TheUsbTypeAdmitsOnlyATabletOnACable/adb, so one transport can be run
// with a filter.
INSTANTIATE_TEST_SUITE_P(Transports, UsbAdmission,
                         ::testing::Values(AdmissionRow{"adb", Transport::Adb, true, 0},
                                           AdmissionRow{"usbmuxd", Transport::Usbmuxd, true, 0},
                                           AdmissionRow{"wifi", Transport::Wifi, false, 1},
                                           AdmissionRow{"tunnel", Transport::Tunnel, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
