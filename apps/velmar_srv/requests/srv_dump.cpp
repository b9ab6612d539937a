/*
 * Writes control packets to the log in readable form. DumpPacketBytes is the entry point: for a
 * request it logs the minor's name and the decoded fields, then for nearly every packet it formats
 * the header values as a title and passes header and payload to DumpRawBytes. DumpRawBytes builds
 * each hex block as a single message. Nothing is kept between calls, and both public functions
 * return at once when verbose logging is off.
 */
#include "srv_dump.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "srv_log.h"
#include "srv_text.h"
#include "velmar/velmar_srv_records.h"

namespace {

// The first test is a numeric range, so it depends on the minors up to CANCEL being numbered
// without foreign values between them. A minor that fails here is logged as unknown, but its raw
// bytes are still dumped.
bool IsDumpedRequest(uint16_t minor) {
  return minor <= VELMAR_MINOR_CANCEL || minor == VELMAR_MINOR_SOUND || minor == VELMAR_MINOR_DISP_EXTEND;
}

void DumpRequestFields(uint16_t minor, const uint8_t* payload, size_t size) {
  switch (minor) {
    case VELMAR_MINOR_SET_DEVICE:
      SrvLogClientInfo(L"CVelmar_SrvDlg::DumpPacketBytes", SrvReadPadded<REQUEST_CLIENT_INFO>(payload, size));
      break;
    case VELMAR_MINOR_SET_RESOLUTION: {
      const auto r = SrvReadPadded<RESOLUTION_INFO>(payload, size);
      WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] \nreswidth: %d, resheight: %d, imgQuality: %d, monitorIndex: %d\n\n",
               r.width, r.height, r.imgQuality, r.monitorIndex);
      break;
    }
    case VELMAR_MINOR_GET_SRV_INFO: {
      const auto s = SrvReadPadded<__SRV_SETTING_INFO>(payload, size);
      WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] \ntilt: %d, touch: %d, display_mode: %d, compression_mode: %d, "
               L"imgQuality: %d\nmonitorCount: %d, totalWidth: %d, totalHeight: %d\nOS_type: %d, OS_ver_major: %d, "
               L"OS_ver_minor: %d, OS_extra: %d\n\n",
               s.tilt, s.touch, s.displayMode, s.streamingMode, s.imgQuality, s.monitorCount, s.totalWidth,
               s.totalHeight, s.OS_type, s.OS_ver_major, s.OS_ver_minor, s.srvFlags);
      // The count comes from the packet, so it is capped to keep the index inside the record
      // array. A count of 0 logs no records.
      const int count = std::min<int>(s.monitorCount, kSrvMaxMonitorRecords);
      for (int i = 0; i < count; ++i) {
        const __SRV_MONITOR_RECORD record = s.monitors[i];
        const std::wstring name =
            SrvWide(SrvFieldText(record, VELMAR_TEXT(__SRV_MONITOR_RECORD, name), record.nameLength));
        WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] displayInfo - index: %d, monitorIndex: %d, length: %d, x: %d, "
                 L"y: %d, width: %d, height: %d, monitorName: %s\n\n",
                 i, record.monitorIndex, record.nameLength, record.x, record.y, record.width, record.height,
                 name.c_str());
      }
      break;
    }
    case VELMAR_MINOR_DISP_EXTEND: {
      const auto e = SrvReadPadded<DISP_EXTEND>(payload, size);
      WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] \nOnOff: %d, width: %d, height: %d\n", e.OnOff, e.width, e.height);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void DumpRawBytes(int verboseLog, const wchar_t* title, const uint8_t* bytes, size_t count) {
  if (verboseLog == 0) return;
  if (bytes == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::DumpRawBytes] invalid arguments, pbBuff: %p\n", static_cast<const void*>(bytes));
    return;
  }
  // One message however long: WriteLog's formatting has a limit, the dump of a server
  // information body does not.
  std::u16string text = u"[CVelmar_SrvDlg::DumpRawBytes] ";
  for (const wchar_t* c = title; c != nullptr && *c != L'\0'; ++c) zelnor::AppendUtf16(static_cast<uint32_t>(*c), &text);
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    // The separator goes before each byte except the first, so none trails. Ten bytes give a row
    // of eight, a line break at i = 8, then a row of two.
    if (i != 0) text.push_back(i % 8 == 0 ? u'\n' : u' ');
    // High half first: 0x3c becomes '3' then 'c'.
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  text.push_back(u'\n');
  // The length is passed in bytes, not in UTF-16 units.
  WriteLogLine(text.data(), text.size() * sizeof(char16_t));
}

void DumpPacketBytes(int verboseLog, const VELMAR_HEADER* header, const uint8_t* payload, size_t payloadSize) {
  if (verboseLog == 0) return;
  if (header == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] invalid arguments, packetHeader: %p\n", static_cast<const void*>(header));
    return;
  }
  const VELMAR_HEADER h = *header;
  // With the size forced to 0, the field dump is skipped and the later minimum is 0 as well.
  if (payload == nullptr) payloadSize = 0;
  if (h.major_type == VELMAR_MAJOR_REQUEST) {
    if (IsDumpedRequest(h.minor_type)) {
      WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] %S\n", VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, h.minor_type));
      if (payloadSize != 0) DumpRequestFields(h.minor_type, payload, payloadSize);
    } else {
      WriteLog(L"[CVelmar_SrvDlg::DumpPacketBytes] UNKNOWN_MINOR_TYPE: %d\n", h.minor_type);
    }
  }
  // The queue count comes with every few frames: it would flood the log.
  if (h.major_type == VELMAR_MAJOR_NOTIFICATION && h.minor_type == VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT) return;

  // Even with each %d at 11 characters and the version at eight digits, the text takes 120 units,
  // so it fits with its terminator.
  wchar_t title[160];
  std::swprintf(title, std::size(title),
                L"\nVELMAR_HEADER:\nprotocol_ver: 0x%04x, major_type: %d, minor_type: %d, message_length: %d\n",
                h.protocol_ver, h.major_type, h.minor_type, static_cast<int>(h.message_length));
  uint8_t raw[VELMAR_HEADER_SIZE];
  VelmarStore(raw, h);
  DumpRawBytes(verboseLog, title, raw, sizeof raw);
  // The header's length is only what the sender declared. With 100 declared and 40 held, 40 bytes
  // are dumped.
  if (h.message_length != 0)
    DumpRawBytes(verboseLog, L"\nDATA BYTES:\n", payload, std::min<size_t>(h.message_length, payloadSize));
}
