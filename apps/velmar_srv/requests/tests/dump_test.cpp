// Packet dumps: their exact texts, and nothing at all while verbose logging is off.
#include <algorithm>

#include "request_test_util.h"
#include "srv_dump.h"

namespace {

// Byte i holds i + 1, so a dumped value shows its position at once; the 256th byte would wrap to
// 0.
std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

TEST_F(LogTest, RawBytesEightToALine) {
  struct {
    size_t count;
    const char* text;
  } cases[] = {
      {0, "[CVelmar_SrvDlg::DumpRawBytes] T:\n\n"},
      {1, "[CVelmar_SrvDlg::DumpRawBytes] T:\n01\n"},
      {8, "[CVelmar_SrvDlg::DumpRawBytes] T:\n01 02 03 04 05 06 07 08\n"},
      {10, "[CVelmar_SrvDlg::DumpRawBytes] T:\n01 02 03 04 05 06 07 08\n09 0a\n"},
      {17, "[CVelmar_SrvDlg::DumpRawBytes] T:\n01 02 03 04 05 06 07 08\n09 0a 0b 0c 0d 0e 0f 10\n11\n"},
  };
  for (const auto& c : cases) {
    ClearCapturedLog();
    const std::vector<uint8_t> bytes = Counting(c.count + 1);  // never empty: data() must not be null
    // The vector holds one byte more than is announced here, so a dump running past its count
    // would show up in the text.
    DumpRawBytes(1, L"T:\n", bytes.data(), c.count);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{c.text}) << c.count;
  }
  ClearCapturedLog();
  DumpRawBytes(1, L"T", nullptr, 4);
  ASSERT_EQ(CapturedLog().size(), 1u);
  // rfind with position 0 tests for a prefix. What follows it is a printed pointer, which can
  // differ from run to run.
  EXPECT_EQ(CapturedLog()[0].rfind("[CVelmar_SrvDlg::DumpRawBytes] invalid arguments, pbBuff: ", 0), 0u);
}

// The dump of a body larger than any formatted line stays whole.
TEST_F(LogTest, RawBytesOfAServerInformationBody) {
  const std::vector<uint8_t> body(1311, 0xAB);
  DumpRawBytes(1, L"\nDATA BYTES:\n", body.data(), body.size());
  ASSERT_EQ(CapturedLog().size(), 1u);
  const std::string text = CapturedLog()[0];
  // Each byte takes three characters, two hex digits and a space or newline, so 1311 bytes add
  // 3933 to the title.
  EXPECT_EQ(text.size(), std::string("[CVelmar_SrvDlg::DumpRawBytes] \nDATA BYTES:\n").size() + 1311 * 3);
  // 1311 = 163 lines of 8 and one of 7 bytes.
  EXPECT_TRUE(text.ends_with("ab\nab ab ab ab ab ab ab\n"));
  // Two newlines belong to the title, one before and one after DATA BYTES:, and one ends each of
  // the 164 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 164);
}

TEST_F(LogTest, SetResolutionRequest) {
  // 1024 is 0x0400 and is dumped low byte first as 00 04; 768 gives 00 03, the quality 02 and
  // monitor index 100 gives 64 00, seven bytes together.
  const RESOLUTION_INFO resolution{1024, 768, 2, 100};
  const std::vector<uint8_t> payload = BytesOf(resolution);
  const VELMAR_HEADER header = Request(VELMAR_MINOR_SET_RESOLUTION, 7);
  DumpPacketBytes(1, &header, payload.data(), payload.size());
  // This request dumps as four entries in a fixed order: the minor's name, the decoded fields, the
  // header bytes and the payload bytes. The ten header bytes break after eight, which puts the
  // upper half of message_length on a line of its own.
  EXPECT_EQ(CapturedLog(),
            (std::vector<std::string>{
                "[CVelmar_SrvDlg::DumpPacketBytes] VELMAR_MINOR_SET_RESOLUTION\n",
                "[CVelmar_SrvDlg::DumpPacketBytes] \nreswidth: 1024, resheight: 768, imgQuality: 2, monitorIndex: 100\n\n",
                "[CVelmar_SrvDlg::DumpRawBytes] \nVELMAR_HEADER:\nprotocol_ver: 0x0201, major_type: 0, minor_type: 3, "
                "message_length: 7\n01 02 00 00 03 00 07 00\n00 00\n",
                "[CVelmar_SrvDlg::DumpRawBytes] \nDATA BYTES:\n00 04 00 03 02 64 00\n",
            }));
}

TEST_F(LogTest, RequestFieldsByMinor) {
  const DISP_EXTEND extend{1, 1920, 1080};
  const VELMAR_HEADER extendHeader = Request(VELMAR_MINOR_DISP_EXTEND, 5);
  // The temporary vector from BytesOf lives until the call returns, so its data() is valid
  // throughout.
  DumpPacketBytes(1, &extendHeader, BytesOf(extend).data(), 5);
  EXPECT_EQ(CapturedLog().at(1), "[CVelmar_SrvDlg::DumpPacketBytes] \nOnOff: 1, width: 1920, height: 1080\n");

  ClearCapturedLog();
  REQUEST_CLIENT_INFO info{};
  // The return value of VelmarPutText serves as the length, 3 for Tab. The type and OS texts stay
  // zeroed and print as empty.
  info.nameLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), u"Tab"));
  info.resolution = {2048, 1536, 2, 100};
  const VELMAR_HEADER deviceHeader = Request(VELMAR_MINOR_SET_DEVICE, 411);
  DumpPacketBytes(1, &deviceHeader, BytesOf(info).data(), 411);
  EXPECT_EQ(CapturedLog().at(1),
            "[CVelmar_SrvDlg::DumpPacketBytes] \nclient_extra: 0, deviceName: Tab, deviceType: , deviceOSInfo: \n"
            "reswidth: 2048, resheight: 1536, imgQuality: 2, monitorIndex: 100\n"
            "bitrate: 0, soundOnOff: 0, extOnOff: 0, extwidth: 0, extheight: 0\n\n");

  // Requests without fields: only the minor's line before the raw bytes.
  ClearCapturedLog();
  const VELMAR_HEADER start = Request(VELMAR_MINOR_START);
  DumpPacketBytes(1, &start, nullptr, 0);
  // With no payload there is no DATA BYTES entry, which leaves two entries.
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{
                               "[CVelmar_SrvDlg::DumpPacketBytes] VELMAR_MINOR_START\n",
                               "[CVelmar_SrvDlg::DumpRawBytes] \nVELMAR_HEADER:\nprotocol_ver: 0x0201, major_type: 0, "
                               "minor_type: 5, message_length: 0\n01 02 00 00 05 00 00 00\n00 00\n",
                           }));

  // Minors the dump has no name for, 11 among them although the protocol defines it as
  // CONNECT_PORT; the number is logged instead.
  for (uint16_t minor : {uint16_t{8}, uint16_t{11}, uint16_t{40}}) {
    ClearCapturedLog();
    const VELMAR_HEADER other = Request(minor);
    DumpPacketBytes(1, &other, nullptr, 0);
    EXPECT_EQ(CapturedLog().at(0), "[CVelmar_SrvDlg::DumpPacketBytes] UNKNOWN_MINOR_TYPE: " + std::to_string(minor) + "\n");
  }
}

TEST_F(LogTest, ServerInformationWithItsDisplays) {
  __SRV_SETTING_INFO info{};
  info.tilt = 1;
  info.touch = 1;
  info.displayMode = 3;
  info.streamingMode = 2;
  info.imgQuality = 2;
  info.monitorCount = 2;
  // 1920 + 2048 = 3968, the two displays side by side; the height is that of the taller one.
  info.totalWidth = 3968;
  info.totalHeight = 1200;
  info.OS_ver_major = 6;
  info.OS_ver_minor = 1;
  info.srvFlags = kSrvFlagServerInfo;
  const char16_t* names[] = {u"DUMMY0", u"ACPI\\NXVDRXDisp"};
  for (int i = 0; i < 2; ++i) {
    __SRV_MONITOR_RECORD& record = info.monitors[i];
    record.monitorIndex = static_cast<uint16_t>(i);
    record.nameLength = static_cast<uint16_t>(VelmarPutText(record, VELMAR_TEXT(__SRV_MONITOR_RECORD, name), names[i]));
    record.x = i == 0 ? 0 : 1920;
    // A display may lie above the origin; the negative y checks that the field is printed as
    // signed.
    record.y = i == 0 ? 0 : -10;
    record.width = i == 0 ? 1920 : 2048;
    record.height = i == 0 ? 1080 : 1200;
  }
  const VELMAR_HEADER header = Header(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_GET_SRV_INFO, 1311);
  DumpPacketBytes(1, &header, BytesOf(info).data(), 1311);
  const std::vector<std::string> log = CapturedLog();
  // ASSERT, because the entries are indexed next: the minor's line, the settings, two displays,
  // the header and the data.
  ASSERT_EQ(log.size(), 6u);
  // The labels are not the field names: compression_mode prints streamingMode, and OS_extra prints
  // srvFlags.
  EXPECT_EQ(log[1],
            "[CVelmar_SrvDlg::DumpPacketBytes] \ntilt: 1, touch: 1, display_mode: 3, compression_mode: 2, imgQuality: 2\n"
            "monitorCount: 2, totalWidth: 3968, totalHeight: 1200\nOS_type: 0, OS_ver_major: 6, OS_ver_minor: 1, OS_extra: 8\n\n");
  EXPECT_EQ(log[2], "[CVelmar_SrvDlg::DumpPacketBytes] displayInfo - index: 0, monitorIndex: 0, length: 6, x: 0, y: 0, "
                    "width: 1920, height: 1080, monitorName: DUMMY0\n\n");
  EXPECT_EQ(log[3], "[CVelmar_SrvDlg::DumpPacketBytes] displayInfo - index: 1, monitorIndex: 1, length: 15, x: 1920, y: -10, "
                    "width: 2048, height: 1200, monitorName: ACPI\\NXVDRXDisp\n\n");
}

// A short payload reads the missing fields as 0 and dumps only the bytes that came.
TEST_F(LogTest, ShortPayloadAndBadCounts) {
  // Low byte first this is 1024, the width alone, while the header still claims 7 bytes.
  const std::vector<uint8_t> payload = {0x00, 0x04};
  const VELMAR_HEADER header = Request(VELMAR_MINOR_SET_RESOLUTION, 7);
  DumpPacketBytes(1, &header, payload.data(), payload.size());
  const std::vector<std::string> log = CapturedLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "[CVelmar_SrvDlg::DumpPacketBytes] \nreswidth: 1024, resheight: 0, imgQuality: 0, monitorIndex: 0\n\n");
  EXPECT_EQ(log[3], "[CVelmar_SrvDlg::DumpRawBytes] \nDATA BYTES:\n00 04\n");

  // A server information body claiming more displays than it holds lists nine.
  ClearCapturedLog();
  __SRV_SETTING_INFO info{};
  info.monitorCount = 500;
  const VELMAR_HEADER serverInfo = Request(VELMAR_MINOR_GET_SRV_INFO, 1311);
  DumpPacketBytes(1, &serverInfo, BytesOf(info).data(), 1311);
  // One line for the minor, one for the settings, nine displays and two raw dumps make 13.
  EXPECT_EQ(CapturedLog().size(), 1u + 1u + 9u + 2u);
}

TEST_F(LogTest, NotificationsAndTheQueueCount) {
  const std::vector<uint8_t> page = {1, 0, 0, 0};
  const VELMAR_HEADER view = Header(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_VIEW_CHANGED, 4);
  DumpPacketBytes(1, &view, page.data(), page.size());
  // A VIEW_CHANGED notification gets no name or field lines, just the two raw dumps.
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{
                               "[CVelmar_SrvDlg::DumpRawBytes] \nVELMAR_HEADER:\nprotocol_ver: 0x0201, major_type: 3, "
                               "minor_type: 2, message_length: 4\n01 02 03 00 02 00 04 00\n00 00\n",
                               "[CVelmar_SrvDlg::DumpRawBytes] \nDATA BYTES:\n01 00 00 00\n",
                           }));
  ClearCapturedLog();
  // The queue count is left out of the dumps even with verbose on. The payload is the same as
  // above, so the minor alone makes the difference.
  const VELMAR_HEADER queue = Header(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, 4);
  DumpPacketBytes(1, &queue, page.data(), page.size());
  EXPECT_TRUE(CapturedLog().empty());
}

TEST_F(LogTest, VerboseOffWritesNoDumpLineAtAll) {
  const std::vector<uint8_t> payload(411, 1);
  // Four majors by thirteen minors make 52 headers, covering requests with and without fields as
  // well as notifications.
  for (uint16_t major : {0, 1, 2, 3}) {
    for (uint16_t minor = 0; minor < 13; ++minor) {
      const VELMAR_HEADER header = Header(major, minor, 411);
      DumpPacketBytes(0, &header, payload.data(), payload.size());
    }
  }
  // Invalid arguments stay silent too, so the verbose check has to come before the argument check.
  DumpPacketBytes(0, nullptr, nullptr, 0);
  DumpRawBytes(0, L"T", payload.data(), payload.size());
  DumpRawBytes(0, L"T", nullptr, 3);
  EXPECT_TRUE(CapturedLog().empty()) << CapturedLogText();

  // The same calls with verbose on do write.
  DumpPacketBytes(1, nullptr, nullptr, 0);
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::DumpPacketBytes] invalid arguments, packetHeader: "));
}

}  // namespace
